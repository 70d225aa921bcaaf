// The multiplexer's timed paths and slow clients, in this process: the real
// service graph over a scripted home, the real HTTP server on 127.0.0.1,
// and /api/mux connections whose pings, idle deadline and write deadline
// run on a manual timer that the test advances. Clients: a WebSocket on a
// plain socket that sees every frame and answers pings only when told to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/beast/core/stream_traits.hpp>

#include "brelm_test_paths.h"

#include "actor/registry.h"
#include "app/app.h"
#include "app/cli.h"
#include "app/server_state.h"
#include "app/shutdown.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "async/watch.h"
#include "http_server/server.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/capture.h"
#include "mux/internal.h"
#include "mux/mux.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "persistence/session_log.h"
#include "protocol/session.h"
#include "rpc/dispatch.h"
#include "session_log/entry.h"
#include "tests/support/brelm_process.h"

namespace brelm::mux {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHome;
using testing::ScriptedReply;

constexpr std::string_view kToken = "mux-test-token";
constexpr int kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr int kEnded = -1;  // RawWs::Frame: the connection ended

// A WebSocket client on a plain blocking socket: the handshake written by
// hand, every frame seen as it comes (pings included) and nothing answered
// unless the test sends it.
class RawWs {
 public:
  struct Frame {
    int opcode = kEnded;
    std::string payload;  // a text message's fragments joined
  };

  RawWs(uint16_t port, const std::string& target, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A pong goes out at once, not after the delayed ACK of the last one.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Bounded only against a hang.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    write_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return;
    }
    const std::size_t end = buf_.find("\r\n\r\n") + 4;
    upgraded_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, end);
  }
  ~RawWs() { close(); }

  bool ok() const { return upgraded_; }
  // Bytes received and not yet taken as frames: those read already and
  // those still in the socket.
  std::size_t unread() const {
    int waiting = 0;
    if (fd_ >= 0) ::ioctl(fd_, FIONREAD, &waiting);
    return buf_.size() + static_cast<std::size_t>(std::max(waiting, 0));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next control frame or whole message; kEnded when the connection
  // ended (closed, reset, or nothing for a minute).
  Frame next() {
    for (;;) {
      std::optional<std::pair<int, std::string>> f = frame();
      if (!f) return Frame{};
      const bool fin = fin_;
      if (f->first >= 0x8) return Frame{f->first, std::move(f->second)};
      if (f->first != 0) message_opcode_ = f->first;
      message_ += f->second;
      if (fin) {
        Frame out{message_opcode_, std::move(message_)};
        message_.clear();
        return out;
      }
    }
  }
  // The next text message, control frames skipped (and unanswered).
  Frame next_text() {
    for (;;) {
      Frame f = next();
      if (f.opcode == kEnded || f.opcode == kText || f.opcode == kClose) return f;
    }
  }

  void send(int opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const unsigned char mask[4] = {1, 2, 3, 4};
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
      }
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    write_all(out);
  }

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }
  std::optional<std::pair<int, std::string>> frame() {
    if (fd_ < 0 || !need(2)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    std::size_t head = 2;
    uint64_t len = b1 & 0x7f;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      head = 4;
    } else if (len == 127) {
      if (!need(10)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      head = 10;
    }
    if (!need(head + len)) return std::nullopt;
    fin_ = (b0 & 0x80) != 0;
    std::pair<int, std::string> out{b0 & 0x0f, buf_.substr(head, len)};
    buf_.erase(0, head + len);
    return out;
  }
  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string buf_;
  bool fin_ = true;
  int message_opcode_ = kText;
  std::string message_;
};

struct ServerSetup {
  MuxTimings timings{};
  int send_buffer = 0;  // the server socket's SO_SNDBUF; 0: the system's
};

