/*
 * Turns a preset's name into its agent mode by comparing whole strings, without trimming.
 */
#include "config/enums.h"

namespace brelm::config {

std::optional<AgentMode> agent_mode_from_preset_name(std::string_view name) {
  if (name == "standard") return AgentMode::kStandard;
  if (name == "minimal") return AgentMode::kMinimal;
  return std::nullopt;
}

}  // namespace brelm::config
