// The notifications of the host's sessions: per session a feed (its
// events and its status, one task, so that they keep their order) and a
// status watcher that wakes the feed; each ends when the adapter stops,
// or when the idle sweep evicts the session. The sync pass gives every registered session (subagents
// included) its set.
//
// A feed takes every event its session broadcasts as it comes, all that
// waits at once, and queues their lines together. It never waits for the
// host: a session may have `session_buffer` bytes (8 MiB) queued and not
// yet written. A line that does not fit puts the feed behind: it goes on
// taking events, counts those it will not be able to give back and sends
// nothing. Once the host has read half of it, the feed sends
// "session.gap" and then, as "session.event" notifications in the same
// form, the log's records from where the host was on (messages, tool
// calls and results, questions and approvals with their settlements, turn
// and step boundaries), as many as fit each time, until it has the log's
// end; then live events again, once the broadcast has brought the end of
// the turn restated (the log is written before the session's events reach
// the broadcast: what still comes of that turn is older than its restated
// end, so it is counted as missed, never sent after it). Records the host
// already had are not sent again. A lagging broadcast (the feed was not scheduled in time) puts the
// feed behind the same way.
//
// "session.gap" ({"missed", "session_id"}) counts exactly the events the
// host gets in no form: those the log keeps no record of (text deltas,
// usage, titles, ...) that were not sent, lost to a lag included; the
// logged ones come restated. Each gap counts what was missed since the
// one before: one before the restatement, and, for what was missed while
// it ran, one more before live events again.
//
// The host is told once per connection (WARN) that it does not read: when
// a session fell behind and stdout's writer has been stuck for half a
// second; a host that reads, only slower than the events come (the
// writer's stalls end), is told that instead.
//
// "idle" reaches the host only after the end of the turn the log has
// closed (its "turn-end" written), or after two seconds without a
// session event (a turn that never reported its end); and not while a
// session below it (a subagent's child) owes the host the end of a turn
// its log has closed (its feed is behind, or has not yet taken the
// events), so that the child's end, restated or live, comes first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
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
#include "server/session_uuid.h"
#include "server/state.h"
#include "session_log/entry.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace ph = protocol::history;
namespace sl = session_log;
using protocol::sdk::JsonRpcFrame;
using Type = ph::SessionEventType;

// Numbers the "session.event" records of every session of the process.
std::atomic<uint64_t> next_event_seq{1};

// How long "idle" waits for the end of its turn when no event comes.
constexpr std::chrono::seconds kIdleHold{2};
// After a session fell behind, the host's reading is judged, looked at
// every kJudgeLook: it reads nothing once stdout's writer has been stuck
// for kNotReading; it reads, slowly, once a stall of the writer has ended
// (the host took what it could not write). Past kJudgeReading without
// either, nothing is said.
constexpr std::chrono::seconds kJudgeReading{10};
constexpr std::chrono::milliseconds kNotReading{500};
constexpr std::chrono::milliseconds kJudgeLook{100};
// Log records copied out of the log's lock at a time while catching up.
constexpr std::size_t kRestateChunk = 64;
// Keys kept to tell records the host already has (the rest may come twice).
constexpr std::size_t kKeysKept = 1024;
// Events taken, and bytes made, before their lines are queued.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = 256u << 10;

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

// A notification as one line, its line feed included.
std::string notification_line(std::string method, json::Value params) {
  std::string line =
      protocol::sdk::write_jsonrpc_frame(JsonRpcFrame::notification(std::move(method), std::move(params)));
  line.push_back('\n');
  return line;
}

std::string event_line(const std::string& key, ph::SessionEvent record) {
  json::Value params = protocol::record_value(protocol::SessionEventRecord{std::move(record), key});
  return notification_line("session.event", std::move(params));
}

bool boundary(Type type) {
  return type == Type::kTurnStart || type == Type::kTurnEnd || type == Type::kStepStart ||
         type == Type::kStepEnd;
}

uint64_t number(const json::Value& data, std::string_view name) {
  const json::Value* v = data.is_object() ? data.find(name) : nullptr;
  return v != nullptr && v->is_u64() ? v->as_u64() : 0;
}

// What names a record both as it went out live and as the log gives it
// back: a boundary by its numbers, anything else by its data less the
// members the two forms write differently.
std::string record_key(const ph::SessionEvent& record) {
  std::string key = std::to_string(static_cast<int>(record.type)) + ":";
  if (boundary(record.type)) {
    return key + std::to_string(number(record.data, "turn")) + "." +
           std::to_string(number(record.data, "step"));
  }
  if (!record.data.is_object()) return key + json::to_string(record.data);
  json::Object data = record.data.as_object();
  for (std::string_view volatile_member : {"usage", "stream", "error", "reason"}) {
    data.erase(volatile_member);
  }
  return key + json::to_string(json::Value(std::move(data)));
}

