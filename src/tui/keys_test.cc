#include "tui/keys.h"

#include <gtest/gtest.h>

#include <functional>

#include "tui/test_support.h"

namespace brelm::tui {
namespace {

using std::chrono::milliseconds;
using term::KeyCode;
using test::char_msg;
using test::code_msg;
using test::key_msg;

AppMsg paste_of(std::string text) {
  return AppMsg{AppMsg::Terminal{term::Event{term::Paste{std::move(text)}}}};
}
AppMsg event_msg(term::Event e) { return AppMsg{AppMsg::Terminal{std::move(e)}}; }

// Messages run through the reducer on a manual clock (each after its
// pause); the state after the last must equal the set-up state with the
// expected changes, and the last message yields `want` and redraws or not.
struct KeyCase {
  std::string_view name;
  std::function<void(AppState&)> setup;
  std::vector<std::pair<int, AppMsg>> steps;  // milliseconds to wait, message
  Effect want;
  std::function<void(AppState&, base::SteadyTime t0)> expect;
  bool redraw = true;
};

void typed(AppState& s, std::string_view text) {
  s.composer.insert_str(text);
}

// Each case from a fresh state: the last message's effect, whether the
// last message asked for a frame, and the state it leaves.
void run_cases(std::vector<KeyCase>& cases) {
  for (KeyCase& c : cases) {
    base::ManualClock clock;
    const base::SteadyTime t0 = clock.steady_now();
    AppState s("http://x", "s1");
    c.setup(s);
    AppState want = s;
    c.expect(want, t0);
    Effect last = no_effect();
    for (auto& [wait, msg] : c.steps) {
      clock.advance(milliseconds(wait));
      s.dirty = false;
      last = reduce(s, std::move(msg), clock);
    }
    EXPECT_EQ(last, c.want) << c.name;
    EXPECT_EQ(s.dirty, c.redraw) << c.name;
    test::expect_same_state(s, want, c.name);
  }
}

TEST(KeysTest, GlobalKeysInputAndScrolling) {
  const auto idle = [](AppState&) {};
  const auto busy = [](AppState& s) { s.busy = true; };
  const auto ctrl_c = [] { return char_msg(U'c', term::kControl); };
  const auto esc = [] { return code_msg(KeyCode::kEsc); };
  const auto scrolled = [](uint16_t n) { return [n](AppState& s) { s.scroll = n; }; };
  // A drawing that held `lines` lines in a window `height` high, with
  // older history on the server.
  const auto drawn = [](std::size_t lines, std::size_t height, std::optional<uint16_t> scroll) {
    return [=](AppState& s) {
      s.view.lines = lines;
      s.view.height = height;
      s.scroll = scroll;
      s.has_older = true;
      s.transcript.oldest_seq = 5;
    };
  };
  std::vector<KeyCase> cases;
  cases.push_back({"Ctrl+C twice within the window quits", idle, {{0, ctrl_c()}, {500, ctrl_c()}},
                   Effect{Effect::Quit{}}, [](AppState& s, auto t0) {
                     s.ctrl_c_armed_at = t0;
                     s.quit = true;
                   }, false});
  cases.push_back({"a second Ctrl+C after the window arms again", idle,
                   {{0, ctrl_c()}, {1200, ctrl_c()}}, no_effect(),
                   [](AppState& s, auto t0) { s.ctrl_c_armed_at = t0 + milliseconds(1200); }});
  cases.push_back({"any other key cancels the exit confirmation and acts", idle,
                   {{0, ctrl_c()}, {100, char_msg(U'x')}}, no_effect(),
                   [](AppState& s, auto) { s.composer.insert(U'x'); }});
  cases.push_back({"Ctrl+O keeps the confirmation", idle,
                   {{0, ctrl_c()}, {100, char_msg(U'o', term::kControl)}}, no_effect(),
                   [](AppState& s, auto t0) {
                     s.ctrl_c_armed_at = t0;
                     s.verbose = true;
                   }});
  cases.push_back({"Esc twice within the window interrupts a turn", busy,
                   {{0, esc()}, {300, esc()}}, Effect{Effect::Cancel{}}, [](AppState&, auto) {}});
  cases.push_back({"Esc while idle only redraws", idle, {{0, esc()}, {300, esc()}}, no_effect(),
                   [](AppState&, auto) {}});
  cases.push_back({"an Esc after the window arms again", busy, {{0, esc()}, {900, esc()}},
                   no_effect(),
                   [](AppState& s, auto t0) { s.esc_armed_at = t0 + milliseconds(900); }});
  cases.push_back({"Esc clears the exit confirmation; Ctrl+C keeps the interrupt one", busy,
                   {{0, ctrl_c()}, {100, esc()}, {100, ctrl_c()}}, no_effect(),
                   [](AppState& s, auto t0) {
                     s.esc_armed_at = t0 + milliseconds(100);
                     s.ctrl_c_armed_at = t0 + milliseconds(200);
                   }});
  cases.push_back({"Ctrl+D quits at once", idle, {{0, char_msg(U'd', term::kControl)}},
                   Effect{Effect::Quit{}}, [](AppState& s, auto) { s.quit = true; }, false});
  cases.push_back({"a key release changes nothing, not even the notice",
                   [](AppState& s) { s.notice = "n"; },
                   {{0, event_msg(term::Key{KeyCode::kChar, U'a', 0, 0, term::KeyKind::kRelease})}},
                   no_effect(), [](AppState&, auto) {}, false});
  cases.push_back({"any key press clears the notice", [](AppState& s) { s.notice = "n"; },
                   {{0, key_msg(term::Key{KeyCode::kFunction, 0, 5, 0, term::KeyKind::kPress})}}, no_effect(),
                   [](AppState& s, auto) { s.notice.reset(); }});
  cases.push_back({"paste line ends become one newline each", idle,
                   {{0, paste_of("a\r\nb\rc\n")}}, no_effect(),
                   [](AppState& s, auto) { typed(s, "a\nb\nc\n"); }});
  cases.push_back({"a paste resets the popup highlight", [](AppState& s) {
                     typed(s, "/");
                     s.slash_selected = 2;
                   },
                   {{0, paste_of("m")}}, no_effect(), [](AppState& s, auto) {
                     typed(s, "m");
                     s.slash_selected = 0;
                   }});
  cases.push_back({"a paste into an approval dialog is dropped",
                   [](AppState& s) { s.modal = Modal{Modal::Approval{ApprovalModal{"a", "t", ""}}}; },
                   {{0, paste_of("x")}}, no_effect(), [](AppState&, auto) {}});
  cases.push_back({"Enter on blanks sends and records nothing", [](AppState& s) { typed(s, " \n "); },
                   {{0, code_msg(KeyCode::kEnter)}}, no_effect(),
                   [](AppState& s, auto) { s.composer = Composer{}; }});
  cases.push_back({"Enter sends as typed and echoes trimmed", [](AppState& s) { typed(s, " hi "); },
                   {{0, code_msg(KeyCode::kEnter)}}, Effect{Effect::Send{" hi "}},
                   [](AppState& s, auto) {
                     s.composer = Composer{};
                     s.composer.history = {" hi "};
                     s.transcript.push_echo("hi");
                   }});

  cases.push_back({"Ctrl+J inserts a newline", [](AppState& s) { typed(s, "ab"); },
                   {{0, code_msg(KeyCode::kLeft)}, {0, char_msg(U'j', term::kControl)}}, no_effect(),
                   [](AppState& s, auto) {
                     s.composer.text = "a\nb";
                     s.composer.cursor = 2;
                   }});
  cases.push_back({"Alt+J does nothing", idle, {{0, char_msg(U'j', term::kAlt)}}, no_effect(),
                   [](AppState&, auto) {}, false});
  cases.push_back({"Shift with a non-character key does nothing", idle,
                   {{0, code_msg(KeyCode::kLeft, term::kShift)}}, no_effect(), [](AppState&, auto) {},
                   false});
  cases.push_back({"Insert and Back-Tab do nothing", [](AppState& s) { typed(s, "x"); },
                   {{0, code_msg(KeyCode::kInsert)}, {0, code_msg(KeyCode::kBackTab, term::kShift)}},
                   no_effect(), [](AppState&, auto) {}, false});
  cases.push_back({"G into a composer with text is typed", [](AppState& s) { typed(s, "a"); },
                   {{0, char_msg(U'G', term::kShift)}}, no_effect(),
                   [](AppState& s, auto) { s.composer.insert(U'G'); }});
  cases.push_back({"G (with Shift) on an empty composer while scrolled follows the newest line",
                   scrolled(25), {{0, char_msg(U'G', term::kShift)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"G on an empty composer while following is typed", idle,
                   {{0, char_msg(U'G', term::kShift)}}, no_effect(),
                   [](AppState& s, auto) { s.composer.insert(U'G'); }});
  cases.push_back({"End on an empty composer follows the newest line", scrolled(3),
                   {{0, code_msg(KeyCode::kEnd)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"Page Down while following does nothing", idle,
                   {{0, code_msg(KeyCode::kPageDown)}}, no_effect(), [](AppState&, auto) {}, false});
  cases.push_back({"Page Down from 25 leaves 15", scrolled(25), {{0, code_msg(KeyCode::kPageDown)}},
                   no_effect(), [](AppState& s, auto) { s.scroll = 15; }});
  cases.push_back({"Page Down from 8 follows again", scrolled(8), {{0, code_msg(KeyCode::kPageDown)}},
                   no_effect(), [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"Page Up with text in the composer does nothing", [](AppState& s) { typed(s, "x"); },
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(), [](AppState&, auto) {}, false});
  cases.push_back({"the first Page Up scrolls a window's height less one line", drawn(100, 20, std::nullopt),
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 19; }});
  cases.push_back({"Page Up moves a page more", drawn(100, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 29; }});
  cases.push_back({"Page Down moves a page back", drawn(100, 20, 30),
                   {{0, code_msg(KeyCode::kPageDown)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 11; }});
  cases.push_back({"Page Up stops at the top and asks for older history", drawn(35, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}}, Effect{Effect::LoadOlder{}},
                   [](AppState& s, auto) {
                     s.scroll = 15;
                     s.page_pending = true;
                   }});
  cases.push_back({"Page Up at the top asks for older history once", drawn(35, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}, {0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) {
                     s.scroll = 15;
                     s.page_pending = true;
                   }});
  cases.push_back({"a short transcript: the first Page Up already shows the top", drawn(8, 20, std::nullopt),
                   {{0, code_msg(KeyCode::kPageUp)}}, Effect{Effect::LoadOlder{}},
                   [](AppState& s, auto) {
                     s.scroll = 19;
                     s.page_pending = true;
                   }});
  cases.push_back({"no older history, no request", [](AppState& s) {
                     s.view.lines = 8;
                     s.transcript.oldest_seq = 5;
                   },
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 10; }});
  cases.push_back({"a resize redraws; focus and a click do nothing", idle,
                   {{0, event_msg(term::Focus{true})}, {0, event_msg(term::Mouse{})},
                    {0, event_msg(term::Resize{80, 24})}},
                   no_effect(), [](AppState&, auto) {}});
  cases.push_back({"focus changes do not redraw", idle, {{0, event_msg(term::Focus{false})}},
                   no_effect(), [](AppState&, auto) {}, false});

  run_cases(cases);
}

// The keys people expect of a line editor and a full-screen program, each
// with its effect on the state.
TEST(KeysTest, EditingKeysEscapeWheelAndSuspend) {
  const auto line = [](std::string_view text, std::size_t cursor) {
    return [text, cursor](AppState& s) {
      s.composer.insert_str(text);
      s.composer.cursor = cursor;
    };
  };
  const auto now_reads = [](std::string_view text, std::size_t cursor) {
    return [text, cursor](AppState& s, auto) {
      s.composer.text = text;
      s.composer.cursor = cursor;
    };
  };
  const auto ctrl = [](char32_t c) { return char_msg(c, term::kControl); };
  const auto alt = [](char32_t c) { return char_msg(c, term::kAlt); };
  const auto wheel = [](uint32_t button) { return event_msg(term::Mouse{button, 10, 5, false}); };
  const auto text = line("one two three", 13);
  std::vector<KeyCase> cases;
  cases.push_back({"Ctrl+A to the start", text, {{0, ctrl(U'a')}}, no_effect(), now_reads("one two three", 0)});
  cases.push_back({"Ctrl+E to the end", line("one two three", 2), {{0, ctrl(U'e')}}, no_effect(),
                   now_reads("one two three", 13)});
  cases.push_back({"Alt+B a word back, twice", text, {{0, alt(U'b')}, {0, alt(U'b')}}, no_effect(),
                   now_reads("one two three", 4)});
  cases.push_back({"Alt+F past the next word", line("one two three", 0), {{0, alt(U'f')}}, no_effect(),
                   now_reads("one two three", 3)});
  cases.push_back({"Ctrl+K deletes to the end", line("one two three", 3), {{0, ctrl(U'k')}}, no_effect(),
                   now_reads("one", 3)});
  cases.push_back({"Ctrl+U deletes to the start", line("one two three", 4), {{0, ctrl(U'u')}}, no_effect(),
                   now_reads("two three", 0)});
  cases.push_back({"Ctrl+W deletes the word before, spaces after it too", line("one two  ", 9),
                   {{0, ctrl(U'w')}}, no_effect(), now_reads("one ", 4)});
  cases.push_back({"Alt+Backspace deletes the word before", text,
                   {{0, code_msg(KeyCode::kBackspace, term::kAlt)}}, no_effect(), now_reads("one two ", 8)});
  cases.push_back({"Shift+Enter and Alt+Enter start a new line", line("ab", 1),
                   {{0, code_msg(KeyCode::kEnter, term::kShift)}, {0, code_msg(KeyCode::kEnter, term::kAlt)}},
                   no_effect(), now_reads("a\n\nb", 3)});
  cases.push_back({"Tab outside a command name is text", line("a", 1), {{0, code_msg(KeyCode::kTab)}},
                   no_effect(), now_reads("a\t", 2)});
  cases.push_back({"Esc clears the input, also while a turn runs, and arms nothing",
                   [](AppState& s) {
                     s.busy = true;
                     s.composer.insert_str("draft");
                   },
                   {{0, code_msg(KeyCode::kEsc)}}, no_effect(), now_reads("", 0)});
  cases.push_back({"Esc closes the command popup with the command typed", line("/mo", 3),
                   {{0, code_msg(KeyCode::kEsc)}}, no_effect(), now_reads("", 0)});
  cases.push_back({"Up and Down keep browsing the history over a command", [](AppState& s) {
                     s.composer.history = {"first", "/help"};
                   },
                   {{0, code_msg(KeyCode::kUp)}, {0, code_msg(KeyCode::kUp)}}, no_effect(),
                   [](AppState& s, auto) {
                     s.composer.text = "first";
                     s.composer.cursor = 5;
                     s.composer.history_pos = 2;
                     s.composer.saved_input = "";
                   }});
  cases.push_back({"Ctrl+L asks for a whole redraw", [](AppState&) {}, {{0, ctrl(U'l')}}, no_effect(),
                   [](AppState& s, auto) { s.redraw_all = true; }});
  cases.push_back({"Ctrl+Z suspends", [](AppState&) {}, {{0, ctrl(U'z')}}, no_effect(),
                   [](AppState& s, auto) { s.suspend = true; }});
  cases.push_back({"the wheel scrolls the transcript three lines", [](AppState& s) { s.view.lines = 100; s.view.height = 20; },
                   {{0, wheel(64)}, {0, wheel(64)}, {0, wheel(65)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 3; }});
  cases.push_back({"the wheel down to the bottom follows the newest line", [](AppState& s) { s.scroll = 2; },
                   {{0, wheel(65)}}, no_effect(), [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"the wheel with a modifier held still scrolls", [](AppState& s) { s.view.lines = 100; s.view.height = 20; },
                   {{0, wheel(64 | 16)}}, no_effect(), [](AppState& s, auto) { s.scroll = 3; }});
  cases.push_back({"the wheel scrolls an open approval dialog",
                   [](AppState& s) {
                     s.modal = Modal{Modal::Approval{ApprovalModal{"a", "t", "", {}}}};
                     s.view.dialog_id = "a";
                     s.view.dialog_lines = 40;
                     s.view.dialog_rows = 10;
                   },
                   {{0, wheel(65)}}, no_effect(),
                   [](AppState& s, auto) { std::get<Modal::Approval>(s.modal->value).dialog.scroll = 3; }});

  run_cases(cases);
}

}  // namespace
}  // namespace brelm::tui
