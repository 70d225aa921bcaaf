// The requests the executable sends a provider of each API, as its own
// checks refuse what the real API refuses (tests/support: the scripted
// provider answers such a request with the API's 400): whatever the
// session's log holds by then, each request is taken and every turn ends.
//
// A long turn compacted twice (the second summary's span begins with an
// answer and its calls); a session whose model wrote a blank text before
// its call, arguments that are no object and a blank prompt of the user's;
// call ids of one route carried to routes of the two other APIs; one call
// id in every step of a turn; seven
// plan-mode switches, each request holding only the system prompt in force.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "prompt/summarizer.h"
#include "routes/model_fetcher.h"
#include "rpc/serve_client_test.h"
#include "tests/support/message_order.h"
#include "tests/support/scripted_provider.h"

namespace brelm::rpc {
namespace {

using namespace serve_test;
using testing::Ran;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::WireApi;

constexpr WireApi kApis[] = {WireApi::kChatCompletions, WireApi::kResponses,
                             WireApi::kAnthropicMessages};

const char* name_of(WireApi api) {
  return api == WireApi::kChatCompletions ? "chat completions"
         : api == WireApi::kResponses     ? "responses"
                                          : "messages";
}

constexpr std::string_view kSummarising = "Condense the conversation ABOVE";

std::vector<std::string> bodies_with(const ScriptedProvider& p, std::string_view needle) {
  std::vector<std::string> out;
  for (std::string& b : p.bodies()) {
    if (b.find(needle) != std::string::npos) out.push_back(std::move(b));
  }
  return out;
}

size_t turns_ended(const ScriptedHome& h) { return log_lines_with(h, {R"("type":"turn_end")"}); }

// Waits until the session's `n`th turn has ended.
bool nth_turn_ended(const ServeProcess& s, const ScriptedHome& h, const std::string& id, size_t n) {
  return wait_for_turn_end_after(s, id, [&] { return turns_ended(h) >= n; });
}

// A step that says a good deal (so that a summary of it is the smaller)
// and looks for files.
ScriptedReply busy_step(int i) {
  std::string said;
  for (int k = 0; k < 40; ++k) said += "Looking further into the tree, step " + std::to_string(i) + ". ";
  return ScriptedReply().text(said).tool_call("c" + std::to_string(i), "glob",
                                              {R"({"pattern":"*.none)" + std::to_string(i) + R"("})"});
}

// Twice the prompt outgrows the window; each time the turn compacts the
// session and goes on. The second compaction's span begins with an answer
// and its call: its summarising request says that it starts in the middle.
TEST(ProviderRequests, ALongTurnCompactedTwiceIsTakenByEveryApi) {
  for (WireApi api : kApis) {
    SCOPED_TRACE(name_of(api));
    ScriptedHome h(api);
    h.provider.when_body_contains(std::string(kSummarising), ScriptedReply().text(testing::checkpoint_answer("summary one")));
    h.provider.when_body_contains(std::string(kSummarising), ScriptedReply().text(testing::checkpoint_answer("summary two")));
    for (int i = 1; i <= 3; ++i) h.provider.enqueue(busy_step(i));
    h.provider.enqueue(ScriptedReply::context_overflow());
    for (int i = 4; i <= 6; ++i) h.provider.enqueue(busy_step(i));
    h.provider.enqueue(ScriptedReply::context_overflow());
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran r = h.run({"run", "look around"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
    EXPECT_EQ(h.provider.order_faults(), std::vector<std::string>{});
    const std::vector<std::string> summaries = bodies_with(h.provider, kSummarising);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].find(prompt::kSpanLeadText), std::string::npos);
    EXPECT_NE(summaries[1].find(prompt::kSpanLeadText), std::string::npos) << summaries[1];
    EXPECT_EQ(log_lines_with(h, {R"("type":"compaction_summary")"}), 2u);
    EXPECT_NE(h.turn_bodies().back().find("summary two"), std::string::npos);
  }
}

// A block of thinking the provider encrypted (Anthropic's
// redacted_thinking) is kept in the log and goes back, as it came and in
// its place before the call, in the next request of the turn, as the API
// asks. Control: an API that has no such block is sent none.
TEST(ProviderRequests, RedactedThinkingGoesBackInTheTurnsNextRequest) {
  for (WireApi api : {WireApi::kAnthropicMessages, WireApi::kChatCompletions}) {
    SCOPED_TRACE(name_of(api));
    ScriptedHome h(api);
    const std::string data = "EqoBCkYIARgCIkD-redacted-" + std::to_string(::getpid());
    h.provider.enqueue(ScriptedReply()
                           .redacted_reasoning(data)
                           .text("Looking.")
                           .tool_call("c1", "glob", {R"({"pattern":"*.none"})"}));
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran r = h.run({"run", "look around"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(h.provider.order_faults(), std::vector<std::string>{});
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string block = R"({"data":")" + data + R"(","type":"redacted_thinking"})";
    if (api == WireApi::kAnthropicMessages) {
      const std::size_t sent = bodies[1].find(block);
      EXPECT_NE(sent, std::string::npos) << bodies[1];
      EXPECT_LT(sent, bodies[1].find(R"("type":"tool_use")")) << bodies[1];
      EXPECT_EQ(log_lines_with(h, {R"("redacted":")" + data + "\""}), 1u);
    } else {
      EXPECT_EQ(bodies[1].find("redacted"), std::string::npos) << bodies[1];
    }
  }
}

// A first prompt that alone crosses the compaction threshold of its
// model's window is never summarised before the model has read it: it is
// sent whole, and a provider that refuses it as too long ends the turn with
// the context-window error. Control: once the model has read it (its
// first answer a tool call), the next step's pressure compacts it.
TEST(ProviderRequests, AFirstPromptOverTheThresholdIsSentNotSummarisedUnread) {
  struct Case {
    const char* name;
    bool refused;
    bool read = false;  // the model answers with a call first
  };
  const Case kCases[] = {{"the provider takes it", false},
                         {"the provider refuses it", true},
                         {"read, then compacted", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    config::ModelInfo model;
    model.id = "m";
    model.name = "m";
    model.context_window = 32000;
    auto cache = routes::model_fetcher::cache_file_path(h.home / "cache", "scripted", "api");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(routes::model_fetcher::write_cache(*cache, {model}).ok());
    h.provider.when_body_contains(std::string(kSummarising),
                                  ScriptedReply().text(testing::checkpoint_answer("a short summary")));
    if (c.read) {
      // The provider's count of the prompt is what the next step goes by.
      h.provider.enqueue(
          ScriptedReply().tool_call("g1", "glob", {R"({"pattern":"*.none"})"}).usage(28000, 10));
      h.provider.enqueue(ScriptedReply().text("read it all"));
    } else if (c.refused) {
      h.provider.enqueue(ScriptedReply::context_overflow(33000, 32000));
    } else {
      h.provider.enqueue(ScriptedReply().text("read it all"));
    }
    // About 84 KB of prose, its end marked.
    std::string prompt;
    while (prompt.size() < 84 * 1024) prompt += "The quick brown fox jumps over the lazy dog near the river bank. ";
    prompt += "END-OF-THE-LONG-PROMPT";
    const Ran r = h.run({"run"}, prompt);
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_FALSE(bodies.empty()) << r.err;
    EXPECT_NE(bodies.front().find("END-OF-THE-LONG-PROMPT"), std::string::npos);
    if (c.read) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bodies_with(h.provider, kSummarising).size(), 1u);
      EXPECT_EQ(log_lines_with(h, {R"("type":"compaction_summary")"}), 1u);
      EXPECT_EQ(bodies.back().find("END-OF-THE-LONG-PROMPT"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(bodies_with(h.provider, kSummarising).empty());
    EXPECT_EQ(log_lines_with(h, {R"("type":"compaction_summary")"}), 0u);
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("context window exceeded"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "read it all\n");
    }
  }
}

// What models and users leave in a session: a blank text before a call,
// arguments null and an array, a blank prompt. Every later request still
// goes out as the API takes it, and each turn completes.
TEST(ProviderRequests, BlankTextsAndArgumentsThatAreNoObjectAreTakenByEveryApi) {
  for (WireApi api : kApis) {
    SCOPED_TRACE(name_of(api));
    ScriptedHome h(api);
    h.provider.enqueue(ScriptedReply().text("  ").tool_call("c1", "glob", {"null"}));
    h.provider.enqueue(ScriptedReply().text("\n").tool_call("c2", "glob", {R"(["*.txt"])"}));
    h.provider.enqueue(ScriptedReply().text("done"));
    h.provider.enqueue(ScriptedReply().text("noted"));
    h.provider.enqueue(ScriptedReply().text("bye"));
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "w"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("w", "p1", "look around")));
    ASSERT_TRUE(nth_turn_ended(s, h, "w", 1)) << s.err_so_far();
    ok_value(rpc(s, "session/prompt", text_prompt("w", "p2", "  ")));
    ASSERT_TRUE(nth_turn_ended(s, h, "w", 2)) << s.err_so_far();
    ok_value(rpc(s, "session/prompt", text_prompt("w", "p3", "and now?")));
    ASSERT_TRUE(nth_turn_ended(s, h, "w", 3)) << s.err_so_far();
    EXPECT_EQ(s.stop().status, 0);
    EXPECT_EQ(h.provider.order_faults(), std::vector<std::string>{});
    EXPECT_EQ(h.turn_bodies().size(), 5u);
    EXPECT_EQ(log_lines_with(h, {R"("type":"turn_end")", R"("reason":"completed")"}), 3u);
    // The log keeps what the model sent.
    EXPECT_EQ(log_lines_with(h, {R"("type":"tool_call","turn")", R"("arguments":null)"}), 1u);
    EXPECT_EQ(log_lines_with(h, {R"("type":"tool_call","turn")", R"("arguments":["*.txt"])"}), 1u);
  }
}

// A model behind a chat-completions route names its calls as another
// API's models do ("functions.glob:0", and an id of 70 bytes); the session
// then moves to a messages-API route and to a responses route. Every
// request of the three is taken: the ids they refuse go as stand-ins, the
// same in a call and in its result.
TEST(ProviderRequests, CallIdsOfOneRouteAreTakenAfterASwitchToAnother) {
  ScriptedHome h;
  ScriptedProvider messages(WireApi::kAnthropicMessages), responses(WireApi::kResponses);
  ASSERT_TRUE(testing::write_scripted_preset(h.home, "second", messages.base_url(), WireApi::kAnthropicMessages));
  ASSERT_TRUE(testing::write_scripted_preset(h.home, "third", responses.base_url(), WireApi::kResponses));
  h.env.push_back("SECOND_API_API_KEY=sk-second");
  h.env.push_back("THIRD_API_API_KEY=sk-third");
  const std::string long_id = "call_" + std::string(65, '7');
  h.provider.enqueue(ScriptedReply().tool_call("functions.glob:0", "glob", {R"({"pattern":"*.txt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call(long_id, "glob", {R"({"pattern":"*.md"})"}));
  h.provider.enqueue(ScriptedReply().text("found them"));
  messages.enqueue(ScriptedReply().text("still here"));
  responses.enqueue(ScriptedReply().text("and here"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "r"}}));
  const auto use = [&](const std::string& route) {
    ok_value(rpc(s, "session/select-model",
                 json::Object{{"session_id", "r"}, {"provider", route}, {"model", "m"}, {"persist_default", false}}));
  };
  use("scripted-api");
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p1", "find the notes")));
  ASSERT_TRUE(nth_turn_ended(s, h, "r", 1)) << s.err_so_far();
  use("second-api");
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p2", "again")));
  ASSERT_TRUE(nth_turn_ended(s, h, "r", 2)) << s.err_so_far();
  use("third-api");
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p3", "once more")));
  ASSERT_TRUE(nth_turn_ended(s, h, "r", 3)) << s.err_so_far();
  EXPECT_EQ(s.stop().status, 0);

  for (const ScriptedProvider* p : {&h.provider, &messages, &responses}) {
    EXPECT_EQ(p->order_faults(), std::vector<std::string>{});
  }
  EXPECT_EQ(log_lines_with(h, {R"("type":"turn_end")", R"("reason":"completed")"}), 3u);
  ASSERT_EQ(messages.bodies().size(), 1u);
  const std::string to_messages = messages.bodies()[0];
  EXPECT_EQ(to_messages.find("functions.glob:0"), std::string::npos);
  EXPECT_NE(to_messages.find("functions_glob_0_"), std::string::npos) << to_messages;
  ASSERT_EQ(responses.bodies().size(), 1u);
  EXPECT_NE(responses.bodies()[0].find(R"("call_id":"functions.glob:0")"), std::string::npos);
  EXPECT_EQ(responses.bodies()[0].find(long_id), std::string::npos);
  // The log keeps the ids as the model sent them.
  EXPECT_EQ(log_lines_with(h, {R"("type":"tool_call","turn")", long_id}), 1u);
}

// A model that numbers its calls per step sends "call_0" in both steps of
// a turn. Every request is taken, the second step's call going under a
// stand-in of its own with its result, so each result still answers its
// own call; the log keeps the ids as the model sent them.
TEST(ProviderRequests, ACallIdUsedInEveryStepIsTakenByEveryApi) {
  for (WireApi api : kApis) {
    SCOPED_TRACE(name_of(api));
    ScriptedHome h(api);
    std::filesystem::create_directories(h.workspace);
    std::ofstream(h.workspace / "first.txt") << "x";
    std::ofstream(h.workspace / "second.md") << "x";
    h.provider.enqueue(ScriptedReply().tool_call("call_0", "glob", {R"({"pattern":"*.txt"})"}));
    h.provider.enqueue(ScriptedReply().tool_call("call_0", "glob", {R"({"pattern":"*.md"})"}));
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran r = h.run({"run", "look around"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
    EXPECT_EQ(h.provider.order_faults(), std::vector<std::string>{});
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // The first call keeps its id, and its result is its own.
    const std::string first = testing::tool_result(bodies[2], "call_0");
    EXPECT_NE(first.find("first.txt"), std::string::npos) << bodies[2];
    EXPECT_EQ(first.find("second.md"), std::string::npos) << bodies[2];
    EXPECT_NE(bodies[2].find("second.md"), std::string::npos) << bodies[2];
    EXPECT_EQ(log_lines_with(h, {R"("type":"tool_call","turn")", R"("call_id":"call_0")"}), 2u);
    EXPECT_EQ(log_lines_with(h, {R"("type":"turn_end")", R"("reason":"completed")"}), 1u);
  }
}

// Seven plan-mode switches, a turn after each: every request carries one
// system prompt, the one in force (with the plan-mode rules while plan mode
// is on), while the log keeps each prompt the session had.
TEST(ProviderRequests, EachRequestCarriesTheSystemPromptInForceAlone) {
  for (WireApi api : kApis) {
    SCOPED_TRACE(name_of(api));
    ScriptedHome h(api);
    constexpr int kTurns = 8;
    for (int i = 0; i < kTurns; ++i) h.provider.enqueue(ScriptedReply().text("ok " + std::to_string(i)));
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "plan"}}));
    for (int i = 0; i < kTurns; ++i) {
      if (i > 0) {
        ok_value(rpc(s, "session/update-config",
                     json::Object{{"session_id", "plan"}, {"plan_mode", i % 2 == 1}}));
      }
      ok_value(rpc(s, "session/prompt", text_prompt("plan", "p" + std::to_string(i), "step " + std::to_string(i))));
      ASSERT_TRUE(nth_turn_ended(s, h, "plan", static_cast<size_t>(i + 1))) << s.err_so_far();
    }
    EXPECT_EQ(s.stop().status, 0);
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_EQ(bodies.size(), static_cast<size_t>(kTurns));
    for (int i = 0; i < kTurns; ++i) {
      SCOPED_TRACE("turn " + std::to_string(i));
      const std::vector<std::string> prompts = testing::system_prompts(api, bodies[i]);
      ASSERT_EQ(prompts.size(), 1u) << bodies[i];
      EXPECT_EQ(prompts[0].find("You are in plan mode.") != std::string::npos, i % 2 == 1);
    }
    EXPECT_EQ(log_lines_with(h, {R"("type":"message")", R"("role":"system")"}), static_cast<size_t>(kTurns));
  }
}

