// The on-disk cache of preset channel model lists.
//
// One file per preset channel, <cache_dir>/llm/models/<preset>/<channel>/
// models.json, holding {"schema":1,"models":[ModelInfo...]} written
// compactly (no white space, no trailing newline, models in the provider's
// order). A file is replaced whole through a temporary beside it whose name
// is unique per write, so readers see the old or the new list and two
// concurrent writers never share a temporary.
//
// Timestamps read "t:<whole seconds since the Unix epoch>Z".
//
// Every function blocks on file-system calls: async callers run them on the
// blocking pool. No state is kept; calls may run concurrently. Read-side
// failures never report: they mean "no cache".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "config/llm.h"
#include "routes/catalog.h"

namespace brelm::routes::model_fetcher {

using config::ModelInfo;
using ModelList = std::vector<ModelInfo>;

// The content of one cache file. `schema` is always 1 when written; a file
// with any other schema is not used.
struct CacheFile {
  std::uint32_t schema = 1;
  ModelList models;
};

inline constexpr std::uint32_t kCacheSchema = 1;

// True when `id` can name one folder of the cache: one plain path
// component (not empty, not "." or "..", no "/" and no NUL inside).
// Preset and channel ids come from override files and settings, so they
// are checked before they become part of a path.
bool is_cache_id(std::string_view id);

// <cache_dir>/llm/models/<preset_id>/<channel_id>/models.json; nothing,
// with one warning, when either id is not a cache id (the cache is then
// skipped: neither read nor written).
std::optional<std::filesystem::path> cache_file_path(const std::filesystem::path& cache_dir,
                                                     std::string_view preset_id,
                                                     std::string_view channel_id);

// The cached list, or nothing when the file is missing, unreadable, not one
// well-formed CacheFile document, or of another schema. Never partial.
std::optional<ModelList> read_cache(const std::filesystem::path& path);

// The compact text write_cache() stores for `models`.
std::string cache_text(const ModelList& models);

// Creates missing parent directories and replaces the file atomically.
base::Result<void, base::IoError> write_cache(const std::filesystem::path& path,
                                              const ModelList& models);

// True when the file's age (now minus its modification time, zero for a
// time in the future) exceeds `ttl`, or when the age cannot be told.
bool is_cache_expired(const std::filesystem::path& path, std::chrono::nanoseconds ttl);

// The modification time of the file as a timestamp text; nothing when it
// cannot be read or lies before the epoch.
std::optional<std::string> read_cache_timestamp(const std::filesystem::path& path);

// The present moment as a timestamp text ("t:0Z" before the epoch).
std::string current_iso8601();
// `seconds` since the epoch as a timestamp text.
std::string timestamp_text(std::uint64_t seconds);

// Removes one channel's cache file; true when a file was there and went.
// Ids that are no cache ids remove nothing (one warning).
bool invalidate_cache(const std::filesystem::path& cache_dir, std::string_view preset_id,
                      std::string_view channel_id);

// Removes every cache of a preset. An id that is no cache id removes
// nothing (one warning); errors are ignored.
void invalidate_preset_cache(const std::filesystem::path& cache_dir, std::string_view preset_id);

// The cached lists of the preset channel routes among `routes` whose preset
// and channel exist in `presets`, by route id, whatever their age (used at
// start-up). Logs one INFO line per list loaded (target
// "llm::model_fetcher").
std::unordered_map<std::string, ModelList> load_cached_channel_models(
    const catalog::Catalog& presets, const std::vector<config::ProviderProfile>& routes,
    const std::filesystem::path& cache_dir);

// What tells two lists apart for the periodic sync: (id, context window,
// output limit) per model, sorted. Order, names, modalities and efforts do
// not count; duplicates do.
using ModelIdentity = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>;
ModelIdentity model_identity(const ModelList& models);

}  // namespace brelm::routes::model_fetcher

namespace brelm::serde {

template <>
struct Describe<routes::model_fetcher::CacheFile> {
  using T = routes::model_fetcher::CacheFile;
  static constexpr RecordOpts record{.name = "CacheFile"};
  static constexpr auto fields = serde::Fields{
      field("schema", &T::schema),
      field("models", &T::models).defaulted(),
  };
};

}  // namespace brelm::serde