// Whether the log has closed `turn` (its turn_end is written).
bool turn_closed(const persistence::SessionLogStore& log, uint64_t turn) {
  bool closed = false;
  log.read_entries([&](const std::vector<sl::LogEntry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (const auto* end = std::get_if<sl::TurnEnd>(&it->kind); end != nullptr && end->turn == turn) {
        closed = true;
        return;
      }
      if (const auto* start = std::get_if<sl::TurnStart>(&it->kind); start != nullptr && start->turn == turn) {
        return;
      }
    }
  });
  return closed;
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
                              const std::string& parent, const ev::TurnEndReason& reason) {
  json::Object params;
  params.insert_or_assign("provider", json::Value("in-process"));
  params.insert_or_assign("agent_id", json::Value(key));
  params.insert_or_assign("parent", json::Value(parent));
  params.insert_or_assign("child", json::Value(key));
  const bool ok = reason.kind == ev::TurnEndReason::Kind::kCompleted;
  params.insert_or_assign("status", json::Value(ok ? "ok" : "error"));
  params.insert_or_assign("stop_reason", json::Value(std::string(reason.text())));
  if (std::optional<std::string> text = last_assistant_text(registry, key)) {
    params.insert_or_assign("last_assistant_message", json::Value(std::move(*text)));
  }
  return json::Value(std::move(params));
}

// Wakes the feed at every change of the session's status, until the
// adapter stops or the status is gone.
asio::awaitable<void> watch_status(async::WatchReceiver<actor::Status> status,
                                   async::WatchReceiver<bool> stop,
                                   std::shared_ptr<OutboxAccount> feed) {
  for (;;) {
    std::optional<bool> changed;
    std::optional<std::monostate> stop_seen;
    asio::awaitable<void> a = async::keep_result(status.changed(), changed);
    asio::awaitable<void> b = async::keep_result(stopped(stop), stop_seen);
    const async::RaceEnd end = co_await async::race(std::move(a), std::move(b));
    (void)end;
    if (stop_seen.has_value() || !changed.has_value() || !*changed) co_return;
    feed->wake().notify_one();
  }
}

// The events a session's feed may have waiting before it takes them: a
// burst of a turn streaming at full speed (thousands in a millisecond)
// while the feed's thread is not scheduled. Past it the feed lags.
constexpr std::size_t kQueuedEvents = 1u << 16;

using Item = base::Result<actor::Event, async::RecvError>;

// Whether the host, not sent `event` live, gets it in no form: the log
// keeps no record of it to restate (a compaction summary is not sent
// even live).
bool lost_unless_sent(const actor::Event& event) {
  return !history::logged_event(event) && !std::holds_alternative<ev::CompactionSummarized>(event.value);
}

// One session's notifications (see the top of this file).
class SessionFeed {
 public:
  struct Parts {
    std::string key;
    std::optional<std::string> parent;
    async::BroadcastQueueReceiver<actor::Event> events;
    async::WatchReceiver<actor::Status> status;
    std::shared_ptr<actor::ActorRegistry> registry;
    actor::SessionLogHandle log;
    std::shared_ptr<Outbox> out;
    std::shared_ptr<OutboxAccount> account;
    std::size_t buffer = kSessionBufferBytes;
    std::shared_ptr<FeedFamily> family;
    std::shared_ptr<HostNames> names;
  };

  explicit SessionFeed(Parts parts) : p_(std::move(parts)) {
    // Where the host's view of the log starts: records before it were
    // written before the subscription.
    p_.log->read_entries([&](const std::vector<sl::LogEntry>& entries) {
      if (!entries.empty()) start_seq_ = entries.back().seq;
    });
    const uint64_t turn = p_.log->current_turn();
    ended_turn_ = turn_closed(*p_.log, turn) || turn == 0 ? turn : turn - 1;
    told_ended_ = ended_turn_;
    live_ended_ = ended_turn_;  // ended before the subscription: never broadcast to it
    p_.family->join(this, p_.key, p_.parent, p_.account, p_.log, ended_turn_);
    p_.names->join(p_.key);
  }
  SessionFeed(const SessionFeed&) = delete;
  SessionFeed& operator=(const SessionFeed&) = delete;
  // A feed that has ended holds no parent's "idle" back.
  ~SessionFeed() {
    p_.family->leave(this, p_.key);
    p_.names->leave(p_.key);
  }

