/*
 * Checks the terminal UI's dialogs from both ends: JSON payloads are parsed into question,
 * approval and picker dialogs, and key, paste or tick messages are then run through `reduce` on a
 * fresh `AppState`. Each step is judged by the returned `Effect` together with what is left in the
 * state: whether `modal` is still open, whether `dirty` asks for a redraw, whether a refusal
 * stands. Approvals and scrolling also depend on `AppState::view`, which drawing would normally
 * fill, so those tests write its fields by hand before sending a key. Small helpers flatten
 * dialogs to strings so that a table row can state the whole expected result.
 */
#include "tui/modal.h"

#include <gtest/gtest.h>

#include "tui/test_support.h"

namespace brelm::tui {
namespace {

using term::KeyCode;
using test::char_msg;
using test::code_msg;
using test::js;

// Flattens a parsed dialog to one line, so a case checks ids, texts, options and flags in one
// comparison. A missing dialog gives "none"; header and multi-select leave a trace only when set,
// as in "q: [a Q? (x,y) h=H multi]".
std::string describe_questions(const std::optional<QuestionModal>& m) {
  if (!m) return "none";
  std::string out = m->question_id + ":";
  for (const Question& q : m->questions) {
    out += " [" + q.id + " " + q.question + " (";
    // The comma goes before each option but the first, so no options give "()" and two give
    // "(x,y)".
    for (std::size_t i = 0; i < q.options.size(); ++i) out += (i ? "," : "") + q.options[i];
    out += ")" + (q.header ? " h=" + *q.header : std::string()) + (q.multi_select ? " multi" : "") + "]";
  }
  return out;
}

// Separates what makes a payload unusable from what is merely ignored. A missing `question_id`, a
// `questions` that is no array, or a lone question without text gives no dialog. An option without
// a label is skipped, and a wrongly typed `multi_select` or `options` counts as absent, so the
// question is still asked.
TEST(ModalTest, QuestionPayloads) {
  const struct {
    std::string_view payload;
    std::string_view want;
  } cases[] = {
      {R"({"question_id":"q","questions":[{"id":"a","question":"Q?","header":"H",)"
       R"("options":[{"label":"x"},"bare",{"description":"no label"},{"label":"y"}],"multi_select":true}]})",
       "q: [a Q? (x,y) h=H multi]"},
      {R"({"question_id":"q","questions":[{"id":"a"}]})", "none"},
      // A question without an id is asked all the same, under its place.
      {R"({"question_id":"q","questions":[{"id":"a","question":"1"},{"question":"2"}]})",
       "q: [a 1 ()] [#2 2 ()]"},
      {R"({"question_id":"q","questions":[{"id":"a","question":"1","multi_select":"true","options":{}}]})",
       "q: [a 1 ()]"},
      {R"({"questions":[{"id":"a","question":"1"}]})", "none"},
      {R"({"question_id":"q","questions":{}})", "none"},
      {R"(["q"])", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_questions(QuestionModal::from_payload(js(c.payload))), c.want) << c.payload;
  }
}

// A question dialog driven by keys and pastes through the reducer, then
// Enter: the answer it sends.
struct AnswerCase {
  std::string_view name;
  std::string_view payload;
  // Must not be empty: the last message is the one expected to send the answer, and the ones
  // before it must have no effect.
  std::vector<AppMsg> input;
  std::string_view answer;
};

// The text arrives as one event, so a line break inside it is not an Enter key and cannot send the
// answer.
AppMsg paste_msg(std::string text) {
  return AppMsg{AppMsg::Terminal{term::Event{term::Paste{std::move(text)}}}};
}

// The highlight runs through both questions as one list: a0, a1, b0, b1, b2. The differing option
// counts make a wrong step across the border show up.
constexpr std::string_view kTwoSingle =
    R"({"question_id":"q","questions":[{"id":"a","question":"A","options":[{"label":"a0"},{"label":"a1"}]},)"
    R"({"id":"b","question":"B","options":[{"label":"b0"},{"label":"b1"},{"label":"b2"}]}]})";
constexpr std::string_view kMulti =
    R"({"question_id":"q","questions":[{"id":"m","question":"M","multi_select":true,)"
    R"("options":[{"label":"m0"},{"label":"m1"},{"label":"m2"}]}]})";
// No options makes it a free-text question, answered under "custom" with an empty "selected".
constexpr std::string_view kFree = R"({"question_id":"q","questions":[{"id":"f","question":"F"}]})";
constexpr std::string_view kFreeThenOptions =
    R"({"question_id":"q","questions":[{"id":"f","question":"F"},)"
    R"({"id":"o","question":"O","options":[{"label":"o0"},{"label":"o1"}]}]})";

// Replays each input against a fresh dialog. In the first case Enter marks a0 and moves to b0,
// Down goes to b1, and the second Enter marks b1 and sends, since both questions now have a
// choice.
TEST(ModalTest, QuestionKeysBuildTheAnswer) {
  const AppMsg enter = code_msg(KeyCode::kEnter);
  const AppMsg down = code_msg(KeyCode::kDown);
  const AppMsg up = code_msg(KeyCode::kUp);
  std::vector<AnswerCase> cases;
  // Each question of one choice sends what the user marked (Space, or
  // Enter on it), never an option chosen for them; Enter answers once
  // each has its choice, and moves to the first without one until then.
  cases.push_back({"Enter takes the highlight and moves on to the question without a choice", kTwoSingle,
                   {enter, down, enter},
                   R"({"answers":[{"id":"a","selected":["a0"]},{"id":"b","selected":["b1"]}]})"});
  // The highlight goes a1 (marked), b0, b1 (marked), b0, a1. Enter there marks a1 again and sends;
  // passing b0 on the way back has not replaced b1.
  cases.push_back({"each question keeps its own choice when the highlight leaves it", kTwoSingle,
                   {down, char_msg(U' '), down, down, char_msg(U' '), up, up, enter},
                   R"({"answers":[{"id":"a","selected":["a1"]},{"id":"b","selected":["b1"]}]})"});
  // Two Downs reach b0, which Enter marks. The first question still lacks a choice, so the
  // highlight returns to a0; Down and Enter then mark a1 and send.
  cases.push_back({"Enter on the second question first goes back to the first", kTwoSingle,
                   {down, down, enter, down, enter},
                   R"({"answers":[{"id":"a","selected":["a1"]},{"id":"b","selected":["b0"]}]})"});
  // The stops are a1, b0, b1, b2 and b2 again. Enter marks b2 and goes back to a0, so b is
  // answered first, yet the answer keeps the order of the questions.
  cases.push_back({"down stops at the last option of the last question", kTwoSingle,
                   {down, down, down, down, down, enter, enter},
                   R"({"answers":[{"id":"a","selected":["a0"]},{"id":"b","selected":["b2"]}]})"});
  cases.push_back({"up from a first option goes to the previous question's last", kTwoSingle,
                   {down, down, up, char_msg(U' '), down, enter},
                   R"({"answers":[{"id":"a","selected":["a1"]},{"id":"b","selected":["b0"]}]})"});
  // m1 is toggled on and off, then m2 and m0 are marked. Enter adds nothing of its own here,
  // unlike in a question of one choice.
  cases.push_back({"toggling 2 then 0 answers in toggle order; space twice removes", kMulti,
                   {down, char_msg(U' '), char_msg(U' '), down, char_msg(U' '), up, up, char_msg(U' '), enter},
                   R"({"answers":[{"id":"m","selected":["m2","m0"]}]})"});
  // A multi-select needs no choice to be complete, so Enter sends an empty list at once.
  cases.push_back({"the highlight alone selects nothing in a multi-select", kMulti, {down, enter},
                   R"({"answers":[{"id":"m","selected":[]}]})"});
  // Backspace takes away the whole é, which is two bytes in UTF-8. The trailing space of "hI " is
  // kept: typed text is not trimmed.
  cases.push_back({"typing, shifted capitals, space and backspace; control keys ignored", kFree,
                   {char_msg(U'h'), char_msg(U'I', term::kShift), char_msg(U' '), char_msg(U'é'),
                    code_msg(KeyCode::kBackspace), char_msg(U'x', term::kAlt), char_msg(U'u', term::kControl),
                    code_msg(KeyCode::kLeft), enter},
                   R"({"answers":[{"custom":"hI ","id":"f","selected":[]}]})"});
  // The "\r\n" becomes a single space, a space is put between "a" and the first paste, and the
  // blanks around "three" do not pile up.
  cases.push_back({"pasted lines become words joined by spaces", kFree,
                   {char_msg(U'a'), paste_msg("one\r\ntwo"), paste_msg("  three "), enter},
                   R"({"answers":[{"custom":"a one two three","id":"f","selected":[]}]})"});
  cases.push_back({"typing on a question with options changes nothing", kTwoSingle,
                   {char_msg(U'z'), enter, enter},
                   R"({"answers":[{"id":"a","selected":["a0"]},{"id":"b","selected":["b0"]}]})"});
  // The place name such as "#1" serves the dialog only; the answer carries the question's text
  // instead of an id.
  cases.push_back({"a question without an id is answered with its text",
                   R"({"question_id":"q","questions":[{"question":"Why?"},{"id":"b","question":"B","options":[{"label":"b0"}]}]})",
                   {char_msg(U'k'), enter, enter},
                   R"({"answers":[{"custom":"k","question":"Why?","selected":[]},{"id":"b","selected":["b0"]}]})"});
  // A free-text question is one stop for the highlight: Down leaves it for o0, Up comes back, and
  // "k" is then typed into it.
  cases.push_back({"up onto a free-text question stops there", kFreeThenOptions,
                   {down, up, char_msg(U'k'), enter, enter},
                   R"({"answers":[{"custom":"k","id":"f","selected":[]},{"id":"o","selected":["o0"]}]})"});
  base::ManualClock clock;
  for (AnswerCase& c : cases) {
    AppState s("http://x", "s1");
    s.modal = test::ready(Modal{Modal::Question{*QuestionModal::from_payload(js(c.payload))}});
    // Stops the test before `back()`, which is undefined on an empty vector.
    ASSERT_FALSE(c.input.empty());
    AppMsg last = std::move(c.input.back());
    c.input.pop_back();
    // An answer sent too early fails here, on the key that caused it.
    for (AppMsg& m : c.input) EXPECT_EQ(reduce(s, std::move(m), clock), no_effect()) << c.name;
    // The expected answer is parsed too, so values are compared and not JSON spelling.
    EXPECT_EQ(reduce(s, std::move(last), clock), (Effect{Effect::Answer{"q", js(c.answer)}})) << c.name;
    // `reduce` opens the next waiting dialog once none is shown; nothing waits here, so the state
    // must end without one.
    EXPECT_FALSE(s.modal) << c.name;
  }
  // The answer of a question of one choice nobody chose is no choice.
  QuestionModal untouched = *QuestionModal::from_payload(js(kTwoSingle));
  // Asked directly, because Enter would first mark the highlighted option. Both questions still
  // get an entry.
  EXPECT_EQ(untouched.answer(), js(R"({"answers":[{"id":"a","selected":[]},{"id":"b","selected":[]}]})"));
}

TEST(ModalTest, KeysWithOtherModifiersLeaveAQuestionUntouched) {
  base::ManualClock clock;
  AppState s("http://x", "s1");
  s.modal = test::ready(Modal{Modal::Question{*QuestionModal::from_payload(js(kFree))}});
  const AppState before = s;
  for (AppMsg m : {char_msg(U'x', term::kAlt), code_msg(KeyCode::kDown, term::kShift),
                   code_msg(KeyCode::kTab)}) {
    // Cleared before each key, so a redraw request can only come from that key.
    s.dirty = false;
    EXPECT_EQ(reduce(s, std::move(m), clock), no_effect());
    EXPECT_FALSE(s.dirty);
  }
  test::expect_same_state(s, before);
  // Esc dismisses the question: the turn hears the user will not answer.
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kEsc), clock), (Effect{Effect::DismissQuestion{"q"}}));
  EXPECT_FALSE(s.modal);
}

