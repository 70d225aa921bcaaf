#include "sdk/stdio.h"

#include <unistd.h>

#include <algorithm>
#include <any>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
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
#include "json/error.h"
#include "json/value.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "sdk/internal/connection.h"
#include "sdk/internal/outbox.h"
#include "serde/error.h"
#include "server/state.h"

namespace brelm::sdk {
namespace {

namespace asio = boost::asio;
namespace rpc_sdk = protocol::sdk;
using internal::Connection;
using internal::kTarget;

// A line's request as the reading thread read it (early_read): the same
// text the loop would read.
using EarlyFrame = std::shared_ptr<serde::Result<rpc_sdk::JsonRpcFrame>>;

// One item of standard input as the loop handles it.
struct StdinLine {
  enum class Kind { kLine, kOversized, kReadError };
  Kind kind = Kind::kLine;
  std::string text;  // kLine: the line without its line feed, invalid UTF-8
                     // replaced; kReadError: the system's error text
  EarlyFrame early;  // kLine: its request, when read already
};

// None at the end of input.
std::optional<StdinLine> stdin_line(async::InputLine item) {
  using K = async::InputLine::Kind;
  switch (item.kind) {
    case K::kEnd:
      return std::nullopt;
    case K::kOversized:
      return StdinLine{StdinLine::Kind::kOversized, {}, {}};
    case K::kError:
      return StdinLine{StdinLine::Kind::kReadError, std::strerror(item.error), {}};
    case K::kLine:
      break;
  }
  if (item.text.ends_with('\n')) {
    item.text.pop_back();
  } else if (item.text.size() > internal::kStdinLineCap) {
    // The reader's bound counts a line feed this last line does not have.
    return StdinLine{StdinLine::Kind::kOversized, {}, {}};
  }
  EarlyFrame early;
  if (EarlyFrame* read = std::any_cast<EarlyFrame>(&item.note)) early = std::move(*read);
  return StdinLine{StdinLine::Kind::kLine, base::utf8_lossy(item.text), std::move(early)};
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

// The stop's close of standard output ends this long before its deadline
// (the process still has to exit), and this long before that takes no
// line it has not begun: the line being written gets that time to reach a
// host that reads again.
constexpr std::chrono::milliseconds kExitMargin{600};
constexpr std::chrono::milliseconds kLastLine{1500};

// What is wrong with a line that is not a frame, for the host's author: not
// JSON at all, a batch (one request per line is all this mode reads), not
// an object, or which member is wrong. Only unreadable lines come here.
std::string unreadable_line(std::string_view line, const serde::Error& error) {
  // An editor's or a runtime's UTF-8 writer may put one before the text.
  if (line.starts_with("\xEF\xBB\xBF")) {
    return "the line starts with a byte-order mark (bytes EF BB BF): write the JSON without it";
  }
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

// Until the list changes: true; false once its sender is gone.
asio::awaitable<bool> list_changed(async::WatchReceiver<std::vector<std::string>>& list) {
  const bool changed = co_await list.changed();
  co_return changed;
}

}  // namespace

SdkOutput::SdkOutput()
    : out_(std::make_shared<internal::Outbox>()),
      feeds_(std::make_shared<internal::FeedFamily>()),
      writer_ended_(std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = async::watch_channel<bool>(false);
  feeds_stop_ = std::make_shared<async::WatchSender<bool>>(std::move(tx));
  feeds_stop_rx_ = std::move(rx);
}

asio::awaitable<void> SdkOutput::end_feeds(async::Timer& timer, base::SteadyTime until) {
  const uint64_t round = feeds_->request_drain();
  while (!feeds_->drained(round) && !out_->finished() && timer.now() < until) {
    auto woken = co_await async::with_deadline(timer, until, feeds_->drain_progress().notified());
    (void)woken;  // a feed's report, or the time
  }
  (void)feeds_stop_->send(true);
}

std::shared_ptr<SdkOutput> SdkOutput::start(int fd) {
  auto made = std::make_shared<SdkOutput>();
  try {
    // Detached: a plain write to a terminal nobody reads may never return,
    // and the process must be able to end all the same.
    std::thread([out = made->out_, fd, ended = made->ended_, gone = made->gone_,
                 flag = made->writer_ended_]() mutable {
      out->run_writer(fd);
      flag->store(true);
      if (out->broken()) gone.notify_one();
      ended.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    BRELM_ERROR(kTarget, "failed to spawn thread");
    return nullptr;
  }
  return made;
}

int SdkOutput::write_error() const {
  const int error = out_->write_error();
  return error == EPIPE || error == ECONNRESET ? 0 : error;
}

asio::awaitable<bool> SdkOutput::close_by(async::Timer& timer, base::SteadyTime deadline) {
  out_->finish();
  const base::SteadyTime give_up = deadline - kExitMargin;
  const base::SteadyTime last_line = give_up - kLastLine;
  // A host that pauses reading gets everything while there is time; then
  // the line in progress, and no other.
  const std::array<base::SteadyTime, 2> stages{last_line, give_up};
  for (const base::SteadyTime until : stages) {
    while (!writer_ended_->load() && timer.now() < until) {
      auto woken = co_await async::with_deadline(timer, until, ended_.notified());
      (void)woken;  // the writer's end, or the time
    }
    if (until == last_line && !writer_ended_->load()) out_->last_call();
  }
  const bool broken = out_->broken();
  const internal::Outbox::Dropped dropped = out_->abandon();
  if (dropped.bytes == 0) co_return !broken;
  BRELM_WARN(kTarget,
             "sdk stdio: the host did not read stdout before the stop -- dropped what it had not read",
             {{"lines", dropped.lines}, {"bytes", dropped.bytes}});
  co_return false;
}

namespace {

// Read on the reading thread, before the line's turn, for a request to
// shut down, judged on the parsed request as the loop judges it (any
// length, the method's letters escaped or not): whether it is one, and
// the request for the loop to use (none when the loop's text will differ:
// invalid UTF-8, replaced there). A line that holds neither the word nor
// an escape cannot be one and is passed over unparsed.
struct EarlyRead {
  bool shutdown = false;
  EarlyFrame frame;
};
EarlyRead early_read(std::string_view line) {
  if (line.find("shutdown") == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
    return {};
  }
  if (line.ends_with('\n')) line.remove_suffix(1);  // as the loop reads it
  auto frame = std::make_shared<serde::Result<rpc_sdk::JsonRpcFrame>>(rpc_sdk::read_jsonrpc_frame(line));
  EarlyRead read;
  read.shutdown = *frame && (*frame)->id.has_value() && (*frame)->method == "shutdown";
  if (base::is_valid_utf8(line)) read.frame = std::move(frame);
  return read;
}

}  // namespace

asio::awaitable<void> run_sdk_stdio(server::AppState state, std::shared_ptr<SdkOutput> output,
                                    StdioStreams streams) {
  BRELM_INFO(kTarget, "sdk stdio adapter running");
  const std::shared_ptr<internal::Outbox> out = output->outbox();
  async::Notify stdout_gone = output->gone();
  Connection conn;
  conn.executor = co_await asio::this_coro::executor;
  conn.out = out;
  conn.loop_out = out->account();
  conn.stop = output->feeds_stop();
  conn.family = output->feeds();
  conn.session_buffer = session_buffer_bytes();
  // Once the input has ended, or a shutdown request came in, nothing waits
  // for room: the loop answers the lines still queued and stops, whether
  // or not the host reads (a shutdown behind replies the host never reads
  // would otherwise wait behind them for ever).
  async::Receiver<async::InputLine> input = async::spawn_line_reader(
      streams.in, {.max_line = internal::kStdinLineCap + 1,
                   .capacity = internal::kStdinQueueCapacity,
                   .read_ahead = internal::kStdinReadAhead,
                   .on_end = [out] { out->waive_room(); },
                   .on_line = [out](std::string_view line) -> std::any {
                     EarlyRead read = early_read(line);
                     if (read.shutdown) out->waive_room();
                     if (!read.frame) return {};
                     return std::move(read.frame);
                   }});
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
    // The race ends without an error when the wake cancels it, so the wake
    // alone may look like an answer: the outbox says whether the host left.
    if (!heard || out->broken()) {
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
    serde::Result<rpc_sdk::JsonRpcFrame> frame =
        line->early ? std::move(*line->early) : rpc_sdk::read_jsonrpc_frame(line->text);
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

  // The feeds go on through the stop (end_feeds); what is queued is the
  // output's close's to write.
}

}  // namespace brelm::sdk
