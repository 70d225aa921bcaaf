// The delegation and ralph tools without children: what their results
// render as, and the argument errors that stop a call before it reaches
// the spawner (these tools hold none here).
#include "agent_tools/subagent_tools.h"

#include <gtest/gtest.h>

#include "agent_tools/ralph.h"
#include "agent_tools/test_support.h"

namespace brelm::agent_tools {
namespace {

using testing::js;

// Feeds hand-written outputs straight to render(), so null spawners are enough and malformed
// content can be tried that handle() would not produce.
TEST(SubagentRender, ResultsRenderAsTheModelReadsThem) {
  SubagentTool subagent(nullptr, tools::DelegationModes{}, nullptr);
  ListAgentsTool list(nullptr);
  SendMessageTool send(nullptr);
  InterruptAgentTool interrupt(nullptr);
  struct Case {
    const tools::Tool* tool;
    const char* result;
    std::string_view want;
  };
  // A member of the wrong type acts as a missing one: a numeric job_id leaves the bare prefix, and
  // "background":"yes" is not the boolean true, so the result text is shown. In the descendants
  // listing, b has a null parent and prints "?", c has a null depth and loses both parent and
  // depth, and so does d, whose -1 is not unsigned. In the children listing, a's parent and depth
  // are present but not printed.
  const Case cases[] = {
      {&subagent, R"({"background":true,"job_id":"j-1"})", "Background job started: j-1"},
      {&subagent, R"({"background":true,"job_id":7})", "Background job started: "},
      {&subagent, R"({"result":"the answer","stop_reason":"completed","agent_id":"a"})", "the answer"},
      {&subagent, R"({"result":5})", ""},
      {&subagent, R"({"background":"yes","result":"r"})", "r"},
      {&subagent, R"([])", ""},
      {&list, R"({"agents":[],"scope":"children"})", "(no subagents)"},
      {&list, R"({"scope":"children"})", "(no subagents)"},
      {&list,
       R"({"agents":[{"id":"a","status":"running","mode":"continuable","label":"first","parent":"p","depth":1,"last_result":"x"},
                     {"id":"b","status":"inactive","mode":"one-shot","label":"second","parent":null,"depth":null}],
           "scope":"children"})",
       "a [running] [continuable] \u2014 first\nb [inactive] [one-shot] \u2014 second"},
      {&list,
       R"({"agents":[{"id":"a","status":"running","mode":"continuable","label":"first","parent":"p","depth":1},
                     {"id":"b","status":"inactive","mode":"continuable","label":"deep","parent":null,"depth":2},
                     {"id":"c","status":"running","mode":"continuable","parent":"a","depth":null},
                     {"id":"d","status":3,"mode":"continuable","label":"odd","parent":"a","depth":-1}],
           "scope":"descendants"})",
       "a [running] [continuable] parent=p depth=1 \u2014 first\n"
       "b [inactive] [continuable] parent=? depth=2 \u2014 deep\n"
       "c [running] [continuable] \u2014 \n"
       "d [] [continuable] \u2014 odd"},
      {&send, R"({"agent_id":"a","delivered":true})", "message delivered to agent a"},
      {&send, R"({"delivered":true})", "message delivered to agent "},
      {&interrupt, R"({"agent_id":"a","accepted":true})", "interrupt requested for agent a"},
  };
  // The JSON text is streamed into the failure message, since the cases share one expectation and
  // would otherwise be hard to tell apart.
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool->render(json::Value(), tools::ToolOutput{js(c.result), false}), c.want) << c.result;
  }
}

// The description and the run_in_background text say one thing in each
// mode: what a background call returns and how its result comes back.
TEST(SubagentSpec, TheTextsAgreeWithTheModeInEveryComposition) {
  // The modes are written as background_by_default first, then continuable.
  struct Case {
    tools::DelegationModes modes;
    std::string_view background;  // in run_in_background's text
    std::string_view description;  // in the tool's description, "" for none
    std::string_view never;        // in neither
  };
  // With {true, true}, "waits" must not occur, since a call that leaves the flag out does not
  // wait. {false, true} has to promise a message and avoid the word "job"; {false, false} has to
  // speak of a job and must not promise that the result comes back by itself.
  const Case kCases[] = {
      {{true, true}, "Default true.", "Runs in background by default.", "waits"},
      {{false, true}, "comes back to you as a message", "its result comes back to you as a message",
       "job"},
      {{false, false}, "as a background job and returns its id", "one-shot -- its result is collected via job_output",
       "comes back to you"},
  };
  for (const Case& c : kCases) {
    SubagentTool tool(nullptr, c.modes, nullptr);
    const tools::ToolSpec spec = tool.spec();
    // Walks the nesting that delegation_spec builds: properties, then the flag, then its
    // description. The pointers from find() are dereferenced unchecked, so renaming one of these
    // keys stops the test here and not at an expectation.
    const std::string flag = spec.parameters.find("properties")
                                 ->find("run_in_background")
                                 ->find("description")
                                 ->as_string();
    SCOPED_TRACE(flag);
    EXPECT_NE(flag.find(c.background), std::string::npos);
    EXPECT_NE(spec.description.find(c.description), std::string::npos) << spec.description;
    // The forbidden phrase is looked for in both texts, because a leftover in either would
    // contradict the other.
    EXPECT_EQ(flag.find(c.never), std::string::npos);
    EXPECT_EQ(spec.description.find(c.never), std::string::npos) << spec.description;
  }
}