// `brelm serve`'s service graph and HTTP server in this process, over a
// scripted home; every /api/mux connection gets `timer` and `gauge`.
class InProcessServer {
 public:
  explicit InProcessServer(ScriptedHome& home, ServerSetup setup = {}) {
    ::setenv("SCRIPTED_API_API_KEY", "sk-test", 1);
    app::Cli cli;
    cli.home = home.home;
    cli.workspace = home.workspace;
    cli.log_file = false;
    cli.log_filter = "warn";
    cli.mode = app::ServeMode{};
    app::ServeArgs serve;
    serve.port = 0;
    serve.host = "127.0.0.1";
    serve.launch_token = std::string(kToken);
    auto built = async::testing::block_on(rt_, app::build_app_state(cli, serve, rt_));
    if (!built) throw std::runtime_error(built.error().message);
    services_.emplace(std::move(*built));
    state_ = app::server_state_of(*services_, services_->file_store, services_->job_store, rt_.blocking(),
                                  rt_.executor());
    auto [flag_tx, flag_rx] = async::watch_channel<bool>(false);
    state_ = std::move(state_).with_shutdown_tx(std::move(flag_tx));
    http_server::Handlers handlers;
    handlers.rpc = rpc::dispatch;
    handlers.mux = [timings = setup.timings, buffer = setup.send_buffer, timer = timer, gauge = gauge](
                       server::AppState s, http_server::WebSocket& ws) {
      if (buffer > 0) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws).socket().set_option(
            boost::asio::socket_base::send_buffer_size(buffer), ignored);
      }
      return serve_connection(std::move(s), ws, timings, MuxSeams{timer, gauge});
    };
    server_ = http_server::Server::create(state_, services_->config.server, rt_.blocking(), std::move(handlers));
    auto bound = server_->bind(rt_.executor());
    if (!bound) throw std::runtime_error(bound.error().message());
    port_ = server_->local_endpoint().port();
    serving_.emplace(rt_.spawn(server_->serve()));
  }

  ~InProcessServer() {
    server_->shutdown();
    auto handle = std::move(*serving_);
    rt_.block_on([](async::JoinHandle<base::Result<void, http_server::ServerError>> h) -> boost::asio::awaitable<void> {
      auto done = co_await h.join();
      (void)done;
    }(std::move(handle)));
    app::ShutdownHandles handles;
    handles.actors = services_->actors;
    handles.jobs = services_->jobs;
    handles.log_factory = services_->log_factory;
    handles.mcp_manager = services_->mcp_manager;
    handles.project_mcp = services_->project_mcp;
    async::testing::block_on(rt_, app::shutdown_steps(handles));
  }

  uint16_t port() const { return port_; }
  std::string mux_target() const { return "/api/mux?token=" + std::string(kToken); }
  server::AppState& state() { return state_; }
  async::Runtime& rt() { return rt_; }

  // The value of a successful call (null otherwise).
  json::Value call(const std::string& method, json::Value args) {
    protocol::RemoteResult r = async::testing::block_on(rt_, rpc::dispatch(method, std::nullopt, std::move(args), state_));
    EXPECT_TRUE(r.is_ok()) << method << ": " << (r.is_ok() ? "" : r.error().message);
    return r.is_ok() ? r.ok_value() : json::Value();
  }
  std::string create_session() {
    json::Value v = call("session/create", json::Object{});
    const json::Value* id = v.find("session_id");
    return id != nullptr && id->is_string() ? id->as_string() : "";
  }
  void prompt(const std::string& id, const std::string& request, const std::string& text) {
    call("session/prompt",
         json::Object{{"session_id", id},
                      {"request_id", request},
                      {"mode", "queue"},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}});
  }
  // The session's log holds a turn's end and it runs no turn.
  bool turn_done(const std::string& id) {
    auto status = state_.registry->get_status(id);
    if (!status || status->get() == protocol::status::Status::kRunning) return false;
    actor::SessionLogHandle log = state_.registry->get_log(id);
    if (!log) return false;
    for (const session_log::LogEntry& e : log->entries()) {
      const auto& kind = static_cast<const session_log::LogEntryType::variant&>(e.kind);
      if (std::holds_alternative<session_log::TurnEnd>(kind)) return true;
    }
    return false;
  }

  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>();
  std::shared_ptr<QueueGauge> gauge = std::make_shared<QueueGauge>();

 private:
  async::Runtime rt_{{.worker_threads = 2}};
  std::optional<app::AppServices> services_;
  server::AppState state_;
  std::shared_ptr<http_server::Server> server_;
  std::optional<async::JoinHandle<base::Result<void, http_server::ServerError>>> serving_;
  uint16_t port_ = 0;
};

// A reply of `n` short text deltas, `pause` apart.
ScriptedReply deltas(int n, std::chrono::milliseconds pause = {}) {
  ScriptedReply reply;
  for (int i = 0; i < n; ++i) {
    reply.text("w" + std::to_string(i) + " ");
    if (pause.count() > 0) reply.pause(pause);
  }
  return reply;
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

std::string follow(uint64_t stream, const std::string& id, json::Object extra = {}) {
  extra.insert_or_assign("address", id);
  json::Object open{{"endpoint", "session/follow"}, {"args", json::Value(std::move(extra))}, {"stream_id", stream}};
  return json::to_string(json::Value(std::move(open)));
}

std::size_t warnings(const log::ScopedCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const log::CapturedEvent& e : capture.events()) n += e.level == log::Level::warn && e.message == message;
  return n;
}

