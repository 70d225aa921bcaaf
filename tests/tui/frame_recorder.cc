#include "tests/tui/frame_recorder.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/clock.h"
#include "persistence/session_log.h"
#include "tests/support/scripted_provider.h"
#include "tests/tui/frame_engine.h"
#include "tests/tui/frame_recording.h"
#include "tools/approval_hub.h"

namespace brelm::tui::testing {

namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace sl = session_log;

// The index of event kind K in the event variant.
template <class K>
std::size_t kind() {
  return ev::EventValue(K{}).index();
}
using brelm::testing::ScriptedReply;
using protocol::SessionQueuedItem;

constexpr uint32_t kContextWindow = 200000;

// ---- the session side ---------------------------------------------------------------

// One session with the real turn engine over the scripted provider, a
// follower of its events, and the server's handlers a scenario plays.
class Session {
 public:
  Session()
      : approvals_(tools::HubApprovalSink::create()),
        engine_(kContextWindow, std::get<0>(approvals_)),
        registry_(std::make_shared<async::ManualTimer>()),
        notes_(engine_.log()->session_id().to_string()) {
    id_ = engine_.log()->session_id().to_string();
  }

  brelm::testing::ScriptedProvider& provider() { return engine_.provider(); }
  async::Runtime& runtime() { return engine_.runtime(); }
  const std::string& id() const { return id_; }
  Notes& notes() { return notes_; }