  asio::awaitable<void> run() {
    bool ready = false;  // go on without waiting: more waits, or there is room
    bool open = true;    // the broadcast: closed once the session's actor is gone
    for (;;) {
      std::optional<Item> got;
      if (ready) {
        ready = false;
      } else if (!open) {
        co_await p_.account->wake().notified();
      } else if (idle_held_) {
        asio::awaitable<std::optional<Item>> waiting = next_event();
        auto timed = co_await async::with_timeout(kIdleHold, std::move(waiting));
        if (timed) {
          got = std::move(*timed);
        } else {
          release_idle_ = true;
        }
      } else if (judged_from_) {
        asio::awaitable<std::optional<Item>> waiting = next_event();
        auto timed = co_await async::with_timeout(kJudgeLook, std::move(waiting));
        if (timed) got = std::move(*timed);
      } else {
        got = co_await next_event();
      }
      if (p_.out->finished()) co_return;
      // Read before the events are taken: what was broadcast before the
      // stop asked is among them.
      const uint64_t round = p_.family->drain_wanted();
      judge_reading();
      if (got) open = take(std::move(*got));
      std::size_t taken = 0;
      while (open) {
        if (++taken > kBatchEvents || batch_.size() >= kBatchBytes) {
          ready = true;  // the rest once these lines are queued
          break;
        }
        Item more = p_.events.try_recv();
        if (!more && more.error().kind == async::RecvError::Kind::kEmpty) break;
        open = take(std::move(more));
      }
      if (p_.status.has_changed()) status_ = p_.status.get_and_update();
      if (behind_) catch_up();
      send_status();
      if (!flush()) co_return;
      p_.family->set_running(this, p_.key, p_.status.get() == actor::Status::kRunning);
      if (round > 0 && !behind_ && !ready && !idle_held_) p_.family->drained_at(this, p_.key, round);
      // Queued: a parent's "idle" may follow it now.
      if (ended_turn_ > told_ended_) {
        told_ended_ = ended_turn_;
        p_.family->ended(p_.key, ended_turn_);
      }
      if (!behind_ && !open) co_return;  // the session's actor is gone, all sent
      // Waiting for the broadcast to bring the restated end: the next
      // event wakes it, not room.
      if (behind_ && !ready && !awaiting_end_) ready = p_.out->wake_at_most(*p_.account, want_room_);
    }
  }

  // The next event, or none when the account's wake came first (room,
  // a status change, the adapter's end).
  asio::awaitable<std::optional<Item>> next_event() {
    asio::awaitable<Item> received = p_.events.recv();
    std::optional<Item> got = co_await p_.account->wake().until_notified(std::move(received));
    co_return got;
  }

  // One receive's outcome; false once the broadcast is closed.
  bool take(Item got) {
    if (!got) {
      if (!got.error().is_lagged()) {
        closed_ = true;
        return false;
      }
      BRELM_WARN(kTarget, "sdk event forwarder lagged, re-reading the session log",
                 {{"session_id", p_.key}, {"lagged", got.error().skipped}});
      missed_ += got.error().tallied;  // the others come back from the log
      fall_behind(/*host_slow=*/false);
      lag_seen_ = true;
      return true;
    }
    const actor::Event& event = *got;
    note_turn(event);
    if (behind_) {
      keep_while_behind(event);
      return true;
    }
    std::string line;
    const auto* ended = std::get_if<ev::TurnEnded>(&event.value);
    if (ended != nullptr && p_.parent) line = finished_line(*ended);
    // A compaction summary maps to nothing and takes no number.
    std::optional<ph::SessionEvent> record =
        history::event_to_sdk_notification(event, 0, base::unix_millis(std::chrono::system_clock::now()));
    if (!record) return true;
    const bool logged = history::logged_event(event);
    std::string key = logged ? record_key(*record) : std::string();
    if (logged && !restated_.empty()) {
      // Restated from the log as it came live: sent already.
      auto found = std::find(restated_.begin(), restated_.end(), key);
      if (found != restated_.end()) {
        restated_.erase(found);
        if (ended != nullptr) ended_turn_ = std::max(ended_turn_, ended->turn);
        return true;
      }
      restated_.clear();
    }
    // A number is taken for every line made: one that does not fit leaves
    // a hole in the numbers, never a repeat.
    record->seq = next_event_seq.fetch_add(1);
    line += event_line(host_name(), *record);
    if (!fits(line.size())) {
      fall_behind(/*host_slow=*/true);
      keep_while_behind(event);
      return true;
    }
    append(std::move(line));
    if (ended != nullptr) ended_turn_ = std::max(ended_turn_, ended->turn);
    if (logged) note_sent(*record, std::move(key));
    return true;
  }

