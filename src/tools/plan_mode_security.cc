/*
 * Puts a veto in front of another policy: while the shared flag is on, a tool off the allowed list
 * is denied here and the wrapped policy is not asked. Both check functions apply the same test, so
 * an approval for a wider mode does not lift the veto. The flag is read anew each time and never
 * cached.
 */
#include "tools/plan_mode_security.h"

#include <algorithm>

namespace brelm::tools {

// The text starts in lower case, so reason_code finds no code in it and the pipeline reports the
// refusal as security_forbidden.
std::string plan_mode_refusal(std::string_view tool) {
  std::string text = "plan mode is active -- '";
  text += tool;
  text +=
      "' is a write/execute tool. Present your plan via exit_plan_mode and wait for user "
      "approval before executing.";
  return text;
}

// `inner` must not be null, since the methods dereference it unchecked; a null `state` means plan
// mode is off.
PlanModeSecurity::PlanModeSecurity(std::shared_ptr<const security::Security> inner,
                                   std::shared_ptr<const PlanModeState> state)
    : inner_(std::move(inner)), state_(std::move(state)) {}

std::shared_ptr<const security::Security> PlanModeSecurity::arc(
    std::shared_ptr<const security::Security> inner, std::shared_ptr<const PlanModeState> state) {
  return std::make_shared<const PlanModeSecurity>(std::move(inner), std::move(state));
}

bool PlanModeSecurity::refuses(std::string_view tool) const {
  if (!state_ || !state_->active()) return false;
  // Anything not listed is refused, so a new tool is held back in plan mode until its name is
  // added to the list.
  return std::find(kPlanModeTools.begin(), kPlanModeTools.end(), tool) == kPlanModeTools.end();
}

asio::awaitable<security::CheckResult> PlanModeSecurity::check(std::string_view tool,
                                                               const json::Value& arguments) const {
  if (refuses(tool)) co_return security::SecurityDecision::deny(plan_mode_refusal(tool));
  co_return co_await inner_->check(tool, arguments);
}

asio::awaitable<security::CheckResult> PlanModeSecurity::check_under_mode(
    std::string_view tool, const json::Value& arguments, security::SandboxMode mode) const {
  if (refuses(tool)) co_return security::SecurityDecision::deny(plan_mode_refusal(tool));
  co_return co_await inner_->check_under_mode(tool, arguments, mode);
}

security::SandboxMode PlanModeSecurity::sandbox_mode() const {
  if (state_ && state_->active()) return security::SandboxMode::kReadOnly;
  return inner_->sandbox_mode();
}

std::vector<std::filesystem::path> PlanModeSecurity::read_grants() const {
  return inner_->read_grants();
}

bool PlanModeSecurity::can_escalate() const { return inner_->can_escalate(); }

std::vector<std::filesystem::path> PlanModeSecurity::deny_read_roots() const {
  return inner_->deny_read_roots();
}

std::shared_ptr<const security::FileJudge> PlanModeSecurity::file_judge(security::SandboxMode mode,
                                                                        bool approved) const {
  return inner_->file_judge(mode, approved);
}

}  // namespace brelm::tools
