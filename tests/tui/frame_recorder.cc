#include "tests/tui/frame_recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "actor/session.h"
#include "actor/test_support.h"
#include "agent/test_support.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/clock.h"
#include "derive/projections.h"
#include "history/projection.h"
#include "persistence/session_log.h"
#include "protocol/event_data.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "session_log/entry.h"
#include "tools/approval_hub.h"

namespace brelm::tui::testing {

namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace sl = session_log;
using agent::test::ScriptedReply;
using agent::test::TurnHarness;
using protocol::SessionQueuedItem;

// The streams a terminal UI opens: follow and state at start, again after
// a reconnection.
constexpr uint64_t kFollowStream = 1;
constexpr uint64_t kStateStream = 2;
constexpr uint64_t kRefollowStream = 3;
constexpr uint64_t kRestateStream = 4;
constexpr uint32_t kPageLimit = 50;  // the follow stream's default page
constexpr uint32_t kContextWindow = 200000;
constexpr std::string_view kWorkspace = "/home/dev/project";

// What happened, in the order the session's followers saw it: its events,
// and the moments a stream opened or a queue was looked at.
struct SnapshotMark {
  uint64_t stream_id = 0;
  std::size_t entries = 0;  // the log's length at that moment
  bool running = false;
  actor::StreamSnapshot stream;
};
struct BaselineMark {
  uint64_t stream_id = 0;
  std::size_t entries = 0;
  std::vector<SessionQueuedItem> queue;
};
struct QueueMark {
  std::vector<SessionQueuedItem> queue;
};
struct DeletedMark {};
using Item = std::variant<ev::Event, SnapshotMark, BaselineMark, QueueMark, DeletedMark>;

// ---- the session side ---------------------------------------------------------------

// One session with the real turn engine over the scripted provider, a
// follower of its events, and the server's handlers a scenario plays.
class Session {
 public:
  Session() : h_(testing_api(), kContextWindow), registry_(std::make_shared<async::ManualTimer>()) {
    h_.add_probe("read", false);
    h_.add_probe("mcp__files__delete", false);
    auto [sink, notices, hub] = tools::HubApprovalSink::create();
    h_.services.approval_sink = sink;
    notices_ = std::move(notices);
    hub_ = std::move(hub);
    id_ = h_.log->session_id().to_string();
    // The workspace the prompt names, the same in every checkout.
    h_.config.session.cwd = std::string(kWorkspace);
  }

  static agent::test::WireApi testing_api() { return agent::test::WireApi::kChatCompletions; }

  TurnHarness& harness() { return h_; }
  const std::string& id() const { return id_; }
  std::vector<Item>& items() { return items_; }
  std::vector<persistence::LogEntry> entries() const { return h_.log->entries(); }

  asio::awaitable<void> start() {
    std::shared_ptr<turn_runner::TurnRunner> engine(&h_.machine(), [](turn_runner::TurnRunner*) {});
    actor::SessionMetadata metadata;
    metadata.cwd = std::string(kWorkspace);
    metadata.client_kind = "tui";
    config::Config config = h_.config;
    auto created = co_await actor::session_create(registry_, std::move(config), id_, metadata,
                                                  engine, h_.log);
    if (!created.ok()) throw std::runtime_error("session_create failed");
    handles_ = std::move(*created);
    auto rx = registry_.subscribe(id_);
    if (!rx) throw std::runtime_error("no follower");
    rx_ = std::move(*rx);
  }

