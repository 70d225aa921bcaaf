// "session/follow": one session's snapshot, then its live events in order,
// optionally with the assistant's output as stream frames.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "async/broadcast.h"
#include "base/clock.h"
#include "derive/projections.h"
#include "history/projection.h"
#include "log/log.h"
#include "mux/event_frames.h"
#include "mux/internal.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/event_data.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/live.h"
#include "server/session_access.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"

namespace brelm::mux {

namespace asio = boost::asio;
namespace ev = protocol::event;
using protocol::SessionFollowFrame;

namespace {

constexpr std::string_view kTarget = "server::ws_mux";
constexpr uint32_t kDefaultPage = 50;
// Events taken from the subscription before their frames are queued,
// and the frames' bytes that end a batch sooner.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBatchBytes = 64u << 10;


uint32_t saturating_inc(uint32_t v) {
  return v == std::numeric_limits<uint32_t>::max() ? v : v + 1;
}

// The address may be the session id as a string, or the address object the
// terminal UI sends; both forms read as the object.
json::Value widen_address(json::Value args) {
  auto wrap = [](json::Value& address) {
    if (!address.is_string()) return;
    json::Object object{{"kind", "session"}, {"session_id", address.as_string()}};
    address = json::Value(std::move(object));
  };
  if (args.is_object()) {
    if (json::Value* address = args.as_object().find("address")) wrap(*address);
  } else if (args.is_array() && !args.as_array().empty()) {
    wrap(args.as_array().front());
  }
  return args;
}

SessionFollowFrame error_frame(std::string code, std::string message) {
  return SessionFollowFrame{protocol::FollowError{std::move(code), std::move(message)}};
}

// Names the holding process when it is known.
SessionFollowFrame busy_frame(uint32_t holder_pid = 0) {
  std::string message = "session is held by another brelm process";
  if (holder_pid != 0) message += " (pid " + std::to_string(holder_pid) + ")";
  return error_frame("session/busy", std::move(message));
}

// Events that the log holds too: the snapshot shows them, so those taken
// from the subscription before it are not sent again.
bool log_backed(const ev::Event& e) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, ev::TurnStarted> || std::is_same_v<T, ev::StepStarted> ||
               std::is_same_v<T, ev::StepEnded> || std::is_same_v<T, ev::FirstTokenReceived> ||
               std::is_same_v<T, ev::AssistantMessage> ||
               std::is_same_v<T, ev::ToolCallRequested> ||
               std::is_same_v<T, ev::ToolResultReceived> || std::is_same_v<T, ev::QuestionAsked> ||
               std::is_same_v<T, ev::ApprovalRequested> ||
               std::is_same_v<T, ev::QuestionSettled> || std::is_same_v<T, ev::ApprovalSettled> ||
               std::is_same_v<T, ev::MessageAppended> || std::is_same_v<T, ev::TurnEnded>;
      },
      static_cast<const ev::EventValue::variant&>(e.value));
}

// The (turn, step) of every first-token event among a snapshot's records.
std::set<std::pair<uint64_t, uint64_t>> first_tokens_of(const protocol::FollowSnapshot& snap) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (const protocol::SessionEventRecord& r : snap.records) {
    const json::Value* first = r.event.data.find("first_token");
    if (first == nullptr) continue;
    const json::Value* turn = first->find("turn");
    const json::Value* step = first->find("step");
    if (turn != nullptr && step != nullptr && turn->is_u64() && step->is_u64()) {
      out.emplace(turn->as_u64(), step->as_u64());
    }
  }
  return out;
}

bool current_running(const server::AppState& state, const std::string& id) {
  std::optional<async::WatchReceiver<protocol::status::Status>> status = state.registry->get_status(id);
  return status.has_value() && status->get() == protocol::status::Status::kRunning;
}

