/*
 * Builds the rows of the session listing from two sources: registered sessions from their open log
 * and registry metadata, and sessions found only on disk from the cold cache. Both paths fill the
 * same summary type, so a field added to one must be filled in the other, or a row changes when
 * its session leaves the registry. The collecting function puts live rows first, adds the cold
 * ones that are not also live, and leaves sorting to a separate call. The text search and the
 * blank check look at one session and read only a registered log.
 */
#include "rpc/summaries.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <utility>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "base/clock.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "server/cold_cache.h"
#include "server/job_store.h"
#include "server/session_access.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "tools/approval_hub.h"
#include "session_log/entry.h"

namespace brelm::rpc {

namespace sl = session_log;

// Does not fail for an unknown id: without a log and metadata it gives a blank session created
// now, with default settings.
protocol::SessionSummary build_summary(const server::AppState& state, const std::string& session_id) {
  const actor::ActorRegistry& registry = *state.registry;
  protocol::SessionSummary out;
  out.session_id = session_id;
  std::vector<derive::JobRecord> log_jobs;
  std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(session_id);
  if (log) {
    out.title = log->title();
    out.created_at = log->created_at();
    // One pass over the records yields all these pieces. The jobs are held back, to be joined with
    // the running ones at the end.
    server::SummaryPieces pieces =
        agent::read_log(*log, [&](derive::Records r) { return server::summary_pieces(r, out.created_at); });
    out.updated_at = pieces.updated_at;
    out.blank = pieces.blank;
    out.last_turn_end = std::move(pieces.last_turn_end);
    out.first_prompt = std::move(pieces.first_prompt);
    out.turns = pieces.turns;
    log_jobs = std::move(pieces.jobs);
    out.seq = log->len();
  } else {
    // Nothing records a creation time here, so each call gives the current one.
    out.created_at = base::unix_millis(base::real_clock()->now());
    out.blank = true;
  }
  const actor::SessionMetadata metadata =
      registry.get_metadata(session_id).value_or(actor::SessionMetadata{});
  out.agent_preset = metadata.agent_preset;
  // The metadata may hold the parent's log id; clients are shown the id they know it by.
  if (metadata.parent_session) out.parent_session_id = server::client_session_id(state, *metadata.parent_session);
  out.cwd = metadata.cwd;
  out.client_kind = metadata.client_kind;
  out.continuable = metadata.continuable;
  out.approval_policy = metadata.approval_policy;
  out.sandbox_mode = metadata.sandbox_mode;
  out.origin = metadata.origin;
  // What the log says wins, and the metadata only fills a gap: a logged false beats a true in the
  // metadata, since `value_or` replaces an absent value, not a false one.
  std::optional<bool> plan = log ? log->effective_plan_mode() : std::nullopt;
  out.plan_mode = plan.value_or(metadata.plan_mode);
  const auto status = registry.get_status(session_id);
  out.running = status && status->get() == actor::Status::kRunning;
  // The hub knows a waiting call by its log's id.
  if (state.approval_hub && log) {
    out.awaiting_approval = state.approval_hub->pending_in(log->session_id().to_string());
  }
  std::vector<server::Job> live_jobs;
  // The store files jobs under the session key, not under the id the client chose.
  if (state.job_store) live_jobs = state.job_store->list(server::session_key(session_id));
  out.jobs = server::wire_jobs(session_id, log_jobs, live_jobs);
  return out;
}

// Needs no registry: a cold session has no actor, so it is not running. The parent id is copied as
// the cache gave it, and the caller translates it for clients.
protocol::SessionSummary cold_to_summary(std::string session_id, server::ColdSummary cold) {
  protocol::SessionSummary out;
  out.session_id = std::move(session_id);
  out.title = std::move(cold.title);
  out.created_at = cold.created_at;
  out.updated_at = cold.updated_at.value_or(cold.created_at);
  out.seq = cold.seq;
  out.agent_preset = std::move(cold.agent_preset);
  out.running = false;
  out.blank = cold.blank;
  out.parent_session_id = std::move(cold.parent_session);
  out.cwd = std::move(cold.cwd);
  out.sandbox_mode = std::move(cold.sandbox_mode);
  out.approval_policy = std::move(cold.approval_policy);
  out.client_kind = std::move(cold.client_kind);
  out.origin = std::move(cold.origin);
  out.continuable = cold.continuable;
  out.plan_mode = cold.plan_mode;
  out.last_turn_end = std::move(cold.last_turn_end);
  out.jobs = std::move(cold.jobs);
  out.first_prompt = std::move(cold.first_prompt);
  out.turns = cold.turns;
  return out;
}

// Newest first, by update time or, without one, creation time; equal times go by id. With A
// created at 100 and never updated, B updated at 300 and C at 100, the order is B, A, C.
void sort_session_summaries(std::vector<protocol::SessionSummary>& summaries) {
  // Their places are sorted, and then each summary moved once: a summary
  // is large, and a merge sort moves each of thousands many times.
  std::vector<uint32_t> order(summaries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const protocol::SessionSummary& a = summaries[x];
    const protocol::SessionSummary& b = summaries[y];
    const int64_t ta = a.updated_at.value_or(a.created_at);
    const int64_t tb = b.updated_at.value_or(b.created_at);
    if (ta != tb) return ta > tb;
    return a.session_id < b.session_id;
  });
  std::vector<protocol::SessionSummary> sorted;
  sorted.reserve(summaries.size());
  // Moving starts only after the sort, because the comparison reads the summaries in place. Each
  // index occurs once in `order`, so none is moved from twice.
  for (const uint32_t i : order) sorted.push_back(std::move(summaries[i]));
  summaries = std::move(sorted);
}

