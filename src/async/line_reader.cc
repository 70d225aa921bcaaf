#include "async/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

namespace brelm::async {

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Asked of a descriptor watched for its writer's hang-up: a pipe reports
// that whatever is asked, a socket only when asked for its peer's side.
#ifdef POLLRDHUP
constexpr short kHangUpEvents = POLLRDHUP;
#else
constexpr short kHangUpEvents = 0;
#endif

// Blocks until `fd` hangs up, then calls `hung_up`; ends without calling
// it when the descriptor cannot be polled.
void watch_hang_up(int fd, std::function<void()> hung_up) {
  pollfd watched{fd, kHangUpEvents, 0};
  int polled = 0;
  while ((polled = ::poll(&watched, 1, -1)) < 0 && errno == EINTR) {
  }
  if (polled <= 0 || (watched.revents & POLLNVAL) != 0) return;
  if ((watched.revents & (POLLHUP | POLLERR | kHangUpEvents)) != 0) hung_up();
}

void read_lines(int fd, LineReaderOptions options, Sender<InputLine> tx) {
  char buffer[kReadBuffer];
  std::string line;
  bool skipping = false;  // inside a line already reported as oversized
  // Items read ahead while the queue is full, in order; each counts its
  // text and a little more, so that empty items are bounded too.
  std::deque<InputLine> ahead;
  std::size_t ahead_bytes = 0;
  const auto weight = [](const InputLine& item) { return item.text.size() + 64; };
  // Moves what was read ahead into the queue while it has room; false once
  // the receiver is gone.
  const auto flush_ahead = [&] {
    while (!ahead.empty()) {
      auto sent = tx.try_send(std::move(ahead.front()));
      if (!sent) {
        if (sent.error().kind != TrySendError<InputLine>::Kind::kFull) return false;
        ahead.front() = std::move(sent.error().value);
        return true;
      }
      ahead_bytes -= weight(ahead.front());
      ahead.pop_front();
    }
    return true;
  };
  // Everything read ahead, then `item`, waiting for room.
  const auto hand_over_in_turn = [&](InputLine item) {
    while (!ahead.empty()) {
      ahead_bytes -= weight(ahead.front());
      InputLine first = std::move(ahead.front());
      ahead.pop_front();
      if (!tx.blocking_send(std::move(first)).ok()) return false;
    }
    return tx.blocking_send(std::move(item)).ok();
  };
  auto hand_over = [&](InputLine item) {
    if (!flush_ahead()) return false;
    if (ahead.empty()) {
      auto sent = tx.try_send(std::move(item));
      if (sent) return true;
      if (sent.error().kind != TrySendError<InputLine>::Kind::kFull) return false;
      item = std::move(sent.error().value);
    }
    if (item.kind == InputLine::Kind::kLine && ahead_bytes + weight(item) <= options.read_ahead) {
      ahead_bytes += weight(item);
      ahead.push_back(std::move(item));
      return true;
    }
    return hand_over_in_turn(std::move(item));
  };
  auto ended = [&] {
    if (options.on_end) options.on_end();
  };
  for (;;) {
    if (!flush_ahead()) return;
    if (!ahead.empty()) {
      // Lines wait for room: read on only when there is input, and look
      // for room again meanwhile.
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 20) == 0) continue;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Left non-blocking by whoever opened it: wait as a blocking read would.
      pollfd ready{fd, POLLIN, 0};
      int polled = 0;
      while ((polled = ::poll(&ready, 1, -1)) < 0 && errno == EINTR) {
      }
      if (polled >= 0) continue;
      n = -1;  // the wait itself failed: reported as the read's error
    }
    if (n < 0) {
      int error = errno;
      ended();
      hand_over_in_turn(InputLine{.kind = InputLine::Kind::kError, .text = {}, .error = error, .note = {}});
      return;
    }
    if (n == 0) {
      std::any note;
      if (!line.empty() && options.on_line) note = options.on_line(line);
      ended();
      if (!line.empty() && !hand_over_in_turn(InputLine{.kind = InputLine::Kind::kLine,
                                                        .text = std::move(line), .error = 0,
                                                        .note = std::move(note)})) {
        return;
      }
      hand_over_in_turn(InputLine{.kind = InputLine::Kind::kEnd, .text = {}, .error = 0, .note = {}});
      return;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t feed = chunk.find('\n');
      std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
      if (!skipping) {
        if (line.size() + take > options.max_line) {
          line.clear();
          skipping = true;
          if (!hand_over(InputLine{.kind = InputLine::Kind::kOversized, .text = {}, .error = 0, .note = {}})) {
            return;
          }
        } else {
          line.append(chunk.substr(0, take));
        }
      }
      chunk.remove_prefix(take);
      if (feed == std::string_view::npos) break;
      if (skipping) {
        skipping = false;
        continue;
      }
      std::any note;
      if (options.on_line) note = options.on_line(line);
      if (!hand_over(InputLine{.kind = InputLine::Kind::kLine, .text = std::move(line),
                               .error = 0, .note = std::move(note)})) {
        return;
      }
      line.clear();
    }
  }
}

}  // namespace

Receiver<InputLine> spawn_line_reader(int fd, LineReaderOptions options) {
  if (options.capacity == 0) options.capacity = 1;
  auto [tx, rx] = channel<InputLine>(options.capacity);
  if (options.on_end) {
    // Once, whichever thread learns it first.
    auto called = std::make_shared<std::atomic<bool>>(false);
    options.on_end = [called, on_end = std::move(options.on_end)] {
      if (!called->exchange(true)) on_end();
    };
    std::thread(watch_hang_up, fd, options.on_end).detach();
  }
  std::thread(read_lines, fd, options, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace brelm::async
