#include "server/cold_cache.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "derive/jobs.h"
#include "derive/projections.h"
#include "derive/ranges.h"
#include "persistence/factory.h"
#include "persistence/replay.h"
#include "persistence/session_log.h"
#include "server/job_store.h"
#include "server/session_access.h"
#include "session_log/codec.h"
#include "session_log/entry.h"

namespace brelm::server {

namespace sl = session_log;

namespace {

// The summary from the records it reads (`records`: all those of the kinds
// summary_kinds() names, in order, and any others, but for the tool and
// system messages and the turn starts given by their seqs alone in
// `quiet_messages` and `turn_starts`) and the log's count of records and
// last record.
ColdSummary summary_of(std::optional<std::string> title, int64_t created_at,
                       std::span<const sl::LogEntry> records,
                       std::span<const uint64_t> quiet_messages, std::span<const uint64_t> turn_starts,
                       uint64_t count, const sl::LogEntry* last, const base::Uuid& session) {
  ColdSummary out;
  std::string blob;
  bool first_part = true;
  auto add_part = [&](std::string_view text) {
    if (!first_part) blob += '\n';
    first_part = false;
    blob += base::to_lower(text);
  };
  if (title) add_part(*title);
  out.title = std::move(title);
  out.created_at = created_at;
  out.seq = count;
  if (last != nullptr) out.updated_at = derive::record_time_ms(*last);

  SummaryPieces pieces = summary_pieces(records, created_at);
  out.last_turn_end = std::move(pieces.last_turn_end);
  out.blank = pieces.blank;
  out.first_prompt = std::move(pieces.first_prompt);
  out.jobs = wire_jobs(session.to_string(), pieces.jobs, {});

  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  const derive::SpanIndex rewound(dead);
  if (out.blank) {
    out.blank = std::all_of(quiet_messages.begin(), quiet_messages.end(),
                            [&](uint64_t seq) { return rewound.contains(seq); });
  }
  out.turns = pieces.turns + static_cast<uint64_t>(std::count_if(turn_starts.begin(), turn_starts.end(),
                                                                  [&](uint64_t seq) { return !rewound.contains(seq); }));
  for (const sl::LogEntry& e : records) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
      if (rewound.contains(e.seq)) continue;
      const protocol::Role role = m->message.role;
      if (role != protocol::Role::kUser && role != protocol::Role::kAssistant) continue;
      for (const auto& block : m->message.content) {
        if (const auto* text = std::get_if<protocol::message::TextData>(&block.value)) add_part(text->text);
      }
    } else if (const auto* init = std::get_if<sl::SessionInit>(&e.kind)) {
      out.cwd = init->cwd;
      out.agent_preset = init->agent_preset;
      out.parent_session = init->parent_session;
      out.client_kind = init->client_kind;
      out.sandbox_mode = init->sandbox_mode;
      out.approval_policy = init->approval_policy;
      out.origin = init->origin;
      out.continuable = init->continuable;
      if (!out.original_id && init->original_id) out.original_id = *init->original_id;
    } else if (const auto* plan = std::get_if<sl::PlanMode>(&e.kind)) {
      out.plan_mode = plan->active;
    }
  }
  out.search_blob = std::move(blob);
  // Prompts waiting after the user's interrupt are not owed to a turn:
  // they wait for the user, so nothing has to make the session live. As
  // derive::owed_prompts marks them, with the turn starts the quick
  // reader of a log file gives by their seqs alone.
  bool waits = false;
  uint64_t end_seq = 0;
  uint64_t start_seq = turn_starts.empty() ? 0 : *std::max_element(turn_starts.begin(), turn_starts.end());
  for (const sl::LogEntry& e : records) {
    if (std::holds_alternative<sl::TurnStart>(e.kind)) start_seq = std::max(start_seq, e.seq);
    if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
      waits = end->reason == "interrupted" && !end->cut.value_or(false);
      end_seq = e.seq;
    }
  }
  if (start_seq > end_seq) waits = false;
  out.owed_prompts = waits ? 0 : derive::owed_prompts(records).size();
  return out;
}

}  // namespace

ColdSummary session_summary_closure(std::optional<std::string> title, int64_t created_at,
                                    std::span<const sl::LogEntry> records,
                                    const base::Uuid& session) {
  return summary_of(std::move(title), created_at, records, {}, {}, records.size(),
                    records.empty() ? nullptr : &records.back(), session);
}

