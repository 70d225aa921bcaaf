#include "config/enums.h"

namespace brelm::config {

std::string_view display_name(AuthStrategyKind kind) {
  switch (kind) {
    case AuthStrategyKind::kApiKeyEnv: return "ApiKeyEnv";
    case AuthStrategyKind::kUserGrant: return "UserGrant";
    case AuthStrategyKind::kProviderOAuth: return "ProviderOAuth";
  }
  return "ApiKeyEnv";
}

std::optional<AgentMode> agent_mode_from_preset_name(std::string_view name) {
  if (name == "standard") return AgentMode::kStandard;
  if (name == "minimal") return AgentMode::kMinimal;
  return std::nullopt;
}

}  // namespace brelm::config
