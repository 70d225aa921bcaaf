// Many clients at once (new and kept-alive connections, uploads, open
// WebSockets) while the server drains: every request ends with an answer
// or a closed connection, never a hang, uploads that were answered are
// stored, and the drain ends. Run under ThreadSanitizer (-DTSAN=ON) too.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "http_server/test_support.h"
#include "log/capture.h"
#include "server/file_store.h"
#include "server/state.h"

namespace brelm::http_server {
namespace {

using test::kBearer;
using test::kToken;
using test::ServerFixture;

// Polls `cond`; the bound only detects a server that never gets there.
bool eventually_true(const std::function<bool()>& cond) {
  for (int i = 0; i < 60'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Opens a /api/mux WebSocket, reads until the server closes it and returns
// the close frame's code; nullopt when the connection or handshake failed.
std::optional<boost::beast::websocket::close_code> mux_client_until_closed(const ServerFixture& f) {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), f.port()}, ec);
  if (ec) return std::nullopt;
  ws.handshake(f.host_header(), "/api/mux?token=" + std::string(kToken), ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);
  return boost::beast::websocket::close_code(ws.reason().code);
}

TEST(ServerStress, ClientsAtOnceWhileTheServerDrains) {
  ServerFixture f;
  for (int i = 0; i < 4; ++i) f.add_session("s" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> receipts;  // guarded by mu

  // Fresh connections: health checks and uploads.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        if (n % 2 == 0) {
          auto r = f.request("GET", "/health");
          if (r.status == 200) ++answered;
          continue;
        }
        auto r = f.request("POST", "/api/session/upload-file-binary?session_id=s" + std::to_string(i),
                           {{"Authorization", kBearer}}, "body " + std::to_string(n));
        constexpr std::string_view kKey = "\"receipt_id\":\"";
        const std::size_t at = r.body.find(kKey);
        if (r.status == 200 && at != std::string::npos) {
          ++answered;
          std::lock_guard lock(mu);
          receipts.push_back("s" + std::to_string(i) + "/" + r.body.substr(at + kKey.size(), 36));
        }
      }
    });
  }
  // Kept-alive connections, many requests each.
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        test::RawConnection c(f.port());
        if (!c.connected()) break;
        for (int n = 0; n < 50 && !stop; ++n) {
          c.send("GET /health HTTP/1.1\r\nHost: " + f.host_header() + "\r\n\r\n");
          const std::string r = c.read_response();
          if (!r.starts_with("HTTP/1.1 200 ")) break;  // closed by the drain
          ++answered;
        }
      }
    });
  }
  // Open WebSockets, closed by the drain.
  std::atomic<int> going_away{0};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      if (mux_client_until_closed(f) == boost::beast::websocket::close_code::going_away) ++going_away;
    });
  }

  // Polled; the bound only detects a server that stopped answering.
  auto& sockets = *f.state().ws_connection_count;
  for (int i = 0; i < 60'000 && (answered < 400 || sockets.load() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(answered.load(), 400);
  EXPECT_EQ(sockets.load(), 2u);
  f.stop();  // returns once every connection has ended
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(going_away.load(), 2);
  EXPECT_EQ(f.state().ws_connection_count->load(), 0u);
  for (const std::string& r : receipts) {
    const std::size_t slash = r.find('/');
    EXPECT_TRUE(f.state().file_store->resolve(r.substr(0, slash), r.substr(slash + 1))) << r;
  }
}

// The highest descriptor this process has open.
int highest_open_descriptor() {
  int top = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    top = std::max(top, std::stoi(e.path().filename().string()));
  }
  return top;
}

// Out of descriptors, the accept loop waits for connections to close
// rather than spin, says so once, takes the waiting connections as
// descriptors free up (closed from several threads at once), serves again
// when there is room, and drains.
TEST(ServerStress, OutOfDescriptorsTheAcceptLoopWaitsThenServesAndDrains) {
  log::ScopedCapture capture("brelm::http_server=info");
  ServerFixture f;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(f.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connect_one = [&](int fd) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  };
  // Connections the server has taken (one descriptor each there).
  std::vector<int> taken;
  for (int i = 0; i < 24; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(connect_one(fd));
    taken.push_back(fd);
  }
  // Sockets made now, connected once no descriptor is left to make: the
  // limit drops to what is open, and copies fill every gap below it.
  std::vector<int> waiting;
  for (int i = 0; i < 24; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0); fd >= 0; fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0)) {
    fillers.push_back(fd);
  }
  for (const int fd : waiting) EXPECT_TRUE(connect_one(fd));
  auto warned = [&] {
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.message.starts_with("accept failed") ? 1 : 0;
    return n;
  };
  const bool starved = eventually_true([&] { return warned() >= 1; });
  EXPECT_TRUE(starved);
  // Starved through several tries (one each backoff at most): told once.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(warned(), 1u);

  // Closed from several threads: each end frees a descriptor and wakes the
  // loop, which takes a waiting connection with it.
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&, t] {
      for (std::size_t i = t; i < taken.size(); i += 4) ::close(taken[i]);
    });
  }
  for (auto& c : closers) c.join();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : fillers) ::close(fd);
  for (const int fd : waiting) ::close(fd);
  EXPECT_TRUE(eventually_true([&] { return f.request("GET", "/health").status == 200; }));
  EXPECT_TRUE(eventually_true([&] {
    for (const auto& e : capture.events()) {
      if (e.message == "accepting connections again") return true;
    }
    return false;
  }));
  // Told once per episode: each freed descriptor may end one (a waiting
  // connection is taken) and the next accept start another, however the
  // closers and the loop happen to be scheduled.
  EXPECT_LE(warned(), 1 + taken.size());
  f.stop();  // returns once every connection has ended
}

}  // namespace
// A drain that starts while a WebSocket's handshake is still being answered
// must close it once, after the handshake: a close frame sent in the middle
// of the handshake, or twice, leaves the connection waiting for the peer
// and the drain never ends.
TEST(ServerStress, DrainDuringWebSocketHandshakesEndsEveryConnection) {
  for (int round = 0; round < 200; ++round) {
    ServerFixture f;
    auto& sockets = *f.state().ws_connection_count;
    std::thread client([&] { (void)mux_client_until_closed(f); });
    // Polled; the bound only detects a client that never got counted.
    for (int i = 0; i < 60'000 && sockets.load() == 0; ++i) std::this_thread::yield();
    f.stop();  // returns once every connection has ended
    client.join();
    ASSERT_EQ(sockets.load(), 0u) << "round " << round;
  }
}

}  // namespace brelm::http_server
