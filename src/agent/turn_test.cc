// Whole turns against the scripted provider over loopback: the records and
// events of ordinary steps, tool calls with approvals, the step cap, the
// overflow recovery, the advisories, pauses and every failure ending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/test_support.h"
#include "agent/test_calls.h"
#include "agent/endings.h"
#include "log/capture.h"
#include "prompt/compaction.h"
#include "base/test_files.h"
#include "tools/approval_hub.h"
#include "tools/plan_mode_security.h"
#include "tools/project_layer.h"

namespace brelm::agent {
namespace {

using test::ScriptedReply;
using test::TurnHarness;
using test::WireApi;
using Strings = std::vector<std::string>;

// Records from the newest turn_start on.
Strings last_turn(const Strings& all) {
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].rfind("turn_start", 0) == 0) return Strings(all.begin() + static_cast<long>(i), all.end());
  }
  return all;
}

// The records of a first turn up to its first answer: the system prompt,
// the prompt, the runtime and time contexts, then step 1's answer.
const Strings kFirstStepAnswered = {
    "turn_start 1",     "message 1/0 system", "message 1/0 user", "message 1/0 user:runtime-context",
    "message 1/0 user:time-context", "step_start 1/1", "first_token 1/1", "stream_end 1/1",
    "message 1/1 assistant", "usage 1/1"};

Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The newest record of kind T (titles may land anywhere, so tests look
// records up rather than count positions).
template <class T>
T newest(const persistence::SessionLogStore& log) {
  auto entries = log.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (const auto* v = std::get_if<T>(&it->kind)) return *v;
  }
  ADD_FAILURE() << "no such record";
  return T{};
}

// The messages the turn injected with a source of kind `Source`, with the
// step of each.
template <class Source>
std::vector<std::pair<uint64_t, protocol::Message>> injected(
    const persistence::SessionLogStore& log) {
  std::vector<std::pair<uint64_t, protocol::Message>> out;
  for (const auto& e : log.entries()) {
    if (const auto* m = std::get_if<session_log::Message>(&e.kind)) {
      if (m->message.source && std::holds_alternative<Source>(m->message.source->value)) {
        out.emplace_back(m->step, m->message);
      }
    }
  }
  return out;
}

// The records without the context messages (runtime, time) a turn adds.
Strings without_contexts(Strings records) {
  std::erase_if(records, [](const std::string& s) {
    return s.find(":runtime-context") != std::string::npos ||
           s.find(":time-context") != std::string::npos;
  });
  return records;
}

TEST(TurnTest, AnswerWithoutToolsCompletesInOneStep) {
  TurnHarness h;
  h.provider.enqueue(ScriptedReply().text("Hel").text("lo").usage(10, 2));
  auto events = h.run("hi");

  EXPECT_EQ(h.records(), kFirstStepAnswered + (Strings{
                             "step_end 1/1 completing stop",
                             "turn_end 1 completed",
                         }));
  EXPECT_EQ(TurnHarness::describe_events(events),
            (Strings{"TurnStarted 1", "MessageAppended", "MessageAppended", "MessageAppended",
                     "MessageAppended", "StepStarted 1/1",
                     "AssistantMessage", "StepEnded 1/1", "TurnEnded 1 completed"}));
  protocol::Message answer;
  for (const auto& e : h.log->entries()) {
    if (const auto* m = std::get_if<session_log::Message>(&e.kind);
        m && m->message.role == protocol::Role::kAssistant) {
      answer = m->message;
    }
  }
  EXPECT_EQ(answer.text(), "Hello");
  EXPECT_EQ(answer.provider, "route-a");
  ASSERT_TRUE(answer.usage);
  EXPECT_EQ(answer.usage->total_tokens, 12u);
  // The request carried the session's cache key, and a second turn sends
  // the unchanged system prompt only once.
  EXPECT_NE(h.step_bodies().at(0).find("sess-" + h.log->session_id().to_string()),
            std::string::npos);
  h.provider.enqueue(ScriptedReply().text("again"));
  h.run("more");
  EXPECT_EQ(last_turn(h.records()).at(1), "message 2/0 user");
}

