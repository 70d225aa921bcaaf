// The notifications of the host's sessions: per session a follower hold,
// an event forwarder and a status forwarder, each a task that ends when
// the adapter's stop signal changes (or its sender goes); the sync pass
// that gives every registered session (subagents included) its set.
#include <atomic>
#include <chrono>
#include <utility>

#include "actor/registry.h"
#include "base/clock.h"
#include "history/sdk_event.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "protocol/session.h"
#include "sdk/internal/connection.h"
#include "server/state.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
using protocol::sdk::JsonRpcFrame;

// Numbers the "session.event" records of every session of the process.
std::atomic<uint64_t> next_event_seq{1};

// Whether one of the session's forwarder tasks still runs.
bool forwarded(const ForwarderTable& table, const std::string& key) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  for (const async::JoinHandle<void>& task : found->second) {
    if (!task.is_finished()) return true;
  }
  return false;
}

// Ends at the stop signal's first change, or when its sender is gone.
asio::awaitable<void> stopped(async::WatchReceiver<bool> stop) {
  const bool changed = co_await stop.changed();
  (void)changed;
}

// The session counts as followed while the guard is held.
asio::awaitable<void> hold_follower(actor::FollowerGuard guard, async::WatchReceiver<bool> stop) {
  co_await stopped(std::move(stop));
  { actor::FollowerGuard released = std::move(guard); }
}

// False once the queue is closed (the writer is gone).
asio::awaitable<bool> send_notification(async::Sender<std::string>& out, std::string method,
                                        json::Value params) {
  std::string line =
      protocol::sdk::write_jsonrpc_frame(JsonRpcFrame::notification(std::move(method), std::move(params)));
  auto sent = co_await out.send(std::move(line));
  co_return sent.ok();
}