  std::string finished_line(const ev::TurnEnded& ended) {
    return notification_line("subagent.finished", subagent_finished(*p_.registry, p_.key, *p_.parent, ended.reason));
  }

  // Whether `bytes` more may be queued now: within the buffer, or into an
  // empty one (one larger line).
  bool fits(std::size_t bytes) const {
    const std::size_t queued = p_.account->queued() + batch_.size();
    return queued == 0 || queued + bytes <= p_.buffer;
  }

  void append(std::string line) { batch_ += line; }

  // The spelling the host last prompted the session by.
  const std::string& host_name() {
    const uint64_t generation = p_.names->generation();
    if (!spelling_ || generation != spelling_generation_) {
      spelling_ = p_.names->of(p_.key);
      spelling_generation_ = generation;
    }
    return *spelling_;
  }

  bool flush() {
    if (batch_.empty()) return true;
    std::string lines = std::move(batch_);
    batch_.clear();
    return p_.out->push(p_.account, std::move(lines));
  }

  // A logged record went out: what a restatement from the log skips.
  void note_sent(const ph::SessionEvent& record, std::string key) {
    if (boundary(record.type)) {
      anchor_ = Anchor{record.type, number(record.data, "turn"), number(record.data, "step")};
      sent_since_anchor_.clear();
      return;
    }
    if (sent_since_anchor_.size() == kKeysKept) sent_since_anchor_.pop_front();
    sent_since_anchor_.push_back(std::move(key));
  }

  // Behind the host (`host_slow`: its lines did not fit) or the broadcast
  // (a lag, which has its own line).
  void fall_behind(bool host_slow) {
    if (behind_) return;
    behind_ = true;
    awaiting_end_ = false;
    gap_sent_ = false;
    cursor_.reset();
    restated_.clear();
    if (host_slow && !(p_.family->told_not_reading.load() && p_.family->told_slow.load())) {
      judged_from_ = std::chrono::steady_clock::now();
      stalls_at_fall_ = p_.out->stalls_ended();
    }
  }

  // Since falling behind: whether the host reads at all (stdout's writer
  // stuck for half a second) or only slowly (a stall of it ended); each
  // said once per connection.
  void judge_reading() {
    if (!judged_from_) return;
    const bool stuck = p_.out->stalled_for() >= kNotReading;
    const bool reads = !stuck && p_.out->stalls_ended() > stalls_at_fall_;
    if (!stuck && !reads) {
      if (std::chrono::steady_clock::now() - *judged_from_ >= kJudgeReading) judged_from_.reset();
      return;
    }
    judged_from_.reset();
    std::atomic<bool>& told = reads ? p_.family->told_slow : p_.family->told_not_reading;
    if (told.exchange(true)) return;
    const uint64_t buffered = p_.account->queued() + batch_.size();
    if (reads) {
      BRELM_WARN(kTarget,
                 "sdk stdio: host reads stdout slower than its sessions' events come -- events "
                 "are held back; \"session.gap\" and the session's log records follow",
                 {{"session_id", p_.key}, {"buffered", buffered}});
    } else {
      BRELM_WARN(kTarget,
                 "sdk stdio: host is not reading stdout -- session events are held back; "
                 "\"session.gap\" and the session's log records follow once it reads",
                 {{"session_id", p_.key}, {"buffered", buffered}});
    }
  }

  // While behind: what the log will not restate, kept for the host, and
  // what the host will not get at all, counted.
  void keep_while_behind(const actor::Event& event) {
    if (lost_unless_sent(event)) ++missed_;
    // A turn the host was given the end of already had its report with it.
    if (const auto* ended = std::get_if<ev::TurnEnded>(&event.value);
        ended != nullptr && p_.parent && ended->turn > ended_turn_) {
      finished_ = Pending{ended->turn, finished_line(*ended)};
    }
    // Settlements: a withdrawn one has no record. One that comes after
    // the restatement went past it was restated.
    if (std::holds_alternative<ev::QuestionSettled>(event.value) ||
        std::holds_alternative<ev::ApprovalSettled>(event.value)) {
      std::optional<ph::SessionEvent> record = history::event_to_sdk_notification(event, 0, 0);
      const bool restated = awaiting_end_ && record &&
                            std::find(restated_.begin(), restated_.end(), record_key(*record)) != restated_.end();
      if (record && !restated && settled_.size() < kKeysKept) settled_.push_back(Kept{turn_, std::move(*record)});
    }
  }

