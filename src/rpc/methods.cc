// The methods that touch no session actor: capabilities, approvals, user
// questions, session list and search; and the reply helpers every handler
// shares.
#include <algorithm>
#include <utility>

#include "agent_tools/questions.h"
#include "actor/registry.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "persistence/factory.h"
#include "protocol/records.h"
#include "protocol/sdk.h"
#include "protocol/session_requests.h"
#include "rpc/approvals.h"
#include "rpc/internal/handlers.h"
#include "rpc/summaries.h"
#include "server/cold_cache.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "tools/approval_hub.h"

namespace brelm::rpc::internal {

namespace asio = boost::asio;
using protocol::rpc_code::kBadRequest;

RemoteResult bad_args(std::string_view prefix, const base::Error& error) {
  return RemoteResult::err(kBadRequest, std::string(prefix) + error.message);
}
RemoteResult bad_args(std::string_view prefix, const serde::Error& error) {
  return RemoteResult::err(kBadRequest, std::string(prefix) + protocol::params_fault(error));
}
RemoteResult bad_request(std::string message) {
  return RemoteResult::err(kBadRequest, std::move(message));
}
RemoteResult internal_error(std::string message) {
  return RemoteResult::err(protocol::rpc_code::kInternal, std::move(message));
}
RemoteResult not_found() {
  return RemoteResult::err(protocol::rpc_code::kNotFound, "session not found");
}
RemoteResult accepted() {
  return RemoteResult::ok(protocol::record_value(protocol::AcceptedResult{}));
}
RemoteResult agent_busy(std::string_view session_id) {
  return RemoteResult::err(protocol::rpc_code::kAgentBusy,
                           "session \"" + std::string(session_id) +
                               "\" is owned by subagent routing \u2014 use subagent delivery (the "
                               "parent's send_message) for this child session");
}

Reply handle_capabilities(const server::AppState& state) {
  const config::BuildProfile& profile = state.config.build_profile;
  json::Array agent_modes;
  for (protocol::AgentMode m : profile.allowed_agent_modes) {
    agent_modes.push_back(m == protocol::AgentMode::kMinimal ? "minimal" : "standard");
  }
  json::Array sandbox_modes;
  for (protocol::SandboxMode m : profile.allowed_sandbox_modes) {
    sandbox_modes.push_back(protocol::record_value(m));
  }
  json::Array policies;
  for (protocol::ApprovalPolicy p : profile.allowed_approval_policies) {
    policies.push_back(protocol::record_value(p));
  }
  json::Object out;
  out.insert_or_assign("agent_modes", std::move(agent_modes));
  out.insert_or_assign("sandbox_modes", std::move(sandbox_modes));
  out.insert_or_assign("approval_policies", std::move(policies));
  out.insert_or_assign("allow_custom_llm_providers", profile.custom_llm_providers);
  out.insert_or_assign("allow_preset_llm_providers", profile.preset_llm_providers);
  protocol::value_put_sandbox_mode(out, "default_sandbox_mode", state.config.security.sandbox_mode);
  protocol::value_put_approval_policy(out, "default_approval_policy",
                                      state.config.security.approval_policy);
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal

namespace brelm::rpc {

tools::ApprovalResponse approval_response(const protocol::ApproveDecision& decision) {
  if (const auto* plain = std::get_if<std::string>(&decision.value)) {
    if (*plain == "allow") return tools::ApprovalResponse::allow();
    return tools::ApprovalResponse::deny("unexpected decision: " + *plain);
  }
  return tools::ApprovalResponse::deny(std::get<protocol::ApproveDeny>(decision.value).deny);
}

}  // namespace brelm::rpc

namespace brelm::rpc::internal {

Reply handle_approve(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::ApproveArgs>(args);
  if (!request) co_return bad_args("invalid approve args: ", request.error());
  tools::ApprovalResponse response = approval_response(request->decision);
  if (!state.approval_hub) co_return bad_request("unknown approval id: " + request->approval_id);
  auto decided = state.approval_hub->decide(request->approval_id, std::move(response));
  if (!decided) co_return bad_request(decided.error());
  co_return accepted();
}

namespace {

// Settles a question in the hub; the hub's refusal is the reply's message.
RemoteResult settle_question(const server::AppState& state, const std::string& question_id,
                             tools::AskResult reply) {
  if (!state.question_hub) return bad_request("unknown question id: " + question_id);
  auto settled = state.question_hub->answer(question_id, std::move(reply));
  if (!settled) return bad_request(settled.error());
  return accepted();
}

}  // namespace

Reply handle_answer_question(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::AnswerQuestionArgs>(args);
  if (!request) co_return bad_args("invalid answer-question args: ", request.error());
  co_return settle_question(state, request->question_id, tools::AskResult(std::move(request->answer)));
}

Reply handle_cancel_question(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CancelQuestionArgs>(args);
  if (!request) co_return bad_args("invalid cancel-question args: ", request.error());
  tools::AskError dismissed{tools::AskError::Kind::kDismissed,
                            "the user dismissed the question to speak instead"};
  co_return settle_question(state, request->question_id, base::Fail(std::move(dismissed)));
}

Reply handle_list(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionListRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::vector<protocol::SessionSummary> summaries = co_await collect_session_summaries(state);
  sort_session_summaries(summaries);
  json::Object out;
  protocol::write_session_summary_items(out, summaries);
  co_return RemoteResult::ok(std::move(out));
}

Reply handle_search(json::Value args, const server::AppState& state) {
  auto request = protocol::sdk::read_session_search_request(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::string& query = request->query;
  const actor::ActorRegistry& registry = *state.registry;
  std::vector<protocol::SessionSummary> found;
  // A query that is a UUID finds the session it names in any spelling
  // (upper case, braces, no hyphens), as every request does.
  std::optional<base::Uuid> asked;
  if (auto parsed = base::parse_uuid(base::trim_white_space(query))) asked = *parsed;
  const auto named = [&asked](std::string_view id) { return asked && server::session_uuid(id) == *asked; };
  const std::vector<std::string> live = registry.list_ids();
  for (const std::string& id : live) {
    if (named(id) || session_matches_query(registry, id, query)) found.push_back(build_summary(state, id));
  }
  auto listed = co_await state.log_factory->list_persisted_with_mtimes();
  if (listed) {
    const std::string lowered = base::to_lower(query);
    server::ColdSessionCache& cache = *state.cold_session_cache;
    co_await cache.load_checkpoint();
    ColdSessions candidates = cold_sessions(cache, std::move(*listed), live);
    std::vector<std::string>& names = candidates.ids;
    std::vector<std::optional<server::ColdSummary>> cold = co_await server::cold_session_list_many(
        *state.log_factory, cache, std::move(candidates.logs), state.blocking);
    for (size_t i = 0; i < cold.size(); ++i) {
      if (!cold[i]) continue;
      std::optional<std::string> name = cold_listing_id(std::move(names[i]), *cold[i], live);
      if (!name) continue;
      if (!named(*name) && name->find(query) == std::string::npos &&
          cold[i]->search_blob.find(lowered) == std::string::npos) {
        continue;
      }
      found.push_back(cold_to_summary(std::move(*name), std::move(*cold[i])));
    }
  }
  sort_session_summaries(found);

  constexpr uint64_t kDefaultPage = 20, kMaxPage = 200;
  const uint64_t page = std::clamp<uint64_t>(request->limit.value_or(kDefaultPage), 1, kMaxPage);
  size_t start = 0;
  if (request->cursor) {
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].session_id == *request->cursor) {
        start = i + 1;
        break;
      }
    }
  }
  const size_t end = std::min<uint64_t>(start + page, found.size());
  protocol::SessionListPage reply;
  reply.has_more = start + page < found.size();
  if (reply.has_more) reply.next_cursor = found[start + page - 1].session_id;
  if (start < end) {
    reply.items.assign(std::make_move_iterator(found.begin() + static_cast<ptrdiff_t>(start)),
                       std::make_move_iterator(found.begin() + static_cast<ptrdiff_t>(end)));
  }
  co_return RemoteResult::ok(protocol::record_value(reply));
}

}  // namespace brelm::rpc::internal
