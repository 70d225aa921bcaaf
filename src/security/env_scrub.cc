/*
 * Copies the environment pairs that pass two filters into a new list, and separately matches names
 * against a fixed set of socket variables.
 */
#include "security/env_scrub.h"

#include "protocol/naming.h"

namespace brelm::security {

EnvPairs scrub_ambient(const EnvPairs& pairs) {
  static const std::string prefix = protocol::product::env_var_prefix();
  EnvPairs out;
  for (const auto& [name, value] : pairs) {
    if (base::secret_variable(name, value)) continue;
    // rfind at position 0 tests only the beginning: "BRELM_X" is dropped, "MY_BRELM_X" is not.
    if (name.rfind("BRELM_", 0) == 0 || name.rfind(prefix, 0) == 0) continue;
    out.emplace_back(name, value);
  }
  return out;
}

bool names_socket_address(std::string_view name) {
  for (std::string_view known : {"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                 "XDG_RUNTIME_DIR", "TMUX"}) {
    // Whole name, case-sensitive: "DISPLAY" matches, "DISPLAY2" does not.
    if (name == known) return true;
  }
  return false;
}

}  // namespace brelm::security