  // The log seq the restatement starts after: the record of the last
  // boundary the host was sent, or where the feed began.
  uint64_t anchor_seq() const {
    if (!anchor_) return start_seq_;
    uint64_t found = start_seq_;
    const Anchor a = *anchor_;
    p_.log->read_entries([&](const std::vector<sl::LogEntry>& entries) {
      for (auto it = entries.rbegin(); it != entries.rend() && it->seq > start_seq_; ++it) {
        const sl::LogEntryType& k = it->kind;
        bool match = false;
        if (const auto* e = std::get_if<sl::TurnStart>(&k)) match = a.type == Type::kTurnStart && e->turn == a.turn;
        if (const auto* e = std::get_if<sl::TurnEnd>(&k)) match = a.type == Type::kTurnEnd && e->turn == a.turn;
        if (const auto* e = std::get_if<sl::StepStart>(&k)) {
          match = a.type == Type::kStepStart && e->turn == a.turn && e->step == a.step;
        }
        if (const auto* e = std::get_if<sl::StepEnd>(&k)) {
          match = a.type == Type::kStepEnd && e->turn == a.turn && e->step == a.step;
        }
        if (match) {
          found = it->seq;
          return;
        }
      }
    });
    return found;
  }

  // Sends the gap and the log's records after the cursor while they fit;
  // live again once the log's end is sent and no logged event came since.
  void catch_up() {
    want_room_ = p_.buffer / 2;
    if (p_.account->queued() + batch_.size() > want_room_) return;
    if (!cursor_) {
      cursor_ = anchor_seq();
      skip_ = std::move(sent_since_anchor_);
      sent_since_anchor_.clear();
    }
    if (!gap_sent_) {
      append_gap();
      gap_sent_ = true;
    }
    for (;;) {
      std::vector<sl::LogEntry> chunk;
      p_.log->read_entries([&](const std::vector<sl::LogEntry>& entries) {
        auto from = std::upper_bound(entries.begin(), entries.end(), *cursor_,
                                     [](uint64_t seq, const sl::LogEntry& e) { return seq < e.seq; });
        for (; from != entries.end() && chunk.size() < kRestateChunk; ++from) chunk.push_back(*from);
      });
      if (chunk.empty()) {
        // Every event taken so far has its record in what was sent; one
        // logged event taken since may have a newer one.
        if (drain_logged()) continue;
        // The log can be ahead of the broadcast: events of a turn whose
        // end was just restated may still be on their way. Until that end
        // comes live, what comes is older than what was restated: counted
        // (or, logged, covered), never sent after it.
        awaiting_end_ = restated_end_pending();
        if (!awaiting_end_) go_live();
        return;
      }
      for (const sl::LogEntry& entry : chunk) {
        std::optional<ph::SessionEvent> record = history::log_entry_to_sdk_notification(entry);
        if (!record) {
          cursor_ = entry.seq;
          continue;
        }
        std::string key = record_key(*record);
        if (auto sent = std::find(skip_.begin(), skip_.end(), key); sent != skip_.end()) {
          skip_.erase(sent);
          cursor_ = entry.seq;
          continue;
        }
        std::string line;
        const uint64_t turn = number(record->data, "turn");
        const bool turn_end = record->type == Type::kTurnEnd;
        if (turn_end) line = kept_lines(turn);
        record->seq = next_event_seq.fetch_add(1);
        line += event_line(host_name(), *record);
        if (!fits(line.size())) {
          // Sent into an empty queue, whatever its size.
          want_room_ = 0;
          return;
        }
        if (turn_end) drop_kept(turn);
        forget_settled(*record, key);
        append(std::move(line));
        cursor_ = entry.seq;
        if (turn_end) ended_turn_ = std::max(ended_turn_, turn);
        if (restated_.size() == kKeysKept) restated_.pop_front();
        restated_.push_back(key);
        note_sent(*record, std::move(key));
      }
    }
  }

  // The turn boundaries the broadcast has brought.
  void note_turn(const actor::Event& event) {
    if (const auto* started = std::get_if<ev::TurnStarted>(&event.value)) turn_ = started->turn;
    if (const auto* ended = std::get_if<ev::TurnEnded>(&event.value)) live_ended_ = std::max(live_ended_, ended->turn);
  }

  // Whether a turn end the host was given from the log has not come
  // through the broadcast yet (and may still: no later turn started, the
  // session's actor is there, and no lag since falling behind lost it).
  bool restated_end_pending() const {
    return !closed_ && !lag_seen_ && ended_turn_ > live_ended_ && turn_ <= ended_turn_;
  }

