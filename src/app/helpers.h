// Which routes a settings reload withdraws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/llm.h"

namespace brelm::app {

// The ids among `registered` (the routes a settings watcher registered, in
// its own order) that no profile of the new settings names, byte for byte,
// except "stub", which is never withdrawn. With no profiles, every id but
// "stub".
std::vector<std::string> collect_route_keys_except_stub(
    const std::vector<std::string>& registered, const std::vector<config::ProviderProfile>& profiles);

}  // namespace brelm::app
