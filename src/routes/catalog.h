// The preset catalogue: the LLM providers the system reaches without the
// user describing them. Seven presets are built in; JSON files in the
// folder "llm" of the presets directory add presets or replace built-in
// ones (a replacement keeps the position of the entry it replaces).
//
// Every call reads the built-in texts and the override folder afresh and
// returns the caller's own copy; nothing is cached. load_presets() does
// blocking file I/O: async callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/llm.h"

namespace brelm::routes::catalog {

using Catalog = std::vector<config::LlmPresetCatalogEntry>;

// The seven built-in presets in their fixed order. A built-in text that
// does not read or validate is a defect of the build and stops the process
// with "{name} must be valid: {error}" (or the validation message).
Catalog builtin_presets();

// One entry of a folder listing: its file name, or the error that the
// listing reported in its place.
struct ListingEntry {
  std::string name;
  std::optional<std::string> error;
};
// A folder's entries in the order the platform returns them ("." and ".."
// left out); nothing when the folder cannot be listed at all.
using FolderListing =
    std::function<std::optional<std::vector<ListingEntry>>(const std::filesystem::path&)>;

// The platform's listing (readdir). A read error ends it with an error
// entry: the entries before it still count.
std::optional<std::vector<ListingEntry>> list_folder(const std::filesystem::path& folder);

// The built-in presets with the override files of `preset_dir`/llm applied,
// in listing order. Never fails: a folder that cannot be listed gives the
// built-ins, entries the listing reports as errors are skipped silently, and
// unreadable, malformed and invalid files are skipped with a warning
// (target "llm::catalog").
Catalog load_presets(const std::filesystem::path& preset_dir,
                     const FolderListing& listing = list_folder);

// The first preset whose id equals `id` byte for byte, or nullptr.
const config::LlmPresetCatalogEntry* find_preset(const Catalog& presets, std::string_view id);

// The checks every preset must pass; the first failure as a message.
base::Result<void, std::string> validate_preset(const config::LlmPresetCatalogEntry& preset);

// Reads one preset from a JSON text holding exactly one object. Unknown keys
// are ignored at every level; a repeated key, a missing required key or an
// unknown enumeration spelling fails with the reader's message (with line
// and column where the text gives one). `models_endpoint`, `models_dialect`
// and `oauth` may be absent or null.
base::Result<config::LlmPresetCatalogEntry, std::string> read_preset(std::string_view text);

}  // namespace brelm::routes::catalog