namespace {

// The kinds whose fields a summary reads (session_summary_closure,
// summary_pieces): every other record counts only by its place and time.
const sl::KindSet& summary_kinds() {
  static const sl::KindSet kinds = [] {
    sl::KindSet k;
    for (std::string_view tag : {"message", "queue_push", "queue_remove", "turn_start", "turn_end", "rewind",
                                 "session_rename", "session_init", "plan_mode", "job_started",
                                 "job_finished"}) {
      k.set(sl::match_entry_type_tag(tag));
    }
    return k;
  }();
  return kinds;
}

}  // namespace

std::optional<ColdSummary> summarize_log_file(const std::filesystem::path& path,
                                              const base::Uuid& session, int64_t now_ms,
                                              std::string& buffer) {
  // Only the records the summary reads are kept; of the others, their
  // count and the times of the first and the last.
  std::vector<sl::LogEntry> records;
  std::vector<uint64_t> quiet_messages;  // tool and system messages: their seqs only
  std::vector<uint64_t> turn_starts;     // their seqs only
  records.reserve(64);
  uint64_t count = 0;
  sl::LogEntry first, last;
  std::optional<std::string> title;
  bool refused = false;
  const sl::KindSet& kinds = summary_kinds();
  auto counted = [&](int64_t at, std::optional<int64_t> ts_ms) {
    if (count++ == 0) {
      first.at = at;
      first.ts_ms = ts_ms;
    }
    last.at = at;
    last.ts_ms = ts_ms;
  };
  auto read = persistence::for_each_log_line(path, buffer, [&](std::string_view line) {
    // Most records are read from their envelope alone.
    const std::optional<sl::LineEnvelope> env = sl::read_written_envelope(line);
    if (env && env->kind != sl::kUnknownKind) {
      const bool quiet = env->message_role == protocol::Role::kTool ||
                         env->message_role == protocol::Role::kSystem;
      if (!kinds.test(env->kind) || quiet) {
        counted(env->at, env->ts_ms);
        if (quiet) quiet_messages.push_back(env->seq);
        return;
      }
    }
    auto entry = sl::read_log_entry_skimmed(line, kinds, env ? &*env : nullptr);
    if (!entry) return;  // replay passes over a line that does not read
    if (entry->kind.index() == sl::kUnknownKind && !entry->ignorable) refused = true;
    if (const auto* rename = std::get_if<sl::SessionRename>(&entry->kind)) title = rename->title;
    counted(entry->at, entry->ts_ms);
    if (std::holds_alternative<sl::TurnStart>(entry->kind)) {
      turn_starts.push_back(entry->seq);
    } else if (kinds.test(entry->kind.index())) {
      records.push_back(std::move(*entry));
    }
  });
  // What opening the log would refuse: an unreadable file, or a record of
  // a kind this build does not know and may not keep.
  if (!read || refused) return std::nullopt;
  const int64_t created_at = count == 0 ? now_ms : first.ts_ms.value_or(first.at * 1000);
  return summary_of(std::move(title), created_at, records, quiet_messages, turn_starts, count,
                    count == 0 ? nullptr : &last, session);
}

int64_t mtime_millis(std::filesystem::file_time_type t) {
  const auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
  // Integer division truncates towards zero on both sides of the epoch.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1'000'000;
}

// ---- ColdSessionCache -----------------------------------------------------------

std::optional<std::string> ColdSessionCache::original_id(const base::Uuid& session) const {
  std::lock_guard lock(mu_);
  auto it = original_ids_.find(session);
  if (it == original_ids_.end()) return std::nullopt;
  return it->second;
}

void ColdSessionCache::record_original_id(const base::Uuid& session, std::string id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = original_ids_.insert_or_assign(session, std::move(id));
  (void)it;
  if (inserted) original_ids_dirty_ = true;
}

std::optional<ColdSummary> ColdSessionCache::hit(const base::Uuid& session, int64_t mtime_ms) const {
  std::lock_guard lock(mu_);
  auto it = summaries_.find(session);
  if (it == summaries_.end() || it->second.mtime_ms != mtime_ms) return std::nullopt;
  return it->second.summary;
}

