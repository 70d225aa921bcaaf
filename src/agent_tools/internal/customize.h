// The text of the built-in customize skill, before the product's names are
// filled in (skills.cc fills them and parses the result once).
#pragma once

#include <string_view>

namespace brelm::agent_tools::internal {

// Placeholders: {{SKILL_NAME}}, {{SKILL_SLUG}}, {{PRODUCT_NAME}},
// {{PROJECT_DIR}}, {{ENV_PREFIX}}. The tokens {home} and {workspace} stay:
// they are resolved each time the skill is loaded.
extern const std::string_view kCustomizeTemplate;

}  // namespace brelm::agent_tools::internal