TEST(ModalTest, ApprovalPayloadAndKeys) {
  const ApprovalModal full = *ApprovalModal::from_payload(
      js(R"({"approval_id":"a1","tool_name":"bash","arguments":{"command":"ls","n":[1]}})"));
  EXPECT_EQ(full.arguments, "{\n  \"command\": \"ls\",\n  \"n\": [\n    1\n  ]\n}");
  // Only the approval id is required; the tool name falls back to "tool" and the arguments to
  // empty text.
  const ApprovalModal bare = *ApprovalModal::from_payload(js(R"({"approval_id":"a2"})"));
  EXPECT_EQ(bare.tool_name, "tool");
  EXPECT_EQ(bare.arguments, "");
  EXPECT_FALSE(ApprovalModal::from_payload(js(R"({"tool_name":"bash"})")));

  // Allowing and denying are the same effect, told apart by the reason: none allows, a text
  // denies. Enter and a capital Y decide nothing.
  const struct {
    AppMsg key;
    std::optional<Effect> decision;  // none: the dialog stays, no redraw
  } cases[] = {
      {char_msg(U'y'), Effect{Effect::Approve{"a1", std::nullopt}}},
      {char_msg(U'n'), Effect{Effect::Approve{"a1", "denied in tui"}}},
      {code_msg(KeyCode::kEsc), Effect{Effect::Approve{"a1", "denied in tui"}}},
      {char_msg(U'Y', term::kShift), std::nullopt},
      {code_msg(KeyCode::kEnter), std::nullopt},
      {char_msg(U'q'), std::nullopt},
  };
  base::ManualClock clock;
  for (const auto& c : cases) {
    AppState s("http://x", "s1");
    s.modal = test::ready(Modal{Modal::Approval{full}});
    // Drawn whole: four lines in eight rows.
    s.view.dialog_id = "a1";
    // Without these view fields "y" would be refused, and the case would test the refusal instead
    // of the key.
    s.view.dialog_lines = 4;
    s.view.dialog_rows = 8;
    s.view.dialog_read = true;
    s.view.dialog_head_fits = true;
    s.dirty = false;
    EXPECT_EQ(reduce(s, c.key, clock), c.decision.value_or(no_effect()));
    // The dialog must close exactly when a decision was sent.
    EXPECT_EQ(s.modal.has_value(), !c.decision);
    EXPECT_EQ(s.dirty, c.decision.has_value());
  }
}

