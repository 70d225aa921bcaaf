// session/update-config: the per-session settings a client may switch
// while the session exists (sandbox, approval, preset before the first
// turn, tool mode, plan mode).
#include <algorithm>
#include <utility>

#include "actor/registry.h"
#include "config/enums.h"
#include "persistence/session_log.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "protocol/source.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "rpc/summaries.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "turn_runner/turn_runner.h"

namespace brelm::rpc::internal {
namespace {

namespace sl = session_log;

// A setting left out of the request passes, as nothing would change. A given value must be in the
// list, so an empty list refuses each one.
template <class T>
bool allowed(const std::vector<T>& list, const std::optional<T>& value) {
  return !value || std::find(list.begin(), list.end(), *value) != list.end();
}

// The text goes in as a user message, while `source` carries the same flag in typed form, which
// sets the notice apart from words the user typed.
protocol::Message plan_mode_notice(bool active) {
  protocol::Message notice = protocol::Message::create(
      protocol::Role::kUser,
      {protocol::message::ContentBlock::text(
          active ? "The user switched this session to plan mode."
                 : "The user switched this session back to the default mode.")});
  notice.source = protocol::source::MessageSource(protocol::source::PlanModeNotice{active});
  return notice;
}

// Built from the metadata as it stands after the update, so the record also carries the fields
// that the request did not touch.
sl::SessionInit init_record(const actor::SessionMetadata& m) {
  sl::SessionInit init;
  init.cwd = m.cwd;
  init.agent_preset = m.agent_preset;
  init.parent_session = m.parent_session;
  init.sandbox_mode = m.sandbox_mode;
  init.approval_policy = m.approval_policy;
  init.client_kind = m.client_kind;
  init.origin = m.origin;
  init.continuable = m.continuable;
  init.delegation_depth = m.delegation_depth;
  return init;
}

}  // namespace

// A change passes through in a fixed order: checks, the registry, the running actor, the log, then
// the event to followers and the reply. The later steps use metadata read back from the registry,
// not the request's own values.
Reply handle_update_config(json::Value args, const server::AppState& state) {
  auto parsed = protocol::parse_record<protocol::SessionUpdateConfigRequest>(args);
  if (!parsed) co_return bad_args("invalid args: ", parsed.error());
  const protocol::SessionUpdateConfigRequest& request = *parsed;
  // Asked before the session is resolved: a true answer ends the call with the busy reply, before
  // anything is checked or changed.
  const bool routed = co_await await_session_op(state, request.session_id);
  if (routed) co_return agent_busy(request.session_id);
  const Resolved resolved = co_await resolve_live_session(state, request.session_id);
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  const std::string& key = resolved.key;

  // Every check comes before the first change.
  const config::BuildProfile& profile = state.config.build_profile;
  if (!allowed(profile.allowed_sandbox_modes, request.sandbox_mode)) {
    co_return bad_request("sandbox mode denied by build profile");
  }
  if (!allowed(profile.allowed_approval_policies, request.approval_policy)) {
    co_return bad_request("approval policy denied by build profile");
  }
  std::optional<protocol::AgentMode> agent_mode;
  if (request.agent_preset) {
    agent_mode = config::agent_mode_from_preset_name(*request.agent_preset);
    if (!agent_mode) co_return bad_request("unknown agent preset '" + *request.agent_preset + "'");
    // `agent_mode` is set by now, so this really tests the list; an empty value would have passed,
    // which is why the unknown name is refused first.
    if (!allowed(profile.allowed_agent_modes, agent_mode)) {
      co_return bad_request("agent mode denied by build profile");
    }
    if (!session_is_blank(state, key)) {
      co_return bad_request("agent preset can only be changed before the session's first turn");
    }
  }

  actor::ActorRegistry& registry = *state.registry;
  // Can fail although the session was found above, if it is no longer live. Nothing has been sent
  // to the actor or logged at this point.
  if (!registry.update_session_config(key, request.sandbox_mode, request.approval_policy,
                                      request.agent_preset, request.plan_mode)) {
    co_return RemoteResult::err(protocol::rpc_code::kNotFound,
                                "session not found (not live -- start the session first)");
  }
  // Without an actor there is nobody to tell, and the registry's copy is enough. The actor gets
  // the mode derived from the preset's name, while the registry was given the name itself. Plan
  // mode is not part of this message; it goes to the turn runner below.
  if (std::optional<async::Sender<actor::Op>> ops = registry.get_op(key)) {
    actor::Op op{protocol::op::UpdateConfig{agent_mode, request.approval_policy, request.tool_mode,
                                            request.sandbox_mode}};
    auto sent = co_await ops->send(std::move(op));
    (void)sent;  // an actor that ended has no settings left to change
  }
  // Read after the send, which may suspend, so the session can be gone by now. A request that sets
  // only the sandbox mode still gets the current approval policy and preset from here.
  const std::optional<actor::SessionMetadata> metadata = registry.get_metadata(key);
  if (!metadata) co_return not_found();

  bool plan_mode = false;
  if (const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(key)) {
    // Appended on each update, even one that changes only the tool or plan mode; those two have
    // entries of their own.
    sl::LogEntryType init_entry(init_record(*metadata));
    auto init = co_await log->append(std::move(init_entry));
    (void)init;  // the settings are in force; the records only mirror them
    if (request.tool_mode) {
      sl::LogEntryType mode_entry(sl::ToolMode{*request.tool_mode});
      auto mode = co_await log->append(std::move(mode_entry));
      (void)mode;
    }
    if (request.plan_mode) {
      const bool active = *request.plan_mode;
      // The turn runner is addressed by the log's session id, not by `key`. It learns of the
      // switch before the entry and the notice are appended.
      if (state.turn_runner) state.turn_runner->set_plan_mode(log->session_id().to_string(), active);
      sl::LogEntryType plan_entry(sl::PlanMode{active});
      auto record = co_await log->append(std::move(plan_entry));
      (void)record;
      protocol::Message notice = plan_mode_notice(active);
      // Passed without a move because the event below still needs the message; moving it here
      // would risk sending followers an emptied notice.
      auto appended = co_await log->append_message(notice);
      (void)appended;
      registry.emit_event(key, actor::Event{protocol::event::MessageAppended{
                                   log->current_turn(), log->current_step(), std::move(notice)}});
    }
    // Taken from the log after the append above, so a request without `plan_mode` still reports
    // the mode in force: a session already in plan mode answers true. No recorded mode, or no log,
    // gives false.
    plan_mode = log->effective_plan_mode().value_or(false);
  }
  // The sandbox, approval and preset fields show the state in force, but `plan_mode` and
  // `tool_mode` are the request's own and stay empty when it did not set them.
  registry.emit_event(key, actor::Event{protocol::event::SessionConfigChanged{
                               metadata->sandbox_mode, metadata->approval_policy,
                               request.plan_mode, request.tool_mode, metadata->agent_preset}});

  json::Object out;
  out.insert_or_assign("session_id", request.session_id);
  protocol::value_put_sandbox_mode(out, "sandbox_mode", metadata->sandbox_mode);
  protocol::value_put_approval_policy(out, "approval_policy", metadata->approval_policy);
  if (metadata->agent_preset) out.insert_or_assign("agent_preset", *metadata->agent_preset);
  out.insert_or_assign("plan_mode", plan_mode);
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal
