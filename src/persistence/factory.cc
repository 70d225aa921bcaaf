#include "persistence/factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "async/runtime.h"
#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "log/log.h"
#include "persistence/log_writer.h"
#include "persistence/project_key.h"
#include "persistence/replay.h"
#include "persistence/session_lock.h"

namespace brelm::persistence {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "persistence";

fs::path sibling(const fs::path& log_path, std::string_view extension) {
  fs::path p = log_path;
  p.replace_extension(extension);
  return p;
}
}  // namespace

// ---- in memory ---------------------------------------------------------------------------

asio::awaitable<StoreResult> InMemoryFactory::create_log(base::Uuid id,
                                                         std::optional<std::string>) {
  co_return std::shared_ptr<SessionLogStore>(SessionLog::in_memory_with_id(id, options_));
}
asio::awaitable<LogResult<std::vector<base::Uuid>>> InMemoryFactory::list_persisted() {
  co_return std::vector<base::Uuid>{};
}
asio::awaitable<StoreResult> InMemoryFactory::open_log(base::Uuid) {
  co_return base::Fail(LogError::not_found());
}
asio::awaitable<LogResult<bool>> InMemoryFactory::delete_log(base::Uuid) { co_return false; }

namespace {

// Among a session's logs in several project directories the newest wins,
// then the greatest path; a time that cannot be read counts as the oldest.
bool better_log(const fs::path& candidate, fs::file_time_type t, const std::optional<fs::path>& best,
                fs::file_time_type best_time) {
  return !best || t > best_time || (t == best_time && candidate > *best);
}

}  // namespace

base::Result<std::optional<fs::path>, std::error_code> find_session_log(const fs::path& sessions_dir,
                                                                        const base::Uuid& id) {
  const std::string name = id.to_string() + ".jsonl";
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec), end;
  if (ec) return base::Fail(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    fs::path candidate = it->path() / name;
    if (!fs::is_regular_file(candidate, e2)) continue;
    fs::file_time_type t = fs::last_write_time(candidate, e2);
    if (e2) t = fs::file_time_type{};
    if (better_log(candidate, t, best, best_time)) {
      best = candidate;
      best_time = t;
    }
  }
  return best;
}

asio::awaitable<LogResult<std::vector<PersistedLog>>> SessionLogFactory::list_persisted_with_mtimes() {
  auto listed = co_await list_persisted();
  if (!listed) co_return base::Fail(std::move(listed).error());
  std::vector<PersistedLog> out;
  out.reserve(listed->size());
  for (const base::Uuid& id : *listed) out.push_back(PersistedLog{id, log_mtime(id), std::nullopt});
  co_return out;
}