  // Takes what waits (behind, so kept or counted): true when a logged
  // event was among it.
  bool drain_logged() {
    bool logged = false;
    for (;;) {
      Item item = p_.events.try_recv();
      if (!item) {
        if (!item.error().is_lagged()) {
          // Empty, or closed (the next receive says so).
          closed_ = closed_ || item.error().kind == async::RecvError::Kind::kClosed;
          return logged;
        }
        missed_ += item.error().tallied;
        lag_seen_ = true;
        logged = true;  // unknown: read the log again
        continue;
      }
      note_turn(*item);
      keep_while_behind(*item);
      logged = logged || history::logged_event(*item);
    }
  }

  // A restated record of a settlement the feed kept: not sent twice.
  void forget_settled(const ph::SessionEvent& record, const std::string& key) {
    if (record.type != Type::kAssistantMessage) return;
    std::erase_if(settled_, [&](const Kept& k) { return record_key(k.record) == key; });
  }

  // What goes before the restated end of `turn`: the settlements of it
  // the log does not hold (withdrawn ones), and the child's report of it.
  std::string kept_lines(std::optional<uint64_t> turn) {
    std::string lines;
    for (const Kept& k : settled_) {
      if (turn && k.turn > *turn) continue;
      ph::SessionEvent record = k.record;
      record.seq = next_event_seq.fetch_add(1);
      record.time = base::unix_millis(std::chrono::system_clock::now());
      lines += event_line(host_name(), std::move(record));
    }
    if (finished_ && (!turn || finished_->turn == *turn)) lines += finished_->line;
    return lines;
  }
  void drop_kept(std::optional<uint64_t> turn) {
    std::erase_if(settled_, [&](const Kept& k) { return !turn || k.turn <= *turn; });
    if (finished_ && (!turn || finished_->turn == *turn)) finished_.reset();
  }

  // "session.gap" with what was missed since the last one.
  void append_gap() {
    json::Object params;
    params.insert_or_assign("missed", json::Value(missed_));
    params.insert_or_assign("session_id", json::Value(host_name()));
    append(notification_line("session.gap", json::Value(std::move(params))));
    missed_ = 0;
  }

  void go_live() {
    append(kept_lines(std::nullopt));
    drop_kept(std::nullopt);
    // What was lost while the log was restated.
    if (missed_ > 0) append_gap();
    behind_ = false;
    awaiting_end_ = false;
    lag_seen_ = false;
    skip_.clear();
  }

  // The status, unless "idle" must wait for its turn's end, or for a
  // session below it to queue the end it owes (which wakes this feed).
  void send_status() {
    if (!status_ || behind_) return;
    // A session the stop shut down runs nothing any more: the host hears
    // "idle" for it too.
    const bool at_rest = *status_ == actor::Status::kIdle || *status_ == actor::Status::kShutdown;
    if (at_rest && p_.family->owed_below(p_.key)) return;
    if (at_rest && !release_idle_) {
      const uint64_t turn = p_.log->current_turn();
      if (turn > ended_turn_ && turn_closed(*p_.log, turn)) {
        idle_held_ = true;
        return;
      }
    }
    idle_held_ = false;
    release_idle_ = false;
    // Interrupted reads "running".
    json::Object params;
    params.insert_or_assign("session_id", json::Value(host_name()));
    params.insert_or_assign("status", json::Value(at_rest ? "idle" : "running"));
    append(notification_line("session.status", json::Value(std::move(params))));
    status_.reset();
  }

  struct Anchor {
    Type type = Type::kTurnStart;
    uint64_t turn = 0;
    uint64_t step = 0;
  };
  struct Pending {
    uint64_t turn = 0;
    std::string line;
  };
  struct Kept {
    uint64_t turn = 0;  // the turn it came in
    ph::SessionEvent record;
  };

