#include "async/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

namespace asio = boost::asio;

// Every item of `fd` rendered as text: "L:<bytes>", "O", "E:<errno>", "END".
std::vector<std::string> drain(int fd, LineReaderOptions options) {
  Runtime rt({.worker_threads = 2});
  return testing::block_on(
      rt, [](int fd, LineReaderOptions options) -> asio::awaitable<std::vector<std::string>> {
        Receiver<InputLine> rx = spawn_line_reader(fd, options);
        std::vector<std::string> out;
        for (;;) {
          std::optional<InputLine> item = co_await rx.recv();
          if (!item) break;
          switch (item->kind) {
            case InputLine::Kind::kLine: out.push_back("L:" + item->text); break;
            case InputLine::Kind::kOversized: out.push_back("O"); break;
            case InputLine::Kind::kError: out.push_back("E:" + std::to_string(item->error)); break;
            case InputLine::Kind::kEnd: out.push_back("END"); break;
          }
        }
        co_return out;
      }(fd, options));
}

// The writes arrive as separate reads where the pipe allows, so lines cut
// across reads are covered too.
std::vector<std::string> through_pipe(std::vector<std::string> writes, LineReaderOptions options) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&writes, w = fds[1]] {
    for (const std::string& chunk : writes) {
      EXPECT_EQ(::write(w, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ::close(w);
  });
  std::vector<std::string> got = drain(fds[0], options);
  writer.join();
  ::close(fds[0]);
  return got;
}

TEST(LineReaderTest, SplitsRawLinesAndReportsTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::size_t max_line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lines keep their feeds and carriage returns",
       {"a\r\n", "\n", "b\n"}, 64, {"L:a\r\n", "L:\n", "L:b\n", "END"}},
      {"a last line without a feed still counts",
       {"a\nb"}, 64, {"L:a\n", "L:b", "END"}},
      {"a line cut across reads is joined", {"ab", "c", "d\ne"}, 64,
       {"L:abcd\n", "L:e", "END"}},
      {"an over-long line is one item and reading goes on",
       {"12345", "6789\nok\n"}, 5, {"O", "L:ok\n", "END"}},
      {"the cap counts the feed", {"1234\n12345\n"}, 5, {"L:1234\n", "O", "END"}},
      {"an over-long last line without a feed", {"ok\n1234567"}, 5, {"L:ok\n", "O", "END"}},
      {"bytes that are not UTF-8 pass unchanged", {"\xff\xfe\n"}, 64, {"L:\xff\xfe\n", "END"}},
      {"empty input", {}, 64, {"END"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through_pipe(c.writes, {.max_line = c.max_line, .capacity = 1}), c.want) << c.name;
  }
}

TEST(LineReaderTest, AFullChannelHoldsTheReaderBackWithoutLosingLines) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    input += std::to_string(i) + "\n";
    want.push_back("L:" + std::to_string(i) + "\n");
  }
  want.push_back("END");
  EXPECT_EQ(through_pipe({input}, {.max_line = 64, .capacity = 2}), want);
}

// With read-ahead, the reader reads on while nobody takes its items: it
// sees the last line (on_line) though the first ones still wait, and
// hands every line over in order, each with what on_line made of it, once
// they are taken; without it, the full queue holds the reader before the
// last line (the control).
TEST(LineReaderTest, ReadAheadSeesALineBehindAFullQueueAndKeepsTheOrder) {
  for (const std::size_t ahead : {std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(ahead);
    std::string input;
    std::vector<std::string> want;
    for (int i = 0; i < 2000; ++i) {
      input += std::to_string(i) + "\n";
      want.push_back("L:" + std::to_string(i) + "\n");
    }
    input += "last\n";
    want.push_back("L:last\n");
    want.push_back("END");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto seen = std::make_shared<std::atomic<bool>>(false);
    Runtime rt({.worker_threads = 2});
    const std::vector<std::string> got = testing::block_on(
        rt, [](int fd, std::size_t ahead, std::shared_ptr<std::atomic<bool>> seen)
                -> asio::awaitable<std::vector<std::string>> {
          Receiver<InputLine> rx = spawn_line_reader(
              fd, {.max_line = 64, .capacity = 2, .read_ahead = ahead, .on_line = [seen](std::string_view line) {
                     if (line == "last\n") seen->store(true);
                     return std::any(std::string(line));  // goes with its line
                   }});
          // Nothing is taken until the last line was seen (or long enough
          // to show that it will not be).
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead ? 30000 : 300);
          while (!seen->load() && std::chrono::steady_clock::now() < until) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          std::vector<std::string> out;
          out.push_back(seen->load() ? "seen" : "unseen");
          for (;;) {
            std::optional<InputLine> item = co_await rx.recv();
            if (!item) break;
            if (item->kind == InputLine::Kind::kEnd) {
              out.push_back("END");
              continue;
            }
            const auto* note = std::any_cast<std::string>(&item->note);
            out.push_back((note != nullptr && *note == item->text ? "L:" : "unnoted:") + item->text);
          }
          co_return out;
        }(fds[0], ahead, seen));
    ::close(fds[0]);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), ahead ? "seen" : "unseen");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
  }
}

// A pipe another process left non-blocking: the reader waits between the
// writer's lines rather than ending at the first empty read, and the end
// of input still ends it (and is announced before it is handed over).
TEST(LineReaderTest, ANonBlockingDescriptorIsReadAsABlockingOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  Runtime rt({.worker_threads = 2});
  std::atomic<bool> announced{false};
  const std::vector<std::string> got = testing::block_on(
      rt, [](int in, int out, std::atomic<bool>& announced) -> asio::awaitable<std::vector<std::string>> {
        Receiver<InputLine> rx =
            spawn_line_reader(in, {.max_line = 64, .capacity = 1, .on_end = [&] { announced = true; }});
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i) {
          // Each line is written only once the one before it has arrived,
          // so the reader meets an empty pipe between them.
          const std::string line = std::to_string(i) + "\n";
          EXPECT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
          if (i == 2) ::close(out);
          std::optional<InputLine> item = co_await rx.recv();
          if (!item) break;
          lines.push_back(item->kind == InputLine::Kind::kLine ? item->text : "error " + std::to_string(item->error));
        }
        std::optional<InputLine> end = co_await rx.recv();
        lines.push_back(end && end->kind == InputLine::Kind::kEnd ? "END" : "no end");
        co_return lines;
      }(fds[0], fds[1], announced));
  ::close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"0\n", "1\n", "2\n", "END"}));
  EXPECT_TRUE(announced.load());
}

TEST(LineReaderTest, AFailedReadIsTheLastItem) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(drain(dir, {}), std::vector<std::string>{"E:" + std::to_string(EISDIR)});
  ::close(dir);
}

}  // namespace
}  // namespace brelm::async
