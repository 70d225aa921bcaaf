/*
 * Takes one tool call from lookup to final result. The call passes an argument check, the security
 * policy, the user's approval where the policy asks for it, and the guards; then the tool runs,
 * under a deadline if one applies, and the post hooks get the result. A refusal or a cancelled
 * approval comes back as an error-flagged result with a readable reason, while a failed lookup, a
 * failed check, a timeout or a tool failure comes back as a ToolError. A sandbox mode the user
 * approved travels from the approval step into the file judge handed to the tool.
 */
#include "tools/pipeline.h"

#include <algorithm>
#include <utility>

#include "tools/approval.h"

namespace brelm::tools {

namespace {

using json::Object;
using json::Value;
using security::SecurityDecision;
using RunResult = base::Result<ToolResultData, ToolError>;

constexpr std::string_view kExecTool = "exec";

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_code_char(char c) { return is_upper(c) || (c >= '0' && c <= '9') || c == '_'; }

// The approval step of a call the policy wants the user to see: nullopt
// when the call may go on (with `mode` set to the wider mode the user
// approved, if any), else how it ends.
asio::awaitable<std::optional<RunResult>> approve(const security::Security& policy,
                                                  const ToolCall& call,
                                                  const ToolContext& context, std::string kept_place,
                                                  std::optional<security::SandboxMode>& approved_mode) {
  // Having nobody to ask counts as a refusal, so a call that needs approval does not run
  // unattended.
  if (!context.approval_sink) {
    co_return denial_result(call, "no answerer available (Prompt without approval sink)",
                            "approval_unavailable");
  }
  ApprovalResult answer = co_await context.approval_sink->request_with_source(
      context.session_text(), call.name, call.arguments, context.source.approval_source(),
      std::move(kept_place));
  // An error here means no decision was made, so it is reported with `denied` set to false, apart
  // from a real refusal by the user.
  if (!answer) co_return cancelled_result(call, answer.error());
  if (const auto* deny = std::get_if<ApprovalResponse::Deny>(&answer->decision)) {
    co_return denial_result(call, deny->reason, "approval_denied");
  }

  // The approval covers the mode the call itself names, so that mode is parsed and the policy
  // asked again under it; `approved_mode` is set only if the answer is allow.
  if (const Value* requested = call.arguments.find("sandbox_permissions")) {
    std::optional<security::SandboxMode> mode;
    if (requested->is_string()) mode = security::parse_permissions(requested->as_string());
    if (!mode) {
      co_return denial_result(call, "invalid sandbox_permissions value in approved call",
                              "approval_invalid");
    }
    security::CheckResult again = co_await policy.check_under_mode(call.name, call.arguments, *mode);
    if (!again) co_return base::Fail(ToolError::security_service(again.error().display()));
    switch (again->kind) {
      case SecurityDecision::Kind::kAllow:
        approved_mode = *mode;
        co_return std::nullopt;
      // A second ask ends the call instead of prompting again, as the user has already answered
      // once.
      case SecurityDecision::Kind::kAsk:
        co_return denial_result(
            call, "escalation re-check did not resolve under the approved mode \u2014 denied",
            "approval_unresolved");
      case SecurityDecision::Kind::kDeny:
        co_return denial_result(call, again->message, forbidden_code(again->message));
    }
  }
  // Approved without a wider mode: only a refusal stops the call now (an
  // approved credential read or MCP call asks again and still runs).
  security::CheckResult again = co_await policy.check(call.name, call.arguments);
  if (!again) co_return base::Fail(ToolError::security_service(again.error().display()));
  if (again->is_deny()) {
    co_return denial_result(call, again->message, forbidden_code(again->message));
  }
  co_return std::nullopt;
}

// The deadline of a timed call, or nullopt for no limit.
std::optional<base::SteadyTime> call_deadline(const Pipeline& p, const Tool& tool,
                                              const ToolCall& call, const ToolContext& context) {
  // A deadline already in the context wins outright, without a look at either budget.
  if (context.deadline) return context.deadline;
  std::optional<Duration> own = tool.execution_budget(call.arguments);
  std::optional<Duration> chosen = p.budget;
  // The tool's own budget can lengthen the pipeline's but not shorten it: with 30 s here, a tool
  // asking for 120 s gets 120 s, and one asking for 10 s keeps 30 s. With no pipeline budget the
  // tool's own applies.
  if (own && (!chosen || *own > *chosen)) chosen = own;
  if (!chosen) return std::nullopt;
  base::SteadyTime now = p.timer->now();
  // A deadline beyond the clock's range means no limit.
  if (*chosen > base::SteadyTime::max() - now) return std::nullopt;
  // The addition cannot overflow, since the budget was just compared with the room left on the
  // clock.
  return now + std::chrono::duration_cast<base::SteadyTime::duration>(*chosen);
}

// The refusal of a call whose arguments hold a name the tool's schema does
// not declare (where the schema lists its properties and does not allow
// others): a misspelt argument would otherwise be dropped silently and the
// call run with that argument's default.
std::optional<ToolError> unknown_argument(const Tool& tool, const ToolCall& call) {
  if (!call.arguments.is_object() || call.arguments.as_object().empty()) return std::nullopt;
  const ToolSpec spec = tool.spec();
  const Value* properties = spec.parameters.is_object() ? spec.parameters.find("properties") : nullptr;
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  // A missing `additionalProperties` counts like a literal false; true or a schema object turns
  // the check off.
  if (const Value* more = spec.parameters.find("additionalProperties");
      more != nullptr && !(more->is_bool() && !more->as_bool())) {
    return std::nullopt;
  }
  // Stops at the first unknown name and lists the declared ones, so that the caller can correct
  // the call: `pth` against a schema with `path` and `limit` is answered with those two names.
  for (const auto& [name, value] : call.arguments.as_object()) {
    if (properties->find(name) != nullptr) continue;
    std::string known;
    for (const auto& [declared, schema] : properties->as_object()) {
      known += known.empty() ? "" : ", ";
      known += declared;
    }
    return ToolError::failed(call.name, "unknown argument `" + name + "`" +
                                            (known.empty() ? std::string(": the tool takes none")
                                                           : "; the tool takes: " + known));
  }
  return std::nullopt;
}

}  // namespace

// Reads a leading upper-case code off a message: "PATH_DENIED: outside root" gives "path_denied",
// while "Note: x" gives nothing because of its lower-case letters.
std::optional<std::string> reason_code(std::string_view message) {
  std::size_t colon = message.find(':');
  // The colon's index is the length of the prefix, so codes of 3 to 40 characters pass.
  if (colon == std::string_view::npos || colon < 3 || colon > 40) return std::nullopt;
  std::string_view prefix = message.substr(0, colon);
  if (!is_upper(prefix[0]) || !std::all_of(prefix.begin(), prefix.end(), is_code_char)) {
    return std::nullopt;
  }
  std::string code(prefix);
  std::transform(code.begin(), code.end(), code.begin(),
                 [](char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; });
  return code;
}

std::string forbidden_code(std::string_view message) {
  return reason_code(message).value_or("security_forbidden");
}

ToolResultData denial_result(const ToolCall& call, std::string reason, std::string code) {
  // `reason` is copied into the structured value and moved into the text only afterwards, so both
  // carry the same words.
  Value canonical(Object{{"code", Value(std::move(code))},
                         {"denied", Value(true)},
                         {"reason", Value(reason)}});
  return ToolResultData{call.id, std::move(canonical), std::move(reason), true};
}

ToolResultData cancelled_result(const ToolCall& call, std::string_view message) {
  std::string text = "approval was cancelled before the user decided (" + std::string(message) +
                     ") \u2014 this is NOT a user rejection. Do not retry the same call "
                     "automatically; ask the user how to proceed.";
  Value canonical(Object{{"cancelled", Value(true)},
                         {"code", Value("approval_cancelled")},
                         {"denied", Value(false)},
                         {"reason", Value(text)}});
  return ToolResultData{call.id, std::move(canonical), std::move(text), true};
}

// Folds whatever error a tool returns into the failed kind, keeping its display text, so that it
// is not mistaken for a lookup, security or timeout error raised by the pipeline itself.
ToolError execution_error(std::string_view tool, ToolError error) {
  if (error.kind == ToolError::Kind::kFailed) return error;
  return ToolError::failed(std::string(tool), error.display());
}

// `call` and `context` are references read again after suspensions, so the caller must keep both
// alive until the coroutine finishes.
asio::awaitable<base::Result<ToolResultData, ToolError>> Pipeline::run(
    const ToolCall& call, const ToolContext& context) const {
  // The local handle keeps the tool alive while the coroutine is suspended, whatever happens to
  // its registry entry.
  std::shared_ptr<Tool> tool = registry.get(call.name);
  if (!tool) co_return base::Fail(ToolError::not_found(call.name));
  // Comes before the policy check, so the user is not asked to approve a call that would be
  // refused anyway.
  if (std::optional<ToolError> unknown = unknown_argument(*tool, call)) co_return base::Fail(std::move(*unknown));

  // From a code cell, the exec tool is refused by name, whatever exposure it declares.
  if (context.source.is_code_cell() &&
      (call.name == kExecTool || tool->code_mode_exposure() == CodeModeExposure::kDirectOnly)) {
    co_return base::Fail(ToolError::security_service(
        "tool '" + call.name + "' is direct-only and cannot be called from a code cell"));
  }

  std::shared_ptr<const security::FileJudge> judge;
  if (security) {
    security::CheckResult decision = co_await security->check(call.name, call.arguments);
    if (!decision) co_return base::Fail(ToolError::security_service(decision.error().display()));
    if (decision->is_deny()) {
      co_return denial_result(call, decision->message, forbidden_code(decision->message));
    }
    std::optional<security::SandboxMode> approved_mode;
    if (decision->is_ask()) {
      std::optional<RunResult> ended = co_await approve(*security, call, context, decision->kept_place, approved_mode);
      if (ended) co_return std::move(*ended);
    }
    // The judge works under the approved mode if there is one, else under the policy's own. Its
    // second argument is true when the user was asked, and by this point that means the call was
    // approved.
    judge = security->file_judge(approved_mode.value_or(security->sandbox_mode()), decision->is_ask());
  }

  // Guards run after the approval, so a user's yes does not override a guard; the first refusal
  // ends the call.
  for (const std::shared_ptr<Guard>& guard : guards) {
    security::CheckResult verdict = co_await guard->check(call, context);
    if (!verdict) co_return base::Fail(ToolError::security_service(verdict.error().display()));
    if (verdict->is_deny()) {
      std::string code = reason_code(verdict->message).value_or("guard_forbidden");
      co_return denial_result(call, verdict->message, std::move(code));
    }
  }

  ToolContext call_context = context;
  call_context.call_id = call.id;
  // Without a policy the context keeps whatever judge it came with.
  if (security) call_context.file_judge = std::move(judge);

  ToolResult outcome = base::Fail(ToolError::failed(call.name, "not run"));
  std::optional<base::SteadyTime> deadline;
  // A long-running tool is awaited without a limit; a deadline in its context stays visible to it
  // but is not enforced here.
  if (!tool->is_long_running()) deadline = call_deadline(*this, *tool, call, context);
  if (!deadline) {
    outcome = co_await tool->handle(call.arguments, call_context);
  } else {
    base::SteadyTime now = timer->now();
    // A deadline taken from the context may already have passed; the timeout error then reports
    // zero rather than a negative span.
    Duration left = *deadline > now ? Duration(*deadline - now) : Duration::zero();
    // The tool sees its deadline; the post hooks see the context as given.
    const std::optional<base::SteadyTime> given = std::exchange(call_context.deadline, deadline);
    auto bounded = co_await async::with_deadline(*timer, *deadline,
                                                 tool->handle(call.arguments, call_context));
    call_context.deadline = given;
    // After a timeout there is no outcome, so rendering and the post hooks are skipped.
    if (!bounded) co_return base::Fail(ToolError::timed_out(left));
    outcome = std::move(*bounded);
  }
  if (!outcome) co_return base::Fail(execution_error(call.name, std::move(outcome).error()));

  // Rendering reads the whole outcome, so it must come before the content is moved out below. A
  // text the tool supplied itself is used as it is.
  base::Shared<std::string> rendered = outcome->rendered
                                            ? std::move(*outcome->rendered)
                                            : base::Shared<std::string>(tool->render(call.arguments, *outcome));
  ToolResultData result{call.id, {}, std::move(rendered), outcome->is_error};
  result.canonical = std::move(outcome->content);
  // Hooks are awaited one at a time in list order, also for results flagged as errors.
  for (const std::shared_ptr<PostHook>& hook : hooks) {
    co_await hook->run(call, result, call_context);
  }
  // The output the structured result repeats is kept once, inside the
  // text the model reads (settled now the hooks are done with it).
  protocol::share_output_text(result);
  co_return result;
}

Pipeline pipeline_with(const OwnedPipeline& owned,
                       std::shared_ptr<const security::Security> replacement) {
  // A null replacement keeps the owned policy, so passing null does not switch security off.
  return Pipeline{owned.guards, owned.hooks, owned.budget, owned.registry,
                  replacement ? std::move(replacement) : owned.security, owned.timer};
}

}  // namespace brelm::tools
