#include "async/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace brelm::async {

namespace {

constexpr std::size_t kReadBuffer = 8192;

void read_lines(int fd, LineReaderOptions options, Sender<InputLine> tx) {
  char buffer[kReadBuffer];
  std::string line;
  bool skipping = false;  // inside a line already reported as oversized
  auto hand_over = [&](InputLine item) { return tx.blocking_send(std::move(item)).ok(); };
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      hand_over(InputLine{.kind = InputLine::Kind::kError, .text = {}, .error = error});
      return;
    }
    if (n == 0) {
      if (!line.empty() && !hand_over(InputLine{.kind = InputLine::Kind::kLine,
                                                .text = std::move(line), .error = 0})) {
        return;
      }
      hand_over(InputLine{.kind = InputLine::Kind::kEnd, .text = {}, .error = 0});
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
          if (!hand_over(InputLine{.kind = InputLine::Kind::kOversized, .text = {}, .error = 0})) {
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
      if (!hand_over(InputLine{.kind = InputLine::Kind::kLine, .text = std::move(line),
                               .error = 0})) {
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
  std::thread(read_lines, fd, options, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace brelm::async
