#include "sdk/stdio.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "actor/registry.h"
#include "async/line_reader.h"
#include "async/runtime.h"
#include "base/utf8.h"
#include "json/error.h"
#include "json/value.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "sdk/internal/connection.h"
#include "serde/error.h"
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

// The bytes a session may have queued for the host; the environment may
// set it (tests make it small), within 4 KiB and 1 GiB.
std::size_t session_buffer_bytes() {
  const std::string name = protocol::product::env_var_prefix() + "SDK_SESSION_BUFFER";
  const char* text = std::getenv(name.c_str());
  if (text == nullptr || *text == '\0') return internal::kSessionBufferBytes;
  uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), bytes);
  if (ec != std::errc() || *end != '\0') {
    BRELM_WARN(kTarget, "sdk stdio: " + name + " is not a number of bytes -- using the default",
               {{"value", std::string(text)}});
    return internal::kSessionBufferBytes;
  }
  return std::clamp<uint64_t>(bytes, 4096, uint64_t{1} << 30);
}

// Joined at the orderly end; detached when the adapter is dropped where it
// stands (or the join job never ran).
struct WriterThread {
  std::thread thread;
  ~WriterThread() {
    if (thread.joinable()) thread.detach();
  }
};

// What is wrong with a line that is not a frame, for the host's author: not
// JSON at all, a batch (one request per line is all this mode reads), not
// an object, or which member is wrong. Only unreadable lines come here.
std::string unreadable_line(std::string_view line, const serde::Error& error) {
  auto parsed = json::Value::parse(line, json::TokenizerOptions{.max_depth = 127});
  if (!parsed) {
    if (parsed.error().message == json::msg::kRecursionLimitExceeded) {
      return "the line nests arrays and objects deeper than 127 levels";
    }
    return "the line is not JSON: " + parsed.error().to_string();
  }
  const json::Value& value = *parsed;
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.empty() || items.front().is_object()) {
      return "batches are not supported: send each request as a JSON object on a line of its own";
    }
    return "a frame given as an array holds [jsonrpc, id, method, params, result, error]: " +
           error.message;
  }
  if (!value.is_object()) return "a request is a JSON object; " + error.message;
  return rpc_sdk::jsonrpc_member_fault(value.as_object()).value_or(error.message);
}

rpc_sdk::JsonRpcFrame loop_error(std::string message) {
  return rpc_sdk::JsonRpcFrame::failure(json::RawJson(),
                                        rpc_sdk::JsonRpcError{rpc_sdk::kParseError, std::move(message), std::nullopt});
}

// Replies and error frames wait for room: a host waits for every id.
asio::awaitable<void> queue_line(Connection& conn, const rpc_sdk::JsonRpcFrame& frame,
                                 std::string_view queue_name) {
  std::string line = rpc_sdk::write_jsonrpc_frame(frame);
  const bool sent = co_await internal::queue_loop_line(conn, std::move(line));
  if (!sent) {
    BRELM_WARN(kTarget, "sdk stdio: " + std::string(queue_name) +
                            " queue channel closed \u2014 host not reading stdout?");
  }
}

// Ends the queue to standard output however the adapter ends (returning,
// or dropped where it stands): the feeds stop, the writer writes what is
// queued.
struct FinishOnExit {
  std::shared_ptr<internal::Outbox> out;
  ~FinishOnExit() { out->finish(); }
};

// Until the list changes: true; false once its sender is gone.
asio::awaitable<bool> list_changed(async::WatchReceiver<std::vector<std::string>>& list) {
  const bool changed = co_await list.changed();
  co_return changed;
}

}  // namespace

asio::awaitable<void> run_sdk_stdio(server::AppState state, StdioStreams streams) {
  BRELM_INFO(kTarget, "sdk stdio adapter running");
  auto out = std::make_shared<internal::Outbox>();
  auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
  // Shared with the job that joins it, which may outlive this frame.
  auto writer = std::make_shared<WriterThread>();
  try {
    writer->thread = std::thread([out, fd = streams.out] { out->run_writer(fd); });
  } catch (const std::system_error&) {
    BRELM_ERROR(kTarget, "failed to spawn thread");
    co_return;
  }
  const FinishOnExit finish_on_exit{out};
  Connection conn;
  conn.executor = co_await asio::this_coro::executor;
  conn.out = out;
  conn.loop_out = out->account();
  conn.stop = stop_rx;
  conn.session_buffer = session_buffer_bytes();
  async::Receiver<async::InputLine> input = async::spawn_line_reader(
      streams.in, {.max_line = internal::kStdinLineCap + 1, .capacity = internal::kStdinQueueCapacity});
  async::WatchReceiver<std::vector<std::string>> sessions = state.registry->watch_session_list();
  bool watching = true;
  co_await internal::sync_session_forwarders(state, conn);

  for (;;) {
    std::optional<std::optional<async::InputLine>> item;
    std::optional<bool> changed;
    if (watching) {
      asio::awaitable<void> next = async::keep_result(input.recv(), item);
      asio::awaitable<void> listed = async::keep_result(list_changed(sessions), changed);
      const async::RaceEnd end = co_await async::race(std::move(next), std::move(listed));
      (void)end;
    } else {
      std::optional<async::InputLine> got = co_await input.recv();
      item.emplace(std::move(got));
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
      co_await queue_line(conn, error, "notification");
      continue;
    }
    if (line->kind == StdinLine::Kind::kOversized) {
      BRELM_WARN(kTarget, "sdk stdio: skipping oversized stdin line",
                 {{"cap", static_cast<uint64_t>(internal::kStdinLineCap)}});
      const rpc_sdk::JsonRpcFrame error =
          loop_error("stdin line exceeded " + std::to_string(internal::kStdinLineCap) +
                     " bytes without a newline \u2014 skipped");
      co_await queue_line(conn, error, "notification");
      continue;
    }
    if (base::trim_white_space(line->text).empty()) continue;
    serde::Result<rpc_sdk::JsonRpcFrame> frame = rpc_sdk::read_jsonrpc_frame(line->text);
    if (!frame) {
      const rpc_sdk::JsonRpcFrame error =
          loop_error("parse error: " + unreadable_line(line->text, frame.error()));
      co_await queue_line(conn, error, "notification");
      continue;
    }
    const bool shutdown = frame->id.has_value() && frame->method == "shutdown";
    std::optional<rpc_sdk::JsonRpcFrame> reply =
        co_await internal::dispatch_sdk_request(std::move(*frame), state, conn);
    if (reply) co_await queue_line(conn, *reply, "response");
    if (shutdown) {
      BRELM_INFO(kTarget, "sdk stdio: shutdown requested -- exiting");
      break;
    }
  }

  // The forwarders stop; the writer then writes what is queued and ends.
  (void)stop_tx.send(true);
  out->finish();
  if (state.blocking != nullptr) {
    auto join = [writer] { writer->thread.join(); };
    co_await state.blocking->spawn_blocking(std::move(join));
  } else {
    writer->thread.join();
  }
}

}  // namespace brelm::sdk