  Parts p_;
  std::string batch_;  // lines made and not yet queued
  std::optional<std::string> spelling_;  // host_name(), as of spelling_generation_
  uint64_t spelling_generation_ = 0;
  std::optional<actor::Status> status_;  // read and not yet sent
  bool idle_held_ = false;
  bool release_idle_ = false;
  std::size_t want_room_ = 0;  // behind: the queued bytes it waits for
  uint64_t ended_turn_ = 0;  // the newest turn whose end the host was sent
  uint64_t told_ended_ = 0;  // ended_turn_ as the family last heard it
  uint64_t turn_ = 0;        // the turn the session's events are in
  uint64_t live_ended_ = 0;  // the newest turn whose end the broadcast brought
  bool closed_ = false;      // the broadcast is closed
  uint64_t start_seq_ = 0;
  std::optional<Anchor> anchor_;                 // the last boundary sent
  std::deque<std::string> sent_since_anchor_;    // keys of logged records sent after it
  std::deque<std::string> restated_;  // keys restated since the gap: they may still come live
  // Behind:
  bool behind_ = false;
  std::optional<std::chrono::steady_clock::time_point> judged_from_;  // the host's reading, since
  uint64_t stalls_at_fall_ = 0;
  bool gap_sent_ = false;
  uint64_t missed_ = 0;
  bool awaiting_end_ = false;  // restated to the log's end, the broadcast still before it
  bool lag_seen_ = false;      // a lag since falling behind: what it lost is unknown
  std::optional<uint64_t> cursor_;  // the last log seq restated (or passed over)
  std::deque<std::string> skip_;    // keys the host has of what follows the anchor
  std::vector<Kept> settled_;
  std::optional<Pending> finished_;
};

asio::awaitable<void> run_feed(std::shared_ptr<SessionFeed> feed) { co_await feed->run(); }

}  // namespace

void FeedFamily::join(const void* feed, const std::string& key, std::optional<std::string> parent,
                      std::weak_ptr<OutboxAccount> account,
                      std::weak_ptr<persistence::SessionLogStore> log, uint64_t ended_turn) {
  std::lock_guard lock(mu_);
  members_.insert_or_assign(key, Member{feed, std::move(parent), std::move(account), std::move(log), ended_turn});
}

void FeedFamily::leave(const void* feed, const std::string& key) {
  std::vector<std::shared_ptr<OutboxAccount>> woken;
  {
    std::lock_guard lock(mu_);
    const auto at = members_.find(key);
    if (at == members_.end() || at->second.feed != feed) return;
    woken = ancestors_accounts(key);
    // A session below it may still run: the feeds above it must go on
    // seeing that session as theirs, so it stays as a link of the chain.
    if (named_as_parent(key)) {
      at->second = Member{nullptr, std::move(at->second.parent), {}, {}, 0};
    } else {
      std::optional<std::string> parent = std::move(at->second.parent);
      members_.erase(at);
      // Links that led only to it go with it.
      for (int depth = 0; depth < 64 && parent; ++depth) {
        const auto link = members_.find(*parent);
        if (link == members_.end() || link->second.feed != nullptr || named_as_parent(*parent)) break;
        parent = std::move(link->second.parent);
        members_.erase(link);
      }
    }
  }
  // What a waiting ancestor waited for will not come: it looks again.
  for (const std::shared_ptr<OutboxAccount>& account : woken) account->wake().notify_one();
}

std::vector<std::shared_ptr<OutboxAccount>> FeedFamily::ancestors_accounts(const std::string& key) const {
  std::vector<std::shared_ptr<OutboxAccount>> accounts;
  for (const auto& [other, m] : members_) {
    if (!below(key, other)) continue;
    if (std::shared_ptr<OutboxAccount> account = m.account.lock()) accounts.push_back(std::move(account));
  }
  return accounts;
}

bool FeedFamily::named_as_parent(const std::string& key) const {
  for (const auto& [other, m] : members_) {
    if (m.parent == key) return true;
  }
  return false;
}

bool FeedFamily::below(const std::string& key, const std::string& ancestor) const {
  auto at = members_.find(key);
  // Bounded: a parent recorded wrongly must not loop.
  for (int depth = 0; depth < 64 && at != members_.end() && at->second.parent; ++depth) {
    if (*at->second.parent == ancestor) return true;
    at = members_.find(*at->second.parent);
  }
  return false;
}

void FeedFamily::ended(const std::string& key, uint64_t turn) {
  std::vector<std::shared_ptr<OutboxAccount>> woken;
  {
    std::lock_guard lock(mu_);
    auto at = members_.find(key);
    if (at == members_.end()) return;
    at->second.ended_turn = std::max(at->second.ended_turn, turn);
    woken = ancestors_accounts(key);
  }
  for (const std::shared_ptr<OutboxAccount>& account : woken) account->wake().notify_one();
}

void HostNames::use(const std::string& key, const std::string& spelling) {
  std::lock_guard lock(mu_);
  names_[key].spelling = spelling;
  // After the name: a feed that reads the new number reads the new name.
  generation_.fetch_add(1);
}

std::string HostNames::of(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto at = names_.find(key);
  return at == names_.end() || !at->second.spelling ? key : *at->second.spelling;
}

void HostNames::join(const std::string& key) {
  std::lock_guard lock(mu_);
  ++names_[key].feeds;
}