  // session/select-model, as the launcher sends it for `--model`.
  asio::awaitable<void> select_model() {
    protocol::ModelSelection selection{"route-a", "m", std::nullopt};
    registry_.set_model_selection(id_, selection);
    sl::ModelSelection record{selection, kContextWindow, std::nullopt};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ModelSelectionChanged{selection}});
  }

  // session/rename from the client.
  asio::awaitable<void> rename(std::string title) {
    sl::SessionRename record{title, sl::RenameSource::kUser};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::TitleChanged{std::move(title)}});
  }

  // session/prompt in queue mode: the display queue, then the actor.
  asio::awaitable<void> prompt(std::string text, std::string request_id, bool queued) {
    if (queued) {
      SessionQueuedItem item{request_id, id_, {protocol::content::ContentBlock::text(text)}, false};
      registry_.queue_push(id_, std::move(item));
    }
    std::vector<protocol::Message> messages;
    messages.push_back(actor::test::msg(std::move(text), std::move(request_id)));
    protocol::op::Op op = actor::test::submit(std::move(messages));
    auto sent = co_await handles_.op_tx.send(std::move(op));
    if (!sent.ok()) throw std::runtime_error("op channel closed");
  }

  // The approval consumer: the next pending approval registered with the
  // hub, logged and announced. Returns its id.
  asio::awaitable<std::string> announce_approval() {
    auto next = co_await async::with_timeout(actor::test::kPatience, notices_.recv());
    if (!next.ok() || !*next) throw std::runtime_error("no approval asked");
    tools::PendingApproval p = std::move(**next);
    const std::string approval_id = p.approval_id;
    hub_.register_pending(approval_id, id_, std::move(p.responder));
    sl::ApprovalRequest record{approval_id, p.tool_name, p.arguments, std::nullopt};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ApprovalRequested{approval_id, p.tool_name,
                                                                 p.arguments, std::nullopt}});
    co_return approval_id;
  }

  // The settlement is logged and announced before the waiting call is
  // woken, so that the log's order does not depend on the engine's pace.
  asio::awaitable<void> settle_approval(const std::string& approval_id) {
    sl::ApprovalRequestSettled record{approval_id, "allow"};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ApprovalSettled{approval_id, "allow"}});
  }
  void allow(const std::string& approval_id) {
    if (!hub_.decide(approval_id, tools::ApprovalResponse::allow()).ok()) {
      throw std::runtime_error("approval not pending");
    }
  }

  // The question consumer's part, for a question the agent asks.
  asio::awaitable<void> ask(std::string question_id, json::Value questions) {
    sl::UserQuestion record{question_id, questions};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::QuestionAsked{std::move(question_id), std::move(questions)}});
  }
  asio::awaitable<void> answered(std::string question_id) {
    sl::UserQuestionSettled record{question_id, "answered"};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::QuestionSettled{std::move(question_id), "answered"}});
  }

  // session/delete: every live session hears of it; the session leaves.
  void delete_session(const std::string& id) {
    registry_.broadcast_all(ev::Event{ev::SessionDeleted{id}});
  }
  void remove() {
    registry_.remove(id_);
    items_.push_back(DeletedMark{});
  }

  // Takes the session's events until one that `done` accepts; after each
  // turn start the queue is looked at, as the state stream does on every
  // event of the session.
  asio::awaitable<void> follow_until(std::function<bool(const ev::Event&)> done) {
    for (;;) {
      auto got = co_await async::with_timeout(actor::test::kPatience, rx_.recv());
      if (!got.ok()) throw std::runtime_error("no event within the patience");
      if (!got->ok()) throw std::runtime_error("follower lagged or closed");
      ev::Event e = std::move(got->value());
      const bool stop = done(e);
      const bool turn_start = std::holds_alternative<ev::TurnStarted>(e.value);
      items_.push_back(std::move(e));
      if (turn_start) mark_queue();
      if (stop) co_return;
    }
  }

  // The end of turn `turn`.
  asio::awaitable<void> follow_turn_end(uint64_t turn) {
    std::function<bool(const ev::Event&)> done = [turn](const ev::Event& e) {
      const auto* t = std::get_if<ev::TurnEnded>(&e.value);
      return t && t->turn == turn;
    };
    co_await follow_until(std::move(done));
  }

  // Up to the next event of kind K (one a handler just announced).
  template <class K>
  asio::awaitable<void> follow_kind() {
    std::function<bool(const ev::Event&)> done = [](const ev::Event& e) {
      return std::holds_alternative<K>(e.value);
    };
    co_await follow_until(std::move(done));
  }

  // Until the actor has taken its turn's end (its status is idle again).
  asio::awaitable<void> until_idle() {
    std::function<bool()> idle = [this] { return !running(); };
    const bool ok = co_await actor::test::eventually(std::move(idle));
    if (!ok) throw std::runtime_error("the session stayed running");
  }

  void mark_snapshot(uint64_t stream_id) {
    SnapshotMark mark{stream_id, h_.log->len(), running(), {}};
    if (auto s = registry_.get_stream_snapshot(id_)) mark.stream = *s;
    items_.push_back(mark);
  }
  void mark_baseline(uint64_t stream_id) {
    items_.push_back(BaselineMark{stream_id, h_.log->len(), queue()});
  }
  void mark_queue() { items_.push_back(QueueMark{queue()}); }

 private:
  template <class K>
  asio::awaitable<void> append(K kind) {
    sl::LogEntryType entry(std::move(kind));
    auto r = co_await h_.log->append(std::move(entry));
    if (!r.ok()) throw std::runtime_error("append failed");
  }

  std::vector<SessionQueuedItem> queue() const {
    return registry_.get_queue(id_).value_or(std::vector<SessionQueuedItem>{});
  }
  bool running() const {
    auto status = registry_.get_status(id_);
    return status && status->get() == protocol::status::Status::kRunning;
  }

  TurnHarness h_;
  actor::ActorRegistry registry_;
  async::Receiver<tools::PendingApproval> notices_;
  tools::ApprovalHub hub_;
  std::string id_;
  actor::ActorHandles handles_;
  async::BroadcastReceiver<ev::Event> rx_;
  std::vector<Item> items_;
};