// Step 1 asks for two parallel calls, a barrier call and a call that needs
// approval; step 2 answers. The parallel calls overlap, the barrier runs
// alone after them, the approval is granted by a client through the hub,
// and the results come back in call order.
// A session without a model of its own, on a server whose default is not
// settled yet (its first model lists are on their way): the turn begins,
// waits, and runs on the default that the lists brought.
TEST(TurnTest, ATurnWithoutAModelWaitsForTheDefaultToSettle) {
  TurnHarness h;
  h.default_model->set(protocol::ModelSelection{});
  auto [settle, settled] = async::watch_channel(false);
  h.machine().with_default_model_settled(std::move(settled));
  h.provider.enqueue(ScriptedReply().text("on the settled default"));
  std::vector<protocol::event::Event> events;
  std::thread turn([&] { events = h.run("hello"); });
  for (int i = 0; i < 3000 && h.records().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.records(), Strings{"turn_start 1"});
  h.default_model->set(protocol::ModelSelection{"route-a", "m", std::nullopt});
  EXPECT_TRUE(settle.send(true));
  turn.join();
  const Strings described = TurnHarness::describe_events(events);
  ASSERT_FALSE(described.empty());
  EXPECT_EQ(described.back(), "TurnEnded 1 completed");
  ASSERT_EQ(h.step_bodies().size(), 1u);
  EXPECT_NE(h.step_bodies()[0].find(R"("model":"m")"), std::string::npos);
}

TEST(TurnTest, ParallelCallsBarrierAndApproval) {
  TurnHarness h;
  h.add_probe("p1", true);
  h.add_probe("p2", true);
  h.add_probe("b", false);
  h.add_probe("mcp__srv__ask", true);
  h.probe->rendezvous = 2;
  auto [sink, notices, hub] = tools::HubApprovalSink::create();
  h.services.approval_sink = sink;
  std::vector<std::string> asked;
  std::mutex asked_mu;
  // The client: registers each request with the hub and allows it.
  auto consumer = test::allow_every_approval(h.rt.executor(), std::move(notices), hub, &asked, &asked_mu);

  h.provider.enqueue(ScriptedReply()
                         .tool_call("c1", "p1", {"{}"})
                         .tool_call("c2", "p2", {"{}"})
                         .tool_call("c3", "b", {"{}"})
                         .tool_call("c4", "mcp__srv__ask", {"{}"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  auto events = h.run("go");

  EXPECT_EQ(h.records(), kFirstStepAnswered + (Strings{
                             "tool_call 1/1 c1 p1",
                             "tool_call 1/1 c2 p2",
                             "tool_call 1/1 c3 b",
                             "tool_call 1/1 c4 mcp__srv__ask",
                             "tool_result 1/1 c1 ok",
                             "tool_result 1/1 c2 ok",
                             "tool_result 1/1 c3 ok",
                             "tool_result 1/1 c4 ok",
                             "message 1/1 user",
                             "step_end 1/1 continuing tool_calls",
                             "step_start 1/2",
                             "first_token 1/2",
                             "stream_end 1/2",
                             "message 1/2 assistant",
                             "usage 1/2",
                             "step_end 1/2 completing stop",
                             "turn_end 1 completed",
                         }));
  Strings trace = h.probe->snapshot();
  ASSERT_EQ(trace.size(), 8u);
  EXPECT_EQ(h.probe->max_running.load(), 2);
  // p1 and p2 both started before either ended; b ran alone after them.
  EXPECT_EQ((Strings{trace[0], trace[1]}), (Strings{"start:p1", "start:p2"}));
  EXPECT_EQ(trace[4], "start:b");
  EXPECT_EQ(trace[5], "end:b");
  EXPECT_EQ(trace[6], "start:mcp__srv__ask");
  EXPECT_EQ(asked, Strings{"mcp__srv__ask"});

  // The second request carries the results in call order.
  const std::string second = h.step_bodies().at(1);
  const auto at = [&](std::string_view s) { return second.find(s); };
  EXPECT_LT(at("ok p1"), at("ok p2"));
  EXPECT_LT(at("ok p2"), at("ok b"));
  EXPECT_LT(at("ok b"), at("ok mcp__srv__ask"));
  Strings ev = TurnHarness::describe_events(events);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                          [](const std::string& s) { return s.rfind("ToolResultReceived 1/1", 0) == 0; }),
            4);
  sink.reset();
  h.machine();  // keep the machine alive until the consumer is gone
  consumer.abort();
}


// Chat-completions events for a finish reason the scripted replies lack.
ScriptedReply finish_with(const std::string& reason) {
  return ScriptedReply()
      .text("partial")
      .raw_event("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"" + reason +
                 "\"}]}\n\ndata: [DONE]\n\n")
      .unfinished();
}

// An Anthropic answer paused by the provider's server tools.
ScriptedReply paused(bool with_tool_call = false) {
  ScriptedReply r;
  r.text("searching");
  if (with_tool_call) r.tool_call("c9", "p1", {"{}"});
  r.raw_event(
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"pause_turn\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return r.unfinished();
}

// Every failure ending, record by record: the error event, step_error,
// turn_end and turn-ended come last, in that order, and nothing follows.
TEST(TurnTest, FailureEndingsRecordByRecord) {
  struct Case {
    std::string name;
    std::function<void(TurnHarness&)> setup;
    Strings tail;  // the turn's records after "message 1/0 user"
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"no provider",
       [](TurnHarness& h) {
         h.model_selection = protocol::ModelSelection{"", "m", std::nullopt};
         h.config.agent_loop.max_steps_per_turn = 1;  // the route is checked first
       },
       {"step_error 1/1 llm/no-provider", "turn_end 1 error"},
       "TurnEnded 1 error no LLM provider selected"},
      {"step cap",
       [](TurnHarness& h) {
         h.add_probe("p1", false);
         h.config.agent_loop.max_steps_per_turn = 1;
         h.provider.enqueue(ScriptedReply().tool_call("c1", "p1", {"{}"}));
       },
       {"step_start 1/1", "first_token 1/1", "stream_end 1/1", "message 1/1 assistant", "usage 1/1",
        "tool_call 1/1 c1 p1", "tool_result 1/1 c1 ok", "message 1/1 user",
        "step_end 1/1 continuing tool_calls", "step_error 1/2 turn/step-cap", "turn_end 1 error"},
       "TurnEnded 1 error step cap reached"},
      {"http error",
       [](TurnHarness& h) { h.provider.enqueue(ScriptedReply::http_error(400, "bad")); },
       {"step_start 1/1", "step_error 1/1 llm/stream-error http_4xx 400", "turn_end 1 error"},
       ""},
      {"content filter",
       [](TurnHarness& h) { h.provider.enqueue(finish_with("content_filter")); },
       {"step_start 1/1", "step_error 1/1 llm/content-filter", "turn_end 1 refused"},
       "TurnEnded 1 refused"},
      {"finish error",
       [](TurnHarness& h) { h.provider.enqueue(finish_with("something_else")); },
       {"step_start 1/1", "step_error 1/1 llm/finish-error", "turn_end 1 error"},
       "TurnEnded 1 error llm finish error"},
      {"empty answer",
       [](TurnHarness& h) { h.provider.enqueue(ScriptedReply().text("")); },
       {"step_start 1/1", "step_error 1/1 llm/empty-response", "turn_end 1 error"},
       "TurnEnded 1 error empty response"},
      {"assistant append refused",
       [](TurnHarness& h) {
         h.add_probe("p1", false);
         h.log_override = std::make_shared<test::RefusingLog>(
             h.log, [](const protocol::Message& m) { return m.role == protocol::Role::kAssistant; });
         h.provider.enqueue(ScriptedReply().text("x").tool_call("c1", "p1", {"{}"}));
       },
       {"step_start 1/1", "first_token 1/1", "stream_end 1/1", "step_error 1/1 session/append-failed",
        "turn_end 1 error"},
       "TurnEnded 1 error session log append failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    c.setup(h);
    auto events = h.run("hi");
    Strings records = without_contexts(h.records());
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(Strings(records.begin() + 3, records.end()), c.tail);
    Strings ev = TurnHarness::describe_events(events);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].rfind("StepFailed", 0), 0u) << ev[ev.size() - 2];
    if (!c.ended.empty()) {
      EXPECT_EQ(ev.back(), c.ended);
    }
    // Only the step cap ending lets the tool of its finished step run.
    EXPECT_EQ(h.probe->snapshot().size(), c.name == "step cap" ? 2u : 0u);
  }
}

