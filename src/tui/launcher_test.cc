// The launcher's choices: the session `--continue` opens, the model
// split, the label that hides the launch token.
#include "tui/launcher.h"

#include <gtest/gtest.h>

#include "tui/effects.h"
#include "tui/test_support.h"

namespace brelm::tui {
namespace {

// Each row feeds a "session/list" answer to continue_choice with the cwd "/w" and names the id it
// must return. An item that is no object is skipped, while a malformed answer gives nullopt
// instead of a failure.
TEST(ContinueChoice, TheNewestSessionOfTheDirectoryWins) {
  struct Case {
    std::string name;
    std::string listed;
    std::optional<std::string> chosen;
  };
  // In the no-integer row the string "9" and 18446744073709551615, which is above the int64
  // maximum, both rank as 0, so a wins with 1. The created_at of 9 does not help b: the fallback
  // is read only when updated_at is absent, not when it is unusable.
  const Case cases[] = {
      {"newest by updated_at", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":5},
         {"cwd":"/w","session_id":"b","updated_at":9},
         {"cwd":"/w","session_id":"c","updated_at":7}]})", "b"},
      {"equal keys: the later one", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":5},
         {"cwd":"/w","session_id":"b","updated_at":5}]})", "b"},
      {"created_at when updated_at is missing", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":5},
         {"cwd":"/w","session_id":"b","created_at":6}]})", "b"},
      {"neither key ranks as 0", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":1},
         {"cwd":"/w","session_id":"b"}]})", "a"},
      {"an updated_at that is no integer is 0, created_at unread", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":1},
         {"cwd":"/w","session_id":"b","updated_at":"9","created_at":9},
         {"cwd":"/w","session_id":"c","updated_at":18446744073709551615}]})", "a"},
      {"other directories never", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":1},
         {"cwd":"/w/sub","session_id":"b","updated_at":9},
         {"cwd":"/W","session_id":"c","updated_at":9},
         {"session_id":"d","updated_at":9}, 7]})", "a"},
      {"a blank session (nothing asked in it) is passed over", R"({"items":[
         {"cwd":"/w","session_id":"a","updated_at":5,"blank":false},
         {"cwd":"/w","session_id":"b","updated_at":9,"blank":true}]})", "a"},
      {"none of the directory", R"({"items":[{"cwd":"/x","session_id":"a"}]})", std::nullopt},
      {"an id that is no string", R"({"items":[{"cwd":"/w","session_id":3}]})", std::nullopt},
      {"no items", R"({"items":[]})", std::nullopt},
      {"items missing", R"({"sessions":[]})", std::nullopt},
      {"not an object", R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(continue_choice(test::js(c.listed), "/w"), c.chosen) << c.name;
  }
}

TEST(SessionChecks, BlankSessionsAndRefusals) {
  const json::Value listed = test::js(R"({"items":[
      {"session_id":"a","blank":true},{"session_id":"b","blank":false},
      {"session_id":"c","blank":true},{"session_id":"d"}]})");
  // Only a passes both tests: b is not blank, d has no "blank" and so counts as used, x is not
  // listed, and c is blank but was not asked for. The launcher deletes what comes back, so c must
  // stay out.
  EXPECT_EQ(blank_sessions(listed, {"a", "b", "d", "x"}), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(blank_sessions(test::js("[]"), {"a"}).empty());

  EXPECT_EQ(follow_refusal(test::js(R"({"type":"error","code":"session/not-found","message":"session not found"})")),
            "session not found (session/not-found)");
  // A failed outcome carries its text inside "error"; the error frame above carries it at the top
  // level. Both give the same "message (code)" form.
  EXPECT_EQ(follow_refusal(test::js(
                R"({"ok":false,"error":{"code":"session/busy","message":"session is held by another brelm process"}})")),
            "session is held by another brelm process (session/busy)");
  EXPECT_EQ(follow_refusal(test::js(R"({"type":"snapshot","records":[]})")), std::nullopt);
  EXPECT_EQ(follow_refusal(test::js(R"({"ok":true,"value":null})")), std::nullopt);
}

// Only the first slash splits, so a model name may itself contain slashes. Empty halves are kept,
// and nullopt is left for text without a slash, which select_model turns into an error.
TEST(ModelSplit, AtTheFirstSlash) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_model("a/b"), Split({"a", "b"}));
  EXPECT_EQ(split_model("a/b/c"), Split({"a", "b/c"}));
  EXPECT_EQ(split_model("/x"), Split({"", "x"}));
  EXPECT_EQ(split_model("p/"), Split({"p", ""}));
  EXPECT_EQ(split_model("m1"), std::nullopt);
}

}  // namespace
}  // namespace brelm::tui
