/*
 * Supplies the host facts and rendered text for a turn's system prompt, and finds the one last
 * logged.
 */
#include "agent/internal/turn_prompt.h"

#include <sys/utsname.h>

#include "prompt/render.h"

namespace brelm::agent::internal {

prompt::PlatformInfo platform_info() {
  // Computed once, on the first call, and reused; static initialisation makes concurrent first
  // calls wait for it.
  static const std::string arch = [] {
    struct utsname u {};
    if (uname(&u) != 0) return std::string("unknown");
    return std::string(u.machine);
  }();
  return prompt::PlatformInfo{"linux", arch, "bash"};
}

std::string render_system_prompt(const prompt::SystemPrompt& registry,
                                 const prompt::AssembleContext& ctx) {
  return prompt::render_prompt(registry.assemble(ctx));
}

std::optional<std::string> last_system_prompt(const persistence::SessionLogStore& log) {
  std::optional<std::string> out;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    // Walks from the newest entry back, so the first system message met is the latest. The return
    // leaves only the lambda; the result travels out through the captured out.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const auto* m = std::get_if<session_log::Message>(&it->kind);
      if (m && m->message.role == protocol::Role::kSystem) {
        out = m->message.text();
        return;
      }
    }
  });
  return out;
}

}  // namespace brelm::agent::internal