// The next text frame of stream `stream`, parsed; none when the
// connection ended or sent something that is not JSON.
std::optional<json::Value> next_of(RawWs& c, uint64_t stream) {
  for (;;) {
    RawWs::Frame f = c.next_text();
    if (f.opcode != kText) {
      ADD_FAILURE() << "the connection ended";
      return std::nullopt;
    }
    auto v = json::Value::parse(f.payload);
    if (!v) {
      ADD_FAILURE() << "not JSON: " << f.payload;
      return std::nullopt;
    }
    if (v->find("stream_id")->as_u64() == stream) return std::move(*v);
  }
}

constexpr std::string_view kIdleWarning =
    "ws mux connection saw no inbound frame for 90s \u2014 force-closing (zombie connection)";

// A client that never answers gets a protocol ping every heartbeat and,
// from a minute without frames on, the text ping too; at the idle deadline the
// connection is closed with one WARN. A client that answers every ping
// (and pings in turn) stays connected well past that deadline.
// A client frame may carry up to 16 MiB: one of exactly that size is read
// and answered, one a byte longer closes the connection as too big (1009)
// before the server takes it in.
TEST(MuxConnectionLimits, FramesAreBoundedAtSixteenMebibytes) {
  ScriptedHome h;
  InProcessServer s(h);
  constexpr std::size_t kBound = std::size_t{16} << 20;
  // An open of an unknown endpoint, padded to `size` bytes.
  auto open_of_size = [](std::size_t size) {
    const std::string head = R"({"endpoint":"nope","stream_id":1,"args":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    RawWs c(s.port(), s.mux_target());
    ASSERT_TRUE(c.ok());
    c.send(kText, open_of_size(kBound));
    EXPECT_EQ(c.next_text().payload,
              R"({"error":{"code":"gateway/bad-request","message":"unknown stream endpoint: nope"},"ok":false,"stream_id":1})");
  }
  RawWs c(s.port(), s.mux_target());
  ASSERT_TRUE(c.ok());
  c.send(kText, open_of_size(kBound + 1));
  const RawWs::Frame closed = c.next_text();
  ASSERT_EQ(closed.opcode, kClose);
  ASSERT_GE(closed.payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(closed.payload[0]) << 8) | static_cast<unsigned char>(closed.payload[1]),
            1009);
}

TEST(MuxConnectionTimers, PingsReachTheClientAndSilenceClosesAtTheIdleDeadline) {
  ScriptedHome h;
  InProcessServer s(h);
  log::ScopedCapture capture;
  struct Case {
    bool answer;
  };
  for (const Case k : {Case{false}, Case{true}}) {
    SCOPED_TRACE(k.answer ? "answering" : "silent");
    ASSERT_TRUE(testing::eventually([&] { return s.state().ws_connection_count->load() == 0; }));
    capture.clear();
    RawWs c(s.port(), s.mux_target());
    ASSERT_TRUE(c.ok());
    // The writer's heartbeat and the idle watch wait on the clock.
    ASSERT_TRUE(testing::eventually([&] { return s.timer->sleepers() == 2; }));
    for (int second = 20; second <= (k.answer ? 200 : 80); second += 20) {
      s.timer->advance(20s);
      RawWs::Frame ping = c.next();
      ASSERT_EQ(ping.opcode, kPing) << second;
      // The answer, then a ping of the client's own: the server's pong to
      // it shows that the answer was read before the clock moves on.
      if (k.answer) {
        c.send(kPong, ping.payload);
        c.send(kPing, "sync");
      }
      // From a minute without a frame on, every tick adds the text ping.
      bool text_due = second >= 60;
      bool sync_due = k.answer;
      while (text_due || sync_due) {
        RawWs::Frame f = c.next();
        if (f.opcode == kPong && f.payload == "sync") {
          sync_due = false;
        } else {
          ASSERT_TRUE(text_due) << second << ": " << f.opcode << " " << f.payload;
          EXPECT_EQ(f.opcode, kText);
          EXPECT_EQ(f.payload, R"({"type":"ping"})");
          text_due = false;
        }
      }
    }
    if (k.answer) {
      EXPECT_EQ(warnings(capture, kIdleWarning), 0u);
      continue;
    }
    s.timer->advance(10s);  // 90 s without a frame from the client
    EXPECT_EQ(c.next().opcode, kEnded);
    EXPECT_TRUE(testing::eventually([&] { return warnings(capture, kIdleWarning) == 1; }));
  }
}

// A server with a small send buffer and one session whose turn answered
// 200 kB: every follow of it sends a snapshot of about that size.
// More than any ping or pong: received text of a snapshot being written.
constexpr std::size_t kStalledWriteBytes = 1024;

