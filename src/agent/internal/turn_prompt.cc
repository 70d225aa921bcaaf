#include "agent/internal/turn_prompt.h"

#include <sys/utsname.h>

#include "prompt/render.h"

namespace brelm::agent::internal {

prompt::PlatformInfo platform_info() {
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

}  // namespace brelm::agent::internal
