#include "sdk/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "actor/registry.h"
#include "async/line_reader.h"
#include "async/notify.h"
#include "async/runtime.h"
#include "base/utf8.h"
#include "log/log.h"
#include "sdk/internal/connection.h"
#include "server/state.h"

namespace brelm::sdk {
namespace {

namespace asio = boost::asio;
namespace rpc_sdk = protocol::sdk;
using internal::Connection;
using internal::kTarget;

// One item of standard input as the loop handles it.
struct StdinLine {
  enum class Kind { kLine, kOversized, kReadError };
  Kind kind = Kind::kLine;
  std::string text;  // kLine: the line without its line feed, invalid UTF-8
                     // replaced; kReadError: the system's error text
};

// None at the end of input.
std::optional<StdinLine> stdin_line(async::InputLine item) {
  using K = async::InputLine::Kind;
  switch (item.kind) {
    case K::kEnd:
      return std::nullopt;
    case K::kOversized:
      return StdinLine{StdinLine::Kind::kOversized, {}};
    case K::kError:
      return StdinLine{StdinLine::Kind::kReadError, std::strerror(item.error)};
    case K::kLine:
      break;
  }
  if (item.text.ends_with('\n')) {
    item.text.pop_back();
  } else if (item.text.size() > internal::kStdinLineCap) {
    // The reader's bound counts a line feed this last line does not have.
    return StdinLine{StdinLine::Kind::kOversized, {}};
  }
  return StdinLine{StdinLine::Kind::kLine, base::utf8_lossy(item.text)};
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The only writer of standard output: each queued line and a line feed,
// in queue order, until every sender is gone and the queue is drained, or
// until a write fails (the host closed its end): the queue then closes, so
// later sends fail, and `gone` wakes the loop, which stops serving a host
// that can no longer hear it.
void stdout_writer(int fd, async::Receiver<std::string> lines, async::Notify gone) {
  while (std::optional<std::string> line = lines.blocking_recv()) {
    line->push_back('\n');
    if (!write_all(fd, *line)) {
      gone.notify_one();
      return;
    }
  }
}

// Joined at the orderly end; detached when the adapter is dropped where it
// stands (or the join job never ran).
struct WriterThread {
  std::thread thread;
  ~WriterThread() {
    if (thread.joinable()) thread.detach();
  }
};

rpc_sdk::JsonRpcFrame loop_error(std::string message) {
  return rpc_sdk::JsonRpcFrame::failure(json::Value(nullptr),
                                        rpc_sdk::JsonRpcError{rpc_sdk::kParseError, std::move(message), std::nullopt});
}

// Replies and error frames wait for room: a host waits for every id.
asio::awaitable<void> queue_line(async::Sender<std::string>& out, const rpc_sdk::JsonRpcFrame& frame,
                                 std::string_view queue_name) {
  auto sent = co_await out.send(rpc_sdk::write_jsonrpc_frame(frame));
  if (!sent) {
    BRELM_WARN(kTarget, "sdk stdio: " + std::string(queue_name) +
                            " queue channel closed \u2014 host not reading stdout?");
  }
}

// Until the list changes: true; false once its sender is gone.
asio::awaitable<bool> list_changed(async::WatchReceiver<std::vector<std::string>>& list) {
  const bool changed = co_await list.changed();
  co_return changed;
}

}  // namespace

asio::awaitable<void> run_sdk_stdio(server::AppState state, StdioStreams streams) {
  BRELM_INFO(kTarget, "sdk stdio adapter running");
  auto [out_tx, out_rx] = async::channel<std::string>(internal::kOutputQueueCapacity);
  auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
  // Shared with the job that joins it, which may outlive this frame.
  auto writer = std::make_shared<WriterThread>();
  async::Notify stdout_gone;
  try {
    writer->thread = std::thread(stdout_writer, streams.out, std::move(out_rx), stdout_gone);
  } catch (const std::system_error&) {
    BRELM_ERROR(kTarget, "failed to spawn thread");
    co_return;
  }
  Connection conn;
  conn.executor = co_await asio::this_coro::executor;
  conn.out = std::move(out_tx);
  conn.stop = stop_rx;
  async::Receiver<async::InputLine> input = async::spawn_line_reader(
      streams.in, {.max_line = internal::kStdinLineCap + 1, .capacity = internal::kStdinQueueCapacity});
  async::WatchReceiver<std::vector<std::string>> sessions = state.registry->watch_session_list();
  bool watching = true;
  co_await internal::sync_session_forwarders(state, conn);

  for (;;) {
    std::optional<std::optional<async::InputLine>> item;
    std::optional<bool> changed;
    bool heard = true;
    if (watching) {
      asio::awaitable<void> next = async::keep_result(input.recv(), item);
      asio::awaitable<void> listed = async::keep_result(list_changed(sessions), changed);
      auto waiting = stdout_gone.until_notified(async::race(std::move(next), std::move(listed)));
      const auto ended = co_await std::move(waiting);
      heard = ended.has_value();
    } else {
      auto waiting = stdout_gone.until_notified(input.recv());
      auto got = co_await std::move(waiting);
      if (got) item.emplace(std::move(*got));
      heard = got.has_value();
    }
    if (!heard) {
      BRELM_INFO(kTarget, "sdk stdio: stdout closed -- exiting");
      break;
    }
    if (changed.has_value()) {
      if (*changed) {
        co_await internal::sync_session_forwarders(state, conn);
      } else {
        watching = false;
      }
    }
    if (!item.has_value()) continue;
    if (!item->has_value()) break;  // end of input: every line was answered
    std::optional<StdinLine> line = stdin_line(std::move(**item));
    if (!line) break;
    if (line->kind == StdinLine::Kind::kReadError) {
      BRELM_WARN(kTarget, "sdk stdio: skipping unreadable stdin line", {{"error", line->text}});
      const rpc_sdk::JsonRpcFrame error = loop_error("stdin read error, line skipped: " + line->text);
      co_await queue_line(conn.out, error, "notification");
      continue;
    }
    if (line->kind == StdinLine::Kind::kOversized) {
      BRELM_WARN(kTarget, "sdk stdio: skipping oversized stdin line",
                 {{"cap", static_cast<uint64_t>(internal::kStdinLineCap)}});
      const rpc_sdk::JsonRpcFrame error =
          loop_error("stdin line exceeded " + std::to_string(internal::kStdinLineCap) +
                     " bytes without a newline \u2014 skipped");
      co_await queue_line(conn.out, error, "notification");
      continue;
    }
    if (base::trim_white_space(line->text).empty()) continue;
    serde::Result<rpc_sdk::JsonRpcFrame> frame = rpc_sdk::read_jsonrpc_frame(line->text);
    if (!frame) {
      const rpc_sdk::JsonRpcFrame error = loop_error("parse error: " + frame.error().message);
      co_await queue_line(conn.out, error, "notification");
      continue;
    }
    const bool shutdown = frame->id.has_value() && frame->method == "shutdown";
    std::optional<rpc_sdk::JsonRpcFrame> reply =
        co_await internal::dispatch_sdk_request(std::move(*frame), state, conn);
    if (reply) co_await queue_line(conn.out, *reply, "response");
    if (shutdown) {
      BRELM_INFO(kTarget, "sdk stdio: shutdown requested -- exiting");
      break;
    }
  }

  // The forwarders stop and drop their senders; the writer then drains
  // what is queued and ends.
  (void)stop_tx.send(true);
  conn.out = async::Sender<std::string>();
  if (state.blocking != nullptr) {
    auto join = [writer] { writer->thread.join(); };
    co_await state.blocking->spawn_blocking(std::move(join));
  } else {
    writer->thread.join();
  }
}

}  // namespace brelm::sdk
