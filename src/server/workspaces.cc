/*
 * Keeps the list of recently used project folders and stores it as JSON. Touch, remove and rename
 * take the changes_ lock, resolve the path on the blocking pool, edit a copy of the state from
 * load_records and hand it to commit, which saves it and then replaces the cache. The file store
 * turns its failures into warnings, so the registry carries on with an empty list or with the one
 * in memory. The mutex mu_ covers only a look at the cache or its replacement, while changes_
 * spans a whole change.
 */
#include "server/workspaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "async/runtime.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "protocol/text.h"
#include "serde/serde.h"

namespace brelm::serde {

// The order here is the order of the keys in the file. Every key is required, so adding one
// without a default makes existing files unreadable and the list starts empty.
template <>
struct Describe<server::WorkspaceRecord> {
  using T = server::WorkspaceRecord;
  static constexpr RecordOpts record{.name = "WorkspaceRecord"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("path", &T::path),
      protocol::text_field("name", &T::name),
      field("added_at", &T::added_at),
      field("last_used_at", &T::last_used_at),
  };
};

// Both specializations must be declared before the functions below that call to_json and
// from_json_text on these types.
template <>
struct Describe<server::WorkspaceState> {
  using T = server::WorkspaceState;
  static constexpr RecordOpts record{.name = "WorkspaceState"};
  static constexpr auto fields = serde::Fields{
      field("initialized", &T::initialized),
      field("items", &T::items),
  };
};

}  // namespace brelm::serde