// The log up to and including the record `value` announces: the newest
// turn start, step end or turn end with its numbers. The log may be
// further on by the time a follower passes the event, and the projections
// it sends with the event must be those of that moment, not of a later
// step. The whole log when no such record is found.
derive::Records records_through(const std::vector<session_log::LogEntry>& records,
                                const ev::EventValue::variant& value) {
  namespace sl = session_log;
  auto announced = [&value](const sl::LogEntry& r) {
    if (const auto* e = std::get_if<ev::TurnStarted>(&value)) {
      const auto* k = std::get_if<sl::TurnStart>(&r.kind);
      return k != nullptr && k->turn == e->turn;
    }
    if (const auto* e = std::get_if<ev::StepEnded>(&value)) {
      const auto* k = std::get_if<sl::StepEnd>(&r.kind);
      return k != nullptr && k->turn == e->turn && k->step == e->step;
    }
    if (const auto* e = std::get_if<ev::TurnEnded>(&value)) {
      const auto* k = std::get_if<sl::TurnEnd>(&r.kind);
      return k != nullptr && k->turn == e->turn;
    }
    return false;
  };
  const auto found = std::find_if(records.rbegin(), records.rend(), announced);
  if (found == records.rend()) return derive::Records(records);
  return derive::Records(records).first(static_cast<std::size_t>(records.rend() - found));
}

// The snapshot of `id` from `log`, with `meta` for the header.
protocol::FollowSnapshot snapshot_of_log(const std::string& id, persistence::SessionLogStore& log,
                                         const actor::SessionMetadata& meta, uint32_t limit) {
  history::HeaderMetadata header_meta{meta.cwd,          meta.parent_session,   meta.agent_preset,
                                      meta.client_kind,  meta.delegation_depth, meta.is_seeded,
                                      meta.origin};
  protocol::FollowSnapshot snap;
  std::optional<std::string> title = log.title();
  log.read_entries([&](const std::vector<session_log::LogEntry>& entries) {
    const history::Entries span(entries);
    snap.header = history::build_session_header(id, span, header_meta, *base::real_clock());
    history::EventPage page = history::session_event_page(span, limit);
    snap.has_more = page.has_more;
    for (history::SessionEvent& e : page.events) {
      snap.cursor = std::max(snap.cursor, e.seq);
      snap.records.push_back(protocol::SessionEventRecord{std::move(e), std::nullopt});
    }
    snap.projections.projections = json::Value(derive::derive_projections(span));
  });
  snap.header.title = std::move(title);
  snap.projections.cursor = snap.cursor;
  return snap;
}

// The snapshot of a registered session from its live log; none when the
// session is no longer registered.
std::optional<protocol::FollowSnapshot> load_follow_snapshot(const server::AppState& state,
                                                             const std::string& id, uint32_t limit) {
  actor::SessionLogHandle log = state.registry->get_log(id);
  if (!log) return std::nullopt;
  actor::SessionMetadata meta = state.registry->get_metadata(id).value_or(actor::SessionMetadata{});
  // A child's metadata names its parent by the parent's log id.
  if (meta.parent_session) meta.parent_session = server::client_session_id(state, *meta.parent_session);
  return snapshot_of_log(id, *log, meta, limit);
}

protocol::FollowSnapshot empty_snapshot(const std::string& id) {
  protocol::FollowSnapshot snap;
  snap.header.version = 3;
  snap.header.id = id;
  snap.header.created_at = now_ms();
  return snap;
}

}  // namespace

asio::awaitable<std::optional<protocol::FollowSnapshot>> load_cold_follow_snapshot(
    const server::AppState& state, const std::string& id, uint32_t limit) {
  persistence::StoreResult opened = co_await state.log_factory->open_log(server::session_uuid(id));
  if (!opened) {
    if (opened.error().kind == persistence::LogError::Kind::kBusy) co_return std::nullopt;
    co_return empty_snapshot(id);
  }
  if (!*opened) co_return empty_snapshot(id);
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*opened);
  actor::SessionMetadata meta = agent::read_log(*log, [&](derive::Records records) {
    return server::recover_metadata_from_entries(records, state.config.security.approval_policy,
                                                 state.config.security.sandbox_mode);
  });
  if (meta.parent_session) meta.parent_session = server::client_session_id(state, *meta.parent_session);
  std::optional<protocol::FollowSnapshot> snapshot = snapshot_of_log(id, *log, meta, limit);
  // The log goes back before the snapshot is sent: its lock is free for
  // another process.
  co_await state.log_factory->release_log(std::move(log));
  co_return snapshot;
}

namespace {

class Follow {
 public:
  Follow(server::AppState state, std::optional<uint64_t> stream_id, Outgoing tx)
      : state_(std::move(state)), stream_id_(stream_id), tx_(std::move(tx)) {}

