/*
 * Builds the path of a channel's cache file from checked ids, then reads, writes, dates or deletes
 * what lies there. cache_file_path() is the gate: a refused id yields no path, so nothing later
 * touches the disk for it. Writing turns the list into one text and swaps it in through a uniquely
 * named temporary; reading parses that text back and drops it unless the schema matches. Expiry
 * and timestamps rest on the file's modification time, not on its content. At start-up the lists
 * are gathered by route id.
 */
#include "routes/models_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/escape.h"
#include "base/private_file.h"
#include "base/uuid.h"
#include "log/log.h"
#include "serde/serde.h"

namespace brelm::routes::model_fetcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "llm::model_fetcher";

// The modification time of `path` (links followed), as seconds and
// nanoseconds since the epoch.
std::optional<struct timespec> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A fraction outside one second would distort the age computed from it, so such a time counts as
  // unreadable.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return st.st_mtim;
}

// The temporary of one write: "models.<random>.json.tmp" beside the file,
// so two writers of one channel never write into the same temporary.
fs::path temp_path(const fs::path& path) {
  fs::path stem = path.stem();
  std::string name = fmt::format("{}.{}.json.tmp", stem.string(), base::Uuid::new_v4().to_simple_string());
  return path.parent_path() / name;
}

// Ids are quoted with escapes: they may hold a NUL or a line break.
void warn_refused(std::string_view preset_id, std::optional<std::string_view> channel_id) {
  constexpr std::string_view kMessage =
      "preset or channel id is not a plain folder name -- model cache skipped";
  if (channel_id) {
    BRELM_WARN(kTarget, kMessage,
               {{"preset", base::escape_debug(preset_id)}, {"channel", base::escape_debug(*channel_id)}});
  } else {
    BRELM_WARN(kTarget, kMessage, {{"preset", base::escape_debug(preset_id)}});
  }
}

}  // namespace

// The comparison is with the whole id, so "a.b" and "..x" pass. A NUL is refused because a C path
// ends there: "p\0" would reach the folder "p".
bool is_cache_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::optional<fs::path> cache_file_path(const fs::path& cache_dir, std::string_view preset_id,
                                        std::string_view channel_id) {
  // Joining an absolute path discards what stands before it: cache_dir / "/tmp/x" is just
  // "/tmp/x". Both ids are therefore checked before the join.
  if (!is_cache_id(preset_id) || !is_cache_id(channel_id)) {
    warn_refused(preset_id, channel_id);
    return std::nullopt;
  }
  return cache_dir / "llm" / "models" / fs::path(std::string(preset_id)) /
         fs::path(std::string(channel_id)) / "models.json";
}

std::optional<ModelList> read_cache(const fs::path& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on POSIX systems, so it is ruled out before the
  // stream is tried.
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto file = serde::from_json_text<CacheFile>(ss.str());
  if (!file || file->schema != kCacheSchema) return std::nullopt;
  return std::move(file->models);
}

std::string cache_text(const ModelList& models) {
  CacheFile file{kCacheSchema, models};
  return serde::to_json(file);
}

base::Result<void, base::IoError> write_cache(const fs::path& path, const ModelList& models) {
  // A bare file name has no parent; asking to create an empty path would fail.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return base::Fail(base::io_error(
          fmt::format("creating {}", base::display_path(path.parent_path())), ec.value()));
    }
  }
  const std::string text = cache_text(models);
  base::ReplaceOptions options{.mode = 0600, .exclusive = true, .sync = false};
  auto st = base::replace_file(path, temp_path(path), text, options);
  if (!st) return base::Fail(base::IoError(std::move(st).error()));
  return {};
}

bool is_cache_expired(const fs::path& path, std::chrono::nanoseconds ttl) {
  auto mtime = modification_time(path);
  if (!mtime) return true;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto modified = std::chrono::seconds(mtime->tv_sec) + std::chrono::nanoseconds(mtime->tv_nsec);
  auto age = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(modified);
  // A file dated 5 s ahead has age -5 s, taken as 0, so even a ttl of 0 does not expire it.
  if (age < decltype(age)::zero()) age = decltype(age)::zero();
  // The comparison is strict: a file exactly `ttl` old is still fresh.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age) > ttl;
}

std::string timestamp_text(std::uint64_t seconds) { return fmt::format("t:{}Z", seconds); }

std::optional<std::string> read_cache_timestamp(const fs::path& path) {
  auto mtime = modification_time(path);
  // A negative second count would wrap to a huge number in the unsigned cast.
  if (!mtime || mtime->tv_sec < 0) return std::nullopt;
  return timestamp_text(static_cast<std::uint64_t>(mtime->tv_sec));
}

std::string current_iso8601() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return timestamp_text(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

bool invalidate_cache(const fs::path& cache_dir, std::string_view preset_id,
                      std::string_view channel_id) {
  auto path = cache_file_path(cache_dir, preset_id, channel_id);
  if (!path) return false;
  std::error_code ec;
  // The link itself is examined, so a dangling link still counts as present and is removed.
  auto status = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(status)) return false;
  return fs::remove(*path, ec) && !ec;
}

void invalidate_preset_cache(const fs::path& cache_dir, std::string_view preset_id) {
  // This check guards a recursive delete: an empty id would name the models folder itself, and
  // ".." the folder above it.
  if (!is_cache_id(preset_id)) {
    warn_refused(preset_id, std::nullopt);
    return;
  }
  fs::path dir = cache_dir / "llm" / "models" / fs::path(std::string(preset_id));
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return;
  fs::remove_all(dir, ec);  // a link is removed as a link
}

std::unordered_map<std::string, ModelList> load_cached_channel_models(
    const catalog::Catalog& presets, const std::vector<config::ProviderProfile>& routes,
    const fs::path& cache_dir) {
  std::unordered_map<std::string, ModelList> out;
  for (const config::ProviderProfile& route : routes) {
    if (!route.provider || !route.channel) continue;
    const config::LlmPresetCatalogEntry* preset = catalog::find_preset(presets, *route.provider);
    // A cache left behind by a preset or channel no longer in the catalog is not loaded.
    if (!preset || !preset->channel(*route.channel)) continue;
    auto path = cache_file_path(cache_dir, *route.provider, *route.channel);
    if (!path) continue;
    auto models = read_cache(*path);
    if (!models) continue;
    BRELM_INFO(kTarget, "loaded cached models for preset channel route (startup)",
               {{"route", route.id},
                {"preset", *route.provider},
                {"channel", *route.channel},
                {"count", static_cast<std::uint64_t>(models->size())}});
    // If two routes share an id, the later one with a usable cache wins.
    out.insert_or_assign(route.id, std::move(*models));
  }
  return out;
}

ModelIdentity model_identity(const ModelList& models) {
  ModelIdentity out;
  out.reserve(models.size());
  for (const ModelInfo& m : models) out.emplace_back(m.id, m.context_window, m.max_tokens);
  // Sorting removes the provider's order from the comparison, while equal entries stay and still
  // count.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brelm::routes::model_fetcher