// ---- the multiplexer's side -------------------------------------------------------

protocol::AssistantStreamOutcome interrupted() {
  protocol::AssistantStreamOutcome out;
  out.value.emplace<1>();
  return out;
}

int64_t now_ms() { return base::unix_millis(base::real_clock()->now()); }

std::string frame_text(const protocol::SessionFollowFrame& frame, uint64_t stream_id) {
  return protocol::mux_frame_text(protocol::record_value(frame), stream_id);
}
std::string frame_text(const protocol::ControlFrame& frame, uint64_t stream_id) {
  return protocol::mux_frame_text(protocol::record_value(frame), stream_id);
}

uint64_t largest_seq(std::span<const sl::LogEntry> entries) {
  uint64_t out = 0;
  for (const sl::LogEntry& e : entries) out = std::max(out, e.seq);
  return out;
}

// The log's records up to and including the one that records `e` (a turn
// start, step end or turn end): the projections a follower is sent with
// that event are derived from them.
std::span<const sl::LogEntry> records_through(const std::vector<sl::LogEntry>& log,
                                              const ev::Event& e) {
  const auto matches = [&](const sl::LogEntry& entry) {
    if (const auto* t = std::get_if<ev::TurnStarted>(&e.value)) {
      const auto* r = std::get_if<sl::TurnStart>(&entry.kind);
      return r && r->turn == t->turn;
    }
    if (const auto* t = std::get_if<ev::TurnEnded>(&e.value)) {
      const auto* r = std::get_if<sl::TurnEnd>(&entry.kind);
      return r && r->turn == t->turn;
    }
    if (const auto* t = std::get_if<ev::StepEnded>(&e.value)) {
      const auto* r = std::get_if<sl::StepEnd>(&entry.kind);
      return r && r->turn == t->turn && r->step == t->step;
    }
    return false;
  };
  auto at = std::find_if(log.begin(), log.end(), matches);
  if (at == log.end()) throw std::runtime_error("no record of a projection-changing event");
  return std::span<const sl::LogEntry>(log.data(), static_cast<std::size_t>(at - log.begin()) + 1);
}

// The follow stream of one client with the assistant stream asked for:
// a snapshot, then every event in order, the streamed deltas as chunks of
// the attempt their step opened.
class FollowStream {
 public:
  FollowStream(std::string session_id, const std::vector<sl::LogEntry>& log)
      : session_id_(std::move(session_id)), log_(log) {}

