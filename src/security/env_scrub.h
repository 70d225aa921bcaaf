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

}  // namespace brelm::security