// Tries the id, then the title, then the message texts, so the log's entries are copied only when
// the cheaper checks miss. Matching is exact, with case, and an empty query matches every session.
// A session without a registered log can match by its id alone.
bool session_matches_query(const actor::ActorRegistry& registry, const std::string& session_id,
                           std::string_view query) {
  if (session_id.find(query) != std::string::npos) return true;
  std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(session_id);
  if (!log) return false;
  if (auto title = log->title(); title && title->find(query) != std::string::npos) return true;
  const std::vector<sl::LogEntry> records = log->entries();
  // Text the user has rewound must not match. If a dead range covers entries 5 to 8, a message at
  // 6 is passed over and one at 12 is searched.
  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  const derive::SpanIndex rewound(dead);
  for (const sl::LogEntry& e : records) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (m == nullptr || rewound.contains(e.seq)) continue;
    // Each text block is searched alone, so a phrase split over two blocks is not found. Other
    // kinds of block are skipped, and messages of any role count.
    for (const auto& block : m->message.content) {
      const auto* text = std::get_if<protocol::message::TextData>(&block.value);
      if (text != nullptr && text->text.find(query) != std::string::npos) return true;
    }
  }
  return false;
}

// False without a registered log, where `build_summary` would say blank. The creation time passed
// is 0 because only the blank flag is kept.
bool session_is_blank(const server::AppState& state, const std::string& session_id) {
  std::shared_ptr<persistence::SessionLogStore> log = state.registry->get_log(session_id);
  if (!log) return false;
  return agent::read_log(*log, [](derive::Records r) { return server::summary_pieces(r, 0).blank; });
}

// Drops the logs of live sessions as far as the cache can name them. When it does not know a log's
// original id, the log's own id stands in; a live session can pass under that, and
// `cold_listing_id` catches it once the log has been read.
ColdSessions cold_sessions(const server::ColdSessionCache& cache,
                           std::vector<persistence::PersistedLog> persisted,
                           const std::vector<std::string>& live) {
  const std::set<std::string_view> live_set(live.begin(), live.end());
  ColdSessions out;
  for (persistence::PersistedLog& log : persisted) {
    std::string id = cache.original_id(log.id).value_or(log.id.to_string());
    if (live_set.contains(id)) continue;
    // `logs` and `ids` grow together: the caller pairs them by index.
    out.logs.push_back(std::move(log));
    out.ids.push_back(std::move(id));
  }
  return out;
}

// Settles the id after the log has been read. For a log listed as "u1" whose summary names "chat",
// the result is "chat", or none if "chat" is live and so already has a row. With no original id,
// or the same one, `id` stands, having been compared with the live ids before.
std::optional<std::string> cold_listing_id(std::string id, const server::ColdSummary& cold,
                                           const std::vector<std::string>& live) {
  if (!cold.original_id || *cold.original_id == id) return id;
  if (std::find(live.begin(), live.end(), *cold.original_id) != live.end()) return std::nullopt;
  return *cold.original_id;
}

boost::asio::awaitable<std::vector<protocol::SessionSummary>> collect_session_summaries(
    const server::AppState& state) {
  std::vector<protocol::SessionSummary> out;
  // This one snapshot is used to the end, so a session that leaves the registry during the waits
  // below keeps its live row and gets no cold one.
  const std::vector<std::string> live = state.registry->list_ids();
  for (const std::string& id : live) out.push_back(build_summary(state, id));

  auto listed = co_await state.log_factory->list_persisted_with_mtimes();
  if (!listed) co_return out;  // nothing known about the disk: prune nothing
  server::ColdSessionCache& cache = *state.cold_session_cache;
  // Must come before `cold_sessions`, which asks the cache for original ids.
  co_await cache.load_checkpoint();
  // Gathered before the listing is moved from, and from all of it, live sessions included.
  std::set<base::Uuid> persisted;
  for (const persistence::PersistedLog& log : *listed) persisted.insert(log.id);
  ColdSessions candidates = cold_sessions(cache, std::move(*listed), live);
  std::vector<std::optional<server::ColdSummary>> cold = co_await server::cold_session_list_many(
      *state.log_factory, cache, std::move(candidates.logs), state.blocking);
  // `cold[i]` belongs to `candidates.ids[i]`; only the logs were moved out above. An entry without
  // a summary is left out of the listing.
  for (size_t i = 0; i < cold.size(); ++i) {
    if (!cold[i]) continue;
    std::optional<std::string> id = cold_listing_id(std::move(candidates.ids[i]), *cold[i], live);
    if (!id) continue;
    protocol::SessionSummary summary = cold_to_summary(std::move(*id), std::move(*cold[i]));
    if (summary.parent_session_id) {
      summary.parent_session_id = server::client_session_id(state, *summary.parent_session_id);
    }
    out.push_back(std::move(summary));
  }
  // Keeps cache entries for what is on disk. Passing just the cold candidates would also drop
  // those of sessions that are live now.
  co_await cache.retain_persisted(persisted);
  co_return out;
}

}  // namespace brelm::rpc