struct LongAnswer {
  static constexpr std::size_t kSize = 200'000;
  ScriptedHome h;
  bool scripted = script(h);
  InProcessServer s{h, ServerSetup{.send_buffer = 8192}};
  std::string id = s.create_session();

  static bool script(ScriptedHome& home) {
    testing::answer_titles(home, 1);
    home.provider.when_body_contains("long answer", ScriptedReply().text(std::string(kSize, 'x')));
    return true;
  }
  // The turn has ended.
  bool answered() {
    if (id.empty()) return false;
    s.prompt(id, "p1", "long answer please");
    return testing::eventually([&] { return s.turn_done(id); });
  }
};

// A client that stops reading: its streams wait for room, the queue never
// holds more than 4 MiB of text (or one frame past it), and the write that
// cannot finish ends the connection at the write deadline.
TEST(MuxConnectionTimers, AStalledReaderIsBoundedAndLosesItsWriterAtTheDeadline) {
  LongAnswer l;
  ASSERT_TRUE(l.answered());
  InProcessServer& s = l.s;
  const std::string& id = l.id;

  RawWs c(s.port(), s.mux_target(), 4096);
  ASSERT_TRUE(c.ok());
  // 60 snapshots are ~12 MB.
  for (uint64_t stream = 1; stream <= 60; ++stream) c.send(kText, follow(stream, id));
  // Full by bytes: no further snapshot fits (the writer holds one).
  ASSERT_TRUE(testing::eventually([&] { return s.gauge->bytes.load() + LongAnswer::kSize > kQueueBytes; }));
  // The queue can fill before the writer first runs: the clock moves only
  // once the stalled write has begun (its first bytes reached the client).
  ASSERT_TRUE(testing::eventually([&] { return c.unread() >= kStalledWriteBytes; }));
  EXPECT_EQ(s.state().ws_connection_count->load(), 1u);

  s.timer->advance(30s);
  EXPECT_TRUE(testing::eventually([&] { return s.state().ws_connection_count->load() == 0; }));
  EXPECT_LE(s.gauge->peak.load(), kQueueBytes);
}

// The write deadline runs from the start of the write in flight, not from
// the first write of the connection: a stall that begins 20 s after a
// frame went out is closed 30 s into the stall, not 10 s.
TEST(MuxConnectionTimers, TheWriteDeadlineRunsFromTheStalledWrite) {
  LongAnswer l;
  ASSERT_TRUE(l.answered());
  RawWs c(l.s.port(), l.s.mux_target(), 4096);
  c.send(kText, follow(1, l.id));
  ASSERT_EQ(c.next_text().opcode, kText);  // written at 0 s
  l.s.timer->advance(20s);
  for (uint64_t stream = 2; stream <= 60; ++stream) c.send(kText, follow(stream, l.id));
  ASSERT_TRUE(testing::eventually([&] { return l.s.gauge->bytes.load() + LongAnswer::kSize > kQueueBytes; }));
  // The stall begins at 20 s only if the write has begun before the clock
  // moves on (the queue can fill before the writer runs).
  ASSERT_TRUE(testing::eventually([&] { return c.unread() >= kStalledWriteBytes; }));

  // At 30 s the stalled write is 10 s old: the deadline is set again.
  const std::size_t waiting = l.s.timer->sleepers();
  l.s.timer->advance(10s);
  ASSERT_TRUE(testing::eventually([&] { return l.s.timer->sleepers() == waiting; }));
  EXPECT_EQ(l.s.state().ws_connection_count->load(), 1u);
  l.s.timer->advance(20s);
  EXPECT_TRUE(testing::eventually([&] { return l.s.state().ws_connection_count->load() == 0; }));
}

