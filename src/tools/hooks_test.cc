/*
 * Table-driven tests run both hooks on hand-built results and compare the rendered text with exact
 * strings. The truncation cases call the plain function for the cut itself, then the hook once to
 * show that the other fields survive. The goal cases start from the text "ok" and check what was
 * added to it, or that nothing was.
 */
#include "tools/hooks.h"

#include <gtest/gtest.h>

#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using json::Object;
using json::Value;

TEST(TruncationHook, CutsOnACharacterBoundaryAndCountsBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // "ab" + euro + "x" is 6 bytes but 4 characters, so the 6 in the markers below shows that bytes
  // are counted.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde[...truncated, 6 chars total]"},
      // The byte at the limit is the second of a three-byte character:
      // the whole character goes.
      {"ab" + euro + "x", 3, "ab[...truncated, 6 chars total]"},
      {"ab" + euro + "x", 4, "ab[...truncated, 6 chars total]"},
      {"ab" + euro + "x", 5, "ab" + euro + "[...truncated, 6 chars total]"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // truncate works in place and the case is const, so it gets a copy.
    std::string t = c.text;
    TruncationHook::truncate(t, c.max);
    EXPECT_EQ(t, c.expected);
  }
}

TEST(TruncationHook, ChangesOnlyTheRenderedText) {
  // One byte over the limit used below; the error flag is set to show that error results are cut
  // too.
  ToolResultData r{"id", Value("x"), std::string(100'001, 'a'), true};
  testing::run(TruncationHook::arc(100'000)->run(ToolCall{}, r, ToolContext{}));
  EXPECT_EQ(r.rendered, std::string(100'000, 'a') + "[...truncated, 100001 chars total]");
  EXPECT_EQ(r.canonical, Value("x"));
  EXPECT_TRUE(r.is_error);
}

// Repeats the instruction held in an unnamed namespace of hooks.cc, so a change of wording there
// must be made here as well.
constexpr std::string_view kClosing =
    " and this autonomous run is ending. Write the closing message to the user now: state the "
    "outcome, summarize what was done and how it was verified, and point to the concrete results "
    "(files, commits, or other artifacts). Report only what earlier rounds and tool results in "
    "this session actually establish; when a detail is not in the session, say so instead of "
    "inventing it. Note anything the user should review or do next. Address the user directly. "
    "Do not call any more tools in this run; further work waits for the user's next instruction.";

TEST(GoalWrapupHook, AppendsTheClosingBlockOnlyForAutomatedCompletions) {
  struct Case {
    std::string_view what;
    std::string tool;
    Value canonical;
    bool is_error;
    bool human;
    // What must follow "ok" in the rendered text; empty when the hook has to leave it alone.
    std::string appended;
  };
  // Without the C++ escapes the objective reads "ship \"it\"", that is, the JSON form with its
  // inner quotes escaped.
  const std::string complete = "\n\n<goal_complete>\nObjective: \"ship \\\"it\\\"\"\nThe goal is "
                               "marked complete" + std::string(kClosing) + "\n</goal_complete>";
  // The objective in this case is a number and the reason is absent: both come out as empty
  // quotes, and the Blocked line is still written.
  const std::string blocked = "\n\n<goal_blocked>\nObjective: \"\"\nBlocked: \"\"\nThe goal is "
                              "marked blocked" + std::string(kClosing) + "\n</goal_blocked>";
  // The cases that expect nothing each miss one condition the hook asks for.
  const Case cases[] = {
      {"completed, automated", "update_goal",
       Value(Object{{"phase", "completed"}, {"objective", "ship \"it\""}}), false, false, complete},
      {"blocked without reason or objective", "update_goal",
       Value(Object{{"phase", "blocked"}, {"objective", 3}}), false, false, blocked},
      {"a person's own turn", "update_goal", Value(Object{{"phase", "completed"}}), false, true, ""},
      {"phase complete (no d)", "update_goal", Value(Object{{"phase", "complete"}}), false, false, ""},
      {"phase a number", "update_goal", Value(Object{{"phase", 1}}), false, false, ""},
      {"error result", "update_goal", Value(Object{{"phase", "completed"}}), true, false, ""},
      {"another tool", "create_goal", Value(Object{{"phase", "completed"}}), false, false, ""},
      {"not an object", "update_goal", Value("completed"), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    ToolResultData r{"id", c.canonical, "ok", c.is_error};
    ToolContext ctx;
    ctx.direct_human_turn = c.human;
    testing::run(GoalWrapupHook::arc()->run(ToolCall{"id", c.tool, Value()}, r, ctx));
    EXPECT_EQ(r.rendered, "ok" + c.appended);
  }
  ToolResultData blocked_with_reason{
      "id", Value(Object{{"phase", "blocked"}, {"blocker_reason", "no\nkey"}}), "", false};
  // Needs direct_human_turn to be false in a default ToolContext; otherwise no block would be
  // appended.
  testing::run(GoalWrapupHook::arc()->run(ToolCall{"id", "update_goal", Value()},
                                          blocked_with_reason, ToolContext{}));
  // The line break inside the reason must appear as a backslash and an n, while those around the
  // Blocked line are real.
  EXPECT_NE(blocked_with_reason.rendered->find("\nBlocked: \"no\\nkey\"\n"), std::string::npos);
}

}  // namespace
}  // namespace brelm::tools
