// Tests' drivers of the supervisors' clock: the liveness and backoff waits
// run on an async::ManualTimer, which the tests move forward while they
// poll for the state they expect.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "async/timer.h"

namespace brelm::mcp::testing {

// Polls `pred` until it holds or about 20 s of real time have passed.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Moves `timer` forward by `step` between polls of `pred` (20 ms of real
// time apart, so that woken tasks get to run) until it holds, at most
// `steps` times.
inline bool advance_until(async::ManualTimer& timer, const std::function<bool()>& pred,
                          std::chrono::milliseconds step = std::chrono::seconds(1),
                          int steps = 600) {
  for (int i = 0; i < steps; ++i) {
    if (pred()) return true;
    timer.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace brelm::mcp::testing
