/*
 * Keeps a session's plan-mode flag behind the abstract state type, so callers share and pass it
 * without seeing how it is stored.
 */
#include "agent/internal/plan_mode.h"

#include <atomic>

namespace brelm::agent::internal {

namespace {

// Until the plan-mode tools land: a bare shared flag, and no narrowing.
class FlagState final : public tools::PlanModeState {
 public:
  explicit FlagState(bool active) : active_(active) {}
  std::atomic<bool> active_;
};

}  // namespace

std::shared_ptr<tools::PlanModeState> new_plan_mode_state(bool active) {
  return std::make_shared<FlagState>(active);
}

// The cast is unchecked: state must come from new_plan_mode_state. The atomic lets one thread set
// the flag while another reads it.
void store_plan_mode(tools::PlanModeState& state, bool active) {
  static_cast<FlagState&>(state).active_.store(active);
}

bool plan_mode_active(const tools::PlanModeState& state) {
  return static_cast<const FlagState&>(state).active_.load();
}

std::shared_ptr<const security::Security> wrap_plan_mode(
    std::shared_ptr<const security::Security> inner, std::shared_ptr<tools::PlanModeState>) {
  return inner;
}

}  // namespace brelm::agent::internal
