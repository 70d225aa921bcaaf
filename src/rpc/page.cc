// session/page: one page of a session's history as wire session events,
// with the session's header. Reads the log in place (a cold log is opened
// for the request only); starts no actor and writes nothing.
#include <algorithm>
#include <utility>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "base/clock.h"
#include "history/projection.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "protocol/sdk.h"
#include "protocol/session_event.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/session_access.h"
#include "server/session_uuid.h"
#include "server/state.h"

namespace brelm::rpc::internal {
namespace {

constexpr uint32_t kDefaultPageLimit = 100;

history::HeaderMetadata header_metadata(const actor::SessionMetadata& m) {
  return history::HeaderMetadata{m.cwd,         m.parent_session,   m.agent_preset, m.client_kind,
                                 m.delegation_depth, m.is_seeded, m.origin};
}

}  // namespace

Reply handle_page(json::Value args, const server::AppState& state) {
  auto request = protocol::sdk::read_session_page_request(args);
  if (!request) co_return bad_args("invalid args: ", request.error());

  std::shared_ptr<persistence::SessionLogStore> log;
  std::optional<actor::SessionMetadata> live_metadata;
  if (auto key = live_key(state, request->session_id)) {
    log = state.registry->get_log(*key);
    live_metadata = state.registry->get_metadata(*key);
    if (!live_metadata) live_metadata.emplace();
  }
  if (!log) {
    persistence::StoreResult opened =
        co_await state.log_factory->open_log(server::session_uuid(request->session_id));
    if (!opened && opened.error().kind == persistence::LogError::Kind::kBusy) {
      co_return RemoteResult::err(protocol::rpc_code::kBusy, busy_message(opened.error().holder_pid));
    }
    if (!opened || !*opened) co_return not_found();
    log = std::move(*opened);
  }

  const auto direction = request->direction.value_or(protocol::sdk::PageDirection::kBackward) ==
                                 protocol::sdk::PageDirection::kForward
                             ? persistence::PageDirection::kForward
                             : persistence::PageDirection::kBackward;
  persistence::EntryPage page = log->entries_paginated(
      request->anchor_seq, direction, request->limit.value_or(kDefaultPageLimit));

  // The header comes from one pass over the records under the read lock
  // (a cold session's metadata too), not from a copy of the whole log.
  const std::shared_ptr<const base::Clock> clock = base::real_clock();
  protocol::SessionHeader header = agent::read_log(*log, [&](derive::Records records) {
    const actor::SessionMetadata metadata =
        live_metadata ? *live_metadata : server::recover_metadata_from_entries(records);
    return history::build_session_header(request->session_id, records, header_metadata(metadata),
                                         *clock);
  });
  // A child records its parent by the log id; clients know the parent by
  // the id they chose.
  if (header.parent_session) header.parent_session = server::client_session_id(state, *header.parent_session);
  // A cold log goes back before the answer: its lock is free for another
  // process once the client has its page.
  co_await state.log_factory->release_log(std::move(log));

  // The conversion reads records in log order; a backward page is newest
  // first, so it is converted oldest first and its events turned back.
  const bool backward = direction == persistence::PageDirection::kBackward;
  if (backward) std::reverse(page.entries.begin(), page.entries.end());
  std::vector<history::SessionEvent> converted = history::log_entries_to_session_events(page.entries);
  if (backward) std::reverse(converted.begin(), converted.end());
  json::Array events;
  for (const history::SessionEvent& event : converted) {
    auto written = protocol::history::write_history_event(event);
    if (!written) co_return internal_error("failed to encode response: " + written.error().message);
    events.push_back(std::move(*written));
  }
  json::Object out;
  out.insert_or_assign("header", protocol::record_value(header));
  out.insert_or_assign("records", std::move(events));
  out.insert_or_assign("has_more", page.has_more);
  if (page.next_cursor) out.insert_or_assign("next_cursor", json::Value(*page.next_cursor));
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal
