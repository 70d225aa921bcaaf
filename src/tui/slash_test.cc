/*
 * Checks slash commands at two levels: by direct calls to filter, in_slash_mode and
 * run_slash_command, and from the keyboard, by feeding key messages one at a time to reduce. Both
 * levels compare the returned Effect with the wanted one and then look at what was left in
 * AppState, such as the notice, the modal and the composer. In the tables that run commands, each
 * case builds a new AppState, so neither history nor highlight carries over.
 */
#include "tui/slash.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tui/test_support.h"

namespace brelm::tui {
namespace {

using term::KeyCode;
using test::char_msg;
using test::code_msg;

// Keeps the order of the rows, so the comparisons below check the order of the matches too.
std::vector<std::string> names(const std::vector<const SlashCommand*>& rows) {
  std::vector<std::string> out;
  for (const SlashCommand* r : rows) out.emplace_back(r->name);
  return out;
}

TEST(SlashTest, TableFilterAndSlashMode) {
  // An empty text matches the whole table. The keyboard tests rely on this order: one Down from
  // "help" reaches "new", two reach "sessions".
  ASSERT_EQ(names(filter("")), (std::vector<std::string>{"help", "new", "sessions", "model",
                                                         "title", "compact", "quit"}));
  EXPECT_EQ(slash_commands().back().description, "Exit Y-Lorn");
  EXPECT_EQ(slash_commands()[3].args, "[provider/model]");
  // A name has to begin with the text, in the same case: "m" finds "model" but not "compact", and
  // "helpme" runs past the end of "help". Leading slashes don't count, so "//s" gives what "s"
  // gives.
  const struct {
    std::string_view text;
    std::vector<std::string> want;
  } filters[] = {
      {"s", {"sessions"}}, {"//s", {"sessions"}}, {"ses", {"sessions"}}, {"sesx", {}},
      {"Help", {}},        {"helpme", {}},        {"m", {"model"}},
  };
  for (const auto& f : filters) EXPECT_EQ(names(filter(f.text)), f.want) << f.text;

  // A leading slash turns the mode on and a space turns it off, so "/model x" is out; the newline
  // in "/a\nb" doesn't end it.
  const struct {
    std::string_view text;
    bool slash;
  } modes[] = {{"/", true}, {"/mo", true}, {"/a\nb", true}, {"/model x", false},
               {"", false}, {"a/", false}, {"/ ", false}};
  for (const auto& m : modes) EXPECT_EQ(in_slash_mode(m.text), m.slash) << m.text;
}

// The defaults are checked as well: a case that gives only line and want also asserts no notice,
// no modal and no quit.
struct RunCase {
  std::string_view line;
  Effect want;
  std::optional<std::string> notice = std::nullopt;
  bool help = false;
  bool quit = false;
};

TEST(SlashTest, RunsCommandLines) {
  // The lines come without their slash. Spaces around an argument are dropped and those inside it
  // kept, so "title  My  title " renames to "My  title", and "model    " has no argument left and
  // lists the models.
  const std::vector<RunCase> cases = {
      {"new", Effect{Effect::NewSession{}}},
      {"new with words", Effect{Effect::NewSession{}}},
      {"quit", Effect{Effect::Quit{}}, std::nullopt, false, true},
      {"help", no_effect(), std::nullopt, true},
      {"model", Effect{Effect::ListModels{}}},
      {"model    ", Effect{Effect::ListModels{}}},
      {"model openai/gpt-x", Effect{Effect::SelectModel{"openai/gpt-x"}}},
      {"title  My  title ", Effect{Effect::Rename{"My  title"}}},
      // Without a title: what the session is called and how to change it.
      {"title", no_effect(), "this session has no title yet \u00b7 /title NEW TITLE names it"},
      {"sessions", Effect{Effect::ListSessions{}}},
      {"Help", no_effect(), "unknown command: /Help (try /help)"},
      {"compact", no_effect(),
       "context pressure: unknown (compaction runs automatically when needed)"},
  };
  for (const RunCase& c : cases) {
    AppState s("http://x", "s1");
    s.dirty = false;
    EXPECT_EQ(run_slash_command(s, c.line), c.want) << c.line;
    EXPECT_EQ(s.notice, c.notice) << c.line;
    EXPECT_EQ(s.modal.has_value(), c.help) << c.line;
    EXPECT_EQ(s.quit, c.quit) << c.line;
  }
  AppState s("http://x", "s1");
  // A fraction of 1.0, shown as a percentage. The cases above leave it unset, which is why their
  // notice says "unknown".
  s.context_pressure = 0.8;
  run_slash_command(s, "compact");
  EXPECT_EQ(s.notice, "context pressure: 80% (compaction runs automatically when needed)");
}

// Typing a line, moving the popup's highlight, then Enter, through the
// reducer: what runs, and the notice it leaves.
struct EnterCase {
  std::string_view typed;
  int downs;
  Effect want;
  std::optional<std::string> notice = std::nullopt;
  bool help = false;
};

TEST(SlashTest, EnterRunsTheHighlightedMatchOrTheLine) {
  // A space in the line takes the popup's match out of play: "//help now" is reported as "//help",
  // while "//x", without a space, loses both slashes and is reported as "/x".
  const std::vector<EnterCase> cases = {
      {"/", 0, no_effect(), std::nullopt, true},  // all seven match, the first runs
      {"/s", 0, Effect{Effect::ListSessions{}}},
      {"/q", 0, Effect{Effect::Quit{}}},
      {"/m", 0, Effect{Effect::ListModels{}}},
      {"/", 2, Effect{Effect::ListSessions{}}},
      {"/", 20, Effect{Effect::Quit{}}},  // the highlight stops at the last match
      {"/x", 0, no_effect(), "unknown command: /x (try /help)"},
      {"//x", 0, no_effect(), "unknown command: /x (try /help)"},
      {"//help", 0, no_effect(), std::nullopt, true},
      {"/ help", 0, no_effect(), std::nullopt, true},
      {"//help now", 0, no_effect(), "unknown command: //help (try /help)"},
      {"/model openai/gpt-x", 0, Effect{Effect::SelectModel{"openai/gpt-x"}}},
      {"/model   ", 0, Effect{Effect::ListModels{}}},
      {"/title", 0, no_effect(), "this session has no title yet \u00b7 /title NEW TITLE names it"},
      {"/title  Plan B ", 0, Effect{Effect::Rename{"Plan B"}}},
      {"/new x", 0, Effect{Effect::NewSession{}}},
  };
  base::ManualClock clock;
  for (const EnterCase& c : cases) {
    AppState s("http://x", "s1");
    for (char32_t ch : base::to_scalars(c.typed)) reduce(s, char_msg(ch), clock);
    for (int i = 0; i < c.downs; ++i) reduce(s, code_msg(KeyCode::kDown), clock);
    EXPECT_EQ(reduce(s, code_msg(KeyCode::kEnter), clock), c.want) << c.typed;
    EXPECT_EQ(s.notice, c.notice) << c.typed;
    EXPECT_EQ(s.modal.has_value(), c.help) << c.typed;
    // Back on the first row even after 2 or 20 downs, so the next popup starts at the top.
    EXPECT_EQ(s.slash_selected, 0u) << c.typed;
    EXPECT_TRUE(s.composer.text.empty()) << c.typed;
    // Command lines are recorded like prompts.
    EXPECT_EQ(s.composer.history.back(), c.typed) << c.typed;
    EXPECT_TRUE(s.transcript.items.empty()) << c.typed;  // no echo of a command
  }
}

TEST(SlashTest, TabCompletesTheHighlightedNameAndKeepsTheHistory) {
  base::ManualClock clock;
  AppState s("http://x", "s1");
  // An entry put there beforehand shows that Tab, unlike Enter, neither adds to the history nor
  // drops from it.
  s.composer.history = {"earlier"};
  for (char32_t ch : std::u32string_view(U"/ti")) reduce(s, char_msg(ch), clock);
  reduce(s, code_msg(KeyCode::kTab), clock);
  EXPECT_EQ(s.composer.text, "/title ");
  // Behind the added space: "/title " is seven characters long. That space also ends slash mode,
  // so what is typed next is the argument.
  EXPECT_EQ(s.composer.cursor, 7u);
  EXPECT_EQ(s.composer.history, std::vector<std::string>{"earlier"});
  EXPECT_FALSE(in_slash_mode(s.composer.text));

  // A highlight moved down completes that row; a prefix matching nothing
  // only resets the highlight.
  AppState t("http://x", "s1");
  reduce(t, char_msg(U'/'), clock);
  reduce(t, code_msg(KeyCode::kDown), clock);
  reduce(t, code_msg(KeyCode::kTab), clock);
  EXPECT_EQ(t.composer.text, "/new ");
  AppState u("http://x", "s1");
  for (char32_t ch : std::u32string_view(U"/zz")) reduce(u, char_msg(ch), clock);
  reduce(u, code_msg(KeyCode::kDown), clock);
  // Set by hand, so that the reset to 0 shows whatever Down did without any rows.
  u.slash_selected = 3;
  // A new AppState starts dirty; cleared here so that the flag checked below comes from the Tab.
  u.dirty = false;
  EXPECT_EQ(reduce(u, code_msg(KeyCode::kTab), clock), no_effect());
  EXPECT_EQ(u.composer.text, "/zz");
  EXPECT_EQ(u.slash_selected, 0u);
  EXPECT_TRUE(u.dirty);
}

TEST(SlashTest, BrowsingToACommandLineMovesThePopupAndEnterRunsIt) {
  base::ManualClock clock;
  AppState s("http://x", "s1");
  for (char32_t ch : std::u32string_view(U"/s")) reduce(s, char_msg(ch), clock);
  reduce(s, code_msg(KeyCode::kEnter), clock);  // sessions
  reduce(s, code_msg(KeyCode::kUp), clock);     // the line again
  EXPECT_EQ(s.composer.text, "/s");
  EXPECT_EQ(s.composer.history_pos, 1u);
  reduce(s, code_msg(KeyCode::kUp), clock);  // slash mode: the popup, not the history
  EXPECT_EQ(s.composer.history_pos, 1u);
  // The recalled "/s" is matched against the table like a typed one, so it runs "sessions".
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kEnter), clock), Effect{Effect::ListSessions{}});
}

}  // namespace
}  // namespace brelm::tui
