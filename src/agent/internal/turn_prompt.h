// The system prompt of a turn and the context messages of its steps, as
// the turn asks for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "persistence/session_log.h"
#include "prompt/registry.h"
#include "protocol/message.h"

namespace brelm::agent::internal {

// os "linux", the machine's architecture as uname names it, shell "bash".
prompt::PlatformInfo platform_info();

// The rendered prompt of `registry` for one step; empty when it fails.
std::string render_system_prompt(const prompt::SystemPrompt& registry,
                                 const prompt::AssembleContext& ctx);

// The text of the newest system-role message record (its text blocks
// joined without separator); none when the log has none.
std::optional<std::string> last_system_prompt(const persistence::SessionLogStore& log);

}  // namespace brelm::agent::internal
