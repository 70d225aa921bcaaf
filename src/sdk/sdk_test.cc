#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "protocol/sdk.h"
#include "protocol/web_api.h"
#include "sdk/internal/connection.h"
#include "sdk/internal/outbox.h"

namespace brelm::sdk::internal {
namespace {

protocol::RemoteResult error_of(std::string code, std::string message,
                                std::optional<json::Value> details = std::nullopt) {
  protocol::RemoteResult r = protocol::RemoteResult::err(code, std::move(message));
  std::get<protocol::RemoteError>(r.value).details = std::move(details);
  return r;
}

// Only exactly "gateway/bad-request" is an invalid-params error; the id
// comes back as sent, details as data.
TEST(RemoteToFrame, MapsCodesAndKeepsIdsAndDetails) {
  struct Case {
    const char* name;
    json::Value id;
    protocol::RemoteResult result;
    std::string line;
  };
  const Case cases[] = {
      {"null value", json::Value(1), protocol::RemoteResult::ok(json::Value(nullptr)),
       R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {"bad request", json::Value("a"), error_of("gateway/bad-request", "invalid args: x"),
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"gateway/bad-request: invalid args: x"}})"},
      {"prefix only", json::Value(2), error_of("gateway/bad-request-x", "m"),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"gateway/bad-request-x: m"}})"},
      {"other case", json::Value(3), error_of("Gateway/Bad-Request", "m"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Gateway/Bad-Request: m"}})"},
      {"details", json::Value(json::Object{{"k", json::Value(1)}}),
       error_of("credentials/oauth-session-expired", "m", json::Value(json::Object{{"source_id", json::Value("s")}})),
       R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32603,"message":"credentials/oauth-session-expired: m","data":{"source_id":"s"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::sdk::write_jsonrpc_frame(remote_to_frame(json::RawJson::from_value(c.id), c.result)),
              c.line)
        << c.name;
  }
}

// Producers on several threads queue lines through accounts of their own
// while the writer writes them into a pipe that a reader drains: every
// line arrives once and whole, each producer's in its order, and each
// account is back to nothing queued.
TEST(Outbox, LinesOfConcurrentProducersArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::thread writer([&] {
    out->run_writer(fds[1]);
    ::close(fds[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  constexpr int kProducers = 4;
  constexpr int kLines = 20000;
  std::vector<std::shared_ptr<OutboxAccount>> accounts;
  for (int p = 0; p < kProducers; ++p) accounts.push_back(out->account());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLines;) {
        std::string lines;
        for (int n = 1 + i % 3; n > 0 && i < kLines; --n, ++i) {
          lines += std::to_string(p) + " " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
        }
        ASSERT_TRUE(out->push(accounts[p], std::move(lines)));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  out->finish();
  writer.join();
  reader.join();
  ::close(fds[0]);
  std::vector<int> next(kProducers, 0);
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int p = -1, i = -1;
    fields >> p >> i;
    ASSERT_TRUE(p >= 0 && p < kProducers) << line;
    EXPECT_EQ(i, next[p]++) << line;
    EXPECT_EQ(line.size(), std::to_string(p).size() + std::to_string(i).size() + 2 + i % 97) << line;
  }
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(next[p], kLines);
    EXPECT_EQ(accounts[p]->queued(), 0u);
  }
  EXPECT_FALSE(out->push(accounts[0], "late\n"));  // finished
}

// The loop's lines wait for room while the host reads slowly: each wait
// ends once the writer has written half of what the loop had queued, and
// every line arrives.
TEST(Outbox, TheLoopWaitsForRoomAndIsWokenAsTheHostReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::thread writer([&] {
    out->run_writer(fds[1]);
    ::close(fds[1]);
  });
  std::size_t lines = 0;
  std::thread reader([&] {
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
    }
  });
  constexpr int kLines = 4000;  // 4 MB: four times the loop's room
  async::Runtime rt({.worker_threads = 2});
  const bool all = rt.block_on([](std::shared_ptr<Outbox> out) -> boost::asio::awaitable<bool> {
    Connection conn;
    conn.out = out;
    conn.loop_out = out->account();
    for (int i = 0; i < kLines; ++i) {
      std::string line(1000, 'x');
      const bool queued = co_await queue_loop_line(conn, std::move(line));
      if (!queued) co_return false;
      EXPECT_LE(conn.loop_out->queued(), kLoopQueueBytes);
    }
    co_return true;
  }(out));
  EXPECT_TRUE(all);
  out->finish();
  writer.join();
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
}

}  // namespace
}  // namespace brelm::sdk::internal