TEST(TurnTest, StepErrorTextsAndFailureClasses) {
  TurnHarness h;
  h.config.agent_loop.max_steps_per_turn = 2;
  h.add_probe("p1", false);
  for (int i = 0; i < 3; ++i) {
    h.provider.enqueue(ScriptedReply().tool_call("c" + std::to_string(i), "p1", {"{}"}));
  }
  h.run("loop");
  const auto err = newest<session_log::StepError>(*h.log);
  EXPECT_EQ(err.step, 3u);
  EXPECT_EQ(err.message,
            "step cap reached (2 steps, max_steps_per_turn=2) \u2014 the turn is force-ended; if "
            "more steps are genuinely needed, ask the user to raise max_steps_per_turn in settings");

  struct Class {
    llm::LlmError error;
    std::string failure;
    std::optional<uint16_t> status;
  };
  const Class classes[] = {
      {llm::LlmError::http(503, "x"), "http_5xx", 503},
      {llm::LlmError::http(302, "x"), "unknown", 302},
      {llm::LlmError::http(403, "x"), "auth", 403},
      {llm::LlmError::http(429, "x"), "rate_limited", 429},
      {llm::LlmError::rate_limited(3), "rate_limited", 429},
      {llm::LlmError::timeout(30), "timeout", std::nullopt},
      {llm::LlmError::stream("x"), "network", std::nullopt},
      {llm::LlmError::invalid_request("x"), "invalid_request", std::nullopt},
      {llm::LlmError::context_window_exceeded(2, 1), "context_overflow", std::nullopt},
      {llm::LlmError::oauth_session_expired("r"), "auth", std::nullopt},
      {llm::LlmError::no_adapter("r"), "unknown", std::nullopt},
  };
  for (const Class& c : classes) {
    EndingRecord r = ending_record(Ending::kStreamError, 0, &c.error);
    EXPECT_EQ(r.failure, c.failure) << c.error.message;
    EXPECT_EQ(r.http_status, c.status) << c.error.message;
    EXPECT_EQ(r.message, c.error.message);
  }
}