// "y" allows only what the view drew: a dialog that showed every line and
// could show the tool with what it acts on. Otherwise it says why, and
// denying needs no reading. (How the view counts what it drew is the
// drawing's test.)
TEST(ModalTest, AnApprovalIsAllowedOnlyAsTheViewDrewIt) {
  const ApprovalModal request = *ApprovalModal::from_payload(js(R"({"approval_id":"a1","tool_name":"write"})"));
  const Effect allow{Effect::Approve{"a1", std::nullopt}};
  // The order of the checks shows in "not drawn yet": both the reading and the head are lacking,
  // and the refusal names the terminal's size, not the reading. In "another dialog drawn" both
  // flags are true but belong to "a0", so they do not count for "a1".
  const struct {
    std::string_view name;
    std::string drawn_id;
    bool read;
    bool head_fits;
    std::optional<std::string> refusal;
  } cases[] = {
      {"drawn whole", "a1", true, true, std::nullopt},
      {"not drawn yet", "", false, false,
       "enlarge the terminal to approve: the dialog cannot show the tool and what it acts on"},
      {"another dialog drawn", "a0", true, true,
       "enlarge the terminal to approve: the dialog cannot show the tool and what it acts on"},
      {"lines never drawn", "a1", false, true, "read the whole request before allowing it (\u2193 PgDn)"},
      {"too small for its head", "a1", true, false,
       "enlarge the terminal to approve: the dialog cannot show the tool and what it acts on"},
  };
  base::ManualClock clock;
  for (const auto& c : cases) {
    AppState s("http://x", "s1");
    s.modal = test::ready(Modal{Modal::Approval{request}});
    s.view.dialog_id = c.drawn_id;
    s.view.dialog_read = c.read;
    s.view.dialog_head_fits = c.head_fits;
    const Effect got = reduce(s, char_msg(U'y'), clock);
    // Checks both directions: a refused "y" must not allow, and one without a refusal must.
    EXPECT_EQ(got == allow, !c.refusal) << c.name;
    EXPECT_EQ(s.refusal, c.refusal) << c.name;
    if (c.refusal) {
      // Reading the dialog back also shows that a refused "y" leaves it open.
      EXPECT_TRUE(std::get<Modal::Approval>(s.modal->value).dialog.asked_early) << c.name;
      // The refusal stays while it holds; once the dialog was drawn whole
      // (scrolled by the wheel, say) the next tick takes it away.
      AppState later = s;
      reduce(later, AppMsg{AppMsg::Tick{}}, clock);
      EXPECT_EQ(later.refusal, c.refusal) << c.name;
      later.view.dialog_id = "a1";
      later.view.dialog_read = later.view.dialog_head_fits = true;
      reduce(later, AppMsg{AppMsg::Tick{}}, clock);
      EXPECT_FALSE(later.refusal) << c.name;
      // Uses `s`, not the copy that was marked as read, so the denial is tried while the refusal
      // still holds.
      EXPECT_EQ(reduce(s, char_msg(U'n'), clock), (Effect{Effect::Approve{"a1", "denied in tui"}})) << c.name;
    }
  }
}

