// Two small operations that the server's pieces share: which routes a
// settings reload withdraws, and the default way a file store re-checks a
// stored upload's path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/llm.h"

namespace brelm::app {

// The ids among `registered` (the routes a settings watcher registered, in
// its own order) that no profile of the new settings names, byte for byte,
// except "stub", which is never withdrawn. With no profiles, every id but
// "stub".
std::vector<std::string> collect_route_keys_except_stub(
    const std::vector<std::string>& registered, const std::vector<config::ProviderProfile>& profiles);

// The path unchanged when it exists (links followed), else none.
std::optional<std::filesystem::path> default_rebase_path(const std::filesystem::path& path);

}  // namespace brelm::app
