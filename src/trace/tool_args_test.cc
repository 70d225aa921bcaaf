// Tool calls as shapes: what a call's name and arguments leave in the model
// (argument summary, text sizes, program label, target entity).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "derive/test_log.h"
#include "trace/test_support.h"

namespace brelm::trace::tool_args_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;

// One call and what its ToolUse must hold. The views point at string literals, so the table can
// keep them without copies.
struct ShapeCase {
  std::string_view tool;
  std::string_view args;
  std::string_view arguments;  // the summary the ToolUse holds
  // Absent and zero differ: an edit whose arguments are no object still counts 0 and 0, while a
  // tool that has no such texts leaves these unset.
  std::optional<uint64_t> replaced, replacement, written;
  std::optional<std::string_view> program;
  std::string_view target;  // describe() of its target entity; empty: none
};

TEST(ToolArgs, OneCallShapes) {
  // The rows pin down what survives of the arguments. A value of the wrong type is dropped (limit
  // "5") or, for a list, counted as 0 (questions "x"). Texts, paths and commands stay out of the
  // summary. Lengths are in characters, so "héllo" gives 5 although it takes 6 bytes. Depth
  // follows the slashes in the path as written: "src" is 0, "/a/b.c" is 2 and "/a/b/" is 3. The
  // extension is lowercased, but tool names are matched by case, so "Read" yields neither summary
  // nor target.
  const ShapeCase kCases[] = {
      {"edit", R"({"file_path":"src/Main.RS","old_string":"a","new_string":"héllo"})", "{}", 1, 5,
       nullopt, nullopt, "f01 file ext=rs rel=1 depth=1"},
      {"write", R"({"file_path":"out.txt"})", "{}", nullopt, nullopt, 0, nullopt,
       "f01 file ext=txt rel=1 depth=0"},
      {"read", R"({"file_path":"/a/b.c","offset":10,"limit":"5","replace_all":true})",
       R"({"offset":10,"replace_all":true})", nullopt, nullopt, nullopt, nullopt,
       "f01 file ext=c rel=0 depth=2"},
      {"read_image", R"({"file_path":"Makefile","timeout_ms":-3})", R"({"timeout_ms":-3})",
       nullopt, nullopt, nullopt, nullopt, "f01 file rel=1 depth=0"},
      {"edit", R"("not an object")", "{}", 0, 0, nullopt, nullopt, ""},
      {"grep", R"({"pattern":"TODO","path":"src","max_results":5})",
       R"({"max_results":5,"path_depth":0,"path_root_rel":true})", nullopt, nullopt, nullopt,
       nullopt, "s01 search"},
      {"glob", R"({"pattern":"*.rs","path":"/a/b/","max_results":"9"})",
       R"({"path_depth":3,"path_root_rel":false})", nullopt, nullopt, nullopt, nullopt,
       "s01 search"},
      {"grep", "[]", "{}", nullopt, nullopt, nullopt, nullopt, "s01 search"},
      {"bash", R"({"command":"cd /repo && cargo test","timeout_ms":60000,"description":"x"})",
       R"({"timeout_ms":60000})", nullopt, nullopt, nullopt, "cargo", "sh01 shell"},
      {"pwsh", R"({"command":"Get-ChildItem","run_in_background":true})",
       R"({"run_in_background":true})", nullopt, nullopt, nullopt, "other", "sh01 shell"},
      {"bash", R"({"command":"   "})", "{}", nullopt, nullopt, nullopt, nullopt, "sh01 shell"},
      {"bash", R"({"command":["ls"]})", "{}", nullopt, nullopt, nullopt, nullopt, "sh01 shell"},
      {"web_fetch", R"({"url":"https://intranet.example.com/a"})", "{}", nullopt, nullopt, nullopt,
       nullopt, "w01 web domain=other"},
      {"web_fetch", R"({"url":"https://www.GitHub.com/x"})", "{}", nullopt, nullopt, nullopt,
       nullopt, "w01 web domain=github.com"},
      {"web_fetch", "{}", "{}", nullopt, nullopt, nullopt, nullopt, "w01 web domain=(url)"},
      {"web_search", R"({"queries":["a","b"]})", R"({"queries":2})", nullopt, nullopt, nullopt,
       nullopt, "w01 web"},
      {"web_search", R"({"query":"a"})", R"({"queries":0})", nullopt, nullopt, nullopt, nullopt,
       "w01 web"},
      {"present", R"({"files":[{"path":"out/report.md"},{"path":"b"}]})", R"({"files":2})",
       nullopt, nullopt, nullopt, nullopt, "f01 file ext=md rel=1 depth=1"},
      {"present", R"({"files":[{"path":7}]})", R"({"files":1})", nullopt, nullopt, nullopt,
       nullopt, ""},
      {"todo_write", R"({"todos":[{},{},{}]})", R"({"todos":3})", nullopt, nullopt, nullopt,
       nullopt, ""},
      {"ask_user_question", R"({"questions":"x"})", R"({"questions":0})", nullopt, nullopt,
       nullopt, nullopt, ""},
      {"update_goal", R"({"revision":3,"max_goal_rounds":5.0,"objective":"x"})",
       R"({"max_goal_rounds":5.0,"revision":3})", nullopt, nullopt, nullopt, nullopt, ""},
      {"subagent", R"({"run_in_background":true,"prompt":"p"})", R"({"run_in_background":true})",
       nullopt, nullopt, nullopt, nullopt, ""},
      {"ralph", R"({"objective":"Fix Tests"})", "{}", nullopt, nullopt, nullopt, nullopt,
       "a01 subagent"},
      {"job_output", R"({"job_id":"nope","wait":true,"timeout_ms":10})",
       R"({"timeout_ms":10,"wait":true})", nullopt, nullopt, nullopt, nullopt, ""},
      {"send_message", R"({"agent_id":"nope","message":"m"})", "{}", nullopt, nullopt, nullopt,
       nullopt, ""},
      {"mcp__srv__do", R"({"x":1})", "{}", nullopt, nullopt, nullopt, nullopt, ""},
      {"Read", R"({"file_path":"a.rs","offset":1})", "{}", nullopt, nullopt, nullopt, nullopt, ""},
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.args));
    LogBuilder b;
    b.add(tool_call(1, 1, "c1", std::string(c.tool), c.args));
    const BehaviorModel m = fold_of(b.records());
    const auto uses = events_of<ToolUse>(m);
    // An assertion that stops the test, since the next line indexes the first element.
    ASSERT_EQ(uses.size(), 1u);
    const ToolUse& use = uses[0];
    // Compared as text, so the order of the keys counts too: they come out sorted, whatever order
    // the call had them in. The number form counts as well, 5.0 staying 5.0.
    EXPECT_EQ(use.arguments.dump(), c.arguments);
    EXPECT_EQ(use.replaced_chars, c.replaced);
    EXPECT_EQ(use.replacement_chars, c.replacement);
    EXPECT_EQ(use.written_chars, c.written);
    // The conversion from a view to a string is explicit, so the optional is built by hand to
    // compare like with like.
    EXPECT_EQ(use.program_label,
              c.program ? std::optional<std::string>(*c.program) : nullopt);
    // A call without a target must also leave the model without entities, not merely lack the
    // reference to one.
    if (c.target.empty()) {
      EXPECT_EQ(use.target_entity_id, nullopt);
      EXPECT_TRUE(m.entities.empty());
    } else {
      ASSERT_TRUE(use.target_entity_id);
      EXPECT_EQ(describe(entity(m, *use.target_entity_id)), c.target);
      // The record was added without a time of its own; the expected stamp is the one the builder
      // gives to the first record.
      EXPECT_EQ(entity(m, *use.target_entity_id).first_seen_at, kT0 + 1000);
    }
    // The log ends with the call and holds no result for it, so each shape is still running. The
    // row for job_output names a job that was not logged, hence no wait on a subagent there
    // either.
    EXPECT_TRUE(use.still_running);
    EXPECT_FALSE(use.waits_on_subagent);
    EXPECT_EQ(use.session_log_seq, 1u);
    EXPECT_NE(turn(m, 1), nullptr);  // a call's turn is known
  }
}

