// Whatever a session's log holds after crashes and resumes, the
// conversation derived from it goes out in an order each provider takes.
//
// Logs are made the way the turn engine writes them (turns of steps, tool
// calls with their recorded results and results message, interrupted
// turns, a changed system prompt at a turn's start), cut at a random record
// as a kill -9 would, and continued by the next process's turn. Every
// prefix of every log is derived (through the store's incremental cache,
// the whole log afresh as well), translated for the three APIs and checked
// against the order rules the scripted provider enforces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "derive/messages.h"
#include "derive/test_log.h"
#include "llm/anthropic.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "tests/support/message_order.h"

namespace brelm::llm {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

class LogMaker {
 public:
  explicit LogMaker(uint32_t seed) : rng_(seed) {}

  // Some whole turns, cut anywhere, then the turns of the resumed session.
  std::vector<sl::LogEntry> make() {
    LogBuilder b;
    const int turns = pick(1, 3);
    for (int t = 0; t < turns; ++t) turn(b);
    std::vector<sl::LogEntry> records = b.records();
    records.resize(static_cast<size_t>(pick(1, static_cast<int>(records.size()))));
    LogBuilder resumed;
    for (sl::LogEntry& e : records) resumed.add(std::move(e.kind));
    const int more = pick(1, 2);
    for (int t = 0; t < more; ++t) turn(resumed);
    return resumed.records();
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  void turn(LogBuilder& b) {
    ++turn_;
    b.add(sl::TurnStart{turn_});
    // A session opened by another mode, or under another setting, renders
    // another prompt: it is logged before the turn's messages.
    if (turn_ == 1 || chance(50)) {
      b.add(Message::create(Role::kSystem,
                            {ContentBlock::text("prompt v" + std::to_string(pick(1, 1000)))}));
    }
    if (chance(30)) {
      Message context = derive::test::user("runtime context");
      context.source = protocol::source::MessageSource{protocol::source::TimeContext{}};
      b.add(std::move(context));
    }
    b.add(derive::test::user("prompt " + std::to_string(turn_)));
    const int steps = pick(1, 3);
    for (uint64_t s = 1; s <= static_cast<uint64_t>(steps); ++s) {
      b.add(sl::StepStart{turn_, s});
      if (s > 1 && chance(20)) {
        b.add(Message::create(Role::kSystem, {ContentBlock::text("plan mode on")}));
      }
      const bool last = s == static_cast<uint64_t>(steps);
      std::vector<std::string> ids;
      const int calls = last ? 0 : pick(1, 3);
      std::vector<ContentBlock> blocks{ContentBlock::text("step " + std::to_string(s))};
      for (int c = 0; c < calls; ++c) {
        ids.push_back("t" + std::to_string(turn_) + "s" + std::to_string(s) + "c" + std::to_string(c));
        blocks.push_back(ContentBlock{protocol::message::ToolCall{ids.back(), "bash", nullptr}});
      }
      b.add(Message::create(Role::kAssistant, std::move(blocks)));
      if (!ids.empty()) {
        // Stopped by the user while its calls ran: some results recorded,
        // the turn ends interrupted.
        const bool stopped = chance(15);
        std::vector<ContentBlock> results;
        for (const std::string& id : ids) {
          if (stopped && chance(50)) continue;
          protocol::ToolResultData r = derive::test::result(id, "out " + id);
          b.add(sl::ToolResult{turn_, s, id, r});
          results.push_back(ContentBlock{std::move(r)});
        }
        if (stopped) {
          b.add(sl::TurnEnd{turn_, "interrupted"});
          return;
        }
        b.add(Message::create(Role::kUser, std::move(results)));
      }
      b.add(derive::test::step_end(turn_, s));
    }
    b.add(sl::TurnEnd{turn_, "completed"});
  }

  std::mt19937 rng_;
  uint64_t turn_ = 0;
};

LlmRequest request_of(protocol::MessageList messages) {
  LlmRequest r;
  r.route = "r";
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

// Every API's body for the conversation, checked.
void expect_every_api_takes(const protocol::MessageList& messages) {
  const LlmRequest request = request_of(messages);
  auto completions = openai_completions::translate(request, false, false, false);
  ASSERT_TRUE(completions);
  EXPECT_EQ(testing::chat_completions_order_fault(*completions), std::nullopt)
      << completions->dump();
  auto anthropic_body = anthropic::translate(request, std::nullopt, anthropic::ThinkingMode::kOmitted, 0, true);
  ASSERT_TRUE(anthropic_body);
  EXPECT_EQ(testing::anthropic_messages_order_fault(*anthropic_body), std::nullopt)
      << anthropic_body->dump();
  auto responses = openai_responses::translate(request);
  ASSERT_TRUE(responses);
  EXPECT_EQ(testing::responses_order_fault(*responses), std::nullopt) << responses->dump();
}

TEST(RequestOrder, EveryPrefixOfCutAndResumedLogsGoesOutInEveryProvidersOrder) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<sl::LogEntry> records = LogMaker(seed).make();
    const derive::Records all(records);
    derive::ConversationCache cache;
    for (size_t n = 1; n <= all.size(); ++n) {
      SCOPED_TRACE("records " + std::to_string(n));
      expect_every_api_takes(cache.messages(all.first(n)));
      if (::testing::Test::HasFailure()) return;
    }
    expect_every_api_takes(protocol::MessageList(derive::derive_messages(all)));
  }
}

// The checks themselves refuse what a provider refuses.
TEST(RequestOrder, TheChecksRefuseWhatProvidersRefuse) {
  struct Case {
    const char* name;
    testing::WireApi api;
    const char* body;
    bool refused;
  };
  const Case kCases[] = {
      {"system between a call and its result", testing::WireApi::kChatCompletions,
       R"({"messages":[{"role":"user","content":"go"},
           {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{}}]},
           {"role":"system","content":"new"},{"role":"tool","tool_call_id":"c1","content":"x"}]})",
       true},
      {"a call never answered", testing::WireApi::kChatCompletions,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1"}]}]})", true},
      {"results in any order right after the call", testing::WireApi::kChatCompletions,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1"},{"id":"c2"}]},
           {"role":"tool","tool_call_id":"c2","content":""},{"role":"tool","tool_call_id":"c1","content":""},
           {"role":"system","content":"s"},{"role":"user","content":"u"}]})",
       false},
      {"a tool result for no call", testing::WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c9"}]}]})", true},
      {"text before the results", testing::WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1"}]},
           {"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_result","tool_use_id":"c1"}]}]})",
       true},
      {"results split over two user messages", testing::WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1"},{"type":"tool_use","id":"c2"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c2"}]}]})",
       true},
      {"an output before its call's run ends", testing::WireApi::kResponses,
       R"({"input":[{"type":"function_call","call_id":"c1"},{"role":"user","content":"u"},
           {"type":"function_call_output","call_id":"c1"}]})",
       true},
      {"outputs after their calls", testing::WireApi::kResponses,
       R"({"input":[{"type":"function_call","call_id":"c1"},{"type":"function_call","call_id":"c2"},
           {"type":"function_call_output","call_id":"c2"},{"type":"function_call_output","call_id":"c1"},
           {"role":"user","content":"u"}]})",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::message_order_fault(c.api, c.body).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace brelm::llm