// A session's title is asked for with at most 8,000 bytes of its first
// prompt, however long that is, and the model's Markdown and quotes are
// taken off the answer.
TEST(ProviderRequests, ATitleReadsABoundedPrefixAndComesOutPlain) {
  ScriptedHome h;  // its own rule answers the first session's title
  h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("## **\"Notes cleanup\"**\n"));
  h.provider.enqueue(ScriptedReply().text("first"));
  h.provider.enqueue(ScriptedReply().text("second"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "a"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("a", "p1", "hello")));
  ASSERT_TRUE(wait_for_turn_end_after(s, "a", [&] { return log_lines_with(h, {R"("type":"session_rename")", R"("source":"provider")"}) == 1; }));
  const std::string prompt = std::string(8000, 'n') + "TAIL" + std::string(200'000, 'x');
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "b"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("b", "p2", prompt)));
  ASSERT_TRUE(wait_for_turn_end_after(s, "b", [&] { return log_lines_with(h, {R"("type":"session_rename")", R"("source":"provider")"}) == 2; }))
      << s.err_so_far() << log_lines_with(h, {R"("type":"session_rename")"}) << h.provider.bodies().size();
  EXPECT_EQ(s.stop().status, 0);
  const std::vector<std::string> titles = bodies_with(h.provider, testing::kTitleRequest);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_NE(titles[1].find(std::string(8000, 'n')), std::string::npos);
  EXPECT_EQ(titles[1].find("TAIL"), std::string::npos);
  EXPECT_LT(titles[1].size(), 12'000u);
  EXPECT_NE(h.turn_bodies().back().find("TAIL"), std::string::npos);  // the turn has it all
  EXPECT_EQ(log_lines_with(h, {R"("type":"session_rename")", R"("title":"Notes cleanup")"}), 1u);
}

}  // namespace
}  // namespace brelm::rpc