  void snapshot(const SnapshotMark& mark, std::vector<std::string>& out) {
    stream_id_ = mark.stream_id;
    open_ = true;
    attempt_.reset();
    revision_ = 0;
    chunk_index_ = 0;
    const std::span<const sl::LogEntry> entries(log_.data(), mark.entries);
    history::HeaderMetadata metadata;
    metadata.cwd = std::string(kWorkspace);
    metadata.client_kind = "tui";
    protocol::FollowSnapshot snap;
    snap.header = history::build_session_header(session_id_, entries, metadata, *base::real_clock());
    for (const sl::LogEntry& e : entries) {
      if (const auto* r = std::get_if<sl::SessionRename>(&e.kind)) snap.header.title = r->title;
    }
    history::EventPage page = history::session_event_page(entries, kPageLimit);
    for (auto& event : page.events) {
      snap.cursor = std::max(snap.cursor, event.seq);
      snap.records.push_back(protocol::SessionEventRecord{std::move(event), std::nullopt});
    }
    snap.has_more = page.has_more;
    snap.projections.projections = json::Value(derive::derive_projections(entries));
    snap.projections.cursor = snap.cursor;
    protocol::AssistantStreamState state;
    if (mark.stream.active) {
      state.active_attempt = protocol::ActiveAttempt{mark.stream.turn, mark.stream.step, 0,
                                                     mark.stream.text, mark.stream.reasoning};
    }
    snap.assistant_stream = state;
    snap.running = mark.running;
    last_seq_ = snap.cursor;
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(snap)}, stream_id_));
  }

  void event(const ev::Event& e, std::vector<std::string>& out) {
    if (!open_) return;
    if (std::holds_alternative<ev::CompactionSummarized>(e.value)) return;
    if (const auto* step = std::get_if<ev::StepStarted>(&e.value)) {
      attempt_ = std::to_string(step->turn) + "-" + std::to_string(step->step);
      ++revision_;
      chunk_index_ = 0;
      protocol::AttemptStart start{*attempt_, revision_, last_seq_, step->turn, step->step};
      send_stream(protocol::AssistantStreamFrame{std::move(start)}, out);
    }
    const auto* text = std::get_if<ev::TextDelta>(&e.value);
    const auto* reasoning = std::get_if<ev::ReasoningDelta>(&e.value);
    if (text || reasoning) {
      protocol::AssistantStreamChunk chunk;
      if (text) {
        chunk.value = protocol::ChunkTextDelta{chunk_index_, text->delta};
      } else {
        chunk.value = protocol::ChunkReasoningDelta{chunk_index_, reasoning->delta};
      }
      protocol::AttemptChunk frame{attempt_.value_or(""), revision_, chunk_index_, now_ms(),
                                   std::move(chunk)};
      send_stream(protocol::AssistantStreamFrame{std::move(frame)}, out);
      ++chunk_index_;
      return;
    }
    ++last_seq_;
    protocol::SessionEventRecord record{protocol::history::event_to_session_event(e, last_seq_, now_ms()),
                                        std::nullopt};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(record)}, stream_id_));
    if (attempt_) {
      std::optional<protocol::AssistantStreamOutcome> outcome;
      if (std::holds_alternative<ev::AssistantMessage>(e.value)) {
        outcome = protocol::AssistantStreamOutcome{protocol::OutcomeCommitted{last_seq_}};
      } else if (std::holds_alternative<ev::StepEnded>(e.value)) {
        outcome = interrupted();
      } else if (const auto* end = std::get_if<ev::TurnEnded>(&e.value)) {
        using Kind = ev::TurnEndReason::Kind;
        if (end->reason.kind == Kind::kError) {
          outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{end->reason.error}};
        } else if (end->reason.kind == Kind::kRefused) {
          outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{"content filter"}};
        } else {
          outcome = interrupted();
        }
      } else if (const auto* failed = std::get_if<ev::StepFailed>(&e.value)) {
        outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{failed->message}};
      }
      if (outcome) {
        protocol::AttemptEnd end{*attempt_, revision_, chunk_index_, std::move(*outcome)};
        attempt_.reset();
        send_stream(protocol::AssistantStreamFrame{std::move(end)}, out);
      }
    }
    if (std::holds_alternative<ev::TurnStarted>(e.value) ||
        std::holds_alternative<ev::StepEnded>(e.value) ||
        std::holds_alternative<ev::TurnEnded>(e.value)) {
      protocol::FollowProjections projections;
      projections.projections.projections = json::Value(derive::derive_projections(records_through(log_, e)));
      projections.projections.cursor = last_seq_;
      out.push_back(frame_text(protocol::SessionFollowFrame{std::move(projections)}, stream_id_));
    }
  }

  // The session's broadcast ended with the session gone.
  void deleted(std::vector<std::string>& out) {
    if (!open_) return;
    protocol::FollowError error{"session/deleted", "session was deleted"};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(error)}, stream_id_));
    open_ = false;
  }

 private:
  void send_stream(protocol::AssistantStreamFrame frame, std::vector<std::string>& out) {
    protocol::FollowAssistantStream wrapped{std::move(frame)};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(wrapped)}, stream_id_));
  }

  std::string session_id_;
  const std::vector<sl::LogEntry>& log_;
  uint64_t stream_id_ = 0;
  bool open_ = false;
  uint64_t last_seq_ = 0;
  std::optional<std::string> attempt_;
  uint32_t revision_ = 0;
  uint32_t chunk_index_ = 0;
};

