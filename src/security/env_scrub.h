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

// A name holding KEY, PASSWORD, SECRET or TOKEN (ASCII case ignored),
// anywhere.
using base::looks_secret;

// The pairs whose names neither look secret nor begin with "BRELM_" or the
// product prefix ("Y_LORN_"), in their order.
EnvPairs scrub_ambient(const EnvPairs& pairs);

// A variable that says where one of the user's sockets is: SSH_AUTH_SOCK,
// DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// TMUX (the server a `tmux` command would drive). A confined command
// cannot connect to them and is not told where they are.
bool names_socket_address(std::string_view name);

}  // namespace brelm::security
