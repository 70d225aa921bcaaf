// The plan-mode pieces the turn needs: a session's shared flag and the
// policy wrapper that narrows calls while it is set.
#pragma once

#include <memory>

#include "security/security.h"
#include "tools/agent_services.h"

namespace brelm::agent::internal {

std::shared_ptr<tools::PlanModeState> new_plan_mode_state(bool active);
void store_plan_mode(tools::PlanModeState& state, bool active);
bool plan_mode_active(const tools::PlanModeState& state);
std::shared_ptr<const security::Security> wrap_plan_mode(
    std::shared_ptr<const security::Security> inner, std::shared_ptr<tools::PlanModeState> state);

}  // namespace brelm::agent::internal
