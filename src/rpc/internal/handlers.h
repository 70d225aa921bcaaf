// The method handlers the dispatcher calls. Each takes the raw `args` (the
// state-only methods none) and answers one RemoteResult.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "protocol/web_api.h"
#include "serde/error.h"

namespace brelm::server {
// A forward declaration is enough because the handlers name AppState only by reference. A source
// file that reads its members, as fork.cc does, includes server/state.h itself.
struct AppState;
}

namespace brelm::rpc::internal {

using Reply = boost::asio::awaitable<protocol::RemoteResult>;
using protocol::RemoteResult;

// An awaitable coroutine starts suspended: calling it does no work until the Reply is awaited or
// spawned. `args` comes by value so that the coroutine frame owns it across awaits, whereas
// `state` is only a reference, so the AppState must outlive the Reply. This matters for each
// handler here written as a coroutine, as handle_fork is.
Reply handle_create(json::Value args, const server::AppState& state);
Reply handle_prompt(json::Value args, const server::AppState& state);
Reply handle_cancel(json::Value args, const server::AppState& state);
Reply handle_rename(json::Value args, const server::AppState& state);
// A delete takes the session's call lock alone (SessionOrder in rpc/live.cc), so it waits for
// calls that still have a SessionHold, such as a fork reading its parent.
Reply handle_delete(json::Value args, const server::AppState& state);
Reply handle_list(json::Value args, const server::AppState& state);
Reply handle_search(json::Value args, const server::AppState& state);
Reply handle_approve(json::Value args, const server::AppState& state);
Reply handle_answer_question(json::Value args, const server::AppState& state);
Reply handle_cancel_question(json::Value args, const server::AppState& state);
// Without `args` there is no parse step and so no refusal for malformed arguments; giving it a
// parameter means changing its caller too.
Reply handle_capabilities(const server::AppState& state);
// page.cc, select_model.cc, config.cc, queue.cc, title.cc, compact.cc,
// rewind.cc, fork.cc, subagent.cc
Reply handle_page(json::Value args, const server::AppState& state);
Reply handle_select_model(json::Value args, const server::AppState& state);
Reply handle_update_config(json::Value args, const server::AppState& state);
Reply handle_update_queue(json::Value args, const server::AppState& state);
Reply handle_refresh_title(json::Value args, const server::AppState& state);
// Compaction and rewind take the same CompactGuard for a session, so whichever comes second while
// the other runs is refused instead of queued.
Reply handle_compact(json::Value args, const server::AppState& state);
// A rewind leaves a dead range of seqs that handle_fork later checks: once 10 to 14 are rewound, a
// fork at 12 is refused.
Reply handle_rewind(json::Value args, const server::AppState& state);
// Answers with the child's `session_id` alone. A rewound `at_seq` is a bad request, a parent held
// by another process is busy, and a child key already registered is a conflict.
Reply handle_fork(json::Value args, const server::AppState& state);
Reply handle_subagent_prompt(json::Value args, const server::AppState& state);
Reply handle_subagent_interrupt(json::Value args, const server::AppState& state);
// behavior_trace.cc
Reply handle_behavior_trace(json::Value args, const server::AppState& state);
// skills.cc
Reply handle_skills_list(json::Value args, const server::AppState& state);
Reply handle_skills_reload(json::Value args, const server::AppState& state);
// routes.cc
Reply handle_routes_list(json::Value args, const server::AppState& state);
Reply handle_routes_upsert(json::Value args, const server::AppState& state);
Reply handle_routes_delete(json::Value args, const server::AppState& state);
Reply handle_presets_list(json::Value args, const server::AppState& state);
Reply handle_models_list(const server::AppState& state);
// file_references.cc, attachments.cc, workspaces.cc
Reply handle_file_references_list(json::Value args, const server::AppState& state);
Reply handle_get_attachment(json::Value args, const server::AppState& state);
Reply handle_workspace_list(const server::AppState& state);
Reply handle_workspace_add(json::Value args, const server::AppState& state);
Reply handle_workspace_remove(json::Value args, const server::AppState& state);
Reply handle_workspace_rename(json::Value args, const server::AppState& state);
Reply handle_workspace_browse(json::Value args, const server::AppState& state);
Reply handle_workspace_pick(const server::AppState& state);
Reply handle_open_workspace_path(json::Value args, const server::AppState& state);
// mcp_methods.cc, mcp_methods_oauth.cc
Reply handle_mcp_list(json::Value args, const server::AppState& state);
Reply handle_mcp_get(json::Value args, const server::AppState& state);
Reply handle_mcp_upsert(json::Value args, const server::AppState& state);
Reply handle_mcp_delete(json::Value args, const server::AppState& state);
Reply handle_mcp_enable(json::Value args, const server::AppState& state);
Reply handle_mcp_reconnect(json::Value args, const server::AppState& state);
Reply handle_mcp_reload(json::Value args, const server::AppState& state);
Reply handle_mcp_approve_project(json::Value args, const server::AppState& state);
Reply handle_mcp_auth(json::Value args, const server::AppState& state);
Reply handle_mcp_auth_complete(json::Value args, const server::AppState& state);
Reply handle_mcp_sign_out(json::Value args, const server::AppState& state);
// gateway/bad-request "MCP not configured": the service runs without the
// user-scope MCP manager.
RemoteResult mcp_not_configured();
// route_refresh.cc
Reply handle_routes_refresh_models(json::Value args, const server::AppState& state);
// credentials.cc
Reply handle_credentials_set_api_key(json::Value args, const server::AppState& state);
Reply handle_credentials_unset_api_key(json::Value args, const server::AppState& state);
Reply handle_credentials_list_records(json::Value args, const server::AppState& state);
Reply handle_credentials_delete_record(json::Value args, const server::AppState& state);
Reply handle_credentials_sign_out(json::Value args, const server::AppState& state);
Reply handle_credentials_store_grant(json::Value args, const server::AppState& state);

// The reader's message for `args` of a method without parameters (an
// object, keys ignored, or an empty array; null is refused, naming
// `record`); none when they read.
std::optional<std::string> no_args_error(const json::Value& args, std::string_view record);

// gateway/bad-request "{prefix}{message}" for args that did not read; a
// reader's error names the member that failed (protocol::params_fault).
RemoteResult bad_args(std::string_view prefix, const base::Error& error);
// The reader's error type picks the overload, so a caller passes the error straight through.
// Prefix and message are joined as they stand, so the prefix must bring its own separator, as
// "invalid args: " does.
RemoteResult bad_args(std::string_view prefix, const serde::Error& error);
// For arguments that parsed but ask for something that can't be given, such as a fork at a rewound
// seq.
RemoteResult bad_request(std::string message);
// For a failure on the service's side of a valid request: handle_fork answers with it when the log
// can't be copied or the actor can't be created.
RemoteResult internal_error(std::string message);
// It takes no subject, so a caller that wants to name what is missing builds its own error, as
// ensure_live_err does.
RemoteResult not_found();
RemoteResult accepted();
// session/agent-busy for a subagent's child session.
RemoteResult agent_busy(std::string_view session_id);

}  // namespace brelm::rpc::internal
