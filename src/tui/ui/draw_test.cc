// Golden screens: states the reducer builds from the recorded frames of
// tests/tui/frames (and a few frames and keys of our own), drawn into a
// buffer and kept as text in tests/tui/screens, one file per screen:
// each row's text after "|", then, unless all of it is plain, a row of one
// style letter per cell after " " ("." plain, the letters named in the
// file's "styles" line). BRELM_REWRITE_GOLDEN=1
// writes them anew. The same frames fed to tmux show the same text.
#include "tui/ui/draw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "brelm_test_paths.h"
#include "term/screen.h"
#include "term/test_support.h"
#include "tui/keys.h"
#include "tui/test_support.h"

namespace brelm::tui::ui {
namespace {

using term::KeyCode;

constexpr std::string_view kDrawSession = "00000000-0000-4000-8000-000000000001";
const std::string kDrawDir = std::string(BRELM_SOURCE_DIR) + "/tests/tui/";

// An application state built the way the event loop builds it: messages
// through the reducer.
class Scene {
 public:
  // Keys for a dialog are pressed as a person does: once it was drawn (at
  // `width` × `height`) and read for a moment.
  explicit Scene(uint16_t width = 80, uint16_t height = 24)
      : state_("http://127.0.0.1:4100", std::string(kDrawSession)), width_(width), height_(height) {
    state_.follow_stream = 1;
  }

  // The recorded frames of tests/tui/frames/<name>.jsonl before the
  // `count`th, from the `from`th on.
  Scene& recorded(std::string_view name, std::size_t count = SIZE_MAX, std::size_t from = 0) {
    std::ifstream in(kDrawDir + "frames/" + std::string(name) + ".jsonl");
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    for (std::size_t i = 0; i < count && std::getline(in, line); ++i) {
      if (i < from) continue;
      json::Value f = test::js(line);
      const json::Value* id = f.find("stream_id");
      send(AppMsg{AppMsg::Frame{tui_client::ClientFrame{id ? id->as_u64() : 0, std::move(f)}}});
    }
    return *this;
  }
  // A frame of the follow stream.
  Scene& frame(std::string_view json) { return send(test::frame_msg(1, json)); }
  // The next live event of the followed session.
  Scene& event(std::string_view type, std::string_view data) {
    const uint64_t seq = state_.transcript.last_seq + 1;
    time_ += 100;
    return frame(R"({"type":"event","event":{"seq":)" + std::to_string(seq) + R"(,"time":)" +
                 std::to_string(time_) + R"(,"type":")" + std::string(type) + R"(","data":)" +
                 std::string(data) + "}}");
  }
  Scene& user(std::string_view text) {
    return event("user-message",
                 R"({"message":{"content":[{"type":"text","text":)" + quoted(text) + "}]}}");
  }
  Scene& assistant(std::string_view text) {
    return event("assistant-message", R"({"message":{"model":"m","content":[{"type":"text","text":)" +
                                          quoted(text) + "}]}}");
  }
  Scene& type(std::u32string_view text) {
    for (char32_t ch : text) send(test::char_msg(ch));
    return *this;
  }
  Scene& key(KeyCode code, int times = 1, term::Modifiers mods = term::kNoModifiers) {
    for (int i = 0; i < times; ++i) send(test::code_msg(code, mods));
    return *this;
  }
  // Keys from now on come while the user types on, dialog or not.
  Scene& typing_on() {
    reads_dialogs_ = false;
    return *this;
  }
  Scene& send(AppMsg msg) {
    if (reads_dialogs_ && std::holds_alternative<AppMsg::Terminal>(msg.value) && state_.modal &&
        opens_unasked(*state_.modal) && !state_.modal->ready) {
      drawn(width_, height_);
      note_drawn(state_, clock_.steady_now());
      clock_.advance(std::chrono::seconds(2));
    }
    (void)reduce(state_, std::move(msg), clock_);
    return *this;
  }
  // A frame drawn at `width` × `height` and thrown away, as the event loop
  // draws between messages: the view's figures (the transcript's window,
  // the dialog's lines) are what keys act on.
  Scene& drawn(uint16_t width, uint16_t height) {
    term::Buffer buf(term::Rect{0, 0, width, height});
    LineCache cache;
    draw(buf, state_, cache);
    return *this;
  }
  // The open dialog drawn and read a while: it takes keys, and its hint
  // says which.
  Scene& read() {
    drawn(width_, height_);
    note_drawn(state_, clock_.steady_now());
    clock_.advance(std::chrono::seconds(2));
    return send(AppMsg{AppMsg::Tick{}});
  }
  AppState& state() { return state_; }

  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n' || c == '\t') {
        out += c == '\n' ? "\\n" : "\\t";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