// Text that arrived before the stream broke is kept, with a note for the
// model; clients see the text as it arrived.
TEST(TurnTest, StreamErrorKeepsThePartialAnswer) {
  TurnHarness h;
  h.provider.enqueue(ScriptedReply().text("half an ans").stream_error("boom"));
  auto events = h.run("hi");
  const protocol::Message partial = newest<session_log::Message>(*h.log).message;
  EXPECT_EQ(partial.role, protocol::Role::kAssistant);
  const auto err = newest<session_log::StepError>(*h.log);
  EXPECT_EQ(err.kind, "network");
  EXPECT_EQ(partial.text(),
            "half an ans\n\n[stream error \u2014 the response was cut off: " + err.message + "]");
  const protocol::event::AssistantMessage* shown = nullptr;
  for (const auto& e : events) {
    if (const auto* a = std::get_if<protocol::event::AssistantMessage>(&e.value)) shown = a;
  }
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->content.size(), 1u);
  EXPECT_EQ(std::get<protocol::content::Text>(shown->content[0].value).text, "half an ans");
}

// Pauses are continued with the conversation resent, five times at most; a
// tool call in a paused answer is never run, and the next request answers
// it with a repaired result so the provider sees a consistent history.
TEST(TurnTest, ServerToolPausesAndTheirLimit) {
  {
    TurnHarness h(WireApi::kAnthropicMessages);
    h.add_probe("p1", false);
    h.provider.enqueue(paused(/*with_tool_call=*/true));
    h.provider.enqueue(ScriptedReply().text("found it"));
    h.run("search");
    EXPECT_TRUE(h.probe->snapshot().empty());
    Strings r = h.records();
    EXPECT_NE(std::find(r.begin(), r.end(), "step_end 1/1 continuing paused"), r.end());
    EXPECT_EQ(r.back(), "turn_end 1 completed");
    const std::string second = h.step_bodies().at(1);
    EXPECT_NE(second.find("\"tool_use_id\":\"c9\""), std::string::npos) << second;
  }
  {
    TurnHarness h(WireApi::kAnthropicMessages);
    for (int i = 0; i < 6; ++i) h.provider.enqueue(paused());
    auto events = h.run("search");
    Strings r = h.records();
    EXPECT_EQ(std::count(r.begin(), r.end(), "step_end 1/5 continuing paused"), 1);
    EXPECT_EQ(Strings(r.end() - 2, r.end()),
              (Strings{"step_error 1/6 llm/pause-limit", "turn_end 1 error"}));
    EXPECT_EQ(h.step_bodies().size(), 6u);
    EXPECT_EQ(TurnHarness::describe_events(events).back(), "TurnEnded 1 error server-tool pause limit");
  }
}

// With the default thresholds the same call in consecutive steps gets the
// short reminder after step 3 and the detailed one after steps 5 and 8.
TEST(TurnTest, RepeatedBatchesGetAdvisories) {
  TurnHarness h;
  h.add_probe("read", false);
  for (int i = 0; i < 9; ++i) {
    h.provider.enqueue(ScriptedReply().tool_call("c" + std::to_string(i), "read", {"{\"file_path\":\"a\"}"}));
  }
  h.provider.enqueue(ScriptedReply().text("done"));
  h.run("read a");
  auto advisories = injected<protocol::source::RepeatToolReminder>(*h.log);
  ASSERT_EQ(advisories.size(), 3u);
  std::vector<uint64_t> steps, counts;
  for (const auto& [step, m] : advisories) {
    steps.push_back(step);
    counts.push_back(std::get<protocol::source::RepeatToolReminder>(m.source->value).count);
  }
  EXPECT_EQ(steps, (std::vector<uint64_t>{3, 5, 8}));
  EXPECT_EQ(counts, (std::vector<uint64_t>{3, 5, 8}));
  EXPECT_EQ(advisories[0].second.text().rfind("You are repeating the exact same tool call", 0), 0u);
  EXPECT_EQ(advisories[1].second.text().rfind(
                "Repeated tool call detected:\n- tool: read\n- consecutive calls: 5\n"
                "- arguments: {\"file_path\":\"a\"}\nThe repeated calls",
                0),
            0u);
}

