// Test helper: one or more live events of every kind with the JSON text of
// its session event (seq 1, time 2). The live mapping's tests check the
// texts; the mappings built on it (SDK notifications) compare against it.
// Test-only; defined in live_event_cases.cc (library
// brelm_protocol_test_support).
#pragma once

#include <string_view>
#include <vector>

#include "protocol/session.h"

namespace brelm::protocol::test {

struct LiveEventCase {
  event::Event event;
  std::string_view want;
};

// Every kind of `event::Event` has at least one case.
std::vector<LiveEventCase> live_event_cases();

}  // namespace brelm::protocol::test
