/*
 * Drives the reducer with key, paste, mouse, resize and tick messages on a hand-moved clock and
 * checks what comes out. The first two tests build tables of cases for run_cases, which copies the
 * set-up state, applies the expected changes to the copy and compares it with the state the
 * messages leave. The dialog test has a table of its own, since there the order of typing, opening
 * and drawing matters; it compares the effects, the input text and whether a dialog is still open.
 * Time moves just by the waits written in the steps, so a limit such as 800 ms is tested without
 * sleeping.
 */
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
  // The wait comes before its message, so {0, a}, {500, b} delivers b 500 ms after a. The messages
  // are moved out as they run, so a case can run once.
  std::vector<std::pair<int, AppMsg>> steps;  // milliseconds to wait, message
  Effect want;
  // Called with a copy of the set-up state before a message has run, and with the clock's start as
  // t0. A message's own time is therefore t0 plus the waits up to and including its own.
  std::function<void(AppState&, base::SteadyTime t0)> expect;
  // Compared with the dirty flag after the last message; earlier messages may ask for a frame
  // unnoticed.
  bool redraw = true;
};

// Puts text into the input line without going through reduce, so a set-up draft does not count as
// recent typing.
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
    // Copied after the setup and before the first message: a field the case does not list must end
    // as the setup left it, so an unexpected side effect fails too.
    AppState want = s;
    c.expect(want, t0);
    Effect last = no_effect();
    for (auto& [wait, msg] : c.steps) {
      clock.advance(milliseconds(wait));
      // Cleared before each message, or a redraw asked for by an earlier step would pass for one
      // by the last.
      s.dirty = false;
      // Overwrites the effect of the step before, so a case can show that a repeated key no longer
      // yields what its first press did.
      last = reduce(s, std::move(msg), clock);
    }
    EXPECT_EQ(last, c.want) << c.name;
    EXPECT_EQ(s.dirty, c.redraw) << c.name;
    // When the last key came is the dialogs' typing guard's (its own test).
    want.typed_at = s.typed_at;
    test::expect_same_state(s, want, c.name);
  }
}