// An answer that only wrote a tool call as markup brings a nudge and
// another step, twice in a turn; the third such answer is empty. Markup
// in the thinking gives way to markup in the text of the same answer.
TEST(TurnTest, LeakedToolCallMarkupBringsANudge) {
  log::ScopedCapture capture("agent_loop=warn");
  TurnHarness h;
  h.model_selection = protocol::ModelSelection{"route-a", "deepseek-m", std::nullopt};
  const std::string leaked = "<|DSML|invoke></|DSML|invoke>";
  h.provider.enqueue(ScriptedReply().text(leaked));
  h.provider.enqueue(ScriptedReply().reasoning("hm " + leaked + " then more thought").text(leaked));
  h.provider.enqueue(ScriptedReply().text(leaked));
  h.run("read a");

  auto nudges = injected<protocol::source::ToolMarkupLeak>(*h.log);
  ASSERT_EQ(nudges.size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(nudges[i].first, i + 1);
    EXPECT_EQ(std::get<protocol::source::ToolMarkupLeak>(nudges[i].second.source->value).count, i + 1);
    EXPECT_EQ(nudges[i].second.text().rfind("Tool call failed: your previous response wrote a tool "
                                            "call as text markup",
                                            0),
              0u)
        << nudges[i].second.text();
  }
  Strings r = h.records();
  EXPECT_EQ(Strings(r.end() - 2, r.end()),
            (Strings{"step_error 1/3 llm/empty-response", "turn_end 1 error"}));
  size_t warned = 0;
  for (const auto& e : capture.events()) {
    warned += e.message == "tool-call markup leaked without a tool call — nudge injected";
  }
  EXPECT_EQ(warned, 2u);
}

// A compaction engine that always fails, counting its calls.
class FailingCompaction final : public prompt::CompactionEngine {
 public:
  std::atomic<int> calls{0};
  boost::asio::awaitable<prompt::CompactionResult> compact_if_needed(
      prompt::CompactionRequest) override {
    ++calls;
    prompt::CompactionError e;
    e.kind = prompt::CompactionError::Kind::kNoSafeRegion;
    co_return base::Fail(e);
  }
};

// Failed compactions before a call back off: after the n-th failure in a
// row the next 2^n attempts are skipped, each with a line of its own.
TEST(TurnTest, FailedCompactionsBackOffForGrowingNumbersOfSteps) {
  log::ScopedCapture capture("agent_loop=debug");
  TurnHarness h(WireApi::kChatCompletions, 100);  // every step is past the threshold
  auto engine = std::make_shared<FailingCompaction>();
  h.compaction = engine;
  h.add_probe("p", false);
  for (int i = 0; i < 10; ++i) {
    h.provider.enqueue(ScriptedReply()
                           .tool_call("c" + std::to_string(i), "p",
                                      {"{\"i\":" + std::to_string(i) + "}"})
                           .usage(1000, 1));
  }
  h.provider.enqueue(ScriptedReply().text("done").usage(1000, 1));
  h.run("go");
  EXPECT_EQ(h.records().back(), "turn_end 1 completed");

  // Step 1 holds too few messages to compact; step 2 tries and fails.
  std::vector<std::string> backoffs, suppressed;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("compaction failed: ")) {
      // The line says how long the next attempt waits, in its own words.
      EXPECT_TRUE(e.message.ends_with(" -- the next attempt waits " + *e.field("cooldown_steps") +
                                      " steps"))
          << e.message;
      backoffs.push_back(*e.field("consecutive_failures") + "/" + *e.field("cooldown_steps"));
    } else if (e.message == "compaction attempt suppressed \u2014 cooldown after failures") {
      suppressed.push_back(*e.field("step") + ":" + *e.field("remaining"));
    }
  }
  EXPECT_EQ(engine->calls.load(), 3);
  EXPECT_EQ(backoffs, (Strings{"1/2", "2/4", "3/8"}));
  EXPECT_EQ(suppressed, (Strings{"3:1", "4:0", "6:3", "7:2", "8:1", "9:0", "11:7"}));
}