  asio::awaitable<void> run(json::Value args) {
    serde::Result<protocol::SessionFollowRequest> request =
        protocol::parse_record<protocol::SessionFollowRequest>(widen_address(std::move(args)));
    if (!request) {
      const SessionFollowFrame bad = error_frame("gateway/bad-request", request.error().display());
      co_await send(bad);
      co_return;
    }
    const std::string address =
        std::get<protocol::SessionAddressSession>(request->address.value).session_id;
    limit_ = request->max_messages.value_or(kDefaultPage);
    want_stream_ = request->assistant_stream.value_or(false);

    key_ = address;
    if (!state_.registry->contains(address)) {
      const bool live = co_await resolve(address);
      if (!live) co_return;
    }
    std::optional<actor::FollowerGuard> follower = state_.registry->acquire_follower(key_);
    if (!follower) {
      const bool live = co_await resolve(address);
      if (!live) co_return;
      follower = state_.registry->acquire_follower(key_);
    }
    sub_ = state_.registry->subscribe(key_);
    std::vector<std::pair<ev::Event, uint64_t>> pending;  // with their positions
    uint64_t joined = 0;  // the first position this follower reads
    if (sub_) {
      joined = sub_->position();
      frames_ = SharedEventFrames::of(sub_->channel());
      for (;;) {
        base::Result<ev::Event, async::RecvError> r = sub_->try_recv();
        if (!r) break;
        // A step's first-token record is written at the stream's end: the
        // snapshot may not hold it yet.
        if (!log_backed(*r) || std::holds_alternative<ev::FirstTokenReceived>(r->value)) {
          pending.emplace_back(std::move(*r), sub_->position() - 1);
        }
      }
    }
    std::optional<protocol::FollowSnapshot> snap = load_follow_snapshot(state_, key_, limit_);
    if (!snap) {
      // Gone from the registry since its resolution: read from its file.
      snap = co_await load_cold_follow_snapshot(state_, key_, limit_);
      if (!snap) {
        const SessionFollowFrame busy = busy_frame();
        co_await send(busy);
        co_return;
      }
    }
    emit_snapshot(std::move(*snap), joined);
    co_await flush();
    if (!sub_) co_return;

    for (auto& [e, position] : pending) process(std::move(e), position);
    co_await flush();
    for (;;) {
      // Every event waiting is taken in one go and its frames queued
      // together; the first is waited for.
      base::Result<ev::Event, async::RecvError> r = co_await sub_->recv();
      std::size_t taken = 0;
      bool ended = false;
      for (;;) {
        if (r) {
          process(std::move(*r), sub_->position() - 1);
        } else if (r.error().is_lagged()) {
          BRELM_WARN(kTarget, "follow stream lagged, re-snapshotting from session log",
                     {{"session_id", key_}, {"lagged", r.error().skipped}});
          resnapshot();
        } else if (r.error().kind == async::RecvError::Kind::kClosed) {
          if (!state_.registry->contains(key_)) {
            emit(error_frame("session/deleted", "session was deleted"));
          }
          ended = true;
          break;
        } else {
          break;  // nothing more waiting
        }
        if (++taken == kBatch || out_bytes_ >= kBatchBytes) break;
        r = sub_->try_recv();
      }
      co_await flush();
      if (ended) co_return;
      // The writer stopped: nothing sent from here on would reach the client.
      if (tx_.is_closed()) co_return;
    }
  }

 private:
  // The frames made and not yet queued, in order.
  void emit(std::string text) {
    out_bytes_ += text.size();
    out_.push_back(std::move(text));
  }
  void emit(const SessionFollowFrame& frame) {
    emit(protocol::mux_frame_text(protocol::record_value(frame), stream_id_));
  }
  asio::awaitable<void> flush() {
    if (out_.empty()) co_return;
    FrameBatch frames = std::move(out_);
    out_.clear();
    out_bytes_ = 0;
    co_await tx_.send_all(std::move(frames));
  }
  asio::awaitable<void> send(const SessionFollowFrame& frame) {
    emit(frame);
    co_await flush();
  }

