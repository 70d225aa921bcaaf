// The recorded frames of tests/tui/frames replayed through the terminal
// UI's reducer, with the user's keys where a real session needed them:
// what the transcript, the live reply, the title, the turn, the dialogs,
// the queue and the gauge show along the way.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "brelm_test_paths.h"
#include "tui/keys.h"
#include "tui/reducer.h"
#include "tui/test_support.h"
#include "tui/ui/draw.h"

namespace brelm::tui {
namespace {

using term::KeyCode;
using test::char_msg;
using test::code_msg;
using test::describe_items;
using test::js;
using Strings = std::vector<std::string>;

constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000001";

std::vector<json::Value> recorded(std::string_view name) {
  std::ifstream in(std::string(BRELM_SOURCE_DIR) + "/tests/tui/frames/" + std::string(name) + ".jsonl");
  std::vector<json::Value> frames;
  for (std::string line; std::getline(in, line);) frames.push_back(js(line));
  EXPECT_FALSE(frames.empty()) << name;
  return frames;
}

// Feeds recorded frames to the reducer, one message each, as the frame
// forwarder posts them.
class Replay {
 public:
  explicit Replay(std::string_view name) : frames_(recorded(name)), state_("http://127.0.0.1:4100", std::string(kSession)) {
    state_.follow_stream = 1;  // opened by the launcher
  }

  AppState& state() { return state_; }
  const json::Value& frame(std::size_t i) const { return frames_[i]; }
  bool done() const { return next_ == frames_.size(); }

  // The next frame; frames never yield an effect.
  void step() {
    const json::Value& f = frames_[next_++];
    const json::Value* id = f.find("stream_id");
    AppMsg msg{AppMsg::Frame{tui_client::ClientFrame{id ? id->as_u64() : 0, f}}};
    EXPECT_EQ(reduce(state_, std::move(msg), clock_), no_effect()) << "frame " << next_;
  }
  // Frames until (and with) the first one `stop` accepts.
  void until(const std::function<bool(const json::Value&)>& stop) {
    while (!done()) {
      const bool last = stop(frames_[next_]);
      step();
      if (last) return;
    }
    ADD_FAILURE() << "no such frame";
  }
  void rest() {
    while (!done()) step();
  }
  Effect send(AppMsg msg) { return reduce(state_, std::move(msg), clock_); }
  // The open dialog on screen (the loop draws between messages), then
  // read for a moment before the user answers.
  void read_dialog() {
    term::Buffer screen(term::Rect{0, 0, 80, 24});
    ui::LineCache cache;
    ui::draw(screen, state_, cache);
    note_drawn(state_, clock_.steady_now());
    clock_.advance(std::chrono::seconds(2));
  }
  Effect type(std::u32string_view text) {
    for (char32_t ch : text) send(char_msg(ch));
    return send(code_msg(KeyCode::kEnter));
  }

