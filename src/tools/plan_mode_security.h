// PlanModeSecurity: the policy of a session in plan mode, where the agent
// may look but not touch. While the session's PlanModeState is on, only the
// read-and-plan tools of kPlanModeTools reach the wrapped policy; every
// other call is refused with a text that tells the model how to leave plan
// mode, and the session reports the read-only sandbox mode. While the flag
// is off the wrapper is transparent.
//
// The turn machine wraps the policy it builds for each turn. The flag is
// read at every call, so a switch takes effect for the next call of the
// same turn. Thread-safe as the wrapped policy is.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "security/security.h"
#include "tools/agent_services.h"

namespace brelm::tools {

// The tools that pass in plan mode (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 13> kPlanModeTools = {
    "read",       "glob",       "grep",           "skill",          "get_goal",
    "job_list",   "web_fetch",  "read_image",     "web_search",     "job_output",
    "list_agents", "exit_plan_mode", "ask_user_question",
};

// "plan mode is active -- '<tool>' is a write/execute tool. ..."
std::string plan_mode_refusal(std::string_view tool);

class PlanModeSecurity final : public security::Security {
 public:
  PlanModeSecurity(std::shared_ptr<const security::Security> inner,
                   std::shared_ptr<const PlanModeState> state);
  // The wrapper as the policy handed to the call pipeline.
  static std::shared_ptr<const security::Security> arc(
      std::shared_ptr<const security::Security> inner, std::shared_ptr<const PlanModeState> state);

  asio::awaitable<security::CheckResult> check(std::string_view tool,
                                               const json::Value& arguments) const override;
  asio::awaitable<security::CheckResult> check_under_mode(std::string_view tool,
                                                          const json::Value& arguments,
                                                          security::SandboxMode mode) const override;
  security::SandboxMode sandbox_mode() const override;
  std::vector<std::filesystem::path> read_grants() const override;
  std::vector<std::filesystem::path> deny_read_roots() const override;
  bool can_escalate() const override;
  std::shared_ptr<const security::FileJudge> file_judge(security::SandboxMode mode,
                                                        bool approved) const override;

 private:
  // Whether plan mode holds `tool` back.
  bool refuses(std::string_view tool) const;

  std::shared_ptr<const security::Security> inner_;
  std::shared_ptr<const PlanModeState> state_;
};

}  // namespace brelm::tools