  // Makes the session live; on failure sends the error frame: false.
  asio::awaitable<bool> resolve(const std::string& address) {
    rpc::Resolved resolved = co_await rpc::resolve_live_session(state_, address);
    if (resolved.outcome == rpc::LiveOutcome::kBusy) {
      const SessionFollowFrame busy = busy_frame(resolved.holder_pid);
      co_await send(busy);
      co_return false;
    }
    if (resolved.outcome != rpc::LiveOutcome::kLive) {
      const SessionFollowFrame missing = error_frame("session/not-found", "session not found");
      co_await send(missing);
      co_return false;
    }
    key_ = resolved.key;
    co_return true;
  }

  // The snapshot, read after the log's: its stream text holds exactly the
  // deltas numbered below its `through`, which are not sent again. Then
  // the open step's first-token event when this follower would miss it:
  // it went out before `joined` (the subscription's first position) and
  // the log does not hold it yet.
  void emit_snapshot(protocol::FollowSnapshot snap, uint64_t joined) {
    snap.running = current_running(state_, key_);
    const std::optional<actor::StreamSnapshot> buffer = state_.registry->get_stream_snapshot(key_);
    first_tokens_ = first_tokens_of(snap);
    if (want_stream_) {
      protocol::AssistantStreamState stream;
      if (buffer && buffer->active) {
        stream.active_attempt = protocol::ActiveAttempt{buffer->turn, buffer->step, snap.cursor,
                                                        buffer->text, buffer->reasoning};
      }
      snap.assistant_stream = std::move(stream);
      covered_ = buffer ? buffer->through : 0;
    }
    last_seq_ = snap.cursor;
    attempt_.reset();
    const SessionFollowFrame frame{std::move(snap)};
    emit(frame);
    if (buffer && buffer->active && buffer->first_token_at && buffer->first_token_next <= joined &&
        !first_tokens_.contains({buffer->turn, buffer->step})) {
      process(ev::Event{ev::FirstTokenReceived{buffer->turn, buffer->step, *buffer->first_token_at}},
              std::nullopt);
    }
  }

  void resnapshot() {
    std::optional<protocol::FollowSnapshot> snap = load_follow_snapshot(state_, key_, limit_);
    if (!snap) return;
    // What this follower read before is replaced: only what it has still
    // to read counts as coming.
    emit_snapshot(std::move(*snap), sub_ ? sub_->position() : 0);
  }

  void emit_stream(protocol::AssistantStreamFrame frame) {
    const SessionFollowFrame out{protocol::FollowAssistantStream{std::move(frame)}};
    emit(out);
  }