// The state stream of one client, for the one live session: a baseline,
// then the session's queue whenever it differs from the last reported.
class StateStream {
 public:
  StateStream(std::string session_id, const std::vector<sl::LogEntry>& log)
      : session_id_(std::move(session_id)), log_(log) {}

  void baseline(const BaselineMark& mark, std::vector<std::string>& out) {
    stream_id_ = mark.stream_id;
    protocol::ControlBaseline value;
    if (!mark.queue.empty()) {
      value.queues[session_id_] = protocol::queue_items_to_wire(session_id_, mark.queue);
    }
    const std::span<const sl::LogEntry> entries(log_.data(), mark.entries);
    json::Object projections = derive::derive_projections(entries);
    if (!projections.empty()) {
      value.projections[session_id_] =
          protocol::SessionProjectionBaseline{json::Value(std::move(projections)), largest_seq(entries)};
    }
    out.push_back(frame_text(protocol::ControlFrame{protocol::ControlBaselineFrame{std::move(value)}},
                             stream_id_));
    last_ = mark.queue;
  }

  void queue(const QueueMark& mark, std::vector<std::string>& out) {
    if (stream_id_ == 0 || mark.queue == last_) return;
    protocol::ControlQueue frame{session_id_, protocol::queue_items_to_wire(session_id_, mark.queue)};
    out.push_back(frame_text(protocol::ControlFrame{std::move(frame)}, stream_id_));
    last_ = mark.queue;
  }

 private:
  std::string session_id_;
  const std::vector<sl::LogEntry>& log_;
  uint64_t stream_id_ = 0;
  std::vector<SessionQueuedItem> last_;
};

std::vector<std::string> to_frames(const std::string& session_id, const std::vector<Item>& items,
                                   const std::vector<sl::LogEntry>& log) {
  std::vector<std::string> out;
  FollowStream follow(session_id, log);
  StateStream state(session_id, log);
  for (const Item& item : items) {
    if (const auto* e = std::get_if<ev::Event>(&item)) {
      follow.event(*e, out);
    } else if (const auto* s = std::get_if<SnapshotMark>(&item)) {
      follow.snapshot(*s, out);
    } else if (const auto* b = std::get_if<BaselineMark>(&item)) {
      state.baseline(*b, out);
    } else if (const auto* q = std::get_if<QueueMark>(&item)) {
      state.queue(*q, out);
    } else {
      follow.deleted(out);
    }
  }
  return out;
}

// ---- normalising --------------------------------------------------------------------

bool is_time_key(std::string_view key) {
  return key == "time" || key == "created_at" || key == "at_ms";
}

constexpr int64_t kTimeBase = 1767225600000;  // 2026-01-01T00:00:00Z

void normalise_value(json::Value& v, int64_t& next_time) {
  if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) normalise_value(e, next_time);
    return;
  }
  json::Object* o = v.if_object();
  if (!o) return;
  for (auto& [key, member] : *o) {
    if (is_time_key(key) && member.is_integer()) {
      member = json::Value(next_time);
      next_time += 100;
    } else if (key == "sessionStats" && member.is_object()) {
      for (auto& [stat, value] : member.as_object()) {
        if (stat.ends_with("Ms")) value = json::Value(0);
      }
    } else {
      normalise_value(member, next_time);
    }
  }
}