// A steered message waiting in the inbox is appended at the top of the
// next step, before the step's request, without an event of its own.
TEST(TurnTest, SteeredMessagesJoinTheNextStep) {
  TurnHarness h;
  h.add_probe("p1", false);
  h.provider.enqueue(ScriptedReply().tool_call("c1", "p1", {"{}"}));
  h.provider.enqueue(ScriptedReply().text("ok"));
  // Steered before the turn starts: taken at the top of step 1.
  h.inbox.push_next_step(protocol::Message::create(protocol::Role::kUser,
                                                   {protocol::message::ContentBlock::text("also this")}));
  h.run("go");
  Strings r = without_contexts(h.records());
  EXPECT_EQ(r.at(3), "message 1/0 user");  // the steered message, before step_start
  EXPECT_EQ(r.at(4), "step_start 1/1");
  EXPECT_EQ(r.back(), "turn_end 1 completed");
}

TEST(TurnTest, MaxTokensDropsTruncatedToolCalls) {
  TurnHarness h;
  h.add_probe("p1", false);
  h.provider.enqueue(
      ScriptedReply().text("thinking").tool_call("c1", "p1", {"{}"}).finish(ScriptedReply::End::kLength));
  auto events = h.run("go");
  EXPECT_TRUE(h.probe->snapshot().empty());
  Strings r = h.records();
  EXPECT_EQ(Strings(r.end() - 2, r.end()),
            (Strings{"step_end 1/1 completing max_tokens", "turn_end 1 max-tokens"}));
  const protocol::Message answer = newest<session_log::Message>(*h.log).message;
  EXPECT_EQ(answer.role, protocol::Role::kAssistant);
  EXPECT_TRUE(answer.tool_calls().empty());
  EXPECT_EQ(answer.text(), "thinking");
}

// A session that wants code mode without a code runtime runs native and
// hears about it once over three turns; a native turn re-arms the notice.
TEST(TurnTest, CodeModeWithoutRuntimeNoticeOnce) {
  TurnHarness h;
  h.config.code_mode.tool_mode = config::ToolMode::kCodeOnly;
  int notices = 0;
  for (int i = 0; i < 3; ++i) {
    h.provider.enqueue(ScriptedReply().text("ok"));
    for (const auto& e : h.run("hi")) {
      if (const auto* n = std::get_if<protocol::event::CodeModeNotice>(&e.value)) {
        ++notices;
        EXPECT_EQ(n->kind, protocol::event::CodeModeNoticeKind::kFallbackNative);
        EXPECT_EQ(n->message, "code mode unavailable, using native tools: no code runtime is configured");
      }
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(h.log->entries().back(), h.log->entries().back());
  h.config.code_mode.tool_mode = config::ToolMode::kNative;
  h.provider.enqueue(ScriptedReply().text("ok"));
  h.run("native");
  h.config.code_mode.tool_mode = config::ToolMode::kCodeOnly;
  h.provider.enqueue(ScriptedReply().text("ok"));
  auto events = h.run("code again");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) {
                            return std::holds_alternative<protocol::event::CodeModeNotice>(e.value);
                          }),
            1);
}

// Plan mode set before the first turn holds: write tools are refused with
// a result the model reads, and nothing runs.
TEST(TurnTest, PlanModeRefusesWrite) {
  TurnHarness h;
  h.add_probe("write", false);
  h.machine().set_plan_mode(h.log->session_id().to_string(), true);
  h.provider.enqueue(ScriptedReply().tool_call("c1", "write", {"{\"file_path\":\"x\",\"content\":\"y\"}"}));
  h.provider.enqueue(ScriptedReply().text("ok"));
  h.run("write x");
  EXPECT_TRUE(h.probe->snapshot().empty());
  for (const auto& e : h.log->entries()) {
    if (const auto* r = std::get_if<session_log::ToolResult>(&e.kind)) {
      EXPECT_TRUE(r->result.is_error);
      EXPECT_EQ(r->result.rendered, tools::plan_mode_refusal("write"));
    }
  }
}


// A step keeps the session's security while what it was built from stays
// the same: a deny-read location added to the configuration between turns
// is in force at the next turn's calls, and gone once it is removed.
TEST(TurnTest, ConfigurationChangesReachTheNextTurnsSecurity) {
  base::test::TempDir dir;
  const auto secret = dir.write("secret/key.txt", "k");
  TurnHarness h;
  h.add_probe("read", true);
  const std::string args = R"({"file_path":")" + secret.string() + R"("})";
  auto read_turn = [&] {
    h.provider.enqueue(ScriptedReply().tool_call("c1", "read", {args}));
    h.provider.enqueue(ScriptedReply().text("ok"));
    h.run("read it");
    return newest<session_log::ToolResult>(*h.log).result.is_error;
  };
  EXPECT_FALSE(read_turn());
  h.config.security.extra_deny_read = {(dir / "secret").string()};
  EXPECT_TRUE(read_turn());
  h.config.security.extra_deny_read.clear();
  EXPECT_FALSE(read_turn());
  EXPECT_EQ(h.probe->snapshot().size(), 4u);  // start and end of the two allowed reads
}