// The child's last assistant message's text blocks, one per line; none
// when the session is gone, has no assistant message, or the text is empty.
std::optional<std::string> last_assistant_text(const actor::ActorRegistry& registry,
                                               const std::string& key) {
  const actor::SessionLogHandle log = registry.get_log(key);
  if (!log) return std::nullopt;
  const protocol::MessageList messages = log->derive_messages();
  for (size_t i = messages.size(); i-- > 0;) {
    const protocol::Message& message = messages[i];
    if (message.role != protocol::Role::kAssistant) continue;
    std::string joined;
    bool first = true;
    for (const protocol::message::ContentBlock& block : message.content) {
      const auto* text = std::get_if<protocol::message::TextData>(&block.value);
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

json::Value subagent_finished(const actor::ActorRegistry& registry, const std::string& key,
                              const std::string& parent, const protocol::event::TurnEndReason& reason) {
  json::Object params;
  params.insert_or_assign("provider", json::Value("in-process"));
  params.insert_or_assign("agent_id", json::Value(key));
  params.insert_or_assign("parent", json::Value(parent));
  params.insert_or_assign("child", json::Value(key));
  const bool ok = reason.kind == protocol::event::TurnEndReason::Kind::kCompleted;
  params.insert_or_assign("status", json::Value(ok ? "ok" : "error"));
  params.insert_or_assign("stop_reason", json::Value(std::string(reason.text())));
  if (std::optional<std::string> text = last_assistant_text(registry, key)) {
    params.insert_or_assign("last_assistant_message", json::Value(std::move(*text)));
  }
  return json::Value(std::move(params));
}

asio::awaitable<void> forward_events(std::string key, std::optional<std::string> parent,
                                     async::BroadcastReceiver<actor::Event> events,
                                     async::WatchReceiver<bool> stop,
                                     std::shared_ptr<actor::ActorRegistry> registry,
                                     async::Sender<std::string> out) {
  for (;;) {
    std::optional<base::Result<actor::Event, async::RecvError>> next;
    std::optional<std::monostate> stop_seen;
    asio::awaitable<void> a = async::keep_result(events.recv(), next);
    asio::awaitable<void> b = async::keep_result(stopped(stop), stop_seen);
    const async::RaceEnd end = co_await async::race(std::move(a), std::move(b));
    (void)end;
    if (stop_seen.has_value() || !next.has_value()) co_return;
    if (!*next) {
      if (!next->error().is_lagged()) co_return;  // the session's actor is gone
      BRELM_WARN(kTarget, "sdk event forwarder lagged, skipping",
                 {{"session_id", key}, {"lagged", next->error().skipped}});
      continue;
    }
    const actor::Event& event = **next;
    if (parent) {
      if (const auto* ended = std::get_if<protocol::event::TurnEnded>(&event.value)) {
        json::Value params = subagent_finished(*registry, key, *parent, ended->reason);
        const bool queued = co_await send_notification(out, "subagent.finished", std::move(params));
        if (!queued) {
          BRELM_WARN(kTarget, "sdk stdio: notification queue closed \u2014 host gone?");
        }
      }
    }
    // A compaction summary maps to nothing and takes no number.
    std::optional<protocol::history::SessionEvent> record =
        history::event_to_sdk_notification(event, 0, base::unix_millis(std::chrono::system_clock::now()));
    if (!record) continue;
    record->seq = next_event_seq.fetch_add(1);
    json::Value params = protocol::record_value(protocol::SessionEventRecord{std::move(*record), key});
    const bool queued = co_await send_notification(out, "session.event", std::move(params));
    if (!queued) co_return;
  }
}

asio::awaitable<void> forward_status(std::string key, async::WatchReceiver<bool> stop,
                                     async::WatchReceiver<actor::Status> status,
                                     async::Sender<std::string> out) {
  for (;;) {
    std::optional<bool> changed;
    std::optional<std::monostate> stop_seen;
    asio::awaitable<void> a = async::keep_result(status.changed(), changed);
    asio::awaitable<void> b = async::keep_result(stopped(stop), stop_seen);
    const async::RaceEnd end = co_await async::race(std::move(a), std::move(b));
    (void)end;
    if (stop_seen.has_value() || !changed.has_value() || !*changed) co_return;
    // Interrupted and shut down read "running": only idle is idle.
    const bool idle = status.get() == actor::Status::kIdle;
    json::Object params;
    params.insert_or_assign("session_id", json::Value(key));
    params.insert_or_assign("status", json::Value(idle ? "idle" : "running"));
    json::Value value(std::move(params));
    const bool queued = co_await send_notification(out, "session.status", std::move(value));
    if (!queued) co_return;
  }
}

}  // namespace

asio::awaitable<void> emit_notification(async::Sender<std::string>& out, std::string method,
                                        json::Value params) {
  const bool queued = co_await send_notification(out, std::move(method), std::move(params));
  if (!queued) BRELM_WARN(kTarget, "sdk stdio: notification queue closed \u2014 host gone?");
}

std::vector<async::JoinHandle<void>> spawn_forwarders(const server::AppState& state,
                                                      const std::string& key,
                                                      std::optional<std::string> parent,
                                                      Connection& conn) {
  actor::ActorRegistry& registry = *state.registry;
  std::vector<async::JoinHandle<void>> tasks;
  if (std::optional<actor::FollowerGuard> guard = registry.acquire_follower(key)) {
    tasks.push_back(async::spawn(conn.executor, hold_follower(std::move(*guard), conn.stop)));
  }
  // Subscribed here, before the caller hands the session anything: the
  // forwarder sees every event from now on.
  if (auto events = registry.subscribe(key)) {
    tasks.push_back(async::spawn(conn.executor,
                                 forward_events(key, std::move(parent), std::move(*events), conn.stop,
                                                state.registry, conn.out)));
  }
  if (auto status = registry.get_status(key)) {
    tasks.push_back(async::spawn(conn.executor, forward_status(key, conn.stop, std::move(*status), conn.out)));
  }
  return tasks;
}

void ensure_forwarders(const server::AppState& state, const std::string& key, Connection& conn) {
  if (forwarded(conn.forwarders, key)) return;
  conn.forwarders.insert_or_assign(key, spawn_forwarders(state, key, std::nullopt, conn));
}

asio::awaitable<void> sync_session_forwarders(const server::AppState& state, Connection& conn) {
  const actor::ActorRegistry& registry = *state.registry;
  for (const std::string& key : registry.list_ids()) {
    if (forwarded(conn.forwarders, key)) continue;
    // Announced once: the first time this pass starts the session's set.
    const bool seen = conn.forwarders.contains(key);
    const std::optional<actor::SessionMetadata> metadata = registry.get_metadata(key);
    // A child names its parent by the parent's log id; the host knows the
    // parent by its own id.
    std::optional<std::string> parent = metadata ? metadata->parent_session : std::nullopt;
    if (parent && !registry.contains(*parent)) parent = registry.key_of_log(*parent).value_or(*parent);
    conn.forwarders.insert_or_assign(key, spawn_forwarders(state, key, parent, conn));
    if (seen || !parent) continue;
    json::Object child;
    child.insert_or_assign("session_id", json::Value(key));
    if (metadata->agent_preset) child.insert_or_assign("agent_preset", json::Value(*metadata->agent_preset));
    json::Object params;
    params.insert_or_assign("parent", json::Value(*parent));
    params.insert_or_assign("child", json::Value(std::move(child)));
    json::Value announced(std::move(params));
    co_await emit_notification(conn.out, "subagent.started", std::move(announced));
  }
}

}  // namespace brelm::sdk::internal