boost::asio::awaitable<void> ColdSessionCache::load_checkpoint() {
  if (!needs_checkpoint()) co_return;
  SummaryCheckpoint loaded = co_await store_->load();
  merge(std::move(loaded));
}

bool ColdSessionCache::needs_checkpoint() const {
  std::lock_guard lock(mu_);
  return store_ != nullptr && !checkpoint_loaded_;
}

void ColdSessionCache::merge(SummaryCheckpoint checkpoint) {
  std::lock_guard lock(mu_);
  // What this process holds wins over the file.
  for (auto& [id, entry] : checkpoint.entries) summaries_.try_emplace(id, std::move(entry));
  for (auto& [id, text] : checkpoint.original_ids) original_ids_.try_emplace(id, std::move(text));
  checkpoint_loaded_ = true;
}

void ColdSessionCache::keep(const base::Uuid& session, int64_t mtime_ms, ColdSummary summary) {
  std::lock_guard lock(mu_);
  // The log's own record of the client's id: known from now on whether or
  // not a listing ran while the session was live.
  if (summary.original_id) {
    auto [it, inserted] = original_ids_.try_emplace(session, *summary.original_id);
    if (inserted) original_ids_dirty_ = true;
  }
  summaries_.insert_or_assign(session, SummaryEntry{mtime_ms, std::move(summary)});
  summaries_dirty_ = true;
}

SummaryCheckpoint ColdSessionCache::snapshot_locked() const {
  SummaryCheckpoint out;
  out.version = kSummaryCheckpointVersion;
  out.entries = summaries_;
  out.original_ids = original_ids_;
  return out;
}

SummaryCheckpoint ColdSessionCache::snapshot_checkpoint() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

boost::asio::awaitable<void> ColdSessionCache::retain_persisted(const std::set<base::Uuid>& persisted) {
  if (!store_) co_return;
  SummaryCheckpoint snapshot;
  {
    std::lock_guard lock(mu_);
    const size_t summaries_before = summaries_.size();
    std::erase_if(summaries_, [&](const auto& item) { return persisted.count(item.first) == 0; });
    if (summaries_.size() != summaries_before) summaries_dirty_ = true;
    const size_t ids_before = original_ids_.size();
    std::erase_if(original_ids_, [&](const auto& item) { return persisted.count(item.first) == 0; });
    if (original_ids_.size() != ids_before) original_ids_dirty_ = true;
    if (!summaries_dirty_ && !original_ids_dirty_) co_return;
    summaries_dirty_ = false;
    original_ids_dirty_ = false;
    snapshot = snapshot_locked();
  }
  co_await store_->save(snapshot);
}

boost::asio::awaitable<void> ColdSessionCache::forget(const base::Uuid& session) {
  if (!store_) co_return;
  SummaryCheckpoint snapshot;
  {
    std::lock_guard lock(mu_);
    summaries_.erase(session);
    original_ids_.erase(session);
    summaries_dirty_ = false;
    original_ids_dirty_ = false;
    snapshot = snapshot_locked();
  }
  co_await store_->save(snapshot);
}

// Opens the log, derives its summary and keeps it under `mtime_ms`.
boost::asio::awaitable<std::optional<ColdSummary>> derive_cold_summary(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache, base::Uuid id,
    std::optional<int64_t> mtime_ms);

boost::asio::awaitable<std::optional<ColdSummary>> cold_session_list(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache, const base::Uuid& session,
    async::BlockingPool& pool) {
  persistence::SessionLogFactory* const f = &factory;
  const base::Uuid id = session;
  auto read_mtime = [f, id]() { return f->log_mtime(id); };
  const std::optional<std::filesystem::file_time_type> mtime =
      co_await pool.spawn_blocking(std::move(read_mtime));
  std::optional<int64_t> mtime_ms;
  if (mtime) mtime_ms = mtime_millis(*mtime);
  if (mtime_ms) {
    if (auto cached = cache.hit(id, *mtime_ms)) co_return cached;
  }
  if (cache.needs_checkpoint()) {
    co_await cache.load_checkpoint();
    if (mtime_ms) {
      if (auto cached = cache.hit(id, *mtime_ms)) co_return cached;
    }
  }
  std::optional<ColdSummary> derived = co_await derive_cold_summary(factory, cache, id, mtime_ms);
  co_return derived;
}