void HostNames::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto at = names_.find(key);
  if (at == names_.end()) return;
  if (at->second.feeds > 0) --at->second.feeds;
  if (at->second.feeds == 0) names_.erase(at);
}

uint64_t FeedFamily::request_drain() {
  const uint64_t round = ++drain_wanted_;
  std::vector<std::shared_ptr<OutboxAccount>> woken;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, m] : members_) {
      if (m.feed == nullptr || !m.running) continue;
      if (std::shared_ptr<OutboxAccount> account = m.account.lock()) woken.push_back(std::move(account));
    }
  }
  for (const std::shared_ptr<OutboxAccount>& account : woken) account->wake().notify_one();
  return round;
}

void FeedFamily::drained_at(const void* feed, const std::string& key, uint64_t round) {
  {
    std::lock_guard lock(mu_);
    const auto at = members_.find(key);
    if (at == members_.end() || at->second.feed != feed) return;
    at->second.drained = std::max(at->second.drained, round);
  }
  drain_progress_.notify_one();
}

bool FeedFamily::drained(uint64_t round) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, m] : members_) {
    if (m.feed != nullptr && m.running && m.drained < round) return false;
  }
  return true;
}

void FeedFamily::set_running(const void* feed, const std::string& key, bool running) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const auto at = members_.find(key);
    if (at == members_.end() || at->second.feed != feed) return;
    changed = at->second.running != running;
    at->second.running = running;
  }
  if (changed && !running) drain_progress_.notify_one();
}

bool FeedFamily::owed_below(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const auto& [other, m] : members_) {
    if (!below(other, key)) continue;
    const std::shared_ptr<persistence::SessionLogStore> log = m.log.lock();
    if (!log) continue;
    const uint64_t turn = log->current_turn();
    if (turn > m.ended_turn && turn_closed(*log, turn)) return true;
  }
  return false;
}

asio::awaitable<bool> queue_loop_line(Connection& conn, std::string line) {
  line.push_back('\n');
  const bool queued = co_await conn.out->push_within(conn.loop_out, std::move(line), kLoopQueueBytes);
  co_return queued;
}

asio::awaitable<void> emit_notification(Connection& conn, std::string method, json::Value params) {
  std::string line =
      protocol::sdk::write_jsonrpc_frame(JsonRpcFrame::notification(std::move(method), std::move(params)));
  const bool queued = co_await queue_loop_line(conn, std::move(line));
  if (!queued) BRELM_WARN(kTarget, "sdk stdio: notification queue closed \u2014 host gone?");
}

std::vector<async::JoinHandle<void>> spawn_forwarders(const server::AppState& state,
                                                      const std::string& key,
                                                      std::optional<std::string> parent,
                                                      Connection& conn) {
  actor::ActorRegistry& registry = *state.registry;
  std::vector<async::JoinHandle<void>> tasks;
  // No follower is counted: a session the host leaves idle is evicted as
  // serve's are (its feed ends with it), and its next prompt brings it up
  // again from its log with a feed of its own.
  // Subscribed here, before the caller hands the session anything: the
  // feed sees every event from now on.
  std::optional<async::BroadcastQueueReceiver<actor::Event>> events =
      registry.subscribe_queued(key, kQueuedEvents, &lost_unless_sent);
  std::optional<async::WatchReceiver<actor::Status>> status = registry.get_status(key);
  actor::SessionLogHandle log = registry.get_log(key);
  if (!events || !status || !log) return tasks;
  std::shared_ptr<OutboxAccount> account = conn.out->account();
  auto feed = std::make_shared<SessionFeed>(SessionFeed::Parts{
      key, std::move(parent), std::move(*events), *status, state.registry, std::move(log), conn.out,
      account, conn.session_buffer, conn.family, conn.names});
  tasks.push_back(async::spawn(conn.executor, run_feed(std::move(feed))));
  tasks.push_back(async::spawn(conn.executor, watch_status(std::move(*status), conn.stop, std::move(account))));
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
    if (parent) parent = conn.names->of(server::client_session_id(state, *parent));
    conn.forwarders.insert_or_assign(key, spawn_forwarders(state, key, parent, conn));
    if (seen || !parent) continue;
    json::Object child;
    child.insert_or_assign("session_id", json::Value(key));
    if (metadata->agent_preset) child.insert_or_assign("agent_preset", json::Value(*metadata->agent_preset));
    json::Object params;
    params.insert_or_assign("parent", json::Value(*parent));
    params.insert_or_assign("child", json::Value(std::move(child)));
    json::Value announced(std::move(params));
    co_await emit_notification(conn, "subagent.started", std::move(announced));
  }
}

}  // namespace brelm::sdk::internal
