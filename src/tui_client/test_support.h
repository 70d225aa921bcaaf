// Test-only helpers of the client's tests: the log captured (installed
// before the runtime's threads start, removed after they stopped), a
// runtime to await on, and the next frame of a frame channel.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "log/capture.h"
#include "tui_client/client_frame.h"

namespace brelm::tui_client::testing {

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return async::testing::block_on(rt, std::move(op));
  }
  // The next frame; nothing when the channel ended or none came within a
  // bound that only keeps a broken build from hanging.
  std::optional<ClientFrame> next(async::Receiver<ClientFrame>& rx) {
    std::optional<std::optional<ClientFrame>> got;
    auto in_time = run(async::with_timeout(std::chrono::seconds(120),
                                           async::keep_result(rx.recv(), got)));
    if (!in_time || !got) return std::nullopt;
    return *got;
  }

  log::ScopedCapture capture{"trace"};
  async::Runtime rt{{.worker_threads = 2}};
};

}  // namespace brelm::tui_client::testing