// An overflow makes the turn compact by force and repeat the step; the
// repeated attempt takes the next step number, so every record and event
// of one attempt carries one number, and the abandoned attempt counts.
TEST(TurnTest, OverflowRecoveryRepeatsTheStepUnderTheNextNumber) {
  TurnHarness h;
  h.compaction = std::make_shared<prompt::BasicCompactionEngine>(
      h.registry, std::make_shared<prompt::HeadTailPruner>(), true);
  // Earlier turns worth compacting.
  for (int i = 0; i < 4; ++i) {
    h.provider.enqueue(ScriptedReply().text("answer " + std::to_string(i) + std::string(2000, 'a')));
    h.run("question " + std::to_string(i) + std::string(2000, 'q'));
  }
  h.provider.enqueue(ScriptedReply::context_overflow());
  h.provider.enqueue(ScriptedReply().text(testing::checkpoint_answer("the summary")));
  h.provider.enqueue(ScriptedReply().text("fits now"));
  auto events = h.run("one more");

  Strings r = last_turn(h.records());
  Strings steps;
  for (const std::string& s : r) {
    if (s.rfind("step_", 0) == 0 || s.rfind("message", 0) == 0 || s.rfind("compaction", 0) == 0 ||
        s.rfind("turn_end", 0) == 0) {
      steps.push_back(s);
    }
  }
  EXPECT_EQ(steps, (Strings{"message 5/0 user", "step_start 5/1", "compaction_start",
                            "compaction_summary", "compaction_end", "step_end 5/1 - -",
                            "step_start 5/2", "message 5/2 assistant", "step_end 5/2 completing stop",
                            "turn_end 5 completed"}));
  Strings ev = TurnHarness::describe_events(events);
  Strings bracket;
  for (const std::string& s : ev) {
    if (s.rfind("Step", 0) == 0 || s.rfind("Compaction", 0) == 0) bracket.push_back(s);
  }
  EXPECT_EQ(bracket, (Strings{"StepStarted 5/1", "CompactionStarted", "CompactionSummarized",
                              "CompactionEnded", "StepStarted 5/2", "StepEnded 5/2"}));

  // A second overflow before any answer was appended ends the turn.
  h.provider.enqueue(ScriptedReply::context_overflow());
  h.provider.enqueue(ScriptedReply().text(testing::checkpoint_answer("again")));
  h.provider.enqueue(ScriptedReply::context_overflow());
  h.run("and another");
  Strings again = last_turn(h.records());
  EXPECT_EQ(Strings(again.end() - 2, again.end()),
            (Strings{"step_error 6/2 llm/stream-error context_overflow", "turn_end 6 error"}));
}