// The target of each tool use in the order of the events, with "-" for none, so that a whole log
// can be checked against one list.
std::vector<std::string> targets(const BehaviorModel& m) {
  std::vector<std::string> out;
  for (const ToolUse& use : events_of<ToolUse>(m)) out.push_back(use.target_entity_id.value_or("-"));
  return out;
}

using Strings = std::vector<std::string>;

TEST(ToolArgs, TargetsAcrossCalls) {
  // Each case has a step that writes a log and a step that checks the model folded from it. Entity
  // ids join a prefix for the kind to a number in order of first sighting, so the expected lists
  // show which calls share an entity.
  const LogCase kCases[] = {
      {"file keys are the path texts; the first sighting keeps its attributes",
       [](LogBuilder& b) {
         // Paths are not normalized: "./src/a.rs" becomes f02 beside f01, with depth 2 for its two
         // slashes. The third call comes from another tool but has the first one's text, so it
         // returns to f01, whose first sighting must stay at kT0 rather than move to kT0 + 2.
         b.add(tool_call(1, 1, "a", "read", R"({"file_path":"src/a.rs"})"), kT0);
         b.add(tool_call(1, 1, "b", "read", R"({"file_path":"./src/a.rs"})"), kT0 + 1);
         b.add(tool_call(1, 1, "c", "present", R"({"files":[{"path":"src/a.rs"}]})"), kT0 + 2);
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(targets(m), (Strings{"f01", "f02", "f01"}));
         EXPECT_EQ(describe(entity(m, "f02")), "f02 file ext=rs rel=1 depth=2");
         EXPECT_EQ(entity(m, "f01").first_seen_at, kT0);
       }},
      {"searches share their pattern's entity; no pattern is the key \"pat:\"",
       [](LogBuilder& b) {
         // The pattern alone is the key, so grep and glob meet in s01. A missing pattern and an
         // empty one both give the bare prefix and meet in s02.
         b.add(tool_call(1, 1, "a", "grep", R"({"pattern":"TODO"})"));
         b.add(tool_call(1, 1, "b", "glob", R"({"pattern":"TODO"})"));
         b.add(tool_call(1, 1, "c", "grep", "{}"));
         b.add(tool_call(1, 1, "d", "grep", R"({"pattern":""})"));
       },
       [](const BehaviorModel& m) { EXPECT_EQ(targets(m), (Strings{"s01", "s01", "s02", "s02"})); }},
      {"a listed host with and without www. is two entities with one label",
       [](LogBuilder& b) {
         b.add(tool_call(1, 1, "a", "web_fetch", R"({"url":"https://docs.rs/x"})"));
         b.add(tool_call(1, 1, "b", "web_fetch", R"({"url":"http://www.docs.rs/y"})"));
         b.add(tool_call(1, 1, "c", "web_fetch", R"({"url":"docs.rs"})"));
         b.add(tool_call(1, 1, "d", "web_search", R"({"queries":["docs.rs"]})"));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(targets(m), (Strings{"w01", "w02", "w01", "w03"}));
         EXPECT_EQ(describe(entity(m, "w02")), "w02 web domain=docs.rs");
       }},
      {"every shell call and shell job is sh01",
       [](LogBuilder& b) {
         b.add(tool_call(1, 1, "a", "bash", R"({"command":"ls"})"));
         b.add(tool_call(1, 1, "b", "pwsh", R"({"command":"dir"})"));
         // Jobs of kind "bash" and "code_cell" both land on the shell entity that the calls above
         // made, so the model ends with a single entity.
         b.add(sl::JobStarted{"j1", "bash", "npm test"});
         b.add(sl::JobStarted{"j2", "code_cell", "x"});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(targets(m), (Strings{"sh01", "sh01"}));
         ASSERT_EQ(m.entities.size(), 1u);
         for (const BackgroundJob& j : events_of<BackgroundJob>(m)) EXPECT_EQ(j.entity_id, "sh01");
       }},
      {"\"exec\" runs code cells; a name differing in case does not",
       [](LogBuilder& b) {
         b.add(tool_call(1, 1, "x1", "exec"));
         b.add(tool_call(1, 1, "x2", "Exec"));
         // Each cell call refers to the outer call by its id. The two nested reads are tool uses
         // themselves, which makes four in all, but just the call named "exec" counts its nested
         // one.
         for (std::string cell : {"x1", "x2"}) b.add(cell_call(cell, "read", sl::ToolOutcome::kOk));
       },
       [](const BehaviorModel& m) {
         const auto uses = events_of<ToolUse>(m);
         ASSERT_EQ(uses.size(), 4u);
         EXPECT_EQ(uses[0].nested_calls, 1u);
         EXPECT_EQ(uses[1].nested_calls, 0u);
       }},
      {"ralph targets its objective, lowercased; a spawn has no target until catalogued",
       [](LogBuilder& b) {
         // The two objectives differ in case alone and share a01. The job below has the same text
         // as its label and still gets a separate entity, a02, while the fork call stays without a
         // target.
         b.add(tool_call(1, 1, "r", "ralph", R"({"objective":"Fix Tests"})"));
         b.add(tool_call(1, 1, "r2", "ralph", R"({"objective":"fix tests"})"));
         b.add(tool_call(1, 1, "s", "subagent_fork", "{}"));
         b.add(sl::JobStarted{"j", "subagent", "Fix Tests"});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(targets(m), (Strings{"a01", "a01", "-"}));
         EXPECT_EQ(describe(entity(m, "a02")), "a02 subagent mode=bg");
       }},
      {"job_output waits on a subagent's job; job_kill does not; unknown ids make nothing",
       [](LogBuilder& b) {
         // The job's kind decides: j1 leads to the subagent a01 and j2 to the shell sh01. Both
         // calls on j1 target a01, but just the one that asks for output waits on it. The id j3 is
         // unknown, and interrupt_agent does not accept the job id j1 as an agent id, so neither
         // has a target or adds an entity.
         b.add(sl::JobStarted{"j1", "subagent", "helper"});
         b.add(sl::JobStarted{"j2", "bash", "make"});
         b.add(tool_call(1, 1, "a", "job_output", R"({"job_id":"j1"})"));
         b.add(tool_call(1, 1, "b", "job_kill", R"({"job_id":"j1"})"));
         b.add(tool_call(1, 1, "c", "job_output", R"({"job_id":"j2"})"));
         b.add(tool_call(1, 1, "d", "job_output", R"({"job_id":"j3"})"));
         b.add(tool_call(1, 1, "e", "interrupt_agent", R"({"agent_id":"j1"})"));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(targets(m), (Strings{"a01", "a01", "sh01", "-", "-"}));
         const auto uses = events_of<ToolUse>(m);
         EXPECT_TRUE(uses[0].waits_on_subagent);
         EXPECT_FALSE(uses[1].waits_on_subagent);
         EXPECT_FALSE(uses[2].waits_on_subagent);
         EXPECT_EQ(m.entities.size(), 2u);
       }},
      {"send_message and interrupt_agent find a catalogued child by its id as logged",
       [](LogBuilder& b) {
         // Agent ids are matched by case, unlike the objectives of ralph: "child-a" does not find
         // "Child-A" and creates nothing.
         b.add(sl::SubagentCatalog{"Child-A", "l", "one-shot"});
         b.add(tool_call(1, 1, "a", "send_message", R"({"agent_id":"Child-A"})"));
         b.add(tool_call(1, 1, "b", "interrupt_agent", R"({"agent_id":"child-a"})"));
       },
       [](const BehaviorModel& m) { EXPECT_EQ(targets(m), (Strings{"a01", "-"})); }},
  };
  run_log_cases(kCases);
}

}  // namespace
}  // namespace brelm::trace::tool_args_test
