// The event loop with its input thread and tasks: keys from a pipe, the
// frames to a pty, a client whose connection the test drops again and
// again (run under ThreadSanitizer by the sanitizer build).
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "tests/support/loopback_server.h"
#include "tui/loop.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brelm::testing::LoopbackServer;
using tui_client::ClientError;
using tui_client::ClientFrame;

// A backend whose connection the test drops; connect() brings it back.
// Counts what the loop's tasks asked of it.
class DroppingClient final : public tui_client::BackendClient {
 public:
  DroppingClient() {
    auto channel = async::unbounded_channel<ClientFrame>();
    frames_tx = std::move(channel.first);
    frames_rx = std::move(channel.second);
  }
  asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> rpc(
      std::string endpoint, json::Value) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(endpoint);
    }
    co_return protocol::RemoteResult::ok(json::Value());
  }
  asio::awaitable<base::Result<uint64_t, ClientError>> open_stream(std::string,
                                                                   json::Value) override {
    co_return next_stream.fetch_add(1);
  }
  asio::awaitable<base::Result<void, ClientError>> cancel_stream(uint64_t) override {
    co_return base::Result<void, ClientError>();
  }
  base::Result<async::Receiver<ClientFrame>, ClientError> subscribe() override {
    return std::move(frames_rx);
  }
  asio::awaitable<base::Result<void, ClientError>> connect() override {
    if (!up.exchange(true)) connects.fetch_add(1);
    co_return base::Result<void, ClientError>();
  }
  asio::awaitable<bool> is_connected() override {
    checks.fetch_add(1);
    co_return up.load();
  }
  asio::awaitable<void> shutdown() override { co_return; }

  std::vector<std::string> calls_made() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::atomic<bool> up{true};
  std::atomic<int> connects{0};
  std::atomic<int> checks{0};
  std::atomic<uint64_t> next_stream{10};
  async::UnboundedSender<ClientFrame> frames_tx;
  async::Receiver<ClientFrame> frames_rx;
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(EventLoop, KeysFramesAndReconnectsUntilInputEnds) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  // Everything the loop draws, read off the pty as it comes.
  std::atomic<std::size_t> drawn{0};
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      drawn.fetch_add(static_cast<std::size_t>(n));
    }
  });

  auto client = std::make_shared<DroppingClient>();
  auto timer = std::make_shared<async::ManualTimer>();
  async::Runtime rt({.worker_threads = 3, .blocking_threads = 2});
  LoopInputs inputs{client, *client->subscribe(), "s1", 1, "http://127.0.0.1:9"};
  LoopSeams seams;
  seams.pool = &rt.blocking();
  seams.timer = timer;
  seams.input_fd = keys[0];
  seams.output_fd = slave;
  auto looped = rt.spawn(event_loop(std::move(inputs), std::move(seams)));

  ASSERT_TRUE(LoopbackServer::wait_until([&] { return drawn.load() > 0; }));
  const std::string typed = "hello\r";
  ASSERT_EQ(::write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const auto called = [&](std::string_view method) {
    return [&, method] {
      const std::vector<std::string> calls = client->calls_made();
      return std::find(calls.begin(), calls.end(), method) != calls.end();
    };
  };
  ASSERT_TRUE(LoopbackServer::wait_until(called("session/prompt")));
  // At its start the loop asked whether any provider offers a model.
  EXPECT_TRUE(LoopbackServer::wait_until(called("llm/models/list")));

  // Ten losses, each noticed by the forwarder and mended by one reconnect
  // task, while frames and keys keep coming.
  for (int i = 1; i <= 10; ++i) {
    client->up = false;
    (void)client->frames_tx.send(ClientFrame{1, json::Value(json::Object())});
    ASSERT_EQ(::write(keys[1], "x", 1), 1);
    ASSERT_TRUE(LoopbackServer::wait_until([&] {
      if (client->connects.load() >= i) return true;
      timer->advance(100ms);
      return false;
    })) << i;
    // The forwarder must see the connection up before it reports the next
    // loss.
    const int seen = client->checks.load();
    ASSERT_TRUE(LoopbackServer::wait_until([&] {
      if (client->checks.load() > seen) return true;
      timer->advance(100ms);
      return false;
    })) << i;
  }
  EXPECT_EQ(client->connects.load(), 10);

  ::close(keys[1]);  // end of input: the loop quits
  auto ended = async::testing::block_on(rt, looped.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error().chain();
  ::close(slave);
  reader.join();
  ::close(master);
  ::close(keys[0]);
}

}  // namespace
}  // namespace brelm::tui