 private:
  std::vector<json::Value> frames_;
  std::size_t next_ = 0;
  AppState state_;
  base::ManualClock clock_;
};

const std::string* string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at->if_string();
}

// The frame of a session event of `type` whose data has `member`.
std::function<bool(const json::Value&)> event_with(std::string type, std::string member = "") {
  return [type, member](const json::Value& f) {
    const std::string* t = string_at(f, {"event", "type"});
    if (!t || *t != type) return false;
    return member.empty() || f.find("event")->find("data")->find(member) != nullptr;
  };
}
std::function<bool(const json::Value&)> stream_frame(std::string type) {
  return [type](const json::Value& f) {
    const std::string* t = string_at(f, {"frame", "type"});
    return t && *t == type;
  };
}
std::function<bool(const json::Value&)> of_type(std::string type) {
  return [type](const json::Value& f) {
    const std::string* t = f.find("type") ? f.find("type")->if_string() : nullptr;
    return t && *t == type;
  };
}

// A streamed Markdown reply after a tool call, a user's rename (heard back
// as a session-rename event), then a reconnection whose snapshot of the
// same log shows the same items and the new title.
TEST(TuiFramesReplayTest, StreamedReplyWithToolCallThenReconnect) {
  Replay r("streamed_reply");
  AppState& s = r.state();
  r.step();  // the snapshot
  EXPECT_TRUE(s.transcript.loaded);
  EXPECT_TRUE(s.transcript.items.empty());
  EXPECT_FALSE(s.busy || s.has_older || s.title || s.context_pressure);
  r.step();  // the state stream's baseline: no queue
  EXPECT_TRUE(s.queued().empty());

  EXPECT_EQ(r.type(U"/title Summarise the notes"), (Effect{Effect::Rename{"Summarise the notes"}}));
  EXPECT_EQ(r.type(U" Summarise notes.txt "), (Effect{Effect::Send{" Summarise notes.txt "}}));
  EXPECT_EQ(describe_items(s.transcript), Strings{"echo:Summarise notes.txt"});
  r.until(event_with("session-rename"));
  EXPECT_EQ(s.title, "Summarise the notes");
  r.until(event_with("turn-start"));
  EXPECT_TRUE(s.busy);
  r.until(event_with("user-message"));  // the prompt itself settles its echo
  EXPECT_EQ(describe_items(s.transcript), Strings{"user:Summarise notes.txt"});

  r.until(stream_frame("chunk"));
  ASSERT_TRUE(s.live);
  EXPECT_EQ(s.live->attempt_id, "1-1");
  r.until(stream_frame("chunk"));
  r.until(stream_frame("chunk"));
  EXPECT_EQ(s.live->reasoning, "The user wants a summary; read the file first.");
  EXPECT_EQ(s.live->text, "I'll read it.");
  EXPECT_EQ(s.live->chars, 59u);
  EXPECT_LT(*s.live->first_chunk_at, *s.live->last_chunk_at);
  r.until(event_with("assistant-message", "usage"));
  EXPECT_TRUE(s.live) << "usage is no stored message";
  r.until(event_with("assistant-message", "message"));
  EXPECT_FALSE(s.live);
  r.until(event_with("tool-call"));
  r.until(event_with("step-end"));
  r.until(of_type("projections"));
  EXPECT_DOUBLE_EQ(*s.context_pressure, 1200.0 / 200000.0);

  // The Markdown reply grows until the final message replaces it.
  std::vector<std::string> growing;
  while (!s.live || growing.empty() || s.live->text.size() < 60) {
    r.until(stream_frame("chunk"));
    growing.push_back(s.live->text);
  }
  EXPECT_EQ(growing, (Strings{"# Summary\n\n", "# Summary\n\n- **notes.txt** holds one line\n",
                              "# Summary\n\n- **notes.txt** holds one line\n- it says `remember the milk`\n"}));
  r.until(event_with("turn-end"));
  EXPECT_FALSE(s.busy || s.live);
  r.until(of_type("projections"));
  EXPECT_DOUBLE_EQ(*s.context_pressure, 1500.0 / 200000.0);
  const Strings live_items = describe_items(s.transcript);
  EXPECT_EQ(live_items,
            (Strings{"user:Summarise notes.txt",
                     "assistant:I'll read it.|The user wants a summary; read the file first.|m",
                     "tool:call_read read {\"file_path\":\"notes.txt\"} ok [     1\tremember the milk\n\n"
                     "(End of file - total 1 lines)] 100ms",
                     "assistant:# Summary\n\n- **notes.txt** holds one line\n- it says `remember the "
                     "milk`\n||m"}));

  // The connection drops; the re-follow's snapshot (another stream) gives
  // the same items, and the title.
  r.send(AppMsg{AppMsg::Disconnected{}});
  EXPECT_EQ(s.connection, (Connection{Reconnecting{1}}));
  r.send(AppMsg{AppMsg::Reconnected{3}});
  r.rest();
  EXPECT_EQ(s.connection, (Connection{Connected{}}));
  EXPECT_EQ(s.title, "Summarise the notes");
  EXPECT_FALSE(s.busy || s.has_older);
  EXPECT_EQ(s.transcript.oldest_seq, 2u);  // the first record after the log's header
  EXPECT_EQ(describe_items(s.transcript), live_items);
}

// The client connects while a write waits for approval, with a prompt
// queued: the snapshot opens the approval, the baseline shows the queue;
// the turn's question follows the approval; the queued prompt runs once
// the turn ends; another session is deleted, then this one.
TEST(TuiFramesReplayTest, PendingApprovalQuestionQueueAndDeletion) {
  Replay r("approval_question_queue");
  AppState& s = r.state();
  r.step();  // the snapshot
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.title, "Tidy the notes");
  const std::string write_args =
      R"({"content":"- buy milk\n","file_path":"todo.md","justification":"The list goes next to the notes.",)"
      R"("sandbox_permissions":"danger-full-access"})";
  EXPECT_EQ(describe_items(s.transcript),
            (Strings{"user:Clean up the notes", "assistant:Writing the to-do list.||m",
                     "tool:call_write write " + write_args + " running"}));
  ASSERT_TRUE(s.modal);
  const auto& approval = std::get<Modal::Approval>(s.modal->value).dialog;
  EXPECT_EQ(approval.tool_name, "write");
  EXPECT_EQ(approval.arguments,
            "{\n  \"content\": \"- buy milk\\n\",\n  \"file_path\": \"todo.md\",\n  \"justification\": \"The "
            "list goes next to the notes.\",\n  \"sandbox_permissions\": \"danger-full-access\"\n}");
  const std::string approval_id = approval.approval_id;