 private:
  AppState state_;
  uint16_t width_;
  uint16_t height_;
  bool reads_dialogs_ = true;
  int64_t time_ = 1767225700000;
  base::ManualClock clock_{base::from_unix_millis(time_)};
};

// The recorded reply: a prompt, a tool call and its result, a Markdown
// answer, the title set.
void streamed_reply(Scene& s) { s.recorded("streamed_reply", 35); }
// An empty session, followed.
void empty_session(Scene& s) { s.recorded("streamed_reply", 2); }

std::string pressure(double tokens) {
  return R"({"type":"projections","projections":{"projections":{"contextPressure":{"pressureTokens":)" +
         std::to_string(tokens) + R"(,"contextWindow":100}}}})";
}

struct ScreenCase {
  std::string name;
  uint16_t width;
  uint16_t height;
  std::function<void(Scene&)> build;
};

std::vector<ScreenCase> screen_cases() {
  const std::string sessions = [] {
    std::string items;
    for (int i = 1; i <= 20; ++i) {
      if (i > 1) items += ',';
      items += R"({"session_id":"s)" + std::to_string(i) + R"(","title":"Session number )" + std::to_string(i) + "\"}";
    }
    return R"({"items":[)" + items + "]}";
  }();
  const auto tools = [](Scene& s) {
    streamed_reply(s);
    s.user("Run the checks");
    s.event("tool-call", R"({"call_id":"c_fail","name":"bash","arguments":"{\"cmd\":\"make lint\"}"})");
    s.event("tool-result",
            R"({"call_id":"c_fail","result":{"rendered":"lint: 3 problems\nsrc/a.cc:1: tab\nsrc/b.cc:9: long line","is_error":true}})");
    s.event("tool-call", R"({"call_id":"c_run","name":"bash","arguments":"{\"cmd\":\"make test\"}"})");
  };
  const auto markdown = [](Scene& s) {
    empty_session(s);
    s.user("Explain the layout");
    s.assistant(
        "# Layout\n## Parts\n### Sources\n#### Not a heading\n"
        "- **src/** holds the *components*\n* `make test` runs them\n  - a nested item, one step in\n"
        "1. numbered stays\n"
        "| col | other |\n|-----|-------|\n| a   | b     |\n"
        "```cpp\nint main() { return 0; }  // *not* markup\n```\n"
        "Links [stay](x) and _underscores_ too; ***stars*** and *a**b*.");
  };
  const auto questions = [](Scene& s) {
    empty_session(s);
    s.event("assistant-message",
            R"({"user_question":{"question_id":"q-2","questions":[)"
            R"({"id":"mode","header":"Mode","question":"Which mode?","options":[{"label":"Fast"},{"label":"Careful"}]},)"
            R"({"id":"parts","question":"Which parts?","multi_select":true,"options":[{"label":"Build"},{"label":"Tests"},{"label":"Docs"}]},)"
            R"({"id":"note","question":"Anything else?"}]}})");
    s.key(KeyCode::kDown, 2).type(U" ").key(KeyCode::kDown, 2).type(U" ").key(KeyCode::kDown).type(U"keep logs");
  };
  const auto world = [](Scene& s) {
    empty_session(s);
    s.user("日本語のテキストと中文 mixed with ascii, 한국어도");
    s.assistant("Emoji 😀🚀 take two cells; cafe\u0301 and e\u0301te\u0301 combine; **太字** and `コード`.");
    s.type(U"入力 e\u0301");
  };
  // An escalated command longer than any dialog line, with its reason.
  const auto long_command = [](Scene& s) {
    empty_session(s);
    s.event("turn-start", "{}");
    s.event("assistant-message",
            R"({"approval_request":{"approval_id":"ap-1","tool_name":"bash","arguments":{)"
            R"("command":"find / -xdev -name '*.log' -mtime +30 -print0 | xargs -0 rm -f -- && echo removed-old-logs-from-every-mounted-volume",)"
            R"("justification":"clean the logs outside the workspace","sandbox_permissions":"danger-full-access","timeout_ms":600000}}})");
    s.read();
  };
  // A write of 20 KB: its path first, its content after, to be read on.
  const auto big_write = [](Scene& s) {
    empty_session(s);
    s.event("turn-start", "{}");
    std::string content;
    for (int i = 1; content.size() < 20 * 1024; ++i) content += "line " + std::to_string(i) + "\tof the notes file\n";
    s.event("assistant-message", R"({"approval_request":{"approval_id":"ap-2","tool_name":"write","arguments":{"content":)" +
                                     Scene::quoted(content) +
                                     R"(,"file_path":"/home/user/projects/notes/2026/january/meeting-notes.md"}}})");
    s.read();
  };
  const auto failures = [](Scene& s) {
    empty_session(s);
    s.user("first");
    s.event("turn-start", "{}");
    s.event("assistant-attempt", R"({"code":"llm/http","message":"http 400: model 'm' does not exist or you have no access to it"})");
    s.event("turn-end", R"({"reason":"error","error":"http 400: model 'm' does not exist or you have no access to it"})");
    s.user("second");
    s.event("turn-start", "{}");
    s.event("llm-retry", R"({"failure":"http 500","retry":1,"max_retries":2,"delay_ms":1000})");
    s.event("llm-retry", R"({"failure":"http 500","retry":2,"max_retries":2,"delay_ms":2000})");
    s.event("assistant-attempt", R"({"code":"llm/http","message":"http 500: internal server error"})");
    s.event("turn-end", R"({"reason":"error","error":"http 500: internal server error"})");
  };
  const auto emoji_and_tabs = [](Scene& s) {
    empty_session(s);
    s.user("show the team");
    s.assistant(
        "\U0001F469\u200D\U0001F4BB technologist\n\U0001F468\u200D\U0001F469\u200D\U0001F467 family\n"
        "\U0001F1E9\U0001F1EA flag and cafe\u0301\n\n```\nint main() {\n\treturn 0;\n}\n```\n"
        "name\tsize\nnotes\t7");
  };
  const auto reconnect = [](uint32_t attempt, std::optional<std::string> exit) {
    return [attempt, exit](Scene& s) {
      streamed_reply(s);
      s.send(AppMsg{AppMsg::Disconnected{}});
      s.send(AppMsg{AppMsg::ReconnectAttempt{attempt, 4000, exit}});
    };
  };
  std::vector<ScreenCase> cases = {
      // The recorded reply at every size.
      {"reply_80x24", 80, 24, streamed_reply},
      {"reply_40x24", 40, 24, streamed_reply},
      {"reply_200x50", 200, 50, streamed_reply},
      {"reply_30x10", 30, 10, streamed_reply},
      {"reply_1x1", 1, 1, streamed_reply},
      {"reply_0x0", 0, 0, streamed_reply},
      {"reply_verbose", 80, 30, [](Scene& s) { streamed_reply(s); s.send(test::char_msg(U'o', term::kControl)); }},
      {"tool_calls", 80, 24, tools},
      {"markdown_reply", 80, 30, markdown},
      {"cjk_emoji_combining", 40, 20, world},
      // Dialogs.
      // The snapshot holds a pending approval request.
      {"approval", 80, 24, [](Scene& s) { s.recorded("approval_question_queue", 2); }},
      // The approval allowed; the question the turn asks next.
      {"question_single", 80, 24,
       [](Scene& s) {
         s.recorded("approval_question_queue", 2).type(U"y");
         s.recorded("approval_question_queue", 14, 2).key(KeyCode::kDown);
       }},
      {"questions_multi_free", 80, 24, questions},
      // The option Space toggles is marked in a multi-select question.
      {"question_multi_cursor", 60, 16,
       [](Scene& s) {
         empty_session(s);
         s.event("assistant-message",
                 R"({"user_question":{"question_id":"q-3","questions":[{"id":"parts","question":"Which parts?","multi_select":true,"options":[{"label":"Build"},{"label":"Tests"},{"label":"Docs"}]}]}})");
         s.type(U" ").key(KeyCode::kDown);
       }},
      {"session_picker_20", 80, 24,
       [sessions](Scene& s) {
         streamed_reply(s);
         s.send(AppMsg{AppMsg::RpcDone{AppMsg::Sessions{test::js(sessions)}}}).key(KeyCode::kDown, 15);
       }},
      {"model_picker_empty", 60, 12,
       [](Scene& s) { empty_session(s); s.send(AppMsg{AppMsg::RpcDone{AppMsg::Models{test::js("{}")}}}); }},
      {"help", 80, 24, [](Scene& s) { streamed_reply(s); s.type(U"/help").key(KeyCode::kEnter); }},
      {"help_18_rows", 60, 18, [](Scene& s) { empty_session(s); s.type(U"/").key(KeyCode::kEnter); }},
      {"dialog_30_columns", 30, 12, [](Scene& s) { empty_session(s); s.type(U"/help").key(KeyCode::kEnter); }},
      {"dialog_100_columns", 100, 14, [](Scene& s) { s.recorded("approval_question_queue", 2); }},
      // The slash popup.
      {"popup_all", 80, 24, [](Scene& s) { streamed_reply(s); s.type(U"/"); }},
      {"popup_mo", 80, 24, [](Scene& s) { streamed_reply(s); s.type(U"/mo"); }},
      {"popup_double_slash", 60, 12, [](Scene& s) { empty_session(s); s.type(U"//he"); }},
      {"popup_none_after_space", 60, 12, [](Scene& s) { empty_session(s); s.type(U"/model x"); }},
      // A highlight left beyond the matches (typing resets it; set here)
      // marks the last match.
      {"popup_selection_past_end", 60, 12,
       [](Scene& s) { empty_session(s); s.type(U"/"); s.state().slash_selected = 9; }},
      // Status line, footer and hints.
      {"reconnecting", 60, 12,
       [](Scene& s) { streamed_reply(s); s.send(AppMsg{AppMsg::Disconnected{}}).send(AppMsg{AppMsg::Disconnected{}}).send(AppMsg{AppMsg::Disconnected{}}); }},
      {"gauge_025", 60, 12, [](Scene& s) { empty_session(s); s.frame(pressure(25)); }},
      {"gauge_059", 60, 12, [](Scene& s) { empty_session(s); s.frame(pressure(59)); }},
      {"gauge_080", 60, 12, [](Scene& s) { empty_session(s); s.frame(pressure(80)); }},
      // The reducer keeps the pressure within 0..1; the gauge copes with more.
      {"gauge_120", 60, 12, [](Scene& s) { empty_session(s); s.state().context_pressure = 1.2; }},
      {"title_long_and_busy", 60, 12,
       [](Scene& s) {
         empty_session(s);
         s.event("session-rename", R"({"title":"A title far longer than the status line can ever show in sixty columns"})");
         s.event("turn-start", "{}").send(AppMsg{AppMsg::Tick{}}).send(AppMsg{AppMsg::Tick{}});
       }},
      {"no_title_short_id", 60, 12, [](Scene& s) { empty_session(s); }},
      {"notice", 60, 12, [](Scene& s) { empty_session(s); s.send(AppMsg{AppMsg::Notice{"session/prompt failed: refused"}}); }},
      {"ctrl_c_armed", 60, 12, [](Scene& s) { empty_session(s); s.send(test::char_msg(U'c', term::kControl)); }},
      {"esc_armed", 60, 12,
       [](Scene& s) { empty_session(s); s.event("turn-start", "{}").key(KeyCode::kEsc); }},
      // Transcript windows.
      {"loading", 60, 12, [](Scene&) {}},
      {"loaded_empty", 60, 12, empty_session},
      {"load_more_hint", 60, 16,
       [](Scene& s) {
         s.frame(R"({"type":"snapshot","has_more":true,"records":[{"event":{"seq":40,"time":1,"type":"user-message","data":{"message":{"content":[{"type":"text","text":"older history exists"}]}}}}]})");
       }},
      {"load_more_gone_when_full", 60, 12,
       [](Scene& s) {
         s.frame(R"({"type":"snapshot","has_more":true,"records":[{"event":{"seq":40,"time":1,"type":"user-message","data":{"message":{"content":[{"type":"text","text":"one\ntwo\nthree\nfour\nfive"}]}}}}]})");
       }},
      {"scrolled_up", 60, 16, [](Scene& s) { streamed_reply(s); s.key(KeyCode::kPageUp); }},
      {"scrolled_past_top", 60, 16,
       [](Scene& s) {
         s.frame(R"({"type":"snapshot","has_more":true,"records":[{"event":{"seq":40,"time":1,"type":"user-message","data":{"message":{"content":[{"type":"text","text":"one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\ntwelve"}]}}}}]})");
         s.key(KeyCode::kPageUp, 3);
       }},
      {"streaming_rate", 60, 16,
       [](Scene& s) {
         empty_session(s);
         s.event("turn-start", "{}");
         s.frame(R"({"type":"assistant-stream","frame":{"type":"start","attempt_id":"a1"}})");
         s.frame(R"({"type":"assistant-stream","frame":{"type":"chunk","attempt_id":"a1","time":1000,"chunk":{"type":"reasoning-delta","text":")" +
                 std::string(3983, 'r') + R"("}}})");
         s.frame(R"({"type":"assistant-stream","frame":{"type":"chunk","attempt_id":"a1","time":3000,"chunk":{"type":"text-delta","text":"Streaming **now**"}}})");
       }},
      // One chunk's time only: no rate.
      {"streaming_no_rate", 60, 12,
       [](Scene& s) {
         empty_session(s);
         s.frame(R"({"type":"assistant-stream","frame":{"type":"start","attempt_id":"a1"}})");
         s.frame(R"({"type":"assistant-stream","frame":{"type":"chunk","attempt_id":"a1","time":1000,"chunk":{"type":"text-delta","text":"Just one"}}})");
       }},
      // Every argument of an approval, paths and commands first, wrapped;
      // what does not fit is read on before "y" allows it.
      {"approval_long_command_80x24", 80, 24, long_command},
      {"approval_long_command_40x15", 40, 15, long_command},
      {"approval_long_command_200x60", 200, 60, long_command},
      {"approval_write_20kb_80x24", 80, 24, big_write},
      {"approval_write_20kb_end_80x24", 80, 24, [big_write](Scene& s) { big_write(s); s.drawn(80, 24).key(KeyCode::kEnd); }},
      {"approval_write_20kb_40x15", 40, 15, big_write},
      // Failed turns and retries in the transcript.
      {"failures_80x24", 80, 24, failures},
      {"failures_40x15", 40, 15, failures},
      {"failures_200x60", 200, 60, failures},
      // Emoji sequences, marks and tabs.
      {"emoji_tabs_80x24", 80, 24, emoji_and_tabs},
      {"emoji_tabs_40x15", 40, 15, emoji_and_tabs},
      {"emoji_tabs_200x60", 200, 60, emoji_and_tabs},
      // The connection lost: retrying, not answering, the server gone.
      {"reconnect_lost_80x24", 80, 24, reconnect(2, std::nullopt)},
      {"reconnect_not_answering_80x24", 80, 24, reconnect(5, std::nullopt)},
      {"reconnect_server_exited_80x24", 80, 24, reconnect(2, "was killed by signal 9 (KILL)")},
      {"reconnect_server_exited_40x15", 40, 15, reconnect(2, "was killed by signal 9 (KILL)")},
      // Session rows told apart by age, title, turns and first prompt.
      {"session_picker_rows_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.send(AppMsg{AppMsg::RpcDone{AppMsg::Sessions{test::js(
             R"({"items":[{"session_id":"s1","title":"Files","updated_at":1767225600000,"turns":3,"first_prompt":"find the notes and list them"},)"
             R"({"session_id":"s2","title":"Files","updated_at":1767139200000,"turns":1,"first_prompt":"which files are large"},)"
             R"({"session_id":"s3","updated_at":1767225690000}]})")}}});
       }},
      {"help_wrapped_40x24", 40, 24, [](Scene& s) { empty_session(s); s.type(U"/help").key(KeyCode::kEnter); }},
      // Too small to show the tool with its command: "y" cannot allow.
      {"approval_long_command_20x6", 20, 6, long_command},
      // A new dialog's keys wait; typing on goes to the input line.
      {"approval_held_for_typing_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.typing_on().event("turn-start", "{}").type(U"please also");
         s.event("assistant-message",
                 R"({"approval_request":{"approval_id":"ap-3","tool_name":"bash","arguments":{"command":"ls"}}})");
         s.drawn(80, 24);
         note_drawn(s.state(), base::SteadyTime{});
         s.type(U" check");
       }},
      // An edit's change as a diff, in its approval and in the transcript;
      // bidirectional controls shown, not obeyed.
      {"approval_edit_diff_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.event("turn-start", "{}");
         s.event("assistant-message",
                 R"({"approval_request":{"approval_id":"ap-4","tool_name":"edit","arguments":{"file_path":"/etc/hosts",)"
                 R"("old_string":"127.0.0.1 localhost\n::1 localhost","new_string":"127.0.0.1 localhost\n10.0.0.9 updates\n::1 localhost"}}})");
         s.read();
       }},
      {"approval_bidi_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.event("turn-start", "{}");
         s.event("assistant-message",
                 R"({"approval_request":{"approval_id":"ap-5","tool_name":"bash","arguments":{"command":"echo safe \u202e; rm -rf ~ #"}}})");
         s.read();
       }},
      {"tool_edit_diff_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.user("fix the hosts file");
         s.event("tool-call",
                 R"({"call_id":"e1","name":"edit","arguments":"{\"file_path\":\"hosts\",\"old_string\":\"a\\nb\\nc\\nd\\ne\\nf\\ng\",\"new_string\":\"a\\nB\\nC\\nD\\nE\\nf\\ng\"}"})");
         s.event("tool-result", R"({"call_id":"e1","result":{"rendered":"edited hosts","is_error":false}})");
       }},
      // Each question keeps its own choice, marked; the highlight moves on.
      {"questions_chosen_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.event("assistant-message",
                 R"({"user_question":{"question_id":"q-4","questions":[)"
                 R"({"id":"a","question":"Which colour?","options":[{"label":"red"},{"label":"blue"}]},)"
                 R"({"id":"b","question":"Which size?","options":[{"label":"small"},{"label":"large"}]}]}})");
         s.read().key(KeyCode::kDown).key(KeyCode::kEnter);
       }},
      // Prompts queued when a turn was interrupted wait for the user.
      {"queue_waiting_40x15", 40, 15,
       [](Scene& s) {
         empty_session(s);
         s.user("first").event("turn-start", "{}");
         s.frame(R"({"type":"queue","session_id":")" + std::string(kDrawSession) + R"(","items":[)"
                 R"({"item_id":"i1","content":[{"type":"text","text":"second"}]},{"item_id":"i2","content":[{"type":"text","text":"third"}]}]})");
         s.event("turn-end", R"({"reason":"interrupted","turn":1})");
         s.frame(R"({"type":"queue","session_id":")" + std::string(kDrawSession) + R"(","items":[)"
                 R"({"item_id":"i1","waiting":true,"content":[{"type":"text","text":"second"}]},)"
                 R"({"item_id":"i2","waiting":true,"content":[{"type":"text","text":"third"}]}]})");
       }},
      // A cold start: no provider offers a model.
      {"no_provider_80x24", 80, 24,
       [](Scene& s) {
         s.frame(R"({"type":"snapshot","records":[],"projections":{"projections":{},"cursor":0}})");
         s.send(AppMsg{AppMsg::ModelList{test::js(R"({"groups":[]})")}});
       }},
      {"no_model_40x15", 40, 15,
       [](Scene& s) { s.frame(R"({"type":"snapshot","records":[],"projections":{"projections":{},"cursor":0}})"); }},
      // Esc set the draft aside.
      {"draft_cleared_40x15", 40, 15, [](Scene& s) { empty_session(s); s.type(U"a draft").key(KeyCode::kEsc); }},
      // The picker marks this session.
      {"session_picker_current_80x24", 80, 24,
       [](Scene& s) {
         empty_session(s);
         s.send(AppMsg{AppMsg::RpcDone{AppMsg::Sessions{test::js(
             R"({"items":[{"session_id":"s9","title":"Other"},{"session_id":")" + std::string(kDrawSession) +
             R"(","title":"This one"}]})")}}});
       }},
      // More lines typed than the box holds: those around the cursor.
      {"composer_many_lines_40x15", 40, 15,
       [](Scene& s) {
         empty_session(s);
         for (int i = 1; i <= 9; ++i) {
           if (i > 1) s.send(test::char_msg(U'j', term::kControl));
           s.type(U"line " + std::u32string(1, static_cast<char32_t>(U'0' + i)));
         }
         s.key(KeyCode::kUp, 0);
       }},
      // The queue and the input box.
      {"queue_three_long", 80, 14,
       [](Scene& s) {
         empty_session(s);
         const std::string long_text(100, 'q');
         s.frame(R"({"type":"queue","session_id":")" + std::string(kDrawSession) + R"(","items":[)"
                 R"({"content":[{"type":"text","text":")" + long_text + R"("}]},)"
                 R"({"content":[{"type":"text","text":"second"}]},{"content":[{"type":"text","text":"third"}]}]})");
       }},
      {"composer_cursor_end", 40, 10, [](Scene& s) { empty_session(s); s.type(U"ab"); }},
      {"composer_cursor_start", 40, 10, [](Scene& s) { empty_session(s); s.type(U"ab").key(KeyCode::kHome); }},
      {"composer_newline", 40, 10,
       [](Scene& s) {
         empty_session(s);
         s.type(U"first line").send(test::char_msg(U'j', term::kControl)).type(U"second").key(KeyCode::kLeft, 3);
       }},
      // Typed past the box: the line moves so that the cursor stays in it.
      {"composer_scrolls_to_cursor", 30, 10,
       [](Scene& s) { empty_session(s); s.type(U"a line that runs past the box: 日本語"); }},
  };
  return cases;
}

