// The /api/mux connection: its reader, its writer and its stream table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "async/task.h"
#include "async/watch.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "mux/internal.h"
#include "mux/mux.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"

namespace brelm::mux {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "server::ws_mux";
// A client's frame, and so its message: the frames a client sends are
// small (stream opens and cancels), and a browser sends each message as
// one frame.
constexpr std::size_t kMessageMax = 16u << 20;

bool QueueRoom::fits(std::size_t bytes) const {
  if (frames_ >= kQueueCapacity) return false;
  return bytes_ == 0 || bytes_ + bytes <= kQueueBytes;
}

void QueueRoom::take(std::size_t bytes) {
  ++frames_;
  bytes_ += bytes;
  if (!gauge_) return;
  gauge_->frames.store(frames_, std::memory_order_relaxed);
  gauge_->bytes.store(bytes_, std::memory_order_relaxed);
  if (bytes_ > gauge_->peak.load(std::memory_order_relaxed)) {
    gauge_->peak.store(bytes_, std::memory_order_relaxed);
  }
}

std::size_t QueueRoom::try_reserve(std::span<const std::string> frames) {
  std::lock_guard lock(mu_);
  if (waiting_ > 0) return 0;  // no overtaking a sender that waits
  std::size_t n = 0;
  while (n < frames.size() && fits(frames[n].size())) take(frames[n++].size());
  return n;
}

asio::awaitable<void> QueueRoom::reserve(std::size_t bytes) {
  // Counted among the waiting senders from the first miss until it leaves,
  // however it leaves (a cancelled wait too).
  struct Waiting {
    QueueRoom& room;
    bool counted = false;
    void count(bool on) {  // under mu_
      if (on == counted) return;
      counted = on;
      if (on) {
        ++room.waiting_;
      } else {
        --room.waiting_;
      }
    }
    ~Waiting() {
      if (!counted) return;
      std::lock_guard lock(room.mu_);
      --room.waiting_;
    }
  } waiting{*this};
  for (;;) {
    bool more_room = false;
    {
      std::lock_guard lock(mu_);
      // A newcomer waits behind the senders waiting already.
      if (fits(bytes) && (waiting.counted || waiting_ == 0)) {
        take(bytes);
        waiting.count(false);
        // Room may be left for another waiting sender.
        more_room = waiting_ > 0 && frames_ < kQueueCapacity && bytes_ < kQueueBytes;
      } else {
        waiting.count(true);
      }
    }
    if (waiting.counted) {
      co_await room_.notified();
      continue;
    }
    if (more_room) room_.notify_one();
    co_return;
  }
}

void QueueRoom::release(std::size_t frames, std::size_t bytes) {
  bool someone_waits = false;
  {
    std::lock_guard lock(mu_);
    frames_ -= std::min(frames, frames_);
    bytes_ -= std::min(bytes, bytes_);
    someone_waits = waiting_ > 0;
    if (gauge_) {
      gauge_->frames.store(frames_, std::memory_order_relaxed);
      gauge_->bytes.store(bytes_, std::memory_order_relaxed);
    }
  }
  if (someone_waits) room_.notify_one();
}

namespace {
std::size_t total_bytes(const FrameBatch& frames) {
  std::size_t n = 0;
  for (const std::string& f : frames) n += f.size();
  return n;
}
}  // namespace

bool Outgoing::queue(FrameBatch frames) {
  const std::size_t count = frames.size();
  const std::size_t bytes = total_bytes(frames);
  if (!tx_.send(std::move(frames))) {
    room_->release(count, bytes);
    return false;
  }
  wake_.notify_one();
  return true;
}

asio::awaitable<void> Outgoing::send(std::string text) {
  FrameBatch one;
  one.push_back(std::move(text));
  co_await send_all(std::move(one));
}

asio::awaitable<void> Outgoing::send_all(FrameBatch frames) {
  std::size_t done = 0;
  while (done < frames.size()) {
    const std::size_t fit = room_->try_reserve(std::span(frames).subspan(done));
    if (fit == 0) {
      // Room for the next frame; a cancelled wait takes none.
      co_await room_->reserve(frames[done].size());
      FrameBatch one;
      one.push_back(std::move(frames[done++]));
      if (!queue(std::move(one))) co_return;
      continue;
    }
    FrameBatch batch;
    if (done == 0 && fit == frames.size()) {
      batch = std::move(frames);
    } else {
      batch.assign(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(done)),
                   std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(done + fit)));
    }
    done += fit;
    if (!queue(std::move(batch))) co_return;
  }
}