// The tools hold null spawners, so a call that got past its argument checks could not be answered.
// The exact error texts therefore also pin the order of the checks.
TEST(SubagentArguments, BadArgumentsFailBeforeAnyChildIsAsked) {
  SubagentTool subagent(nullptr, tools::DelegationModes{}, nullptr);
  SubagentForkTool fork(nullptr, tools::DelegationModes{false, false}, nullptr);
  SendMessageTool send(nullptr);
  InterruptAgentTool interrupt(nullptr);
  RalphTool ralph(nullptr);
  // One character over the 10000 that the expected message names.
  const std::string long_objective(10001, 'x');
  // Trimmed before it is measured: 10000 bytes pass the length check.
  const std::string padded_objective = "\n\n" + std::string(10000, 'x') + "\n \n";
  struct Case {
    tools::Tool* tool;
    json::Value arguments;
    std::string error;
  };
  // The padded objective has 2 + 10000 + 3 = 10005 bytes and passes once trimmed, which shows in
  // the error being about maxRounds and not about length. An array or a bare string given as the
  // arguments acts like an object without the wanted key. For send_message, a missing agent_id is
  // reported even when a message is present.
  const Case cases[] = {
      {&subagent, js(R"({"prompt":5})"), "tool error (subagent): prompt is required"},
      {&fork, js(R"(["prompt"])"), "tool error (subagent_fork): prompt is required"},
      {&send, js(R"({})"), "tool error (send_message): agent_id is required"},
      {&send, js(R"({"message":"hi"})"), "tool error (send_message): agent_id is required"},
      {&send, js(R"({"agent_id":"a"})"), "tool error (send_message): message is required"},
      {&send, js(R"({"agent_id":"a","message":1})"), "tool error (send_message): message is required"},
      {&interrupt, js(R"({"agent_id":null})"), "tool error (interrupt_agent): agent_id is required"},
      {&ralph, js(R"({"objective":5})"), "tool error (ralph): objective is required"},
      {&ralph, js(R"("objective")"), "tool error (ralph): objective is required"},
      {&ralph, js(R"({"objective":" \n\t "})"),
       "tool error (ralph): Ralph objective must be a non-empty string"},
      {&ralph, json::Value(json::Object{{"objective", json::Value(long_objective)}}),
       "tool error (ralph): Ralph objective exceeds 10000 chars (got 10001); keep the objective "
       "concise"},
      {&ralph,
       json::Value(json::Object{{"objective", json::Value(padded_objective)}, {"maxRounds", json::Value(0)}}),
       "tool error (ralph): Ralph maxRounds must be a positive integer"},
      {&ralph, js(R"({"objective":"go","maxRounds":257})"),
       "tool error (ralph): Ralph maxRounds 257 exceeds the deployment ceiling 256"},
  };
  for (const Case& c : cases) {
    // An empty context will do: the delegation, send and interrupt tools reject these arguments
    // before they read the session or the messages.
    testing::Called r = testing::call(*c.tool, c.arguments, tools::ToolContext{});
    EXPECT_EQ(r.error, c.error) << c.arguments.dump();
  }
  // The ceiling comes from the limits given to the constructor: with 3, a request for 4 rounds is
  // refused, and the message names 3 in place of the 256 seen above.
  tools::RalphLimits low;
  low.max_rounds = 3;
  RalphTool capped(nullptr, low);
  EXPECT_EQ(testing::call(capped, js(R"({"objective":"go","maxRounds":4})"), {}).error,
            "tool error (ralph): Ralph maxRounds 4 exceeds the deployment ceiling 3");
}

}  // namespace
}  // namespace brelm::agent_tools
