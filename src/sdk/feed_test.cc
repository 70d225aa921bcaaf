// A session's feed with the broadcast held by the test: the log can be
// written ahead of the events that reach the broadcast (they pass through
// the session's event bridge), so the order a loaded machine makes now
// and then is made here every time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actor/registry.h"
#include "async/runtime.h"
#include "base/uuid.h"
#include "json/value.h"
#include "persistence/session_log.h"
#include "protocol/session_channels.h"
#include "sdk/internal/connection.h"
#include "server/state.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;

// Each line the feed wrote for the session, as the host reads it.
struct Line {
  std::string kind;  // "delta", "turn-end", ..., "gap", "status:idle"
  int64_t missed = 0;
};

std::vector<Line> lines_of(const std::string& bytes) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    auto v = json::Value::parse(std::string_view(bytes).substr(at, end - at));
    at = end == std::string::npos ? bytes.size() : end + 1;
    if (!v) continue;
    const std::string method = v->find("method")->as_string();
    const json::Value& params = *v->find("params");
    Line line;
    if (method == "session.gap") {
      line.kind = "gap";
      line.missed = static_cast<int64_t>(params.find("missed")->as_u64());
    } else if (method == "session.status") {
      line.kind = "status:" + params.find("status")->as_string();
    } else {
      const json::Value& event = *params.find("event");
      line.kind = event.find("data")->find("delta") != nullptr ? "delta" : event.find("type")->as_string();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A turn streams while the host reads nothing: its feed falls behind. The
// log closes the turn while the last of its deltas and its end have not
// reached the broadcast yet. The host reads: it is told of the gap and
// given the turn from the log, its end included; the deltas that reach the
// broadcast afterwards are older than that end: they are counted in one
// more gap, never sent after it, and "idle" comes last.
TEST(SdkFeed, EventsOfATurnTheLogClosedBeforeTheyCameAreCountedNotSentAfterItsEnd) {
  constexpr int kEarly = 400;  // deltas broadcast while the log streams
  constexpr int kLate = 300;   // deltas that reach the broadcast after the log's end
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto registry = std::make_shared<actor::ActorRegistry>();
  protocol::SessionChannels ch = protocol::make_session_channels();
  std::shared_ptr<persistence::SessionLog> log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  auto entry = std::make_shared<actor::AgentEntry>();
  entry->handles = actor::ActorHandles{ch.ops, ch.status_rx, ch.events, ch.events_in, {}, {}, {}};
  entry->log = log;
  entry->log_id = log->session_id().to_string();
  ASSERT_TRUE(registry->insert_if_absent("s", entry));
  entry.reset();
  server::AppState state;
  state.registry = registry;

  auto out = std::make_shared<Outbox>();
  auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
  Connection conn;
  conn.executor = rt.executor();
  conn.out = out;
  conn.loop_out = out->account();
  conn.stop = stop_rx;
  conn.session_buffer = 16384;
  std::vector<async::JoinHandle<void>> tasks = spawn_forwarders(state, "s", std::nullopt, conn);
  ASSERT_EQ(tasks.size(), 2u);

  async::BroadcastSender<actor::Event> events = ch.events;
  (void)ch.status.send(actor::Status::kRunning);
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await log->start_turn();
    (void)events.send(ev::Event{ev::TurnStarted{1}});
    (void)co_await log->start_step();
    (void)events.send(ev::Event{ev::StepStarted{1, 1}});
    for (int i = 0; i < kEarly; ++i) (void)events.send(ev::Event{ev::TextDelta{"x"}});
    std::vector<protocol::message::ContentBlock> content;
    content.push_back(protocol::message::ContentBlock::text(std::string(kEarly + kLate, 'x')));
    (void)co_await log->append_message(protocol::Message::create(protocol::Role::kAssistant, std::move(content)));
    (void)co_await log->end_step();
    (void)co_await log->end_turn("completed");
  }());
  (void)ch.status.send(actor::Status::kIdle);

  // The host reads from now on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    out->run_writer(fds[1]);
    close(fds[1]);
  });
  std::mutex mu;
  std::condition_variable grew;
  std::string read;  // guarded by mu
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      read.append(buf, static_cast<size_t>(n));
      grew.notify_all();
    }
    close(fds[0]);
  });
  // The host has the turn's end from the log: the feed went past the
  // log's end before the rest of the turn reaches the broadcast.
  {
    std::unique_lock lock(mu);
    grew.wait(lock, [&] { return read.find(R"("type":"turn-end")") != std::string::npos; });
  }
  for (int i = 0; i < kLate; ++i) (void)events.send(ev::Event{ev::TextDelta{"x"}});
  (void)events.send(ev::Event{ev::StepEnded{1, 1}});
  (void)events.send(ev::Event{ev::TurnEnded{1, {}}});
  // The session's actor is gone: the feed ends once all is sent.
  events = async::BroadcastSender<actor::Event>();
  ch = protocol::SessionChannels{};
  (void)registry->remove("s");
  rt.block_on([&]() -> asio::awaitable<void> {
    for (async::JoinHandle<void>& task : tasks) (void)co_await task.join();
  }());
  out->finish();
  writer.join();
  reader.join();

  const std::vector<Line> lines = lines_of(read);
  size_t turn_end = lines.size();
  size_t deltas = 0;
  int64_t missed = 0;
  std::vector<std::string> after_end;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.kind == "turn-end" && turn_end == lines.size()) turn_end = i;
    if (l.kind == "delta") ++deltas;
    if (l.kind == "gap") missed += l.missed;
    if (i > turn_end) after_end.push_back(l.kind);
  }
  std::string told;
  for (const Line& l : lines) told += l.kind + " ";
  ASSERT_LT(turn_end, lines.size()) << told;
  // Every delta is sent or counted, once.
  EXPECT_EQ(deltas + static_cast<size_t>(missed), static_cast<size_t>(kEarly + kLate)) << told;
  EXPECT_EQ(after_end, (std::vector<std::string>{"gap", "status:idle"})) << told;
}

}  // namespace
}  // namespace brelm::sdk::internal