asio::awaitable<void> send_mux_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                     json::Value frame) {
  std::string text = protocol::mux_frame_text(std::move(frame), stream_id);
  co_await tx.send(std::move(text));
}

asio::awaitable<void> send_follow_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                        const protocol::SessionFollowFrame& frame) {
  json::Value value = protocol::record_value(frame);
  co_await send_mux_frame(tx, stream_id, std::move(value));
}

namespace {

json::Value error_payload(std::string message) {
  json::Object error{{"code", "gateway/bad-request"}, {"message", std::move(message)}};
  return json::Object{{"ok", false}, {"error", std::move(error)}};
}

void close_tcp(WebSocket& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

struct Connection {
  server::AppState state;
  WebSocket& ws;
  MuxTimings timings;
  std::shared_ptr<async::Timer> timer;
  asio::any_io_executor ex;
  std::optional<Outgoing> tx;
  async::Receiver<FrameBatch> rx;
  std::shared_ptr<QueueRoom> queued;
  std::optional<async::WatchReceiver<bool>> shutdown;
  std::unordered_map<uint64_t, async::JoinHandle<void>> streams;
  std::vector<async::JoinHandle<void>> untracked;
  Clock::time_point idle_deadline;
  std::unique_ptr<async::Alarm> idle_alarm;  // see arm_idle_alarm
  std::unique_ptr<async::Alarm> close_alarm;
  // The write in flight started then; none when no write is in flight.
  std::optional<Clock::time_point> writing_since;
  // Armed for the deadline of a write that was in flight when armed; it
  // re-arms itself for a later write when it rings (see arm_write_alarm).
  std::unique_ptr<async::Alarm> write_alarm;
  // Wakes the writer (see writer()).
  async::Notify wake;
  std::unique_ptr<async::Alarm> tick_alarm;

  Connection(server::AppState s, WebSocket& w, MuxTimings t, MuxSeams seams, asio::any_io_executor e)
      : state(std::move(s)),
        ws(w),
        timings(t),
        timer(std::move(seams.timer)),
        ex(e),
        queued(std::make_shared<QueueRoom>(std::move(seams.gauge))) {}

  Clock::time_point now() const { return timer->now(); }

  bool shutting_down() const { return shutdown.has_value() && shutdown->get(); }

  // ---- writer ----------------------------------------------------------------

  // The write deadline. A write that does not finish within `timings.write`
  // of its start loses the TCP connection: a cancelled WebSocket write
  // leaves the stream unusable, so nothing more is written to it. One alarm
  // serves every write: armed when a write starts and none is armed, it
  // checks the write in flight when it rings and re-arms for that write's
  // deadline (an alarm per frame costs more than the frame). The alarm
  // runs on the connection's strand, as the writer does.
  void arm_write_alarm(Clock::time_point at) {
    write_alarm = timer->alarm(ex, at, [this] { write_alarm_rang(); });
  }

  void write_alarm_rang() {
    std::unique_ptr<async::Alarm> rung = std::move(write_alarm);
    if (!writing_since) return;  // the next write arms it again
    const Clock::time_point due = *writing_since + timings.write;
    if (now() >= due) {
      close_tcp(ws);
      return;
    }
    arm_write_alarm(due);
  }

  void write_started() {
    writing_since = now();
    if (!write_alarm) arm_write_alarm(*writing_since + timings.write);
  }

  asio::awaitable<bool> write_text(std::string& text) {
    write_started();
    error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    writing_since.reset();
    co_return !ec;
  }

  asio::awaitable<bool> write_ping() {
    write_started();
    error_code ec;
    const websocket::ping_data payload;
    co_await ws.async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
    writing_since.reset();
    co_return !ec;
  }

  // While `on`, the kernel holds written data back until a TCP segment
  // fills; turning it off sends what is held at once. Returns `on` where
  // the platform has it, else false.
  bool hold_output(bool on) {
#ifdef TCP_CORK
    error_code ignored;
    using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
    beast::get_lowest_layer(ws).socket().set_option(Cork(on), ignored);
    return on;
#else
    (void)on;
    return false;
#endif
  }

  // Wakes the writer once the shutdown flag turns true. Runs as a task
  // of its own, on copies: it may outlive the connection by a moment.
  static asio::awaitable<void> wake_at_shutdown(async::WatchReceiver<bool> flag, async::Notify wake) {
    while (!flag.get()) {
      const bool alive = co_await flag.changed();
      if (!alive) co_return;
    }
    wake.notify_one();
  }

  void arm_tick(Clock::time_point at) {
    tick_alarm = timer->alarm(ex, at, [wake = wake]() mutable { wake.notify_one(); });
  }

  // The HTTP server sends the close frame (1001) at shutdown; a client that
  // does not answer it in time loses the TCP connection, so that it cannot
  // hold the server's exit.
  void close_after_shutdown() {
    close_alarm = timer->alarm(ex, now() + timings.close, [this] { close_tcp(ws); });
  }

  // One wait serves every reason to write: a queued frame, a sending end
  // gone, the heartbeat's alarm and the shutdown flag all wake `wake`, and
  // the writer then looks at each (a wake with nothing to do costs a loop).
  asio::awaitable<void> writer() {
    Clock::time_point last_sent = now();
    Clock::time_point next_tick = last_sent + timings.heartbeat;
    arm_tick(next_tick);
    async::JoinHandle<void> watcher;
    if (shutdown) watcher = async::spawn(ex, wake_at_shutdown(*shutdown, wake));
    // Frames taken from the queue, written from `next` on; every frame
    // queued is taken at once, so a run of them is written held together.
    FrameBatch ready;
    std::size_t next = 0;
    bool closed = false;  // every sender is gone
    auto take_all = [&] {
      ready.clear();
      next = 0;
      for (;;) {
        base::Result<FrameBatch, async::TryRecvError> taken = rx.try_recv();
        if (!taken) {
          closed = taken.error() == async::TryRecvError::kClosed;
          return;
        }
        for (std::string& frame : *taken) ready.push_back(std::move(frame));
      }
    };
    bool holding = false;  // see hold_output
    for (;;) {
      // Nothing queued goes out after the flag.
      if (shutting_down()) {
        close_after_shutdown();
        break;
      }
      if (next == ready.size()) {
        take_all();
        if (ready.empty() && closed) break;
      }
      const bool wrote = next < ready.size();
      if (wrote) {
        std::string& text = ready[next++];
        queued->release(1, text.size());
        // Frames ready behind this one go out with it in as few TCP
        // segments as they fill, so the client reads them in one go.
        if (!holding && next < ready.size()) holding = hold_output(true);
        last_sent = now();
        const bool ok = co_await write_text(text);
        if (!ok) break;
        if (next == ready.size()) {
          take_all();
          if (holding && ready.empty()) holding = hold_output(false);
        }
      }
      // One reading of the clock for the tick: the ping's write may take
      // long, and the text ping belongs to this tick, not to a later one.
      // Checked after every frame too, so that a queue that never empties
      // still lets the pings out.
      const Clock::time_point ticked = now();
      if (ticked >= next_tick) {
        next_tick = ticked + timings.heartbeat;
        arm_tick(next_tick);
        const bool pinged = co_await write_ping();
        if (!pinged) break;
        if (ticked - last_sent >= timings.app_ping) {
          std::string ping = R"({"type":"ping"})";
          const bool ok = co_await write_text(ping);
          if (!ok) break;
        }
        continue;
      }
      if (!wrote) co_await wake.notified();
    }
    if (holding) hold_output(false);
    watcher.abort();
    tick_alarm.reset();
    write_alarm.reset();
    rx.close();  // later sends fail; what they carry is dropped
  }

  // ---- reader ----------------------------------------------------------------

  // Every inbound frame, pongs included, moves the idle deadline.
  void rearm_idle() { idle_deadline = now() + timings.idle; }

  // Closes TCP once the client has sent nothing, pongs included, for
  // `idle`; the reader then ends. One alarm, on the connection's strand
  // like the reader that moves the deadline: when it rings before the
  // deadline it re-arms for it (an alarm per frame costs more than the
  // frame).
  void arm_idle_alarm(Clock::time_point at) {
    idle_alarm = timer->alarm(ex, at, [this] { idle_alarm_rang(); });
  }

  void idle_alarm_rang() {
    std::unique_ptr<async::Alarm> rung = std::move(idle_alarm);
    if (now() < idle_deadline) {
      arm_idle_alarm(idle_deadline);
      return;
    }
    BRELM_WARN(kTarget,
               "ws mux connection saw no inbound frame for 90s \u2014 force-closing (zombie "
               "connection)");
    close_tcp(ws);
  }

  void cancel_stream(uint64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    it->second.abort();
    streams.erase(it);
  }

  asio::awaitable<void> send_error(std::optional<uint64_t> id, std::string message) {
    json::Value payload = error_payload(std::move(message));
    co_await send_mux_frame(*tx, id, std::move(payload));
  }

  asio::awaitable<void> handle_text(const std::string& text) {
    serde::Result<protocol::StreamCancel> cancel =
        protocol::parse_record_text<protocol::StreamCancel>(text);
    if (cancel) {
      cancel_stream(cancel->stream_id);
      co_return;
    }
    auto value = json::Value::parse(text);
    if (!value) {
      // Not JSON at all: written directly, "ok" first, no stream id.
      // The JSON reader's own words (syntax, or nesting too deep), not the
      // cancel reading's, which stops at the first key it does not know.
      json::Object error{{"code", "gateway/bad-request"},
                         {"message", "invalid stream open: " + value.error().to_string()}};
      std::string direct = R"({"ok":false,"error":)" + json::to_string(json::Value(std::move(error))) + "}";
      co_await tx->send(std::move(direct));
      co_return;
    }
    std::optional<uint64_t> hint;
    if (const json::Value* id = value->find("stream_id"); id != nullptr && id->is_u64()) {
      hint = id->as_u64();
    }
    serde::Result<protocol::StreamOpen> open = protocol::parse_record_text<protocol::StreamOpen>(text);
    if (!open) {
      co_await send_error(hint, "invalid stream open: " + open.error().display());
      co_return;
    }
    const std::optional<uint64_t> id = open->stream_id;
    async::JoinHandle<void> handle;
    if (open->endpoint == "session/follow") {
      handle = async::spawn(ex, follow_stream(state, std::move(*open), *tx));
    } else if (open->endpoint == "session/state") {
      handle = async::spawn(ex, state_stream(state, std::move(*open), *tx));
    } else if (open->endpoint == "$events") {
      handle = async::spawn(ex, events_stream(state, std::move(*open), *tx));
    } else {
      co_await send_error(id, "unknown stream endpoint: " + open->endpoint);
      co_return;
    }
    if (!id.has_value()) {
      untracked.push_back(std::move(handle));
      co_return;
    }
    cancel_stream(*id);
    streams.emplace(*id, std::move(handle));
  }

  asio::awaitable<void> reader() {
    ws.control_callback([this](websocket::frame_type, beast::string_view) { rearm_idle(); });
    rearm_idle();
    arm_idle_alarm(idle_deadline);
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      rearm_idle();
      if (!ws.got_text()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      co_await handle_text(text);
      rearm_idle();
    }
    idle_alarm.reset();
    close_alarm.reset();
    ws.control_callback();
    for (auto& [id, handle] : streams) handle.abort();
    streams.clear();
    for (async::JoinHandle<void>& handle : untracked) handle.abort();
    untracked.clear();
    tx.reset();  // the writer ends once the streams' senders are gone too
  }
};

}  // namespace

asio::awaitable<void> serve_connection(server::AppState state, WebSocket& ws, MuxTimings timings,
                                       MuxSeams seams) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!seams.timer) seams.timer = async::real_timer();
  Connection conn(std::move(state), ws, timings, std::move(seams), ex);
  websocket::stream_base::timeout opts{};
  opts.handshake_timeout = std::chrono::seconds(30);
  opts.idle_timeout = websocket::stream_base::none();
  opts.keep_alive_pings = false;
  ws.set_option(opts);
  ws.read_message_max(kMessageMax);
  auto [tx, rx] = async::unbounded_channel<FrameBatch>();
  conn.tx.emplace(std::move(tx), conn.queued, conn.wake);
  conn.rx = std::move(rx);
  if (conn.state.shutdown_tx) conn.shutdown.emplace(conn.state.shutdown_tx->subscribe());
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<void> reading = conn.reader();
  asio::awaitable<void> writing = conn.writer();
  co_await (std::move(reading) && std::move(writing));
}

}  // namespace brelm::mux
