// Session summaries as session/list and session/search answer them.
//
// Synchronous functions read a live session through the registry (one
// lookup at a time, each under a shard lock only) and its log (one pass
// under the log's read lock); a session that leaves meanwhile gives a mix
// of live values and defaults, never a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.h"
#include "persistence/factory.h"
#include "protocol/web_api.h"
#include "server/summary_store.h"

namespace brelm::actor {
class ActorRegistry;
}
namespace brelm::server {
struct AppState;
class ColdSessionCache;
}

namespace brelm::rpc {

protocol::SessionSummary build_summary(const server::AppState& state, const std::string& session_id);

// A cold session listed under `session_id`: not running, updated_at
// falling back to created_at.
protocol::SessionSummary cold_to_summary(std::string session_id, server::ColdSummary cold);

// Newest first (updated_at, else created_at), then by id in byte order.
void sort_session_summaries(std::vector<protocol::SessionSummary>& summaries);

// Case-sensitive: the id, then a live session's title, then the text blocks
// of its live messages.
bool session_matches_query(const actor::ActorRegistry& registry, const std::string& session_id,
                           std::string_view query);

// A live session with no live message or queue_push; false when not live.
bool session_is_blank(const server::AppState& state, const std::string& session_id);

// The persisted sessions that are not live, each with the id it is listed
// under (its recorded original id, else its UUID text), in `persisted`'s
// order; the cache's checkpoint must be loaded. The logs are moved out of
// `persisted`: each holds its file's path, which a list of thousands would
// otherwise copy on every call.
struct ColdSessions {
  std::vector<persistence::PersistedLog> logs;
  std::vector<std::string> ids;
};
ColdSessions cold_sessions(const server::ColdSessionCache& cache,
                           std::vector<persistence::PersistedLog> persisted,
                           const std::vector<std::string>& live);

// The id a cold session is listed under once its summary is read: `id`
// (from cold_sessions), unless that is its UUID text and its log records
// the id a client created it under; none when that id turns out to be
// live (it is listed as live already).
std::optional<std::string> cold_listing_id(std::string id, const server::ColdSummary& cold,
                                           const std::vector<std::string>& live);

// Every live session, then every persisted one that is not live (under
// its recorded original id, else its UUID text) with a cold summary.
// Afterwards the cache forgets the logs no longer persisted and saves its
// checkpoint when it changed; after a failed listing it prunes nothing.
boost::asio::awaitable<std::vector<protocol::SessionSummary>> collect_session_summaries(
    const server::AppState& state);

}  // namespace brelm::rpc
