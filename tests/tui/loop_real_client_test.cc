// The event loop, its input thread and its tasks with the real client
// against the real server: `brelm serve` behind the proxy child
// (tests/tui/proxy_child.py), whose connections the test drops ten times
// while keys come from a pipe and the frames go to a pty. The stress test
// of the ThreadSanitizer build for the terminal UI with its real client.
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_provider.h"
#include "tui/loop.h"
#include "tui_client/child_server.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/session_requests.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brelm::testing::LoopbackServer;
using tui_client::ClientError;

// What the loop wrote to the pty, read by a thread of its own.
class PtyReader {
 public:
  explicit PtyReader(int master)
      : thread_([this, master] {
          char buf[8192];
          for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mu_);
            text_.append(buf, static_cast<std::size_t>(n));
          }
        }) {}
  ~PtyReader() { thread_.join(); }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  // Where `needle` starts at or after `from`, if it does.
  std::optional<std::size_t> find(std::string_view needle, std::size_t from) {
    std::lock_guard lock(mu_);
    const std::size_t at = text_.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    return at;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(EventLoopWithTheRealClient, KeysFramesAndTenDroppedConnections) {
  base::test::TempDir tmp;
  async::Runtime rt({.worker_threads = 3, .blocking_threads = 2});

  tui_client::ChildOptions options;
  options.home = tmp / "home";
  ASSERT_TRUE(brelm::testing::write_loopback_presets(options.home));
  options.env = process::current_environment();
  (*options.env)["BRELM_REAL_BIN"] = BRELM_BINARY_DIR "/src/cmd/brelm/brelm";
  options.program = BRELM_SOURCE_DIR "/tests/tui/proxy_child.py";
  options.ready_timeout = 60s;  // a sanitizer build starts slowly
  auto spawned = async::testing::block_on(
      rt, tui_client::spawn_child_server(rt.executor(), std::move(options)));
  ASSERT_TRUE(spawned) << spawned.error().chain();
  tui_client::ChildServer child = std::move(*spawned);
  const pid_t proxy = *child.pid();
  const protocol::ReadyLine ready = child.ready();

  auto created = async::testing::block_on(
      rt, tui_client::HttpWsClient::create(rt.executor(), ready.host, ready.port, ready.token));
  ASSERT_TRUE(created) << created.error().chain();
  std::shared_ptr<tui_client::HttpWsClient> client = *created;
  auto connected = async::testing::block_on(rt, client->connect());
  ASSERT_TRUE(connected) << connected.error().chain();
  auto frames = client->subscribe();
  ASSERT_TRUE(frames);
  json::Object create_args;
  create_args.insert_or_assign("client_kind", json::Value("tui"));
  auto reply =
      async::testing::block_on(rt, client->rpc("session/create", json::Value(std::move(create_args))));
  ASSERT_TRUE(reply) << reply.error().chain();
  auto session = tui_client::remote_value(std::move(*reply), "session/create");
  ASSERT_TRUE(session && session->is_object() && session->find("session_id") != nullptr);
  const std::string session_id = session->find("session_id")->as_string();
  auto follow = async::testing::block_on(rt, tui_client::open_follow_stream(*client, session_id));
  ASSERT_TRUE(follow) << follow.error().chain();

  Fd master, keys_in, keys_out;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int slave_fd = -1;
  ASSERT_EQ(::openpty(&master.fd, &slave_fd, nullptr, nullptr, &size), 0);
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  keys_in.fd = keys[0];
  keys_out.fd = keys[1];
  auto timer = std::make_shared<async::ManualTimer>();
  {
    PtyReader screen(master.fd);
    // Closed before the reader is joined, which ends its reads.
    Fd slave{slave_fd};
    LoopSeams seams;
    seams.pool = &rt.blocking();
    seams.timer = timer;
    seams.input_fd = keys_in.fd;
    seams.output_fd = slave.fd;
    auto looped = rt.spawn(event_loop(
        LoopInputs{client, std::move(*frames), session_id, *follow, "http://127.0.0.1"},
        std::move(seams)));
    // The clock moves on while the test waits for what the loop draws.
    const auto drawn = [&](std::string_view text, std::size_t from) {
      std::optional<std::size_t> at;
      EXPECT_TRUE(LoopbackServer::wait_until(
          [&] {
            at = screen.find(text, from);
            if (!at) timer->advance(100ms);
            return at.has_value();
          },
          brelm::testing::Millis(120'000)))
          << text;
      return at.value_or(screen.size());
    };
    drawn("connected", 0);
    // A prompt: with no model set up, the turn fails and its events come.
    ASSERT_EQ(::write(keys_out.fd, "hello\r", 6), 6);

    for (int i = 1; i <= 10; ++i) {
      SCOPED_TRACE(i);
      const std::size_t mark = screen.size();
      ASSERT_EQ(::kill(proxy, SIGUSR1), 0);
      ASSERT_EQ(::write(keys_out.fd, "x", 1), 1);
      const std::size_t lost = drawn("reconnecting", mark);
      ASSERT_EQ(::kill(proxy, SIGUSR2), 0);
      ASSERT_EQ(::write(keys_out.fd, "\x7f", 1), 1);
      drawn("connected", lost + 1);
    }
    ::close(std::exchange(keys_out.fd, -1));  // end of input: the loop quits
    auto ended = async::testing::block_on(rt, looped.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << ended->error().chain();
  }
  async::testing::block_on(rt, client->shutdown());
  auto stopped = async::testing::block_on(rt, child.stop(30s));
  EXPECT_TRUE(stopped) << stopped.error().chain();
}

}  // namespace
}  // namespace brelm::tui
