// session/behavior-trace: the compact behaviour trace of a session as it
// stands now, from the same projection as `brelm trace` over the live
// session's records.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "actor/registry.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "persistence/session_log.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "trace/compact.h"
#include "trace/reply.h"

namespace brelm::rpc::internal {

Reply handle_behavior_trace(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::BehaviorTraceRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // A session held by another process is not this server's to trace: it
  // answers as one that is not there.
  const Resolved resolved = co_await resolve_live_session(state, request->session_id);
  if (resolved.outcome != LiveOutcome::kLive) co_return not_found();
  std::shared_ptr<persistence::SessionLogStore> log = state.registry->get_log(resolved.key);
  if (!log) co_return not_found();
  std::optional<base::Uuid> uuid;
  if (auto parsed = base::parse_uuid(request->session_id)) uuid = *parsed;

  // Copying and folding walk every record: off the request's thread.
  auto project = [log, registry = state.registry, key = resolved.key, uuid,
                  identity = state.identity] {
    const std::vector<session_log::LogEntry> entries = log->entries();
    const int64_t now = base::unix_millis(std::chrono::system_clock::now());
    // A running turn stays open; otherwise every open turn is closed as of
    // now. The status is read after the copy, so a turn that starts in
    // between counts as running. A session that left the registry
    // meanwhile is not known to be idle.
    std::optional<async::WatchReceiver<actor::Status>> status = registry->get_status(key);
    const bool sealed = status && status->get() != actor::Status::kRunning;
    const std::optional<int64_t> seal =
        sealed ? std::optional<int64_t>(std::numeric_limits<int64_t>::max()) : std::nullopt;
    return trace::trace_reply_value(trace::trace_with(entries, uuid, identity, now, seal));
  };
  if (!state.blocking) co_return RemoteResult::ok(project());
  json::Value value = co_await state.blocking->spawn_blocking(std::move(project));
  co_return RemoteResult::ok(std::move(value));
}

}  // namespace brelm::rpc::internal