bool is_uuid_at(std::string_view s, std::size_t pos) {
  if (pos + 36 > s.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[pos + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Wall-clock times the prompt quotes (the turn's time context), with the
// zone they were read in.
std::string fixed_wall_times(const std::string& text) {
  static const std::regex kWallTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})(\[[^\]"]*\])?)");
  return std::regex_replace(text, kWallTime, "2026-01-01T00:00:00+00:00[UTC]");
}

std::vector<std::string> normalise(std::vector<std::string> lines) {
  int64_t next_time = kTimeBase;
  std::map<std::string, std::string> uuids;
  for (std::string& line : lines) {
    auto v = json::Value::parse(line);
    if (!v.ok()) throw std::runtime_error("a frame that is not JSON: " + line);
    normalise_value(*v, next_time);
    std::string text = fixed_wall_times(v->dump());
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (is_uuid_at(text, i)) {
        const std::string found = text.substr(i, 36);
        auto [at, fresh] = uuids.try_emplace(found, "");
        if (fresh) {
          char buf[40];
          std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", uuids.size());
          at->second = buf;
        }
        out += at->second;
        i += 36;
      } else {
        out += text[i++];
      }
    }
    line = std::move(out);
  }
  return lines;
}

// ---- scenarios ----------------------------------------------------------------------

// A Markdown reply streamed after a read, a rename by the user, and a
// re-follow after a reconnection: the whole log in one snapshot.
asio::awaitable<void> streamed_reply(Session& s) {
  TurnHarness& h = s.harness();
  h.provider.enqueue(ScriptedReply()
                         .reasoning("The user wants a summary; ")
                         .reasoning("read the file first.")
                         .text("I'll read it.")
                         .tool_call("call_read", "read", {"{\"path\":", "\"README.md\"}"})
                         .usage(1200, 40));
  h.provider.enqueue(ScriptedReply()
                         .text("# Summary\n\n")
                         .text("- **brelm** is a coding agent\n")
                         .text("- `make test` runs the suite\n")
                         .usage(1500, 60));
  co_await s.start();
  co_await s.select_model();
  co_await s.follow_kind<ev::ModelSelectionChanged>();
  s.items().clear();  // before the client came
  s.mark_snapshot(kFollowStream);
  s.mark_baseline(kStateStream);

  co_await s.rename("Summarise the README");
  co_await s.follow_kind<ev::TitleChanged>();
  co_await s.prompt("Summarise README.md", "prompt-1", false);
  co_await s.follow_turn_end(1);
  co_await s.until_idle();

  s.mark_snapshot(kRefollowStream);
  s.mark_baseline(kRestateStream);
}

// A prompt whose tool call waits for approval when the client connects; a
// question arrives meanwhile and a prompt is queued; the approval and the
// answer go in, the turn ends and the queued prompt runs; then another
// session's deletion, and this one's.
asio::awaitable<void> approval_question_queue(Session& s) {
  TurnHarness& h = s.harness();
  h.provider.enqueue(ScriptedReply()
                         .text("Deleting the old notes.")
                         .tool_call("call_del", "mcp__files__delete", {"{\"path\":\"notes.txt\"}"})
                         .usage(900, 20));
  h.provider.enqueue(ScriptedReply().text("Deleted notes.txt.").usage(950, 10));
  h.provider.enqueue(ScriptedReply().text("Only `todo.md` is left.").usage(1000, 12));
  co_await s.start();
  co_await s.select_model();
  co_await s.rename("Tidy the notes");  // a user's title: none is generated
  co_await s.prompt("Clean up the notes", "prompt-1", false);
  const std::string approval = co_await s.announce_approval();
  co_await s.follow_kind<ev::ApprovalRequested>();
  s.items().clear();  // before the client came
  s.mark_snapshot(kFollowStream);
  s.mark_baseline(kStateStream);

  co_await s.prompt("Then list what is left", "prompt-2", true);
  s.mark_queue();
  json::Value questions = *json::Value::parse(
      R"([{"id":"scope","question":"Delete the archived notes too?","header":"Scope",)"
      R"("options":[{"label":"Yes","description":"archive/ as well"},{"label":"No"}]}])");
  co_await s.ask("question-1", std::move(questions));
  co_await s.follow_kind<ev::QuestionAsked>();
  co_await s.settle_approval(approval);
  co_await s.follow_kind<ev::ApprovalSettled>();
  co_await s.answered("question-1");
  co_await s.follow_kind<ev::QuestionSettled>();
  s.allow(approval);
  co_await s.follow_turn_end(1);
  co_await s.follow_turn_end(2);

  s.delete_session("5a0b9c6e-0000-4000-8000-0000000000aa");
  co_await s.follow_kind<ev::SessionDeleted>();
  s.delete_session(s.id());
  co_await s.follow_kind<ev::SessionDeleted>();
  s.remove();
}

}  // namespace

std::vector<std::string> frame_scenarios() { return {"streamed_reply", "approval_question_queue"}; }

std::vector<std::string> record_frames(std::string_view scenario) {
  Session s;
  std::function<asio::awaitable<void>(Session&)> run;
  if (scenario == "streamed_reply") {
    run = streamed_reply;
  } else if (scenario == "approval_question_queue") {
    run = approval_question_queue;
  } else {
    throw std::invalid_argument("unknown scenario");
  }
  async::testing::block_on(s.harness().rt, run(s));
  return normalise(to_frames(s.id(), s.items(), s.entries()));
}

}  // namespace brelm::tui::testing