namespace brelm::server {

namespace {

constexpr std::string_view kWorkspaceTarget = "server::workspace_registry";

#if defined(__APPLE__)
constexpr std::string_view kPlatformName = "macOS";
#else
// Every target other than Apple's is named Linux in the message.
constexpr std::string_view kPlatformName = "Linux";
#endif

// Carries the outcome from the pool thread back to the coroutine, which does the logging. With
// both members absent the file was simply missing.
struct LoadedWorkspaces {
  std::optional<WorkspaceState> state;  // absent: start empty
  std::optional<std::string> error;     // why, when it is worth a warning
};

}  // namespace

std::string write_workspace_state(const WorkspaceState& state) {
  return serde::to_json(state, json::Layout::kPretty);
}

serde::Result<WorkspaceState> read_workspace_state(std::string_view text) {
  return serde::from_json_text<WorkspaceState>(text);
}

std::string canonicalize_lexical(std::string_view path) {
  std::string resolved(path);
  // realpath takes a C string and would stop at a NUL: "/w/a", NUL, "b" would resolve as "/w/a", a
  // different folder. Such text is kept as given.
  if (resolved.find('\0') == std::string::npos) {
    // Given a null buffer, realpath allocates the result, which must be freed after the copy. It
    // fails when a component does not exist, and the text then stays unresolved.
    if (char* real = ::realpath(resolved.c_str(), nullptr)) {
      resolved = real;
      std::free(real);
    }
  }
  return base::utf8_lossy(protocol::path::strip_verbatim_prefix(resolved));
}

// For "/w/proj//" the loop leaves "/w/proj", whose last separator is at index 2, so the name is
// "proj". For "/" nothing is left and the fallback applies.
std::string derive_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return "workspace";
  const size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

void migrate_legacy_verbatim(WorkspaceState& state) {
  for (WorkspaceRecord& r : state.items) {
    std::string stripped = protocol::path::strip_verbatim_prefix(r.path);
    if (stripped == r.path) continue;
    // Must come before the path is replaced, since it compares the name with the old path. A name
    // that differs from it was chosen or derived, and stays.
    if (r.name == r.path) r.name = derive_name(stripped);
    r.path = std::move(stripped);
  }
  std::unordered_set<std::string> seen;
  // Stripping can make two paths equal. The insert fails for a path already seen, and that later
  // record is dropped.
  std::erase_if(state.items, [&](const WorkspaceRecord& r) { return !seen.insert(r.path).second; });
}

// ---- stores -------------------------------------------------------------------------

boost::asio::awaitable<WorkspaceState> InMemoryWorkspaceStore::load() {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is still held, because co_return evaluates its operand before
  // the locals are destroyed.
  co_return state_;
}

boost::asio::awaitable<void> InMemoryWorkspaceStore::save(const WorkspaceState& state) {
  std::lock_guard lock(mu_);
  state_ = state;
  co_return;
}

boost::asio::awaitable<WorkspaceState> LocalFsWorkspaceStore::load() {
  std::filesystem::path path = path_;
  auto read = [path]() {
    LoadedWorkspaces out;
    auto text = base::read_text_file(path, kMaxWorkspaceFileBytes);
    if (!text) {
      // A missing file is the normal first run and leaves both members absent; any other failure,
      // such as a file over the size limit, is passed on for the warning.
      if (text.error().code != ENOENT) out.error = text.error().message;
      return out;
    }
    auto state = read_workspace_state(*text);
    if (!state) {
      out.error = state.error().display();
      return out;
    }
    out.state = std::move(*state);
    return out;
  };
  LoadedWorkspaces loaded = co_await pool_.spawn_blocking(std::move(read));
  if (loaded.error) {
    BRELM_WARN(kWorkspaceTarget, fmt::format("workspace store {}: unreadable ({}); starting empty",
                                    base::display_path(path_), *loaded.error));
  }
  WorkspaceState state;
  // Otherwise the default state stands, with initialized false, so ensure_bootstrapped may still
  // seed the list.
  if (loaded.state) state = std::move(*loaded.state);
  co_return state;
}

boost::asio::awaitable<void> LocalFsWorkspaceStore::save(const WorkspaceState& state) {
  // Serialized before the wait, so the pool thread works on its own bytes and never touches the
  // caller's state.
  std::string bytes = write_workspace_state(state);
  std::filesystem::path path = path_;
  auto write = [path, bytes = std::move(bytes)]() { return base::write_private(path, bytes); };
  auto written = co_await pool_.spawn_blocking(std::move(write));
  if (!written) {
    BRELM_WARN(kWorkspaceTarget, fmt::format("workspace store {}: save failed ({}); list stays in memory",
                                    base::display_path(path_), written.error().message));
  }
}

// ---- the registry -------------------------------------------------------------------

WorkspaceRegistry::WorkspaceRegistry(std::shared_ptr<WorkspaceStore> store, async::BlockingPool& pool,
                                     std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), pool_(pool), clock_(std::move(clock)) {}

int64_t WorkspaceRegistry::now_ms() const { return base::unix_millis(clock_->now()); }

// Takes the path by value, so the text lives in the coroutine frame and then in the task, whatever
// the caller does with its own string.
boost::asio::awaitable<std::string> WorkspaceRegistry::resolve(std::string path) {
  auto canonical = [path = std::move(path)]() { return canonicalize_lexical(path); };
  std::string resolved = co_await pool_.spawn_blocking(std::move(canonical));
  co_return resolved;
}

boost::asio::awaitable<WorkspaceState> WorkspaceRegistry::load_records() {
  {
    // The block ends before the wait below: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(mu_);
    if (cached_) co_return *cached_;
  }
  WorkspaceState loaded = co_await store_->load();
  // The migrated list goes to the cache only; the file keeps the old paths until the next commit.
  migrate_legacy_verbatim(loaded);
  std::lock_guard lock(mu_);
  // Without the check, a slow first load could put the old list over one that commit has cached in
  // the meantime.
  if (!cached_) cached_ = loaded;  // a task that filled it meanwhile wins
  co_return loaded;
}

boost::asio::awaitable<std::vector<WorkspaceRecord>> WorkspaceRegistry::records() {
  WorkspaceState state = co_await load_records();
  co_return std::move(state.items);
}

// The caller must hold changes_, or a change made between its load and this save would be lost.
// Readers see the old list until the save is done.
boost::asio::awaitable<std::vector<WorkspaceRecord>> WorkspaceRegistry::commit(WorkspaceState state) {
  // Set for every change, so a list emptied by remove is not seeded again.
  state.initialized = true;
  co_await store_->save(state);
  {
    std::lock_guard lock(mu_);
    // A copy, because the items are still moved out to the caller below.
    cached_ = state;
  }
  co_return std::move(state.items);
}

boost::asio::awaitable<std::vector<WorkspaceRecord>> WorkspaceRegistry::touch(std::string path) {
  async::MutexGuard guard = co_await changes_.lock();
  // Read after the lock is taken, so a call that had to wait gets the time of its own turn and the
  // times follow the order of the changes.
  const int64_t now = now_ms();
  const std::string p = co_await resolve(std::move(path));
  WorkspaceState state = co_await load_records();
  auto it = std::find_if(state.items.begin(), state.items.end(),
                         [&](const WorkspaceRecord& r) { return r.path == p; });
  WorkspaceRecord record;
  if (it != state.items.end()) {
    // Moved out before the erase, which invalidates the iterator. Touching b in a, b, c gives b,
    // a, c.
    record = std::move(*it);
    state.items.erase(it);
    record.last_used_at = now;
  } else {
    record = WorkspaceRecord{p, derive_name(p), now, now};
  }
  state.items.insert(state.items.begin(), std::move(record));
  std::vector<WorkspaceRecord> items = co_await commit(std::move(state));
  co_return items;
}

boost::asio::awaitable<std::vector<WorkspaceRecord>> WorkspaceRegistry::remove(std::string path) {
  async::MutexGuard guard = co_await changes_.lock();
  // Seeded paths are stored without being resolved. If "/l" was seeded and links to "/w/a", only
  // the text as given finds its record. The copy must be made before path is moved from.
  std::string as_given = path;
  const std::string p = co_await resolve(std::move(path));
  WorkspaceState state = co_await load_records();
  std::erase_if(state.items,
                [&](const WorkspaceRecord& r) { return r.path == as_given || r.path == p; });
  std::vector<WorkspaceRecord> items = co_await commit(std::move(state));
  co_return items;
}

boost::asio::awaitable<std::vector<WorkspaceRecord>> WorkspaceRegistry::rename(std::string path,
                                                                              std::string name) {
  const std::string trimmed(base::trim_white_space(name));
  // Checked before the lock, so a blank name does not wait for a running change.
  if (trimmed.empty()) {
    std::vector<WorkspaceRecord> unchanged = co_await records();
    co_return unchanged;
  }
  async::MutexGuard guard = co_await changes_.lock();
  std::string as_given = path;
  const std::string p = co_await resolve(std::move(path));
  WorkspaceState state = co_await load_records();
  auto it = std::find_if(state.items.begin(), state.items.end(), [&](const WorkspaceRecord& r) {
    return r.path == as_given || r.path == p;
  });
  // An unknown path alters no record, yet the commit below still saves the list and marks it
  // initialized.
  if (it != state.items.end()) it->name = trimmed;
  std::vector<WorkspaceRecord> items = co_await commit(std::move(state));
  co_return items;
}

boost::asio::awaitable<void> WorkspaceRegistry::ensure_bootstrapped(std::vector<std::string> paths) {
  async::MutexGuard guard = co_await changes_.lock();
  WorkspaceState state = co_await load_records();
  // Tested under the lock, so of two callers at once the second finds the list already seeded.
  if (state.initialized) co_return;
  std::unordered_set<std::string> seen;
  for (const WorkspaceRecord& r : state.items) seen.insert(r.path);
  const int64_t now = now_ms();
  for (const std::string& raw : paths) {
    if (raw.empty()) continue;
    // Only the prefix is stripped; the file system is not asked, so a seeded path may differ from
    // the resolved one touch would store.
    std::string p = protocol::path::strip_verbatim_prefix(raw);
    if (!seen.insert(p).second) continue;
    // Derived before p is moved into the record.
    std::string name = derive_name(p);
    state.items.push_back(WorkspaceRecord{std::move(p), std::move(name), now, now});
  }
  // New records all share one time, so the stable sort keeps them in the order of paths. With now
  // at 50, an existing z used at 70 and paths x, y, the result is z, x, y.
  std::stable_sort(state.items.begin(), state.items.end(),
                   [](const WorkspaceRecord& a, const WorkspaceRecord& b) {
                     return a.last_used_at > b.last_used_at;
                   });
  // Runs even when nothing was added, since it records that seeding has happened.
  std::vector<WorkspaceRecord> items = co_await commit(std::move(state));
  (void)items;
}

// ---- folder pickers -----------------------------------------------------------------

std::string native_picker_unavailable() {
  return fmt::format("native folder dialog unavailable on {} \u2014 use the in-app browser",
                     kPlatformName);
}

boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>>
NativeFolderPicker::pick_folder() {
  // An error rather than an empty optional, which would tell the client that the user cancelled.
  co_return base::Fail(native_picker_unavailable());
}

boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>>
NoDialogFolderPicker::pick_folder() {
  co_return base::Fail(std::string("native folder picker not wired"));
}

}  // namespace brelm::server