// A turn in a workspace with project tools runs on a fork of the base
// registry with the workspace's tools added: the model is offered them and
// can call them, a base tool of the same name wins, and neither the base
// registry nor a session elsewhere has them.
TEST(TurnTest, ProjectToolsJoinTheTurnsOwnRegistryFork) {
  struct Source final : tools::ProjectToolSource {
    tools::ProjectLayerView session_layer(const std::filesystem::path& workspace) override {
      std::lock_guard lock(mu);
      asked.push_back(workspace);
      if (workspace != root) return {};
      return tools::ProjectLayerView{{project_tool, shadowed}};
    }
    std::mutex mu;
    std::vector<std::filesystem::path> asked;
    std::filesystem::path root;
    std::shared_ptr<tools::Tool> project_tool, shadowed;
  };
  base::test::TempDir workspace, elsewhere;
  TurnHarness h;
  h.add_probe("b", true);
  auto source = std::make_shared<Source>();
  source->root = workspace.path();
  auto project_probe = std::make_shared<test::Probe>();
  source->project_tool = std::make_shared<test::ProbeTool>("proj_q", true, project_probe);
  source->shadowed = std::make_shared<test::ProbeTool>("b", true, project_probe);
  h.machine().with_project_tool_source(source);
  h.config.session.cwd = workspace.path();

  h.provider.enqueue(ScriptedReply().tool_call("c1", "proj_q", {"{}"}).tool_call("c2", "b", {"{}"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  h.run("go");
  Strings turn = last_turn(h.records());
  EXPECT_NE(std::find(turn.begin(), turn.end(), "tool_result 1/1 c1 ok"), turn.end());
  EXPECT_NE(std::find(turn.begin(), turn.end(), "tool_result 1/1 c2 ok"), turn.end());
  EXPECT_EQ(project_probe->snapshot(), (Strings{"start:proj_q", "end:proj_q"}));
  EXPECT_EQ(h.probe->snapshot(), (Strings{"start:b", "end:b"}));
  EXPECT_NE(h.step_bodies().at(0).find("\"proj_q\""), std::string::npos);
  EXPECT_EQ(h.tools.get("proj_q"), nullptr);
  {
    std::lock_guard lock(source->mu);
    EXPECT_EQ(source->asked, std::vector<std::filesystem::path>{workspace.path()});
  }

  // A session in another workspace has no such tool.
  h.config.session.cwd = elsewhere.path();
  h.provider.enqueue(ScriptedReply().tool_call("c3", "proj_q", {"{}"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  h.run("again");
  const auto result = newest<session_log::ToolResult>(*h.log);
  EXPECT_TRUE(result.result.is_error);
  EXPECT_EQ(result.result.rendered, "tool not found: proj_q");
  EXPECT_EQ(project_probe->snapshot().size(), 2u);
}


// The first human turn starts a title beside itself: the title becomes a
// rename by "provider", and the title call's 64-token limit stays in the
// title call.
TEST(TurnTest, TitleIsWrittenBesideTheFirstTurn) {
  TurnHarness h;
  h.provider.enqueue(ScriptedReply().text("answer"));
  h.run("fix the failing build please");
  std::optional<session_log::SessionRename> rename;
  for (int i = 0; i < 500 && !rename; ++i) {
    for (const auto& e : h.log->entries()) {
      if (const auto* r = std::get_if<session_log::SessionRename>(&e.kind)) rename = *r;
    }
    if (!rename) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->title, "Scripted title");
  EXPECT_EQ(rename->source, session_log::RenameSource::kProvider);

  h.provider.enqueue(ScriptedReply().text("again"));
  h.run("second prompt");
  std::vector<std::string> titles;
  for (const std::string& b : h.provider.bodies()) {
    if (TurnHarness::is_title_request(b)) titles.push_back(b);
  }
  ASSERT_EQ(titles.size(), 1u);  // only the session's first human turn
  EXPECT_NE(titles[0].find("64"), std::string::npos) << titles[0];
  const auto steps = h.step_bodies();
  ASSERT_EQ(steps.size(), 2u);
  for (const std::string& b : steps) {
    EXPECT_EQ(b.find("\"max_tokens\":64"), std::string::npos) << b;
    EXPECT_EQ(b.find("\"max_completion_tokens\":64"), std::string::npos) << b;
  }
}

// A prompt whose turn fails before the model answers writes no title, not
// even the fallback made from it; the next answered prompt titles the
// session from its own text.
TEST(TurnTest, APromptWhoseTurnFailedUnansweredTitlesNothing) {
  TurnHarness h;
  auto sent = [](std::string text, std::string id) {
    protocol::Message m =
        protocol::Message::create(protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))});
    m.rpc_id = std::move(id);
    return m;
  };
  h.provider.enqueue(ScriptedReply::http_error(401, R"({"error":{"message":"invalid api key"}})"));
  h.run_messages({sent("broken prompt", "r1")});
  EXPECT_EQ(newest<session_log::TurnEnd>(*h.log).reason, "error");
  h.provider.enqueue(ScriptedReply().text("answer"));
  h.run_messages({sent("working prompt", "r2")});

  auto renames = [&] {
    std::vector<session_log::SessionRename> out;
    for (const auto& e : h.log->entries()) {
      if (const auto* r = std::get_if<session_log::SessionRename>(&e.kind)) out.push_back(*r);
    }
    return out;
  };
  for (int i = 0; i < 500 && renames().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(renames(), (std::vector<session_log::SessionRename>{
                           {"working prompt", session_log::RenameSource::kFallback},
                           {"Scripted title", session_log::RenameSource::kProvider}}));
  std::vector<std::string> titles;
  for (const std::string& b : h.provider.bodies()) {
    if (TurnHarness::is_title_request(b)) titles.push_back(b);
  }
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_NE(titles[0].find("working prompt"), std::string::npos) << titles[0];
  EXPECT_EQ(titles[0].find("broken prompt"), std::string::npos) << titles[0];
}

}  // namespace
}  // namespace brelm::agent
