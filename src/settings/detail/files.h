// File helpers shared by the settings writer, the project file reader and
// the approvals store. All of them block: async callers run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/result.h"

namespace brelm::settings::detail {

// Whether the file's metadata can be had (following symbolic links).
bool can_stat(const std::filesystem::path& path);

// `path` with `suffix` appended to its last component ("settings.yaml" +
// ".tmp" gives "settings.yaml.tmp").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace brelm::settings::detail