// The golden text of a frame.
std::string golden_text(const term::Buffer& buf) {
  const term::Rect area = buf.area();
  std::vector<term::Style> styles;  // by letter
  std::string rows;
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto letter = [&](const term::Style& st) -> char {
    if (st.plain()) return '.';
    auto it = std::find(styles.begin(), styles.end(), st);
    if (it == styles.end()) it = styles.insert(styles.end(), st);
    const std::size_t i = static_cast<std::size_t>(it - styles.begin());
    return i < kLetters.size() ? kLetters[i] : '?';
  };
  for (uint16_t y = 0; y < area.height; ++y) {
    std::string style_row;
    for (uint16_t x = 0; x < area.width; ++x) style_row += letter(buf.at(x, y).style);
    while (!style_row.empty() && style_row.back() == '.') style_row.pop_back();
    rows += "|" + term::testing::trim_end_spaces(buf.row_text(y)) + "\n";
    if (!style_row.empty()) rows += " " + style_row + "\n";
  }
  std::string head = "screen " + std::to_string(area.width) + "x" + std::to_string(area.height) + "\nstyles";
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const term::Style& st = styles[i];
    head += std::string(" ") + kLetters[i] + "=";
    std::string parts;
    if (st.fg) parts += "fg" + std::to_string(*st.fg);
    for (auto [on, name] : {std::pair{st.bold, "bold"}, {st.italic, "italic"}, {st.underlined, "underlined"},
                            {st.reversed, "reversed"}}) {
      if (on) parts += std::string(parts.empty() ? "" : "+") + name;
    }
    head += parts;
  }
  return head + "\n" + rows;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

