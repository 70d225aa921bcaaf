// Whole turns against the scripted provider over loopback: the records and
// events of ordinary steps, tool calls with approvals, the step cap, the
// overflow recovery, the advisories, pauses and every failure ending.
#include <gtest/gtest.h>

#include "agent/test_support.h"
#include "log/capture.h"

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

TEST(TurnTest, AnswerWithoutToolsCompletesInOneStep) {
  TurnHarness h;
  h.provider.enqueue(ScriptedReply().text("Hel").text("lo").usage(10, 2));
  auto events = h.run("hi");

  EXPECT_EQ(h.records(), (Strings{
                             "turn_start 1",
                             "message 1/0 system",
                             "message 1/0 user",
                             "step_start 1/1",
                             "first_token 1/1",
                             "stream_end 1/1",
                             "message 1/1 assistant",
                             "usage 1/1",
                             "step_end 1/1 completing stop",
                             "turn_end 1 completed",
                         }));
  EXPECT_EQ(TurnHarness::describe_events(events),
            (Strings{"TurnStarted 1", "MessageAppended", "MessageAppended", "StepStarted 1/1",
                     "AssistantMessage", "StepEnded 1/1", "TurnEnded 1 completed"}));
  auto entries = h.log->entries();
  const auto& answer = std::get<session_log::Message>(entries[6].kind).message;
  EXPECT_EQ(answer.text(), "Hello");
  EXPECT_EQ(answer.provider, "route-a");
  ASSERT_TRUE(answer.usage);
  EXPECT_EQ(answer.usage->total_tokens, 12u);
  // The request carried the session's cache key, and a second turn sends
  // the unchanged system prompt only once.
  EXPECT_NE(h.provider.bodies().at(0).find("sess-" + h.log->session_id().to_string()),
            std::string::npos);
  h.provider.enqueue(ScriptedReply().text("again"));
  h.run("more");
  EXPECT_EQ(last_turn(h.records()).at(1), "message 2/0 user");
}

// Step 1 asks for two parallel calls, a barrier call and a call that needs
// approval; step 2 answers. The parallel calls overlap, the barrier runs
// alone after them, the approval is granted by a client through the hub,
// and the results come back in call order.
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
  auto consumer = async::spawn(
      h.rt.executor(),
      [](async::Receiver<tools::PendingApproval> rx, tools::ApprovalHub hub, std::vector<std::string>* asked,
         std::mutex* mu) -> boost::asio::awaitable<void> {
        for (;;) {
          std::optional<tools::PendingApproval> p = co_await rx.recv();
          if (!p) co_return;
          {
            std::lock_guard lock(*mu);
            asked->push_back(p->tool_name);
          }
          std::string id = p->approval_id;
          hub.register_pending(id, p->session_id, std::move(p->responder));
          (void)hub.decide(id, tools::ApprovalResponse::allow());
        }
      }(std::move(notices), hub, &asked, &asked_mu));

  h.provider.enqueue(ScriptedReply()
                         .tool_call("c1", "p1", {"{}"})
                         .tool_call("c2", "p2", {"{}"})
                         .tool_call("c3", "b", {"{}"})
                         .tool_call("c4", "mcp__srv__ask", {"{}"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  auto events = h.run("go");

  EXPECT_EQ(h.records(), (Strings{
                             "turn_start 1",
                             "message 1/0 system",
                             "message 1/0 user",
                             "step_start 1/1",
                             "first_token 1/1",
                             "stream_end 1/1",
                             "message 1/1 assistant",
                             "usage 1/1",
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
  const std::string second = h.provider.bodies().at(1);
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

}  // namespace
}  // namespace brelm::agent