// A follower whose client stops reading falls more than the broadcast's
// 1,024 events behind a turn: once the client reads again the stream logs
// one WARN with `lagged`, sends one fresh snapshot, and numbers the events
// after it on from its cursor. The connection's queue is filled first
// (follows of an idle session), so the follower is held from the turn's
// first event on.
TEST(MuxFollowLag, AHeldFollowerGetsOneFreshSnapshot) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.when_body_contains("chatty", deltas(3000));
  InProcessServer s(h, ServerSetup{.send_buffer = 4096});
  const std::string id = s.create_session();
  const std::string idle = s.create_session();
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(idle.empty());

  log::ScopedCapture capture;
  RawWs c(s.port(), s.mux_target(), 4096);
  ASSERT_TRUE(c.ok());
  constexpr uint64_t kFillers = 900;
  for (uint64_t stream = 100; stream < 100 + kFillers; ++stream) c.send(kText, follow(stream, idle));
  // More frames wait than the queue holds: it is full, and stays full
  // while the client reads nothing.
  ASSERT_TRUE(testing::eventually([&] { return s.gauge->frames.load() == kQueueCapacity; }));
  // Subscribed (the follower is counted just before) before the turn.
  c.send(kText, follow(1, id));
  ASSERT_TRUE(testing::eventually([&] { return s.state().registry->follower_count(id) == 1; }));

  s.prompt(id, "p1", "chatty");
  ASSERT_TRUE(testing::eventually([&] { return s.turn_done(id); }));

  std::vector<json::Value> snapshots;
  uint64_t last_seq = 0;
  bool seq_ok = true;
  for (;;) {
    std::optional<json::Value> v = next_of(c, 1);
    ASSERT_TRUE(v);
    if (str(*v, "type") == "snapshot") {
      snapshots.push_back(*v);
      last_seq = v->find("cursor")->as_u64();
      continue;
    }
    if (str(*v, "type") != "event") continue;
    const uint64_t seq = v->find("event")->find("seq")->as_u64();
    seq_ok = seq_ok && seq == last_seq + 1;
    last_seq = seq;
    if (str(*v->find("event"), "type") == "turn-end") break;
  }
  EXPECT_TRUE(seq_ok);
  ASSERT_EQ(snapshots.size(), 2u);
  // The fresh snapshot holds the turn.
  EXPECT_GT(snapshots[1].find("cursor")->as_u64(), snapshots[0].find("cursor")->as_u64());
  std::vector<log::CapturedEvent> lagged;
  for (const log::CapturedEvent& e : capture.events()) {
    if (e.message == "follow stream lagged, re-snapshotting from session log") lagged.push_back(e);
  }
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].level, log::Level::warn);
  EXPECT_EQ(lagged[0].target, "server::ws_mux");
  EXPECT_EQ(lagged[0].field("session_id"), id);
  EXPECT_GT(std::stoull(lagged[0].field("lagged").value_or("0")), 1000u);
}

// A follower held back while a two-step turn runs passes each event when
// the log is already at the turn's end: each projections frame still
// carries the figures of its own moment (no step yet at the turn's start,
// one step at the first step's end), not those of the log's end.
TEST(MuxFollowLag, AHeldFollowerSendsEachEventsOwnProjections) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().tool_call("c1", "read", {"{\"file_path\":\"notes.txt\"}"}).usage(100, 10));
  h.provider.enqueue(ScriptedReply().text("done").usage(200, 20));
  InProcessServer s(h, ServerSetup{.send_buffer = 4096});
  const std::string id = s.create_session();
  const std::string idle = s.create_session();
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(idle.empty());

  RawWs c(s.port(), s.mux_target(), 4096);
  ASSERT_TRUE(c.ok());
  // The queue is full, and stays full while the client reads nothing.
  for (uint64_t stream = 100; stream < 700; ++stream) c.send(kText, follow(stream, idle));
  ASSERT_TRUE(testing::eventually([&] { return s.gauge->frames.load() == kQueueCapacity; }));
  c.send(kText, follow(1, id));
  ASSERT_TRUE(testing::eventually([&] { return s.state().registry->follower_count(id) == 1; }));
  s.prompt(id, "p1", "read the notes");
  ASSERT_TRUE(testing::eventually([&] { return s.turn_done(id); }));

  // (the event before it, steps counted, input tokens of the last step)
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> seen;
  std::string last_event;
  uint64_t last_seq = 0;
  for (;;) {
    std::optional<json::Value> v = next_of(c, 1);
    ASSERT_TRUE(v);
    const std::string type = str(*v, "type");
    if (type == "event") {
      last_event = str(*v->find("event"), "type");
      last_seq = v->find("event")->find("seq")->as_u64();
    } else if (type == "projections") {
      const json::Value& p = *v->find("projections");
      EXPECT_EQ(p.find("cursor")->as_u64(), last_seq);
      const json::Value& derived = *p.find("projections");
      const json::Value* pressure = derived.find("contextPressure");
      seen.emplace_back(last_event, derived.find("sessionStats")->find("steps")->as_u64(),
                        pressure != nullptr ? pressure->find("pressureTokens")->as_u64() : 0);
      if (last_event == "turn-end") break;
    }
  }
  const std::vector<std::tuple<std::string, uint64_t, uint64_t>> expected = {
      {"turn-start", 0, 0}, {"step-end", 1, 100}, {"step-end", 2, 200}, {"turn-end", 2, 200}};
  EXPECT_EQ(seen, expected);
}

