// Which inherited environment variables a child process of the agent may
// see: secrets and the agent's own control variables stay behind.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/held_secrets.h"

namespace brelm::security {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The names whose values count as secrets (base::looks_secret).
using base::looks_secret;

// The pairs that are no secret (base::secret_variable: by name or by a
// URL with a password as value) and whose names do not begin with
// "BRELM_" or the product prefix ("Y_LORN_"), in their order.
EnvPairs scrub_ambient(const EnvPairs& pairs);

// A variable that says where one of the user's sockets is: SSH_AUTH_SOCK,
// DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// TMUX (the server a `tmux` command would drive). A confined command
// cannot connect to them and is not told where they are.
bool names_socket_address(std::string_view name);

}  // namespace brelm::security