  r.step();  // the baseline, with the prompt queued before the client came
  ASSERT_EQ(s.queued().size(), 1u);
  EXPECT_EQ(s.queued()[0].text, "Then list what is left");

  // The dialog on screen; all of it fits, so "y" allows the call.
  r.read_dialog();
  EXPECT_EQ(r.send(char_msg(U'y')), (Effect{Effect::Approve{approval_id, std::nullopt}}));
  EXPECT_FALSE(s.modal);
  r.until(event_with("assistant-message", "approval_request_settled"));
  r.until(event_with("tool-result"));
  r.until(event_with("assistant-message", "user_question"));
  ASSERT_TRUE(s.modal);
  const auto& question = std::get<Modal::Question>(s.modal->value).dialog;
  EXPECT_EQ(question.questions.at(0).options, (Strings{"Yes", "No"}));
  EXPECT_EQ(question.questions.at(0).header, "Scope");
  const std::string question_id = question.question_id;
  r.read_dialog();
  r.send(code_msg(KeyCode::kDown));
  EXPECT_EQ(r.send(code_msg(KeyCode::kEnter)),
            (Effect{Effect::Answer{question_id, js(R"({"answers":[{"id":"scope","selected":["No"]}]})")}}));
  EXPECT_FALSE(s.modal);

  r.until(event_with("turn-end"));
  EXPECT_FALSE(s.busy);
  r.until(event_with("turn-start"));
  EXPECT_TRUE(s.busy);
  r.until(event_with("turn-end"));
  EXPECT_DOUBLE_EQ(*s.context_pressure, 1100.0 / 200000.0);
  r.until(of_type("queue"));  // the state stream's: the queued prompt ran
  EXPECT_TRUE(s.queued().empty());

  r.until(event_with("session-deleted"));  // another session's
  EXPECT_EQ(describe_items(s.transcript).back(), "assistant:Only `todo.md` and `notes.txt` are left.||m");
  r.rest();
  EXPECT_EQ(describe_items(s.transcript),
            (Strings{"user:Clean up the notes", "assistant:Writing the to-do list.||m",
                     "tool:call_write write " + write_args + " ok [Created file todo.md] 300ms",
                     R"(tool:call_ask ask_user_question {"questions":[{"header":"Scope","id":"scope","options":)"
                     R"([{"description":"archive/ as well","label":"Yes"},{"label":"No"}],)"
                     R"("question":"Delete the archived notes too?"}]} ok [{"answers":[{"id":"scope","selected":["No"]}]}] 300ms)",
                     "assistant:Wrote todo.md; the archive stays.||m", "user:Then list what is left",
                     "assistant:Only `todo.md` and `notes.txt` are left.||m", "error:session was deleted"}));
  EXPECT_FALSE(s.modal);
  EXPECT_TRUE(s.waiting_dialogs.empty());
}

}  // namespace
}  // namespace brelm::tui