// The snapshot of a session that is not registered comes from its log
// file: its history and header; an empty snapshot when it has no log;
// none (session/busy) while another process holds the log.
TEST(MuxFollowCold, SnapshotFromTheLogFileEmptyOrBusy) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().text("cold answer"));
  ASSERT_EQ(h.run({"run", "cold question"}).status, 0);
  const std::vector<std::filesystem::path> logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string id = logs[0].stem().string();
  InProcessServer s(h);

  auto cold = [&](const std::string& address) {
    return async::testing::block_on(s.rt(), load_cold_follow_snapshot(s.state(), address, 0));
  };
  std::optional<protocol::FollowSnapshot> from_file = cold(id);
  ASSERT_TRUE(from_file);
  const std::string text = json::to_string(protocol::record_value(protocol::SessionFollowFrame{*from_file}));
  EXPECT_EQ(from_file->header.id, id);
  EXPECT_NE(text.find("cold question"), std::string::npos) << text;
  EXPECT_NE(text.find("cold answer"), std::string::npos) << text;
  EXPECT_GT(from_file->cursor, 0u);
  EXPECT_FALSE(s.state().registry->contains(id));  // read, not made live

  std::optional<protocol::FollowSnapshot> none = cold("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->header.version, 3u);
  EXPECT_EQ(none->header.id, "00000000-0000-4000-8000-000000000001");

  // Another process takes the log's lock (once the read above let it go).
  const std::string lock = logs[0].string() + ".lock";
  FILE* holder = ::popen(("exec flock -w 60 -o '" + lock + "' -c 'echo $$; exec sleep 60'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  const pid_t pid = static_cast<pid_t>(std::atol(line));
  EXPECT_FALSE(cold(id).has_value());
  // Following it through the connection says so too.
  RawWs c(s.port(), s.mux_target());
  ASSERT_TRUE(c.ok());
  c.send(kText, follow(4, id));
  EXPECT_EQ(c.next_text().payload,
            R"({"code":"session/busy","message":"session is held by another brelm process","stream_id":4,"type":"error"})");
  ::kill(pid, SIGTERM);
  ::pclose(holder);
}

// Following a session in the middle of a model step: the snapshot carries
// the step's text so far, started after its cursor, and the step's first
// token (which went out before the follower came and is logged only at the
// stream's end) follows it as an event. A rewind then gives a fresh
// snapshot instead of an event, and the next turn's events number on from
// that snapshot's cursor.
TEST(MuxFollowEdges, MidStepSnapshotThenRewind) {
  ScriptedHome h;
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("first", ScriptedReply().text("partial").stall());
  h.provider.when_body_contains("second", ScriptedReply().text("done"));
  InProcessServer s(h);
  const std::string id = s.create_session();
  ASSERT_FALSE(id.empty());
  s.prompt(id, "p1", "first try");
  ASSERT_TRUE(testing::eventually([&] {
    auto stream = s.state().registry->get_stream_snapshot(id);
    return stream && stream->active && stream->text == "partial";
  }));

  RawWs c(s.port(), s.mux_target());
  ASSERT_TRUE(c.ok());
  c.send(kText, follow(1, id, json::Object{{"assistant_stream", true}}));
  auto snap = json::Value::parse(c.next_text().payload);
  ASSERT_TRUE(snap && str(*snap, "type") == "snapshot");
  EXPECT_TRUE(snap->find("running")->as_bool());
  const json::Value* attempt = snap->find("assistant_stream")->find("active_attempt");
  ASSERT_NE(attempt, nullptr) << json::to_string(*snap);
  EXPECT_EQ(attempt->find("started_after_seq")->as_u64(), snap->find("cursor")->as_u64());
  EXPECT_EQ(str(*attempt, "text"), "partial");
  EXPECT_EQ(attempt->find("turn")->as_u64(), 1u);
  auto first_token = json::Value::parse(c.next_text().payload);
  ASSERT_TRUE(first_token && str(*first_token, "type") == "event") << json::to_string(*first_token);
  const json::Value* first = first_token->find("event")->find("data")->find("first_token");
  ASSERT_NE(first, nullptr) << json::to_string(*first_token);
  EXPECT_EQ(first->find("turn")->as_u64(), 1u);
  EXPECT_EQ(first->find("step")->as_u64(), 1u);
  EXPECT_EQ(first_token->find("event")->find("seq")->as_u64(), snap->find("cursor")->as_u64() + 1);

  // Frames of stream 1 until `stop` holds for one.
  auto read_until = [&](auto stop) {
    for (;;) {
      RawWs::Frame f = c.next_text();
      if (f.opcode != kText) return json::Value();
      auto v = json::Value::parse(f.payload);
      if (v && stop(*v)) return *v;
    }
  };
  auto turn_end = [](const json::Value& v) {
    return str(v, "type") == "event" && str(*v.find("event"), "type") == "turn-end";
  };
  s.call("session/cancel", json::Object{{"session_id", id}});
  ASSERT_FALSE(read_until(turn_end).is_null());
  ASSERT_TRUE(testing::eventually([&] { return s.turn_done(id); }));

  s.call("session/rewind", json::Object{{"session_id", id}, {"at_seq", 1}});
  // The rewind itself never arrives as an event.
  const json::Value fresh = read_until([](const json::Value& v) {
    if (str(v, "type") == "snapshot") return true;
    EXPECT_EQ(json::to_string(v).find("at_seq"), std::string::npos) << json::to_string(v);
    return false;
  });
  ASSERT_EQ(str(fresh, "type"), "snapshot");
  const uint64_t cursor = fresh.find("cursor")->as_u64();
  s.prompt(id, "p2", "second try");
  const json::Value next = read_until([](const json::Value& v) { return str(v, "type") == "event"; });
  EXPECT_EQ(next.find("event")->find("seq")->as_u64(), cursor + 1) << json::to_string(next);
  ASSERT_FALSE(read_until(turn_end).is_null());
}

// A session that registers while another runs a turn takes nothing from
// the other's "$events": the merged stream carries every event a follower
// of the running session sees, numbered 1, 2, 3...
TEST(MuxAllSessionsEdges, ASessionRegisteringMidTurnCostsOthersNoEvent) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.when_body_contains("slowly", deltas(50, std::chrono::milliseconds(2)));
  InProcessServer s(h);
  const std::string a = s.create_session();
  ASSERT_FALSE(a.empty());

  RawWs c(s.port(), s.mux_target());
  ASSERT_TRUE(c.ok());
  c.send(kText, R"({"endpoint":"$events","stream_id":1})");
  c.send(kText, follow(2, a));
  // What start-up broadcasts to every session may reach "$events" before
  // the follow's snapshot.
  uint64_t merged_seq = 0;
  for (;;) {
    auto v = json::Value::parse(c.next_text().payload);
    ASSERT_TRUE(v);
    const json::Value* stream = v->find("stream_id");
    if (stream != nullptr && stream->as_u64() == 2) {
      ASSERT_EQ(str(*v, "type"), "snapshot");
      break;
    }
    if (str(*v, "type") == "event" && str(*v, "session_id") == a) {
      EXPECT_EQ(v->find("event")->find("seq")->as_u64(), ++merged_seq);
    }
  }
  s.prompt(a, "p1", "answer slowly");
  ASSERT_TRUE(testing::eventually([&] {
    auto status = s.state().registry->get_status(a);
    return status && status->get() == protocol::status::Status::kRunning;
  }));
  const std::string b = s.create_session();
  ASSERT_FALSE(b.empty());

  // Each stream's events of the turn are counted, from its start to its
  // end. Those before can predate the follow (as above), and those after
  // (the title, say) can reach one stream before the other's end.
  struct Count {
    uint64_t events = 0;
    bool started = false;
    bool ended = false;
    void add(const std::string& type) {
      started = started || type == "turn-start";
      events += started ? 1 : 0;
      ended = started && type == "turn-end";
    }
  };
  Count merged, followed;
  while (!merged.ended || !followed.ended) {
    RawWs::Frame f = c.next_text();
    ASSERT_EQ(f.opcode, kText);
    auto v = json::Value::parse(f.payload);
    ASSERT_TRUE(v) << f.payload;
    if (str(*v, "type") != "event") continue;
    const std::string type = str(*v->find("event"), "type");
    if (v->find("stream_id")->as_u64() == 2) {
      if (!followed.ended) followed.add(type);
    } else if (str(*v, "session_id") == a && !merged.ended) {
      EXPECT_EQ(v->find("event")->find("seq")->as_u64(), ++merged_seq);
      merged.add(type);
    }
  }
  EXPECT_EQ(merged.events, followed.events);
}

// "session/state" follows a session's display queue as its events come:
// a prompt queued behind a running turn gives a Queue frame with that
// item, and its delivery a Queue frame without items.
TEST(MuxStateEdges, QueueFramesFollowTheDisplayQueue) {
  ScriptedHome h;
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("first", deltas(200, std::chrono::milliseconds(5)));
  h.provider.when_body_contains("second", ScriptedReply().text("ok"));
  InProcessServer s(h);
  RawWs c(s.port(), s.mux_target());
  ASSERT_TRUE(c.ok());
  c.send(kText, R"({"endpoint":"session/state","stream_id":1})");
  ASSERT_EQ(str(*json::Value::parse(c.next_text().payload), "type"), "baseline");
  const std::string id = s.create_session();
  ASSERT_FALSE(id.empty());
  s.prompt(id, "p1", "first try");
  ASSERT_TRUE(testing::eventually([&] {
    auto stream = s.state().registry->get_stream_snapshot(id);
    return stream && stream->active;
  }));
  s.prompt(id, "p2", "second try");

  // Queue frames of the session, as the item ids they list. Before the
  // second prompt is pushed, the first may still be listed at an early
  // event of its turn, then the queue seen empty: frames before the one
  // listing "p2" are skipped.
  auto next_queue = [&] {
    for (;;) {
      RawWs::Frame f = c.next_text();
      if (f.opcode != kText) return std::vector<std::string>{"<ended>"};
      auto v = json::Value::parse(f.payload);
      if (!v || str(*v, "type") != "queue") continue;
      EXPECT_EQ(str(*v, "session_id"), id);
      std::vector<std::string> ids;
      for (const json::Value& item : v->find("items")->as_array()) ids.push_back(str(item, "item_id"));
      return ids;
    }
  };
  std::vector<std::string> ids = next_queue();
  while (ids != std::vector<std::string>{"p2"} && ids != std::vector<std::string>{"<ended>"}) {
    EXPECT_TRUE(ids.empty() || ids == std::vector<std::string>{"p1"});
    ids = next_queue();
  }
  EXPECT_EQ(ids, std::vector<std::string>{"p2"});
  EXPECT_EQ(next_queue(), std::vector<std::string>{});
}

// The descriptor limit raised to its hard maximum for this process and its
// children.
// Returns the limit now in force (0 when unknown).
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// 1,000 followers (npm ws, four processes) of one session through one
// turn: 100 drop TCP while their snapshot is on its way, 100 in the middle
// of the turn; the other 800 see the same live events. Afterwards no
// connection and no follower is left.
TEST(MuxStress, AThousandFollowersOfOneTurn) {
  const std::filesystem::path peers = std::filesystem::path(BRELM_SOURCE_DIR) / "tests/http-peers";
  if (!std::filesystem::exists(peers / "node_modules/ws")) GTEST_SKIP() << "npm ws not installed (tests/http-peers)";
  // One server socket per follower: a machine whose hard limit is lower
  // runs fewer followers, each process's share and drops scaled alike.
  const rlim_t fds = raise_descriptor_limit();
  const int per_process = fds >= 1400 ? 250 : static_cast<int>((fds > 400 ? fds - 400 : 0) / 4);
  if (per_process < 40) GTEST_SKIP() << "descriptor limit " << fds << " too low for the followers";
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.when_body_contains("to everyone", deltas(40));
  InProcessServer s(h);
  const std::string id = s.create_session();
  ASSERT_FALSE(id.empty());

  const int kProcesses = 4, kPerProcess = per_process, kDropEarly = per_process / 10, kDropMid = per_process / 10;
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port()) + s.mux_target();
  std::vector<FILE*> clients;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string command = "exec node '" + (peers / "mux_followers.cjs").string() + "' '" + url + "' " + id +
                                " " + std::to_string(kPerProcess) + " " + std::to_string(kDropEarly) + " " +
                                std::to_string(kDropMid);
    clients.push_back(::popen(command.c_str(), "r"));
    ASSERT_NE(clients.back(), nullptr);
  }
  auto line_of = [](FILE* f) {
    char buf[8192] = {};
    return std::fgets(buf, sizeof buf, f) != nullptr ? std::string(buf) : std::string("<ended>");
  };
  for (FILE* f : clients) ASSERT_EQ(line_of(f), "ready\n");

  s.prompt(id, "p1", "say it to everyone");
  int done = 0;
  std::map<std::string, int> digests;
  for (FILE* f : clients) {
    const std::string line = line_of(f);
    auto summary = json::Value::parse(line);
    ASSERT_TRUE(summary && summary->is_object()) << line;
    done += static_cast<int>(summary->find("done")->as_u64());
    for (const auto& [digest, n] : summary->find("digests")->as_object()) digests[digest] += static_cast<int>(n.as_u64());
  }
  for (FILE* f : clients) EXPECT_EQ(::pclose(f), 0);
  const int staying = kProcesses * (kPerProcess - kDropEarly - kDropMid);
  EXPECT_EQ(done, staying);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests.begin()->second, staying);
  EXPECT_TRUE(testing::eventually([&] { return s.state().ws_connection_count->load() == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return s.state().registry->follower_count(id) == 0; }));
}

}  // namespace
}  // namespace brelm::mux