  // The frames of `e`, the subscription's value at `position` (none for
  // an event made here).
  void process(ev::Event e, std::optional<uint64_t> position) {
    const auto& value = static_cast<const ev::EventValue::variant&>(e.value);
    if (std::holds_alternative<ev::CompactionEnded>(value) || std::holds_alternative<ev::Rewound>(value)) {
      resnapshot();
      return;
    }
    if (std::holds_alternative<ev::CompactionSummarized>(value)) return;
    if (const auto* first = std::get_if<ev::FirstTokenReceived>(&value)) {
      // Shown once: by the snapshot, or by the event this follower sent.
      // An earlier turn's steps never come again.
      if (!first_tokens_.emplace(first->turn, first->step).second) return;
      first_tokens_.erase(first_tokens_.begin(), first_tokens_.lower_bound({first->turn, 0}));
    }
    if (want_stream_) {
      if (const auto* step = std::get_if<ev::StepStarted>(&value)) {
        attempt_ = std::to_string(step->turn) + "-" + std::to_string(step->step);
        revision_ = saturating_inc(revision_);
        chunk_index_ = 0;
        protocol::AttemptStart start{*attempt_, revision_, last_seq_, step->turn, step->step};
        protocol::AssistantStreamFrame out{std::move(start)};
        emit_stream(std::move(out));
      } else if (std::holds_alternative<ev::TextDelta>(value) ||
                 std::holds_alternative<ev::ReasoningDelta>(value)) {
        if (position && *position < covered_) return;  // in the snapshot's text
        protocol::AssistantStreamChunk chunk;
        if (const auto* text = std::get_if<ev::TextDelta>(&value)) {
          chunk.value = protocol::ChunkTextDelta{chunk_index_, text->delta};
        } else {
          chunk.value = protocol::ChunkReasoningDelta{chunk_index_, std::get<ev::ReasoningDelta>(value).delta};
        }
        protocol::AttemptChunk frame{attempt_.value_or(""), revision_, chunk_index_, now_ms(),
                                     std::move(chunk)};
        chunk_index_ = saturating_inc(chunk_index_);
        protocol::AssistantStreamFrame out{std::move(frame)};
        emit_stream(std::move(out));
        return;
      }
    }
    ++last_seq_;
    if (stream_id_ && position) {
      // The text every follower shares, with this follower's values.
      std::shared_ptr<const EventFrameText> shared = frames_->get(*position, e);
      emit(shared->frame(last_seq_, now_ms(), *stream_id_));
    } else {
      protocol::SessionEventRecord record{
          protocol::history::event_to_session_event(e, last_seq_, now_ms()), std::nullopt};
      const SessionFollowFrame event_frame{std::move(record)};
      emit(event_frame);
    }

    if (want_stream_ && attempt_) {
      std::optional<protocol::AssistantStreamOutcome> outcome;
      if (std::holds_alternative<ev::AssistantMessage>(value)) {
        outcome.emplace();
        outcome->value.emplace<0>(protocol::OutcomeCommitted{last_seq_});
      } else if (std::holds_alternative<ev::StepEnded>(value)) {
        outcome.emplace();
        outcome->value.emplace<1>();
      } else if (const auto* turn = std::get_if<ev::TurnEnded>(&value)) {
        outcome.emplace();
        using Kind = ev::TurnEndReason::Kind;
        if (turn->reason.kind == Kind::kError) {
          outcome->value.emplace<2>(protocol::OutcomeError{turn->reason.error});
        } else if (turn->reason.kind == Kind::kRefused) {
          outcome->value.emplace<2>(protocol::OutcomeError{"content filter"});
        } else {
          outcome->value.emplace<1>();
        }
      } else if (const auto* failed = std::get_if<ev::StepFailed>(&value)) {
        outcome.emplace();
        outcome->value.emplace<2>(protocol::OutcomeError{failed->message});
      }
      if (outcome) {
        protocol::AttemptEnd end{*attempt_, revision_, chunk_index_, std::move(*outcome)};
        attempt_.reset();
        protocol::AssistantStreamFrame out{std::move(end)};
        emit_stream(std::move(out));
      }
    }

    const bool projection_changing = std::holds_alternative<ev::TurnStarted>(value) ||
                                     std::holds_alternative<ev::StepEnded>(value) ||
                                     std::holds_alternative<ev::TurnEnded>(value);
    if (projection_changing) {
      actor::SessionLogHandle log = state_.registry->get_log(key_);
      if (log) {
        json::Object derived;
        log->read_entries([&](const std::vector<session_log::LogEntry>& records) {
          derived = derive::derive_projections(records_through(records, value));
        });
        protocol::SessionProjectionBaseline baseline{json::Value(std::move(derived)), last_seq_};
        const SessionFollowFrame projections{protocol::FollowProjections{std::move(baseline)}};
        emit(projections);
      }
    }
  }

  server::AppState state_;
  std::optional<uint64_t> stream_id_;
  Outgoing tx_;
  // Declared after the subscription, so destroyed before it: the frames
  // are held no longer than a receiver of their channel.
  std::optional<async::BroadcastReceiver<ev::Event>> sub_;
  std::shared_ptr<SharedEventFrames> frames_;
  std::string key_;
  uint32_t limit_ = kDefaultPage;
  bool want_stream_ = false;
  uint64_t last_seq_ = 0;
  // The deltas numbered below this are in the last snapshot's stream text.
  uint64_t covered_ = 0;
  // The steps whose first-token event the follower has seen.
  std::set<std::pair<uint64_t, uint64_t>> first_tokens_;
  std::optional<std::string> attempt_;
  uint32_t revision_ = 0;
  uint32_t chunk_index_ = 0;
  FrameBatch out_;
  std::size_t out_bytes_ = 0;
};

}  // namespace

asio::awaitable<void> follow_stream(server::AppState state, protocol::StreamOpen open, Outgoing tx) {
  Follow follow(std::move(state), open.stream_id, std::move(tx));
  co_await follow.run(std::move(open.args));
}

}  // namespace brelm::mux