TEST(KeysTest, GlobalKeysInputAndScrolling) {
  // Setups and messages are built by small lambdas, because a message is used up when it runs and
  // each step needs a fresh one.
  const auto idle = [](AppState&) {};
  const auto busy = [](AppState& s) { s.busy = true; };
  const auto ctrl_c = [] { return char_msg(U'c', term::kControl); };
  const auto esc = [] { return code_msg(KeyCode::kEsc); };
  const auto scrolled = [](uint16_t n) { return [n](AppState& s) { s.scroll = n; }; };
  // A drawing that held `lines` lines in a window `height` high, with
  // older history on the server.
  const auto drawn = [](std::size_t lines, std::size_t height, std::optional<uint16_t> scroll) {
    // Captures by value, since the returned setup runs long after these parameters are gone. Both
    // has_older and oldest_seq are set so that reaching the top can ask for more history.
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
  // 1200 ms is past the 800 ms window, so the second press counts as a first one: the armed time
  // moves to t0 + 1200 and nothing quits.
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
  // No change is listed, so the interrupt also disarms Esc, and busy stays true after the Cancel
  // effect is returned.
  cases.push_back({"Esc twice within the window interrupts a turn", busy,
                   {{0, esc()}, {300, esc()}}, Effect{Effect::Cancel{}}, [](AppState&, auto) {}});
  cases.push_back({"Esc while idle only redraws", idle, {{0, esc()}, {300, esc()}}, no_effect(),
                   [](AppState&, auto) {}});
  cases.push_back({"an Esc after the window arms again", busy, {{0, esc()}, {900, esc()}},
                   no_effect(),
                   [](AppState& s, auto t0) { s.esc_armed_at = t0 + milliseconds(900); }});
  // The two confirmations do not treat each other alike. Esc at 100 ms drops the exit one armed at
  // 0, so Ctrl+C at 200 ms arms again instead of quitting, although it is well within 800 ms of
  // the first. The Esc armed at 100 ms survives that Ctrl+C.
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
  // F5 does nothing else here, which shows that clearing the notice does not depend on the key
  // having a use, and that it alone is worth a redraw.
  cases.push_back({"any key press clears the notice", [](AppState& s) { s.notice = "n"; },
                   {{0, key_msg(term::Key{KeyCode::kFunction, 0, 5, 0, term::KeyKind::kPress})}}, no_effect(),
                   [](AppState& s, auto) { s.notice.reset(); }});
  cases.push_back({"paste line ends become one newline each", idle,
                   {{0, paste_of("a\r\nb\rc\n")}}, no_effect(),
                   [](AppState& s, auto) { typed(s, "a\nb\nc\n"); }});
  // The line grows from "/" to "/m", whose matches need not be those of "/", so a highlight kept
  // at 2 could end up on another command.
  cases.push_back({"a paste resets the popup highlight", [](AppState& s) {
                     typed(s, "/");
                     s.slash_selected = 2;
                   },
                   {{0, paste_of("m")}}, no_effect(), [](AppState& s, auto) {
                     typed(s, "m");
                     s.slash_selected = 0;
                   }});
  // Starts from a dialog that already takes keys. The paste leaves a draft behind, and a draft
  // holds the dialog, so ready has to fall back to false or the next key typed could decide the
  // approval.
  cases.push_back({"a paste into an approval dialog goes to the input line, which holds the dialog again",
                   [](AppState& s) { s.modal = test::ready(Modal{Modal::Approval{ApprovalModal{"a", "t", ""}}}); },
                   {{0, paste_of("x")}}, no_effect(), [](AppState& s, auto now) {
                     s.composer.insert_str("x");
                     s.typed_at = now;
                     s.modal->ready = false;
                     s.modal->held_for_typing = true;
                   }});
  cases.push_back({"Enter on blanks sends and records nothing", [](AppState& s) { typed(s, " \n "); },
                   {{0, code_msg(KeyCode::kEnter)}}, no_effect(),
                   [](AppState& s, auto) { s.composer = Composer{}; }});
  // The spaces stay in what is sent and in the history; trimming applies to the echo in the
  // transcript.
  cases.push_back({"Enter sends as typed and echoes trimmed", [](AppState& s) { typed(s, " hi "); },
                   {{0, code_msg(KeyCode::kEnter)}}, Effect{Effect::Send{" hi "}},
                   [](AppState& s, auto) {
                     s.composer = Composer{};
                     s.composer.history = {" hi "};
                     s.transcript.push_echo("hi");
                   }});

  // Left moves the cursor from 2 to 1, the newline goes in there, and the cursor ends behind it at
  // 2. An append at the end would give "ab\n" instead.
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
  // G is both a letter and a scroll key. It jumps to the newest line when the input line is empty
  // and the transcript is scrolled; in this case and the one that is already following, it must be
  // typed, or no prompt could begin with it.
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
  // No drawing has set a window height here, so a page is ten lines: 25 - 10 = 15.
  cases.push_back({"Page Down from 25 leaves 15", scrolled(25), {{0, code_msg(KeyCode::kPageDown)}},
                   no_effect(), [](AppState& s, auto) { s.scroll = 15; }});
  // 8 - 10 would fall below the bottom, so scroll is reset rather than set to 0: an empty value is
  // what means following the newest line.
  cases.push_back({"Page Down from 8 follows again", scrolled(8), {{0, code_msg(KeyCode::kPageDown)}},
                   no_effect(), [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"Page Up with text in the composer does nothing", [](AppState& s) { typed(s, "x"); },
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(), [](AppState&, auto) {}, false});
  // Following counts as 0 lines up, and a page is 20 - 1 = 19, which keeps one line of the old
  // page in view.
  cases.push_back({"the first Page Up scrolls a window's height less one line", drawn(100, 20, std::nullopt),
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 19; }});
  cases.push_back({"Page Up moves a page more", drawn(100, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 29; }});
  cases.push_back({"Page Down moves a page back", drawn(100, 20, 30),
                   {{0, code_msg(KeyCode::kPageDown)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 11; }});
  // 10 + 19 = 29 is more than the 35 - 20 = 15 lines above the window, so scroll stops at 15.
  // Being at the top is what triggers the request, and page_pending records that it is under way.
  cases.push_back({"Page Up stops at the top and asks for older history", drawn(35, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}}, Effect{Effect::LoadOlder{}},
                   [](AppState& s, auto) {
                     s.scroll = 15;
                     s.page_pending = true;
                   }});
  // The first press returns LoadOlder, and the second finds page_pending set and returns nothing,
  // so holding the key down does not pile up requests.
  cases.push_back({"Page Up at the top asks for older history once", drawn(35, 20, 10),
                   {{0, code_msg(KeyCode::kPageUp)}, {0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) {
                     s.scroll = 15;
                     s.page_pending = true;
                   }});
  // From the following state scroll takes the full page of 19, even though 8 lines fit into a
  // window of 20, and the request goes out on this first press.
  cases.push_back({"a short transcript: the first Page Up already shows the top", drawn(8, 20, std::nullopt),
                   {{0, code_msg(KeyCode::kPageUp)}}, Effect{Effect::LoadOlder{}},
                   [](AppState& s, auto) {
                     s.scroll = 19;
                     s.page_pending = true;
                   }});
  // oldest_seq is set but has_older is not, so it is has_older that holds the request back. With
  // no height drawn the page is again ten lines.
  cases.push_back({"no older history, no request", [](AppState& s) {
                     s.view.lines = 8;
                     s.transcript.oldest_seq = 5;
                   },
                   {{0, code_msg(KeyCode::kPageUp)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 10; }});
  // The resize comes last because the redraw check looks at the last message; that focus asks for
  // no frame needs the separate case below.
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
    // Keeps a view of the text, so callers must pass something that outlives the case, as string
    // literals do. The cursor is set after the insert, which would otherwise decide its place.
    return [text, cursor](AppState& s) {
      s.composer.insert_str(text);
      s.composer.cursor = cursor;
    };
  };
  // Changes text and cursor alone, so an editing key that also touched the history or another
  // field would fail its case.
  const auto now_reads = [](std::string_view text, std::size_t cursor) {
    return [text, cursor](AppState& s, auto) {
      s.composer.text = text;
      s.composer.cursor = cursor;
    };
  };
  const auto ctrl = [](char32_t c) { return char_msg(c, term::kControl); };
  const auto alt = [](char32_t c) { return char_msg(c, term::kAlt); };
  // Button 64 is the wheel turned up and 65 turned down; the cases below add a modifier as a
  // further bit.
  const auto wheel = [](uint32_t button) { return event_msg(term::Mouse{button, 10, 5, false}); };
  const auto text = line("one two three", 13);
  std::vector<KeyCase> cases;
  cases.push_back({"Ctrl+A to the start", text, {{0, ctrl(U'a')}}, no_effect(), now_reads("one two three", 0)});
  cases.push_back({"Ctrl+E to the end", line("one two three", 2), {{0, ctrl(U'e')}}, no_effect(),
                   now_reads("one two three", 13)});
  cases.push_back({"Alt+B a word back, twice", text, {{0, alt(U'b')}, {0, alt(U'b')}}, no_effect(),
                   now_reads("one two three", 4)});
  // Stops at 3, behind "one", and not at 4 where the next word starts.
  cases.push_back({"Alt+F past the next word", line("one two three", 0), {{0, alt(U'f')}}, no_effect(),
                   now_reads("one two three", 3)});
  cases.push_back({"Ctrl+K deletes to the end", line("one two three", 3), {{0, ctrl(U'k')}}, no_effect(),
                   now_reads("one", 3)});
  cases.push_back({"Ctrl+U deletes to the start", line("one two three", 4), {{0, ctrl(U'u')}}, no_effect(),
                   now_reads("two three", 0)});
  // From 9 it first skips the two spaces, then deletes "two", and keeps the space after "one",
  // leaving the cursor at 4.
  cases.push_back({"Ctrl+W deletes the word before, spaces after it too", line("one two  ", 9),
                   {{0, ctrl(U'w')}}, no_effect(), now_reads("one ", 4)});
  cases.push_back({"Alt+Backspace deletes the word before", text,
                   {{0, code_msg(KeyCode::kBackspace, term::kAlt)}}, no_effect(), now_reads("one two ", 8)});
  cases.push_back({"Shift+Enter and Alt+Enter start a new line", line("ab", 1),
                   {{0, code_msg(KeyCode::kEnter, term::kShift)}, {0, code_msg(KeyCode::kEnter, term::kAlt)}},
                   no_effect(), now_reads("a\n\nb", 3)});
  cases.push_back({"Tab outside a command name is text", line("a", 1), {{0, code_msg(KeyCode::kTab)}},
                   no_effect(), now_reads("a\t", 2)});
  // A draft is never lost to Esc: a running turn is interrupted with the
  // draft kept; idle, the draft goes to the history, where Up finds it.
  cases.push_back({"Esc twice while a turn runs interrupts it and keeps the draft",
                   [](AppState& s) {
                     s.busy = true;
                     s.composer.insert_str("draft");
                   },
                   {{0, code_msg(KeyCode::kEsc)}, {100, code_msg(KeyCode::kEsc)}}, Effect{Effect::Cancel{}},
                   [](AppState&, auto) {}});
  // Text and cursor are not listed because Up restores exactly what the setup typed. saved_input
  // is empty since the line was already cleared when browsing began.
  cases.push_back({"Esc sets an idle draft aside; Up brings it back", line("a draft", 7),
                   {{0, code_msg(KeyCode::kEsc)}, {0, code_msg(KeyCode::kUp)}}, no_effect(),
                   [](AppState& s, auto) {
                     s.composer.history = {"a draft"};
                     s.composer.history_pos = 1;
                     s.composer.saved_input = "";
                   }});
  // The same command is already the newest history entry, so setting it aside must not add a
  // second copy. draft_cleared is set here, while in the case above it is gone again after Up.
  cases.push_back({"Esc closes the command popup with the command typed, once in the history",
                   [](AppState& s) {
                     s.composer.history = {"/mo"};
                     s.composer.insert_str("/mo");
                   },
                   {{0, code_msg(KeyCode::kEsc)}}, no_effect(), [](AppState& s, auto) {
                     s.composer = Composer{};
                     s.composer.history = {"/mo"};
                     s.draft_cleared = true;
                   }});
  // The first Up brings back "/help", which looks like a command being typed. The second must
  // still go on to "first" and not move a popup highlight; history_pos counts back from the newest
  // entry, so it ends at 2.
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
  // Two notches up and one down: 3 + 3 - 3 = 3.
  cases.push_back({"the wheel scrolls the transcript three lines", [](AppState& s) { s.view.lines = 100; s.view.height = 20; },
                   {{0, wheel(64)}, {0, wheel(64)}, {0, wheel(65)}}, no_effect(),
                   [](AppState& s, auto) { s.scroll = 3; }});
  // 2 - 3 passes the bottom, so following resumes, as with Page Down.
  cases.push_back({"the wheel down to the bottom follows the newest line", [](AppState& s) { s.scroll = 2; },
                   {{0, wheel(65)}}, no_effect(), [](AppState& s, auto) { s.scroll.reset(); }});
  cases.push_back({"the wheel with a modifier held still scrolls", [](AppState& s) { s.view.lines = 100; s.view.height = 20; },
                   {{0, wheel(64 | 16)}}, no_effect(), [](AppState& s, auto) { s.scroll = 3; }});
  // A dialog's scroll counts from its top, so wheel down raises it to 3, the opposite of the
  // transcript. The view fields stand for a drawing of 40 lines in 10 rows, which leaves 30 to
  // scroll.
  cases.push_back({"the wheel scrolls an open approval dialog",
                   [](AppState& s) {
                     s.modal = test::ready(Modal{Modal::Approval{ApprovalModal{"a", "t", "", {}}}});
                     s.view.dialog_id = "a";
                     s.view.dialog_lines = 40;
                     s.view.dialog_rows = 10;
                   },
                   {{0, wheel(65)}}, no_effect(),
                   [](AppState& s, auto) { std::get<Modal::Approval>(s.modal->value).dialog.scroll = 3; }});

  run_cases(cases);
}

// A question or approval takes only keys pressed for it: none before it
// was drawn and on screen for the pause, none while the user types or the
// input line holds a draft (those keys reach the input line, never lost)
// until Tab, or an arrow once the typing stopped, turns to it; a second
// dialog waits its own turn. Each step waits its
// milliseconds, then a key, a paste, a tick or a frame drawn.
TEST(KeysTest, ADialogTakesOnlyKeysPressedForIt) {
  struct Step {
    int wait_ms;
    std::optional<AppMsg> msg;  // none: a frame is drawn (the dialog shown)
  };
  const auto key = [](char32_t c) { return Step{0, char_msg(c)}; };
  const auto after = [](int ms, AppMsg m) { return Step{ms, std::move(m)}; };
  const Step draw{0, std::nullopt};
  // The id is pasted into the JSON as it is, so it must not need escaping, and the parsed result
  // is dereferenced unchecked, so the payload has to stay valid.
  const auto approval = [](std::string id) {
    return Modal{Modal::Approval{*ApprovalModal::from_payload(
        test::js(R"({"approval_id":")" + id + R"(","tool_name":"bash","arguments":{"command":"rm -rf /tmp/x"}})"))}};
  };
  const Modal question{Modal::Question{*QuestionModal::from_payload(
      test::js(R"({"question_id":"q","questions":[{"id":"a","question":"Which?","options":[{"label":"x"}]}]})"))}};
  const Effect allow_a1{Effect::Approve{"a1", std::nullopt}};
  const Effect allow_a2{Effect::Approve{"a2", std::nullopt}};
  // Typing in `before` happens with no dialog open; then the dialog is put straight into the state
  // and `steps` go on from the same clock, so the typing gap spans the opening.
  struct Case {
    std::string_view name;
    std::optional<Modal> open_after_typing;  // opens after the keys of `before`
    std::vector<Step> before;
    std::vector<Step> steps;
    std::vector<Effect> effects;  // every effect but None, in order
    std::string composer;
    bool open;  // a dialog is open at the end
  };
  std::vector<Case> cases;
  cases.push_back({"a sentence typed on as an approval opens stays in the input line",
                   approval("a1"),
                   {key(U'o'), after(120, char_msg(U'k')), after(120, char_msg(U'a'))},
                   {draw, after(150, char_msg(U'y')), after(150, char_msg(U' ')), after(200, char_msg(U'y')),
                    after(150, char_msg(U'e')), after(150, char_msg(U's'))},
                   {}, "okay yes", true});
  // After 1300 ms both the 700 ms pause and the 1000 ms typing gap are over, and the tick could
  // turn to the dialog, but the draft "oka" still holds it.
  cases.push_back({"a pause of 1.3 s inside a sentence: its y still goes to the draft", approval("a1"),
                   {key(U'o'), after(120, char_msg(U'k'))},
                   {draw, after(150, char_msg(U'a')), after(1300, AppMsg{AppMsg::Tick{}}), after(0, char_msg(U'y'))},
                   {}, "okay", true});
  // Tab works 250 ms after the drawing and 100 ms after a key, inside both limits. It is swallowed
  // rather than typed, and the y right after it decides.
  cases.push_back({"Tab turns to the dialog: then y allows and the draft stays", approval("a1"),
                   {key(U'o'), after(120, char_msg(U'k'))},
                   {draw, after(150, char_msg(U'y')), after(100, code_msg(KeyCode::kTab)), after(0, char_msg(U'y'))},
                   {allow_a1}, "oky", false});
  // Left comes 100 ms into the pause, so it moves the cursor before the k and y makes "oyk". Down
  // comes after 1500 ms of quiet and turns to the dialog instead of editing.
  cases.push_back({"an arrow while the typing goes on edits the draft; after it stopped, it turns", approval("a1"),
                   {key(U'o'), after(120, char_msg(U'k'))},
                   {draw, after(100, code_msg(KeyCode::kLeft)), after(100, char_msg(U'y')), after(1500, code_msg(KeyCode::kDown)),
                    after(0, char_msg(U'y'))},
                   {allow_a1}, "oyk", false});
  // The 2000 ms before the drawing do not count, because the pause runs from the first frame that
  // showed the dialog; the last y is just 300 ms after it.
  cases.push_back({"keys before the dialog was drawn and in its pause go to the input line", approval("a1"), {},
                   {key(U'y'), after(2000, char_msg(U'y')), draw, after(300, char_msg(U'y'))}, {}, "yyy", true});
  // The last y comes 1100 ms after Backspace and 1500 ms after the drawing, with the line empty.
  // No tick is needed in between: the key itself finds the conditions met and decides.
  cases.push_back({"once the input line is empty again and the typing stopped, y allows", approval("a1"), {},
                   {draw, after(100, char_msg(U'y')), after(300, code_msg(KeyCode::kBackspace)),
                    after(1100, char_msg(U'y'))},
                   {allow_a1}, "", false});
  cases.push_back({"a question opened while a prompt is typed: its Enter sends the prompt", question,
                   {key(U'h'), after(100, char_msg(U'i'))},
                   {draw, after(1200, code_msg(KeyCode::kEnter))},
                   {Effect{Effect::Send{"hi"}}}, "", true});
  cases.push_back({"a paste before the dialog takes keys goes to the input line", question, {},
                   {draw, after(100, AppMsg{AppMsg::Terminal{term::Event{term::Paste{"pasted"}}}})}, {}, "pasted", true});
  // At 900 ms the tick lets the dialog take keys, then the paste holds it again. The y is 2000 ms
  // later, yet "yes" is still in the line, so time alone does not release the dialog.
  cases.push_back({"a paste while the dialog takes keys goes to the input line, and holds it again", approval("a1"), {},
                   {draw, after(900, AppMsg{AppMsg::Tick{}}), after(0, AppMsg{AppMsg::Terminal{term::Event{term::Paste{"yes"}}}}),
                    after(2000, char_msg(U'y'))},
                   {}, "yesy", true});
  for (Case& c : cases) {
    base::ManualClock clock;
    AppState s("http://x", "s1");
    // The view drew the approval whole, in a dialog that shows its head.
    s.view.dialog_id = "a1";
    s.view.dialog_read = true;
    s.view.dialog_head_fits = true;
    std::vector<Effect> got;
    const auto run_steps = [&](std::vector<Step>& steps) {
      for (Step& step : steps) {
        clock.advance(milliseconds(step.wait_ms));
        if (!step.msg) {
          // Stands in for a real frame: the view says the dialog was visible, and note_drawn
          // starts its pause.
          s.view.dialog_shown = true;
          note_drawn(s, clock.steady_now());
          continue;
        }
        Effect e = reduce(s, std::move(*step.msg), clock);
        // Gathers the effects of every step in order, so an approval given too early fails the
        // case even if the end state looks right.
        if (e != no_effect()) got.push_back(std::move(e));
      }
    };
    run_steps(c.before);
    if (c.open_after_typing) s.modal = *c.open_after_typing;
    run_steps(c.steps);
    EXPECT_EQ(got, c.effects) << c.name;
    EXPECT_EQ(s.composer.text, c.composer) << c.name;
    EXPECT_EQ(s.modal.has_value(), c.open) << c.name;
  }

  // Two approvals in a row: "y" then "y" 80 ms later allows the first
  // only; the second waits its own pause.
  base::ManualClock clock;
  AppState s("http://x", "s1");
  s.view.dialog_read = true;
  s.view.dialog_head_fits = true;
  s.modal = approval("a1");
  s.waiting_dialogs.push_back(approval("a2"));
  const auto drawn = [&] {
    // Read afresh at each call, because after the first approval is decided the open dialog is the
    // one that was waiting. It needs an approval to be open.
    s.view.dialog_id = std::get<Modal::Approval>(s.modal->value).dialog.approval_id;
    s.view.dialog_shown = true;
    note_drawn(s, clock.steady_now());
  };
  drawn();
  clock.advance(milliseconds(900));
  EXPECT_EQ(reduce(s, char_msg(U'y'), clock), allow_a1);
  drawn();
  // 80 ms is inside the second dialog's own pause, and the y that decided the first counts as
  // typing, so either rule alone would hold this key back.
  clock.advance(milliseconds(80));
  EXPECT_EQ(reduce(s, char_msg(U'y'), clock), no_effect());
  ASSERT_TRUE(s.modal);
  EXPECT_FALSE(s.modal->ready);
  EXPECT_EQ(s.composer.text, "y");  // kept, not lost
  EXPECT_EQ(s.dialogs_decided, 1u);  // the second of two
  // The draft holds it; Tab turns to it, the tick has told the screen so.
  clock.advance(milliseconds(1500));
  // 1500 ms later pause and typing gap are both over, but the y that went to the input line is now
  // a draft, so the tick must leave the dialog waiting.
  reduce(s, AppMsg{AppMsg::Tick{}}, clock);
  EXPECT_FALSE(s.modal->ready);
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kTab), clock), no_effect());
  EXPECT_TRUE(s.modal->ready);
  // No wait is needed after Tab, and the draft no longer matters once the user has turned to the
  // dialog.
  EXPECT_EQ(reduce(s, char_msg(U'y'), clock), allow_a2);
  // The count of decided dialogs starts over when none is left open or waiting.
  EXPECT_EQ(s.dialogs_decided, 0u);
}

}  // namespace
}  // namespace brelm::tui
