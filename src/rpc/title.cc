// session/refresh-title: asks the session's actor to title the session
// anew with its own model. Answers once the actor has the request; the
// title arrives later as the session's title event and a session_rename
// record.
#include <utility>

#include "actor/registry.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"

namespace brelm::rpc::internal {

Reply handle_refresh_title(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionRefreshTitleRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const Resolved resolved = co_await resolve_live_session(state, request->session_id);
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  std::optional<async::Sender<actor::Op>> ops = state.registry->get_op(resolved.key);
  if (!ops) co_return not_found();
  actor::Op op{protocol::op::RefreshTitle{}};
  auto sent = co_await ops->send(std::move(op));
  if (!sent) co_return internal_error("agent shut down");
  co_return accepted();
}

}  // namespace brelm::rpc::internal