  asio::awaitable<void> start() {
    actor::SessionMetadata metadata;
    metadata.cwd = std::string(kWorkspace);
    metadata.client_kind = "tui";
    config::Config config = engine_.config();
    auto created = co_await actor::session_create(registry_, std::move(config), id_, metadata,
                                                  engine_.runner(), engine_.log());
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
    sl::LogEntryType record = sl::ModelSelection{selection, kContextWindow, std::nullopt};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ModelSelectionChanged{selection}});
  }

  // session/rename from the client.
  asio::awaitable<void> rename(std::string title) {
    sl::LogEntryType record = sl::SessionRename{title, sl::RenameSource::kUser};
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
    auto next = co_await async::with_timeout(actor::test::kPatience, std::get<1>(approvals_).recv());
    if (!next.ok() || !*next) throw std::runtime_error("no approval asked");
    tools::PendingApproval p = std::move(**next);
    const std::string approval_id = p.approval_id;
    std::get<2>(approvals_).register_pending(approval_id, id_, std::move(p.responder));
    sl::LogEntryType record = sl::ApprovalRequest{approval_id, p.tool_name, p.arguments, std::nullopt};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ApprovalRequested{approval_id, p.tool_name,
                                                                 p.arguments, std::nullopt}});
    co_return approval_id;
  }

  // The settlement is logged and announced before the waiting call is
  // woken, so that the log's order does not depend on the engine's pace.
  asio::awaitable<void> settle_approval(const std::string& approval_id) {
    sl::LogEntryType record = sl::ApprovalRequestSettled{approval_id, "allow"};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::ApprovalSettled{approval_id, "allow"}});
  }
  void allow(const std::string& approval_id) {
    if (!std::get<2>(approvals_).decide(approval_id, tools::ApprovalResponse::allow()).ok()) {
      throw std::runtime_error("approval not pending");
    }
  }

  // The question consumer's part, for a question the agent asks.
  asio::awaitable<void> ask(std::string question_id, json::Value questions) {
    sl::LogEntryType record = sl::UserQuestion{question_id, questions};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::QuestionAsked{std::move(question_id), std::move(questions)}});
  }
  asio::awaitable<void> answered(std::string question_id) {
    sl::LogEntryType record = sl::UserQuestionSettled{question_id, "answered"};
    co_await append(std::move(record));
    registry_.emit_ordered(id_, ev::Event{ev::QuestionSettled{std::move(question_id), "answered"}});
  }

  // session/delete: every live session hears of it; the session leaves.
  void delete_session(const std::string& id) {
    registry_.broadcast_all(ev::Event{ev::SessionDeleted{id}});
  }
  void remove() {
    registry_.remove(id_);
    notes_.session_gone();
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
      notes_.event(e);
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

  // Up to the next event of the kind at `index` of the event variant
  // (one a handler just announced).
  asio::awaitable<void> follow_kind(std::size_t index) {
    std::function<bool(const ev::Event&)> done = [index](const ev::Event& e) {
      return e.value.index() == index;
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
    Streaming streaming;
    if (std::optional<actor::StreamSnapshot> s = registry_.get_stream_snapshot(id_)) {
      streaming = Streaming{s->active, s->turn, s->step, s->text, s->reasoning};
    }
    const std::vector<persistence::LogEntry> entries = engine_.log()->entries();
    notes_.follow_opened(stream_id, entries, running(), streaming);
  }
  void mark_baseline(uint64_t stream_id) {
    const std::vector<persistence::LogEntry> entries = engine_.log()->entries();
    notes_.state_opened(stream_id, entries, queue());
  }
  void mark_queue() { notes_.queue_seen(queue()); }

  std::vector<std::string> frames() const {
    const std::vector<persistence::LogEntry> entries = engine_.log()->entries();
    return notes_.frames(entries);
  }

 private:
  asio::awaitable<void> append(sl::LogEntryType entry) {
    auto r = co_await engine_.log()->append(std::move(entry));
    if (!r.ok()) throw std::runtime_error("append failed");
  }

  std::vector<SessionQueuedItem> queue() const {
    return registry_.get_queue(id_).value_or(std::vector<SessionQueuedItem>{});
  }
  bool running() const {
    auto status = registry_.get_status(id_);
    return status && status->get() == protocol::status::Status::kRunning;
  }

  // The approval sink the engine's calls ask, its notices and its hub.
  std::tuple<std::shared_ptr<tools::HubApprovalSink>, async::Receiver<tools::PendingApproval>,
             tools::ApprovalHub>
      approvals_;
  Engine engine_;
  actor::ActorRegistry registry_;
  std::string id_;
  actor::ActorHandles handles_;
  async::BroadcastReceiver<ev::Event> rx_;
  Notes notes_;
};

// ---- scenarios ----------------------------------------------------------------------

// A Markdown reply streamed after a read, a rename by the user, and a
// re-follow after a reconnection: the whole log in one snapshot.
asio::awaitable<void> streamed_reply(Session& s) {
  brelm::testing::ScriptedProvider& provider = s.provider();
  provider.enqueue(ScriptedReply()
                         .reasoning("The user wants a summary; ")
                         .reasoning("read the file first.")
                         .text("I'll read it.")
                         .tool_call("call_read", "read", {"{\"path\":", "\"README.md\"}"})
                         .usage(1200, 40));
  provider.enqueue(ScriptedReply()
                         .text("# Summary\n\n")
                         .text("- **brelm** is a coding agent\n")
                         .text("- `make test` runs the suite\n")
                         .usage(1500, 60));
  co_await s.start();
  co_await s.select_model();
  co_await s.follow_kind(kind<ev::ModelSelectionChanged>());
  s.notes().clear();  // before the client came
  s.mark_snapshot(kFollowStream);
  s.mark_baseline(kStateStream);

  co_await s.rename("Summarise the README");
  co_await s.follow_kind(kind<ev::TitleChanged>());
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
  brelm::testing::ScriptedProvider& provider = s.provider();
  provider.enqueue(ScriptedReply()
                         .text("Deleting the old notes.")
                         .tool_call("call_del", "mcp__files__delete", {"{\"path\":\"notes.txt\"}"})
                         .usage(900, 20));
  provider.enqueue(ScriptedReply().text("Deleted notes.txt.").usage(950, 10));
  provider.enqueue(ScriptedReply().text("Only `todo.md` is left.").usage(1000, 12));
  co_await s.start();
  co_await s.select_model();
  co_await s.rename("Tidy the notes");  // a user's title: none is generated
  co_await s.prompt("Clean up the notes", "prompt-1", false);
  const std::string approval = co_await s.announce_approval();
  co_await s.follow_kind(kind<ev::ApprovalRequested>());
  s.notes().clear();  // before the client came
  s.mark_snapshot(kFollowStream);
  s.mark_baseline(kStateStream);

  co_await s.prompt("Then list what is left", "prompt-2", true);
  s.mark_queue();
  json::Value questions = *json::Value::parse(
      R"([{"id":"scope","question":"Delete the archived notes too?","header":"Scope",)"
      R"("options":[{"label":"Yes","description":"archive/ as well"},{"label":"No"}]}])");
  co_await s.ask("question-1", std::move(questions));
  co_await s.follow_kind(kind<ev::QuestionAsked>());
  co_await s.settle_approval(approval);
  co_await s.follow_kind(kind<ev::ApprovalSettled>());
  co_await s.answered("question-1");
  co_await s.follow_kind(kind<ev::QuestionSettled>());
  s.allow(approval);
  co_await s.follow_turn_end(1);
  co_await s.follow_turn_end(2);

  s.delete_session("5a0b9c6e-0000-4000-8000-0000000000aa");
  co_await s.follow_kind(kind<ev::SessionDeleted>());
  s.delete_session(s.id());
  co_await s.follow_kind(kind<ev::SessionDeleted>());
  s.remove();
}

}  // namespace

std::vector<std::string> frame_scenarios() { return {"streamed_reply", "approval_question_queue"}; }

std::vector<std::string> record_frames(std::string_view scenario) {
  Session s;
  asio::awaitable<void> (*run)(Session&) = nullptr;
  if (scenario == "streamed_reply") {
    run = streamed_reply;
  } else if (scenario == "approval_question_queue") {
    run = approval_question_queue;
  } else {
    throw std::invalid_argument("unknown scenario");
  }
  async::testing::block_on(s.runtime(), run(s));
  return s.frames();
}

}  // namespace brelm::tui::testing