boost::asio::awaitable<std::optional<ColdSummary>> derive_cold_summary(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache, base::Uuid id,
    std::optional<int64_t> mtime_ms) {
  persistence::StoreResult opened = co_await factory.open_log(id);
  if (!opened) co_return std::nullopt;
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*opened);
  std::optional<ColdSummary> derived;
  std::optional<std::string> title = log->title();
  const int64_t created_at = log->created_at();
  log->read_entries([&](const std::vector<sl::LogEntry>& records) {
    derived.emplace(session_summary_closure(title, created_at, records, id));
  });
  // Listing leaves the session's lock free for another process.
  co_await factory.release_log(std::move(log));
  if (mtime_ms) cache.keep(id, *mtime_ms, *derived);
  co_return derived;
}

namespace {

// The processors this process may run on.
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The summaries of the logs at `paths` (by index into `sessions`), read on
// `pool` by one job per usable core, each taking the next log as it ends
// one: a few large logs do not hold the rest back.
boost::asio::awaitable<std::vector<std::optional<ColdSummary>>> summarize_files(
    async::BlockingPool& pool, const std::vector<persistence::PersistedLog>& sessions,
    std::vector<size_t> indices) {
  struct Work {
    std::vector<persistence::PersistedLog> logs;
    std::vector<std::optional<ColdSummary>> out;
    std::atomic<size_t> next{0};
    int64_t now_ms = 0;
  };
  auto work = std::make_shared<Work>();
  work->logs.reserve(indices.size());
  for (size_t i : indices) work->logs.push_back(sessions[i]);
  work->out.resize(indices.size());
  work->now_ms = base::unix_millis(base::WallTime::clock::now());
  const size_t jobs = std::min(usable_cores(), indices.size());
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::JoinHandle<bool>> running;
  running.reserve(jobs);
  for (size_t j = 0; j < jobs; ++j) {
    auto job = [work]() {
      std::string buffer;  // one read buffer for all the logs of this job
      for (size_t k; (k = work->next.fetch_add(1)) < work->logs.size();) {
        const persistence::PersistedLog& log = work->logs[k];
        work->out[k] = summarize_log_file(*log.path, log.id, work->now_ms, buffer);
      }
      return true;
    };
    running.push_back(async::spawn(executor, pool.spawn_blocking(std::move(job))));
  }
  for (auto& r : running) (void)co_await r.join();
  co_return std::move(work->out);
}

}  // namespace

boost::asio::awaitable<std::vector<std::optional<ColdSummary>>> cold_session_list_many(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache,
    std::vector<persistence::PersistedLog> sessions, async::BlockingPool* pool) {
  co_await cache.load_checkpoint();
  std::vector<std::optional<int64_t>> mtimes;
  mtimes.reserve(sessions.size());
  for (const persistence::PersistedLog& log : sessions) {
    mtimes.push_back(log.mtime ? std::optional<int64_t>(mtime_millis(*log.mtime)) : std::nullopt);
  }
  std::vector<std::optional<ColdSummary>> out(sessions.size());
  std::vector<size_t> misses;
  std::vector<size_t> files;  // misses read from their files directly
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (mtimes[i]) out[i] = cache.hit(sessions[i].id, *mtimes[i]);
    if (out[i]) continue;
    (pool != nullptr && sessions[i].path ? files : misses).push_back(i);
  }
  if (!files.empty()) {
    std::vector<std::optional<ColdSummary>> read = co_await summarize_files(*pool, sessions, files);
    for (size_t k = 0; k < files.size(); ++k) {
      const size_t i = files[k];
      if (read[k] && mtimes[i]) cache.keep(sessions[i].id, *mtimes[i], *read[k]);
      out[i] = std::move(read[k]);
    }
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  for (size_t start = 0; start < misses.size(); start += kColdDerivations) {
    const size_t end = std::min(misses.size(), start + kColdDerivations);
    std::vector<async::JoinHandle<std::optional<ColdSummary>>> running;
    for (size_t k = start; k < end; ++k) {
      const size_t i = misses[k];
      running.push_back(async::spawn(executor, derive_cold_summary(factory, cache, sessions[i].id, mtimes[i])));
    }
    for (size_t k = start; k < end; ++k) {
      auto joined = co_await running[k - start].join();
      if (joined) out[misses[k]] = std::move(*joined);
    }
  }
  co_return out;
}

}  // namespace brelm::server
