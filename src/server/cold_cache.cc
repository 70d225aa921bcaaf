#include "server/cold_cache.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "base/utf8.h"
#include "derive/jobs.h"
#include "derive/projections.h"
#include "derive/ranges.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "server/job_store.h"
#include "server/session_access.h"
#include "session_log/entry.h"

namespace brelm::server {

namespace sl = session_log;

ColdSummary session_summary_closure(std::optional<std::string> title, int64_t created_at,
                                    std::span<const sl::LogEntry> records,
                                    const base::Uuid& session) {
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
  out.seq = records.size();
  if (!records.empty()) out.updated_at = derive::record_time_ms(records.back());

  SummaryPieces pieces = summary_pieces(records, created_at);
  out.last_turn_end = std::move(pieces.last_turn_end);
  out.blank = pieces.blank;
  out.first_prompt = std::move(pieces.first_prompt);
  out.turns = pieces.turns;
  out.jobs = wire_jobs(session.to_string(), pieces.jobs, {});

  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  const derive::SpanIndex rewound(dead);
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
    } else if (const auto* plan = std::get_if<sl::PlanMode>(&e.kind)) {
      out.plan_mode = plan->active;
    }
  }
  out.search_blob = std::move(blob);
  return out;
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

boost::asio::awaitable<std::vector<std::optional<ColdSummary>>> cold_session_list_many(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache,
    std::vector<persistence::PersistedLog> sessions) {
  co_await cache.load_checkpoint();
  std::vector<std::optional<int64_t>> mtimes;
  mtimes.reserve(sessions.size());
  for (const persistence::PersistedLog& log : sessions) {
    mtimes.push_back(log.mtime ? std::optional<int64_t>(mtime_millis(*log.mtime)) : std::nullopt);
  }
  std::vector<std::optional<ColdSummary>> out(sessions.size());
  std::vector<size_t> misses;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (mtimes[i]) out[i] = cache.hit(sessions[i].id, *mtimes[i]);
    if (!out[i]) misses.push_back(i);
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