namespace {

// Whether `text` is a UUID's canonical form (lower-case, hyphenated), the
// form a log is created under, given that parse_uuid reads it.
bool canonical_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Every "<uuid>.jsonl" in the project directories under `root` (in any
// form parse_uuid reads), in listing order. With `times`, each carries the
// time log_mtime gives and the path opening it would read: of its
// session's newest file under the canonical name, as find_session_log
// picks it. One listing of each directory and one status read (relative
// to it) of each canonical log.
LogResult<std::vector<PersistedLog>> scan_persisted(const fs::path& root, bool times) {
  std::vector<PersistedLog> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  auto fail = [](const fs::path& p, int error) {
    return base::Fail(LogError::io(base::io_error(base::display_path(p), error)));
  };
  // The newest file of each session, as find_session_log picks it, with
  // its path's text (see PersistedLog).
  struct Newest {
    fs::file_time_type time;
    std::string path;
    PersistedLog* given = nullptr;  // the first listed log that took the path
  };
  std::unordered_map<base::Uuid, Newest> newest;
  std::vector<base::DirEntry> entries;
  fs::directory_iterator it(root, ec), end;
  if (ec) return fail(root, ec.value());
  for (; it != end; it.increment(ec)) {
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    const fs::path& dir = it->path();
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(dir, errno);
    entries.clear();
    bool cut_short = false;
    if (!base::read_dir_entries(fd.get(), entries, std::numeric_limits<size_t>::max(), &cut_short) ||
        cut_short) {
      return fail(dir, errno != 0 ? errno : EIO);
    }
    for (const base::DirEntry& entry : entries) {
      const std::string_view name = entry.name;
      const size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
      const std::string_view stem = name.substr(0, dot);
      const auto id = base::parse_uuid(stem);
      if (!id) continue;
      out.push_back(PersistedLog{*id, std::nullopt, std::nullopt});
      if (!times || !canonical_uuid_text(stem)) continue;
      // Followed like the log's own path: a link to a log counts as one.
      struct stat st;
      if (::fstatat(fd.get(), entry.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      const fs::file_time_type t = std::chrono::file_clock::from_sys(
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
      auto [found, fresh] = newest.try_emplace(*id);
      Newest& best = found->second;
      // An older file loses without its path being made.
      if (!fresh && t < best.time) continue;
      std::string candidate;
      candidate.reserve(dir.native().size() + 1 + name.size());
      candidate.append(dir.native()).append(1, '/').append(name);
      if (fresh || better_log(candidate, t, fs::path(best.path), best.time)) {
        best.time = t;
        best.path = std::move(candidate);
      }
    }
  }
  if (ec) return fail(root, ec.value());
  if (times) {
    for (PersistedLog& log : out) {
      auto found = newest.find(log.id);
      if (found == newest.end()) continue;
      Newest& best = found->second;
      log.mtime = best.time;
      // A session listed twice (its id in two forms) shares the path.
      if (best.given != nullptr) {
        log.path = best.given->path;
      } else {
        log.path = std::move(best.path);
        best.given = &log;
      }
    }
  }
  return out;
}

}  // namespace

// ---- the file-backed factory's shared state ------------------------------------------------

class LockedSessionLog;

namespace detail {

// The sessions this process is opening, has open, is closing or is
// deleting. Kept apart from LocalShared so that a writer's close callback
// can reach it without keeping the factory's state (which owns the writer
// thread) alive on that thread.
struct SlotTable {
  struct Slot {
    enum class State : uint8_t { kBusy, kOpen, kClosing } state = State::kBusy;
    uint64_t gen = 0;
    std::weak_ptr<LockedSessionLog> log;
    std::shared_ptr<LogWriter> writer;
  };

  // Waits until no other operation works on `id`, then claims it; or
  // returns the open log when there is one (and `share_open`).
  std::shared_ptr<LockedSessionLog> claim(const base::Uuid& id, bool share_open, uint64_t& gen);
  void settle(const base::Uuid& id, uint64_t gen, std::shared_ptr<LockedSessionLog> log,
              std::shared_ptr<LogWriter> writer);
  void release(const base::Uuid& id, uint64_t gen);
  void mark_closing(const base::Uuid& id, uint64_t gen);
  bool closing(const base::Uuid& id);
  // Waits at most `bound` while `id`'s log is closing; false when it
  // still is.
  bool wait_closed(const base::Uuid& id, std::chrono::milliseconds bound);
  std::vector<std::shared_ptr<LogWriter>> open_writers();

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<base::Uuid, Slot> slots;  // guarded by mu
  uint64_t next_gen = 0;                       // guarded by mu
};

struct LocalShared : std::enable_shared_from_this<LocalShared> {
  explicit LocalShared(LocalFactoryOptions o)
      : options(std::move(o)),
        locks(SessionLockRegistry::create()),
        table(std::make_shared<SlotTable>()),
        thread(std::make_unique<WriterThread>(*options.ops, options.sync_tick)) {}

  // Directories create_log made for a log, deepest first.
  using NewDirs = std::vector<fs::path>;
  // Opens the log at `log_path` for the claimed session. With `new_dirs`
  // (create_log) a missing file is created and made durable first.
  StoreResult open_at(const base::Uuid& id, uint64_t gen, const fs::path& log_path,
                      const NewDirs* new_dirs = nullptr);
  std::optional<fs::path> find_log_path(const base::Uuid& id) const;
  // Removes what an older build's killed repair left beside the log at
  // `log_path`; the caller holds the session's lock.
  size_t remove_repair_leftovers(const fs::path& log_path);

  const LocalFactoryOptions options;
  std::shared_ptr<SessionLockRegistry> locks;
  std::shared_ptr<BehaviorTraceSink> sink;
  const std::shared_ptr<SlotTable> table;
  std::unique_ptr<WriterThread> thread;  // last: closes its writers first

  // Repair leftovers by project directory, then by the log's file name.
  // A directory is listed once, the first time one of its logs is opened:
  // listing it at every open made opening all the logs of a large project
  // quadratic. Only older builds make leftovers, so one appearing after
  // that listing is rare; it is harmless and goes at the next start.
  std::mutex leftovers_mu;
  std::map<fs::path, std::map<std::string, std::vector<fs::path>, std::less<>>>
      leftovers;  // guarded by leftovers_mu
};

}  // namespace detail

// The open log handed out by the factory: a SessionLog with its file, its
// writer and its session lock.
class LockedSessionLog final : public SessionLogStore {
 public:
  LockedSessionLog(std::shared_ptr<SessionLog> log, SessionLockGuard guard,
                   std::shared_ptr<detail::LocalShared> shared, uint64_t gen, fs::path path)
      : log_(std::move(log)),
        guard_(std::make_shared<SessionLockGuard>(std::move(guard))),
        shared_(std::move(shared)),
        gen_(gen),
        path_(std::move(path)) {}
  ~LockedSessionLog() override { close_file(); }

  // Cuts the log off its file: the writer writes what is queued, syncs and
  // closes; then the lock is given back and the session's slot freed.
  void close_file() {
    std::shared_ptr<SessionLockGuard> guard;
    {
      std::lock_guard lock(close_mu_);
      if (!guard_) return;
      guard = std::move(guard_);
    }
    std::shared_ptr<LogWriter> writer = log_->detach_file();
    shared_->table->mark_closing(log_->session_id(), gen_);
    // Runs on the writer thread: it holds the slot table only, never the
    // factory's state, which owns that thread.
    auto done = [table = shared_->table, id = log_->session_id(), gen = gen_, guard] {
      guard->release();
      table->release(id, gen);
    };
    if (writer) {
      writer->close(done);
    } else {
      done();
    }
  }

  // The file the log was opened from.
  const fs::path& path() const { return path_; }

  base::Uuid session_id() const override { return log_->session_id(); }
  asio::awaitable<LogResult<uint64_t>> append(LogEntryType kind) override {
    co_return co_await log_->append(std::move(kind));
  }
  asio::awaitable<void> written() override { co_await log_->written(); }
  void release_idle_memory() override { log_->release_idle_memory(); }
  LogResult<uint64_t> append_best_effort(LogEntryType kind) override {
    return log_->append_best_effort(std::move(kind));
  }
  asio::awaitable<LogResult<uint64_t>> start_turn() override {
    co_return co_await log_->start_turn();
  }
  asio::awaitable<LogResult<uint64_t>> start_step() override {
    co_return co_await log_->start_step();
  }
  asio::awaitable<LogResult<uint64_t>> append_message(protocol::Message m) override {
    co_return co_await log_->append_message(std::move(m));
  }
  asio::awaitable<LogResult<uint64_t>> end_turn(std::string reason) override {
    co_return co_await log_->end_turn(std::move(reason));
  }
  asio::awaitable<LogResult<uint64_t>> end_step() override { co_return co_await log_->end_step(); }
  asio::awaitable<LogResult<uint64_t>> end_step_completing(
      bool turn_completing, std::optional<std::string> finish_reason) override {
    co_return co_await log_->end_step_completing(turn_completing, std::move(finish_reason));
  }
  uint64_t current_turn() const override { return log_->current_turn(); }
  uint64_t current_step() const override { return log_->current_step(); }
  std::optional<uint64_t> seed_boundary_seq() const override { return log_->seed_boundary_seq(); }
  std::vector<LogEntry> entries() const override { return log_->entries(); }
  void read_entries(
      const std::function<void(const std::vector<LogEntry>&)>& visit) const override {
    log_->read_entries(visit);
  }
  void read_indexed(
      const std::function<void(const derive::IndexedRecords&)>& visit) const override {
    log_->read_indexed(visit);
  }
  protocol::MessageList derive_messages() const override {
    return log_->derive_messages();
  }
  size_t len() const override { return log_->len(); }
  bool is_empty() const override { return log_->is_empty(); }
  EntryPage entries_paginated(std::optional<uint64_t> cursor, PageDirection direction,
                              uint32_t limit) const override {
    return log_->entries_paginated(cursor, direction, limit);
  }
  asio::awaitable<LogResult<std::shared_ptr<SessionLogStore>>> fork(
      std::optional<uint64_t> up_to) override {
    co_return co_await log_->fork(up_to);
  }
  std::optional<std::string> title() const override { return log_->title(); }
  std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
  effective_security() const override {
    return log_->effective_security();
  }
  std::optional<bool> effective_plan_mode() const override { return log_->effective_plan_mode(); }
  std::vector<std::string> read_grants() const override { return log_->read_grants(); }
  std::optional<config::ToolMode> effective_tool_mode() const override {
    return log_->effective_tool_mode();
  }
  int64_t created_at() const override { return log_->created_at(); }
  void rebase_file_refs(const FileRefMap& map) override { log_->rebase_file_refs(map); }
  asio::awaitable<LogResult<std::pair<uint64_t, uint64_t>>> prune_tool_results(
      std::vector<session_log::PruneRecord> prunes) override {
    co_return co_await log_->prune_tool_results(std::move(prunes));
  }

 private:
  const std::shared_ptr<SessionLog> log_;
  std::mutex close_mu_;
  std::shared_ptr<SessionLockGuard> guard_;  // guarded by close_mu_; null once closed
  const std::shared_ptr<detail::LocalShared> shared_;
  const uint64_t gen_;
  const fs::path path_;
};

namespace detail {

std::vector<std::shared_ptr<LogWriter>> SlotTable::open_writers() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<LogWriter>> out;
  for (auto& [id, slot] : slots)
    if (slot.writer) out.push_back(slot.writer);
  return out;
}

std::shared_ptr<LockedSessionLog> SlotTable::claim(const base::Uuid& id, bool share_open,
                                                     uint64_t& gen) {
  std::unique_lock lock(mu);
  for (;;) {
    auto it = slots.find(id);
    if (it == slots.end()) break;
    if (share_open && it->second.state == Slot::State::kOpen) {
      if (auto live = it->second.log.lock()) return live;
    }
    // Being opened, deleted or closed (an expired log is about to close):
    // wait for that to finish.
    cv.wait(lock);
  }
  gen = ++next_gen;
  slots.emplace(id, Slot{Slot::State::kBusy, gen, {}, {}});
  return nullptr;
}

void SlotTable::settle(const base::Uuid& id, uint64_t gen,
                         std::shared_ptr<LockedSessionLog> log,
                         std::shared_ptr<LogWriter> writer) {
  {
    std::lock_guard lock(mu);
    auto it = slots.find(id);
    if (it == slots.end() || it->second.gen != gen) return;
    if (log) {
      it->second.state = Slot::State::kOpen;
      it->second.log = log;
      it->second.writer = std::move(writer);
    } else {
      slots.erase(it);
    }
  }
  cv.notify_all();
}

void SlotTable::mark_closing(const base::Uuid& id, uint64_t gen) {
  std::lock_guard lock(mu);
  auto it = slots.find(id);
  if (it != slots.end() && it->second.gen == gen) {
    it->second.state = Slot::State::kClosing;
    it->second.writer.reset();
  }
}

bool SlotTable::closing(const base::Uuid& id) {
  std::lock_guard lock(mu);
  auto it = slots.find(id);
  return it != slots.end() && it->second.state == Slot::State::kClosing;
}

bool SlotTable::wait_closed(const base::Uuid& id, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, bound, [&] {
    auto it = slots.find(id);
    return it == slots.end() || it->second.state != Slot::State::kClosing;
  });
}

void SlotTable::release(const base::Uuid& id, uint64_t gen) {
  {
    std::lock_guard lock(mu);
    auto it = slots.find(id);
    if (it != slots.end() && it->second.gen == gen) slots.erase(it);
  }
  cv.notify_all();
}

std::optional<fs::path> LocalShared::find_log_path(const base::Uuid& id) const {
  auto found = find_session_log(options.sessions_dir, id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

size_t LocalShared::remove_repair_leftovers(const fs::path& log_path) {
  std::vector<fs::path> found;
  {
    std::lock_guard lock(leftovers_mu);
    auto [dir, first] = leftovers.try_emplace(log_path.parent_path());
    if (first) {
      std::error_code ec;
      fs::directory_iterator it(log_path.parent_path(), ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (auto owner = repair_leftover_owner(name)) dir->second[std::string(*owner)].push_back(it->path());
      }
    }
    auto mine = dir->second.find(log_path.filename().string());
    if (mine == dir->second.end()) return 0;
    found = std::move(mine->second);
    dir->second.erase(mine);
  }
  size_t removed = 0;
  for (const fs::path& p : found) {
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

StoreResult LocalShared::open_at(const base::Uuid& id, uint64_t gen, const fs::path& log_path,
                                 const NewDirs* new_dirs) {
  auto guard = locks->acquire(id, sibling(log_path, "jsonl.lock"));
  if (!guard) return base::Fail(std::move(guard).error());

  // A repair killed by an older build left its temporary beside the log.
  if (const size_t removed = remove_repair_leftovers(log_path); removed > 0) {
    BRELM_WARN(kTarget, "open_log: removed temporaries of an interrupted repair",
               {{"path", base::display_path(log_path)}, {"removed", removed}});
  }
  std::error_code ec;
  const bool exists = fs::exists(log_path, ec);
  if (!exists && new_dirs != nullptr) {
    // A new log is durable only once its name is: the file is made here and
    // its directory synced (with the directories made for it, each in its
    // parent) before the log is handed out, so no record reported synced
    // can lose its file on power loss.
    auto made = options.ops->open_append(log_path);
    if (!made) return base::Fail(LogError::io(made.error()));
    auto synced = options.ops->sync_dir(log_path.parent_path());
    for (size_t i = 0; synced && i < new_dirs->size(); ++i) {
      synced = options.ops->sync_dir((*new_dirs)[i].parent_path());
    }
    if (!synced) {
      // Not made durably: not made at all, so that a retry syncs again.
      (void)options.ops->remove(log_path);
      return base::Fail(LogError::io(synced.error()));
    }
  }

  SessionLogInner inner;
  inner.created_at_ms = base::unix_millis(options.clock->now());
  inner.log_path = log_path;
  if (exists) {
    if (options.crash_repair) {
      auto cut = repair_log_file(log_path);
      if (!cut) {
        BRELM_WARN(kTarget, "open_log: could not repair a torn log — opened as it is",
                   {{"path", base::display_path(log_path)}, {"error", cut.error().message}});
      } else if (*cut > 0) {
        BRELM_WARN(kTarget, "open_log: cut a torn last line off the log (crash during a write?)",
                   {{"path", base::display_path(log_path)}, {"bytes", *cut}});
      }
    }
    auto report = replay_from_disk(inner, log_path);
    if (!report) return base::Fail(std::move(report).error());
  }
  auto writer = LogWriter::open(*thread, log_path);
  if (!writer) return base::Fail(LogError::io(writer.error()));
  inner.writer = *writer;
  auto log = SessionLog::from_state(id, std::move(inner),
                                    {options.clock, options.ops, options.bounds});
  if (sink) {
    // The records are lent, not copied: a long log is large.
    std::shared_ptr<EntryTap> tap;
    log->read_entries([&](const std::vector<LogEntry>& entries) { tap = sink->attach(id, entries); });
    if (tap) log->set_tap(std::move(tap));
  }
  auto locked = std::make_shared<LockedSessionLog>(log, std::move(*guard), shared_from_this(),
                                                   gen, log_path);
  table->settle(id, gen, locked, *writer);
  return std::shared_ptr<SessionLogStore>(std::move(locked));
}

}  // namespace detail

// ---- AsyncLocalFsFactory ------------------------------------------------------------------------

AsyncLocalFsFactory::AsyncLocalFsFactory(async::BlockingPool& pool, LocalFactoryOptions options)
    : pool_(pool), shared_(std::make_shared<detail::LocalShared>(std::move(options))) {}

AsyncLocalFsFactory::~AsyncLocalFsFactory() = default;

void AsyncLocalFsFactory::set_behavior_sink(std::shared_ptr<BehaviorTraceSink> sink) {
  shared_->sink = std::move(sink);
}

std::optional<fs::path> AsyncLocalFsFactory::find_log_path(const base::Uuid& id) const {
  return shared_->find_log_path(id);
}

namespace {

// Runs `open(gen)` with the session claimed; a session open here is
// shared.
template <class Open>
StoreResult open_claimed(detail::LocalShared& shared, const base::Uuid& id, Open&& open) {
  uint64_t gen = 0;
  if (auto live = shared.table->claim(id, true, gen)) return std::shared_ptr<SessionLogStore>(live);
  StoreResult r = open(gen);
  if (!r) shared.table->settle(id, gen, nullptr, nullptr);
  return r;
}

}  // namespace

asio::awaitable<StoreResult> AsyncLocalFsFactory::create_log(base::Uuid id,
                                                             std::optional<std::string> cwd) {
  auto shared = shared_;
  // The job is named: g++ 12 destroys a lambda temporary inside co_await
  // twice.
  auto job = [shared, id, cwd = std::move(cwd)]() -> StoreResult {
    const fs::path dir = shared->options.sessions_dir / project_key(cwd.value_or(""));
    // One session has one log: a log of this id under another working
    // directory's project is not made a second time.
    auto elsewhere = [](const fs::path& found) {
      return base::Fail(LogError::io(base::io_error(base::display_path(found), EEXIST)));
    };
    uint64_t gen = 0;
    if (auto live = shared->table->claim(id, true, gen)) {
      if (live->path().parent_path() != dir) return elsewhere(live->path());
      return std::shared_ptr<SessionLogStore>(live);
    }
    auto opened = [&]() -> StoreResult {
      if (auto found = shared->find_log_path(id); found && found->parent_path() != dir) {
        return elsewhere(*found);
      }
      detail::LocalShared::NewDirs made;
      std::error_code ec;
      for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
      }
      fs::create_directories(dir, ec);
      if (ec) return base::Fail(LogError::io(base::io_error(base::display_path(dir), ec.value())));
      return shared->open_at(id, gen, dir / (id.to_string() + ".jsonl"), &made);
    }();
    if (!opened) shared->table->settle(id, gen, nullptr, nullptr);
    return opened;
  };
  co_return co_await pool_.spawn_blocking(std::move(job));
}

asio::awaitable<StoreResult> AsyncLocalFsFactory::open_log(base::Uuid id) {
  auto shared = shared_;
  auto job = [shared, id]() -> StoreResult {
    return open_claimed(*shared, id, [&](uint64_t gen) -> StoreResult {
      auto path = shared->find_log_path(id);
      if (!path) return base::Fail(LogError::not_found());
      return shared->open_at(id, gen, *path);
    });
  };
  co_return co_await pool_.spawn_blocking(std::move(job));
}

asio::awaitable<LogResult<std::vector<base::Uuid>>> AsyncLocalFsFactory::list_persisted() {
  auto shared = shared_;
  auto job = [shared]() -> LogResult<std::vector<base::Uuid>> {
    auto scanned = scan_persisted(shared->options.sessions_dir, false);
    if (!scanned) return base::Fail(std::move(scanned).error());
    std::vector<base::Uuid> out;
    out.reserve(scanned->size());
    for (const PersistedLog& log : *scanned) out.push_back(log.id);
    return out;
  };
  // Handed back as it is, without a frame of its own: g++ 12 misreads the
  // destruction of a listing kept in a frame as freeing the frame.
  return pool_.spawn_blocking(std::move(job));
}

asio::awaitable<LogResult<std::vector<PersistedLog>>> AsyncLocalFsFactory::list_persisted_with_mtimes() {
  auto shared = shared_;
  auto job = [shared]() { return scan_persisted(shared->options.sessions_dir, true); };
  return pool_.spawn_blocking(std::move(job));
}

std::optional<fs::file_time_type> AsyncLocalFsFactory::log_mtime(const base::Uuid& id) const {
  auto path = shared_->find_log_path(id);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto t = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  return t;
}

asio::awaitable<LogResult<bool>> AsyncLocalFsFactory::delete_log(base::Uuid id) {
  auto shared = shared_;
  auto job = [shared, id]() -> LogResult<bool> {
    // An open log here is cut off its file first: its writer ends and its
    // lock goes, so nothing writes to the file being removed.
    uint64_t gen = 0;
    for (;;) {
      auto live = shared->table->claim(id, true, gen);
      if (!live) break;
      live->close_file();
    }
    struct Unclaim {
      detail::SlotTable& t;
      base::Uuid id;
      uint64_t gen;
      ~Unclaim() { t.release(id, gen); }
    } unclaim{*shared->table, id, gen};

    auto path = shared->find_log_path(id);
    if (!path) return false;
    const fs::path lock_path = sibling(*path, "jsonl.lock");
    auto guard = shared->locks->acquire(id, lock_path);
    if (!guard) return base::Fail(std::move(guard).error());
    FileOps& ops = *shared->options.ops;
    for (int attempt = 0;; ++attempt) {
      auto r = ops.remove(*path);
      if (r || r.error().code == ENOENT) break;
      if (attempt == 4) {
        BRELM_WARN(kTarget, "delete_log: could not remove the log file after retries",
                   {{"error", r.error().message}});
        return false;
      }
      BRELM_DEBUG(kTarget, "delete_log: file busy (writer still open?) — retrying",
                  {{"attempt", attempt}, {"error", r.error().message}});
      std::this_thread::sleep_for(shared->options.delete_retry_wait);
    }
    guard->release();
    (void)ops.remove(lock_path);
    if (shared->sink) (void)shared->sink->remove(id);
    (void)ops.remove(sibling(*path, "behavior.jsonl"));
    return true;
  };
  co_return co_await pool_.spawn_blocking(std::move(job));
}

asio::awaitable<void> AsyncLocalFsFactory::flush_all() {
  std::vector<std::shared_ptr<LogWriter>> writers = shared_->table->open_writers();
  if (writers.empty()) co_return;
  const auto timeout = shared_->options.flush_timeout;
  auto job = [writers = std::move(writers), timeout] {
    for (const auto& w : writers) {
      std::future<FlushAnswer> answer = w->flush();
      if (answer.wait_for(timeout) == std::future_status::timeout) {
        BRELM_ERROR(kTarget, "shutdown: session log flush barrier timed out — entries may be lost");
        continue;
      }
      if (FlushAnswer r = answer.get(); !r) {
        BRELM_ERROR(kTarget, "shutdown: session log flush barrier failed — entries may be lost",
                    {{"error", r.error().message}});
      }
    }
  };
  co_await pool_.spawn_blocking(std::move(job));
}

asio::awaitable<void> AsyncLocalFsFactory::release_log(std::shared_ptr<SessionLogStore> log) {
  if (!log) co_return;
  const base::Uuid id = log->session_id();
  // The last reference closes the log: its slot stays closing until the
  // writer thread has closed the file and given the lock back.
  log.reset();
  std::shared_ptr<detail::SlotTable> table = shared_->table;
  if (!table->closing(id)) co_return;
  const std::chrono::milliseconds bound = shared_->options.flush_timeout;
  auto job = [table, id, bound] { return table->wait_closed(id, bound); };
  const bool closed = co_await pool_.spawn_blocking(std::move(job));
  if (!closed) {
    BRELM_WARN(kTarget, "release_log: the log's writer did not close in time; its lock is still held",
               {{"session", id.to_string()}});
  }
}

}  // namespace brelm::persistence