term::Buffer drawn(const ScreenCase& c, LineCache* keep = nullptr) {
  Scene scene(c.width, c.height);
  c.build(scene);
  term::Buffer buf(term::Rect{0, 0, c.width, c.height});
  LineCache cache;
  draw(buf, scene.state(), keep ? *keep : cache);
  return buf;
}

TEST(Screens, Golden) {
  const bool rewrite = std::getenv("BRELM_REWRITE_GOLDEN") != nullptr;
  for (const ScreenCase& c : screen_cases()) {
    const std::string text = golden_text(drawn(c));
    const std::string path = kDrawDir + "screens/" + c.name + ".txt";
    if (rewrite) {
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(read_file(path), text) << c.name << " (BRELM_REWRITE_GOLDEN=1 writes " << path << ")";
  }
}

// The bytes of each screen, drawn as a change from the screen before it of
// the same size, fed to tmux: the terminal shows our text, cell for cell.
TEST(Screens, TmuxShowsTheGoldenText) {
  if (!term::testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::map<std::pair<uint16_t, uint16_t>, term::Buffer> before;
  for (const ScreenCase& c : screen_cases()) {
    if (c.width < 2 || c.height < 2) continue;  // tmux needs a pane of some size
    const term::Buffer buf = drawn(c);
    term::Screen screen;
    std::string bytes;
    const auto key = std::pair{c.width, c.height};
    const auto copy = [&](const term::Buffer& from) {
      term::Buffer& into = screen.begin_frame(c.width, c.height);
      into = from;
      bytes += screen.end_frame();
    };
    if (before.count(key)) copy(before[key]);
    copy(buf);
    before[key] = buf;
    std::vector<std::string> want;
    for (uint16_t y = 0; y < c.height; ++y) want.push_back(term::testing::trim_end_spaces(buf.row_text(y)));
    const auto got = term::testing::tmux_screen(bytes, c.width, c.height, want);
    ASSERT_TRUE(got.has_value()) << "tmux did not start";
    EXPECT_EQ(*got, want) << c.name;
  }
}

// "y" allows a call only once every line of it was drawn: End jumps to the
// last lines without drawing those between, so they are still to be read;
// a width change lays the lines out anew; a dialog too small to show the
// tool with what it acts on cannot allow at all. Each key is followed by
// a frame, as the event loop draws after each message.
TEST(Draw, AnApprovalIsAllowedOnlyOnceEveryLineWasDrawn) {
  std::string command;
  for (int i = 1; i <= 79; ++i) command += "echo step-" + std::to_string(i) + "\n";
  const std::string request = R"({"approval_request":{"approval_id":"long","tool_name":"bash","arguments":{"command":)" +
                              Scene::quoted(command) + "}}}";
  const Effect allow{Effect::Approve{"long", std::nullopt}};
  struct Case {
    std::string_view name;
    uint16_t width;
    uint16_t height;
    std::vector<KeyCode> keys;  // before "y"
    std::optional<std::pair<uint16_t, uint16_t>> resized;  // after the keys, before "y"
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"End jumps over the middle", 80, 24, {KeyCode::kEnd}, std::nullopt,
       "read the whole request before allowing it (\u2193 PgDn)"},
      {"End, then back up a page at a time to the top", 80, 24,
       {KeyCode::kEnd, KeyCode::kPageUp, KeyCode::kPageUp, KeyCode::kPageUp, KeyCode::kPageUp, KeyCode::kPageUp,
        KeyCode::kPageUp},
       std::nullopt, std::nullopt},
      {"a page at a time to the end", 80, 24,
       {KeyCode::kPageDown, KeyCode::kPageDown, KeyCode::kPageDown, KeyCode::kPageDown, KeyCode::kPageDown,
        KeyCode::kPageDown},
       std::nullopt, std::nullopt},
      {"half read, then the width changed", 80, 24, {KeyCode::kPageDown, KeyCode::kPageDown, KeyCode::kPageDown},
       std::pair<uint16_t, uint16_t>{60, 24}, "read the whole request before allowing it (\u2193 PgDn)"},
      {"a dialog too small for the tool and its command", 20, 6, {KeyCode::kEnd}, std::nullopt,
       "enlarge the terminal to approve: the dialog cannot show the tool and what it acts on"},
  };
  for (const Case& c : cases) {
    Scene s(c.width, c.height);
    empty_session(s);
    s.event("turn-start", "{}").event("assistant-message", request);
    s.read();
    for (KeyCode k : c.keys) s.key(k).drawn(c.width, c.height);
    if (c.resized) s.drawn(c.resized->first, c.resized->second);
    s.send(test::char_msg(U'y'));
    EXPECT_EQ(s.state().modal.has_value(), c.refusal.has_value()) << c.name;
    EXPECT_EQ(s.state().refusal, c.refusal) << c.name;
  }
  // Read whole at 20 × 6 a line at a time, it still cannot be allowed
  // there; drawn larger, it can.
  Scene s(20, 6);
  empty_session(s);
  s.event("turn-start", "{}").event("assistant-message", R"({"approval_request":{"approval_id":"short","tool_name":"bash","arguments":{"command":"ls"}}})");
  s.read();
  for (int i = 0; i < 6; ++i) s.key(KeyCode::kDown).drawn(20, 6);
  EXPECT_TRUE(s.state().view.dialog_read);
  EXPECT_FALSE(s.state().view.dialog_head_fits);
  s.send(test::char_msg(U'y'));
  ASSERT_TRUE(s.state().modal);
  s.drawn(80, 24).send(test::char_msg(U'y'));
  EXPECT_FALSE(s.state().modal);
}

TEST(Draw, ViewFiguresAndTheCacheAcrossFrames) {
  Scene scene;
  streamed_reply(scene);
  AppState& s = scene.state();
  LineCache cache;
  term::Buffer buf(term::Rect{0, 0, 60, 20});
  draw(buf, s, cache);
  // Band 1 is 20 - 1 - 1 - 1 - 3 - 1 = 13 rows, 11 inside; 58 columns.
  EXPECT_EQ(s.view.width, 58);
  EXPECT_EQ(s.view.height, 11u);
  EXPECT_EQ(s.view.lines, cache.line_count());
  ASSERT_NE(s.view.item_lines, nullptr);
  std::size_t counted = 0;
  for (const ChatItem& item : s.transcript.items) counted += s.view.item_lines(item, 58, false);
  EXPECT_EQ(counted, cache.line_count());

  const uint64_t built = cache.items_built();
  scene.send(AppMsg{AppMsg::Tick{}}).type(U"typing").key(KeyCode::kPageUp);
  draw(buf, s, cache);
  EXPECT_EQ(cache.items_built(), built) << "ticks, typing and scrolling build nothing";
  scene.send(test::char_msg(U'o', term::kControl));  // verbose
  draw(buf, s, cache);
  EXPECT_EQ(cache.items_built(), 2 * built);
  term::Buffer wider(term::Rect{0, 0, 70, 20});
  draw(wider, s, cache);
  EXPECT_EQ(cache.items_built(), 3 * built);
  scene.assistant("one more");
  draw(wider, s, cache);
  EXPECT_EQ(cache.items_built(), 3 * built + 1);
}

// The footer's address is a launch URL: shown whole or not at all, the
// brand giving way to it first, the gauge kept.
TEST(Draw, TheFootersAddressIsWholeOrLeftOut) {
  const std::string url = "http://127.0.0.1:41234/?token=" + std::string(43, 'T');
  struct Case {
    uint16_t width;
    bool gauge;
    std::string footer;
  };
  const std::string bar = "  ▓▓▓░░░░░░░ 25%";
  const std::vector<Case> cases = {
      {120, true, " Y-Lorn " + url + bar},
      {91, true, " " + url + bar},
      {89, true, " Y-Lorn" + bar},
      {81, false, " Y-Lorn " + url},
      {80, false, " " + url},
      {73, false, " Y-Lorn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.gauge ? " with the gauge" : ""));
    AppState s(url, std::string(kDrawSession));
    if (c.gauge) s.context_pressure = 0.25;
    LineCache cache;
    term::Buffer buf(term::Rect{0, 0, c.width, 12});
    draw(buf, s, cache);
    EXPECT_EQ(term::testing::trim_end_spaces(buf.row_text(11)), c.footer);
  }
}

}  // namespace
}  // namespace brelm::tui::ui