// What a call acts on comes first, the escalation and its reason next,
// long texts last; strings as they are, other values as indented JSON.
TEST(ModalTest, ApprovalFieldsPutPathsAndCommandsFirst) {
  const auto fields = [](std::string_view arguments) {
    std::vector<std::string> out;
    for (const ApprovalField& f : approval_fields(js(arguments))) out.push_back(f.key + "=" + f.text);
    return out;
  };
  using Strings = std::vector<std::string>;
  // The input order is content, file_path, justification, sandbox_permissions, mode, so the result
  // proves a reordering. The line break in the content stays a real one, not an escape.
  EXPECT_EQ(fields(R"({"content":"line 1\nline 2","file_path":"/tmp/x","justification":"why",)"
                   R"("sandbox_permissions":"danger-full-access","mode":1})"),
            (Strings{"file_path=/tmp/x", "sandbox_permissions=danger-full-access", "justification=why",
                     "mode=1", "content=line 1\nline 2"}));
  EXPECT_EQ(fields(R"({"timeout_ms":5,"command":"rm -rf build"})"),
            (Strings{"command=rm -rf build", "timeout_ms=5"}));
  EXPECT_EQ(fields(R"({"b":[1]})"), (Strings{"b=[\n  1\n]"}));
  // Arguments that are no object become one field with an empty key.
  EXPECT_EQ(fields(R"("just text")"), (Strings{"=just text"}));
  // Arguments that came as JSON text are read as their object.
  const ApprovalModal textual = *ApprovalModal::from_payload(
      js(R"({"approval_id":"a","arguments":"{\"path\":\"p\",\"content\":\"c\"}"})"));
  // Asserted, because indexing an empty list below would be undefined.
  ASSERT_EQ(textual.fields.size(), 2u);
  EXPECT_EQ(textual.fields[0].key, "path");
}

std::vector<std::string> labels(const PickerModal& p) {
  std::vector<std::string> out;
  for (const PickerItem& i : p.items) out.push_back(i.value + "=" + i.label);
  return out;
}

// Entries without an id are dropped, as nothing could be selected by them; an empty, null or
// missing title reads "untitled". A session both running and awaiting approval shows only the
// approval mark.
TEST(ModalTest, PickersFromReplies) {
  EXPECT_EQ(labels(PickerModal::sessions(js(
                R"({"items":[{"session_id":"s1","title":"Plan"},{"session_id":"s2","title":""},)"
                R"({"session_id":"s3"},{"title":"no id"},{"session_id":"s4","title":null},)"
                R"({"session_id":"s5","title":"Busy","running":true},)"
                R"({"session_id":"s6","title":"Asks","running":true,"awaiting_approval":true}]})"))),
            (std::vector<std::string>{"s1=Plan", "s2=untitled", "s3=untitled", "s4=untitled",
                                      "s5=\u25cf running \u00b7 Busy",
                                      "s6=\u26a0 waits for your approval \u00b7 Asks"}));
  EXPECT_TRUE(PickerModal::sessions(js(R"({"items":{}})")).items.empty());

  const std::string_view groups =
      R"("groups":[{"id":"p","models":[{"id":"m1","name":"Model One"},{"id":"m2"},{"name":"x"}]},)"
      R"({"id":"q","models":[{"id":"m1","name":"Q1"}]},{"id":"r"},"junk"])";
  // The default is matched by provider and model together: q/m1 shares the model id but gets no
  // mark. A model without a name is labelled with its bare id.
  EXPECT_EQ(labels(PickerModal::models(
                js("{\"default\":{\"provider\":\"p\",\"model\":\"m1\"}," + std::string(groups) + "}"))),
            (std::vector<std::string>{"p/m1=Model One (p)  \u00b7 default", "p/m2=m2", "q/m1=Q1 (q)"}));
  EXPECT_EQ(labels(PickerModal::models(js("{" + std::string(groups) + "}"))),
            (std::vector<std::string>{"p/m1=Model One (p)", "p/m2=m2", "q/m1=Q1 (q)"}));
  // Provider q offers no m2, so nothing is marked, although p has a model of that id.
  EXPECT_EQ(labels(PickerModal::models(
                js("{\"default\":{\"provider\":\"q\",\"model\":\"m2\"}," + std::string(groups) + "}"))),
            (std::vector<std::string>{"p/m1=Model One (p)", "p/m2=m2", "q/m1=Q1 (q)"}));
}

TEST(ModalTest, PickerKeys) {
  const PickerModal two{{{"s1", "one"}, {"s2", "two"}}, 0};
  const struct {
    std::string_view name;
    Modal modal;
    std::vector<KeyCode> keys;
    Effect want;  // of the last key
    // Tells Esc from an ignored key, since both return no effect.
    bool open;
  } cases[] = {
      {"down twice stops at the last", Modal{Modal::SessionPicker{two}},
       {KeyCode::kDown, KeyCode::kDown, KeyCode::kEnter}, Effect{Effect::SwitchSession{"s2"}}, false},
      {"up stops at the first", Modal{Modal::ModelPicker{PickerModal{{{"p/m", "M"}, {"q/n", "N"}}, 0}}},
       {KeyCode::kUp, KeyCode::kEnter}, Effect{Effect::SelectModel{"p/m"}}, false},
      {"enter on an empty picker closes it", Modal{Modal::SessionPicker{PickerModal{}}},
       {KeyCode::kDown, KeyCode::kEnter}, no_effect(), false},
      {"esc closes", Modal{Modal::SessionPicker{two}}, {KeyCode::kEsc}, no_effect(), false},
      {"other keys leave it", Modal{Modal::SessionPicker{two}}, {KeyCode::kTab}, no_effect(), true},
  };
  base::ManualClock clock;
  for (const auto& c : cases) {
    AppState s("http://x", "s1");
    s.modal = c.modal;
    Effect last = no_effect();
    // Each result overwrites the one before, so only the last key's effect is compared.
    for (KeyCode k : c.keys) last = reduce(s, code_msg(k), clock);
    EXPECT_EQ(last, c.want) << c.name;
    EXPECT_EQ(s.modal.has_value(), c.open) << c.name;
  }
}

TEST(ModalTest, HelpRowsAndKeys) {
  const auto rows = help_rows();
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"/quit", "Exit Y-Lorn"}));

  base::ManualClock clock;
  // With nothing drawn there is nothing to scroll, so even PageUp closes the help.
  for (AppMsg key : {code_msg(KeyCode::kEsc), char_msg(U'a'), code_msg(KeyCode::kPageUp)}) {
    AppState s("http://x", "s1");
    s.modal = Modal{Modal::Help{}};
    EXPECT_EQ(reduce(s, std::move(key), clock), no_effect());
    EXPECT_FALSE(s.modal);
  }
  // Drawn taller than it fits, the arrows and pages scroll it.
  {
    AppState s("http://x", "s1");
    s.modal = Modal{Modal::Help{}};
    s.view.dialog_id = std::string(kHelpDialog);
    s.view.dialog_lines = 40;
    s.view.dialog_rows = 10;
    EXPECT_EQ(reduce(s, code_msg(KeyCode::kPageDown), clock), no_effect());
    // A page is one row less than the ten shown, so one line stays in view: 0 + 10 - 1 = 9.
    EXPECT_EQ(std::get<Modal::Help>(s.modal->value).scroll, 9u);
    EXPECT_EQ(reduce(s, char_msg(U'q'), clock), no_effect());
    EXPECT_FALSE(s.modal);
  }
  // Ctrl+C only arms the exit confirmation while a dialog is open; a
  // second press within the window quits, the dialog still open.
  AppState s("http://x", "s1");
  s.modal = Modal{Modal::Help{}};
  // A plain letter would close the help; with Control held it must reach the exit confirmation
  // instead.
  EXPECT_EQ(reduce(s, char_msg(U'c', term::kControl), clock), no_effect());
  EXPECT_TRUE(s.modal);
  EXPECT_TRUE(s.ctrl_c_armed_at);
  // The clock moves only by hand, which puts the second press exactly 500 ms after the first.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(reduce(s, char_msg(U'c', term::kControl), clock), Effect{Effect::Quit{}});
  EXPECT_TRUE(s.modal);
  EXPECT_TRUE(s.quit);
}

}  // namespace
}  // namespace brelm::tui
