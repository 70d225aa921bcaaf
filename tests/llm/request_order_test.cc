// Whatever a session's log holds after crashes, resumes and route
// switches, the conversation derived from it goes out as a request each
// provider takes.
//
// Logs are made the way the turn engine writes them (turns of steps, tool
// calls with their recorded results and results message, interrupted
// turns, a changed system prompt at a turn's start and between steps),
// holding what other routes and models leave in a log: blank texts and
// blank prompts, arguments that are no object, call ids another API made
// and ids numbered per step (the same in every step), a provider's web
// search from another API. They are cut at a random
// record as a kill -9 would, and continued by the next process's turn.
// Every prefix of every log is derived (through the store's incremental
// cache, the whole log afresh as well), translated for the three APIs and
// checked against what the scripted provider refuses; so is every span a
// summarising request can start with (the conversation from one of its
// assistant messages on). Each body carries the system prompt in force
// alone, and a body written from a wire cache kept across the prefixes is
// the one written afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "derive/messages.h"
#include "derive/test_log.h"
#include "json/writer.h"
#include "llm/anthropic.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/wire_cache.h"
#include "tests/support/message_order.h"

namespace brelm::llm {
namespace {

namespace sl = session_log;
namespace pm = protocol::message;
using derive::test::LogBuilder;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
using testing::WireApi;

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

  // Texts as models and users write them, blank ones among them.
  std::string some_text(std::string plain) {
    switch (pick(1, 10)) {
      case 1: return "";
      case 2: return "  ";
      case 3: return "\n\t ";
      default: return plain;
    }
  }

  // Ids as this API and others make them.
  std::string call_id(const std::string& plain, int index) {
    switch (pick(1, 6)) {
      case 1: return "functions.bash:" + std::to_string(++foreign_);  // another route's form
      case 2: return "call/" + plain + "/\u00e9";
      case 3: return std::string(70, 'k') + plain;  // longer than any API allows
      case 4: return "call_" + std::to_string(index);  // numbered per step: repeats
      default: return plain;
    }
  }

  // Arguments as models send them: mostly an object, sometimes not.
  json::Value arguments() {
    switch (pick(1, 8)) {
      case 1: return nullptr;
      case 2: return json::Array{1, "two"};
      case 3: return "ls -la";
      case 4: return 7;
      default: return json::Object{{"command", "ls"}};
    }
  }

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
    b.add(derive::test::user(some_text("prompt " + std::to_string(turn_))));
    const int steps = pick(1, 3);
    for (uint64_t s = 1; s <= static_cast<uint64_t>(steps); ++s) {
      b.add(sl::StepStart{turn_, s});
      if (s > 1 && chance(20)) {
        // A mode switched while the turn ran.
        b.add(Message::create(Role::kSystem, {ContentBlock::text("plan mode " + std::to_string(s))}));
      }
      const bool last = s == static_cast<uint64_t>(steps);
      std::vector<std::string> ids;
      const int calls = last ? 0 : pick(1, 3);
      std::vector<ContentBlock> blocks{ContentBlock::text(some_text("step " + std::to_string(s)))};
      if (chance(10)) {
        // A web search another API ran for this answer.
        const std::string id = "ws_" + std::to_string(turn_) + "_" + std::to_string(s);
        blocks.push_back(ContentBlock{pm::ServerToolCall{id, "web_search", json::Object{{"query", "q"}}}});
        protocol::WebSearchResultItem item;
        item.url = "https://a.example";
        item.title = "A";
        blocks.push_back(ContentBlock{pm::ServerToolResult{
            id, "web_search", {std::vector<protocol::WebSearchResultItem>{std::move(item)}}, std::nullopt}});
      }
      for (int c = 0; c < calls; ++c) {
        ids.push_back(call_id("t" + std::to_string(turn_) + "s" + std::to_string(s) + "c" + std::to_string(c), c));
        blocks.push_back(ContentBlock{protocol::message::ToolCall{ids.back(), "bash", arguments()}});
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
  int foreign_ = 0;
};

LlmRequest request_of(protocol::MessageList messages) {
  LlmRequest r;
  r.route = "r";
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

// One API's body, as a tree and as the pieces a kept wire cache writes.
struct Api {
  WireApi wire;
  const char* name;
  std::function<json::Value(const LlmRequest&)> tree;
  std::function<http::BodyPieces(const LlmRequest&)> pieces;
};

std::vector<Api> apis() {
  namespace an = anthropic;
  return {
      {WireApi::kChatCompletions, "completions",
       [](const LlmRequest& r) { return *openai_completions::translate(r, false, false, false); },
       [](const LlmRequest& r) { return openai_completions::translate_pieces(r, false, false, false); }},
      {WireApi::kAnthropicMessages, "anthropic",
       [](const LlmRequest& r) { return *an::translate(r, "1h", an::ThinkingMode::kOmitted, 0, true); },
       [](const LlmRequest& r) { return an::translate_pieces(r, "1h", an::ThinkingMode::kOmitted, 0, true); }},
      {WireApi::kAnthropicMessages, "anthropic, signed thinking only",
       [](const LlmRequest& r) { return *an::translate(r, std::nullopt, an::ThinkingMode::kMinimumBudget, 1024, false); },
       [](const LlmRequest& r) { return an::translate_pieces(r, std::nullopt, an::ThinkingMode::kMinimumBudget, 1024, false); }},
      {WireApi::kResponses, "responses",
       [](const LlmRequest& r) { return *openai_responses::translate(r); },
       [](const LlmRequest& r) { return openai_responses::translate_pieces(r); }},
  };
}

// Every API takes the conversation, with the system prompt in force alone;
// `caches` (one per API) carry the wire text from the call before.
void expect_every_api_takes(const protocol::MessageList& messages,
                            std::vector<std::shared_ptr<WireCache>>* caches = nullptr) {
  // A model call always has something to answer (the log before the
  // turn's prompt is no call's).
  if (std::all_of(messages.begin(), messages.end(), [](const Message& m) { return m.role == Role::kSystem; })) {
    return;
  }
  LlmRequest request = request_of(messages);
  request.prompt_cache_key = "sess";
  const Message* in_force = protocol::system_prompt_in_force(messages);
  const std::vector<Api> all = apis();
  for (size_t i = 0; i < all.size(); ++i) {
    const Api& api = all[i];
    SCOPED_TRACE(api.name);
    const std::string body = json::to_string_exact(api.tree(request));
    EXPECT_EQ(testing::request_fault(api.wire, body), std::nullopt) << body;
    const std::vector<std::string> prompts = testing::system_prompts(api.wire, body);
    if (in_force != nullptr) {
      EXPECT_EQ(prompts, std::vector<std::string>{in_force->text()}) << body;
    } else {
      EXPECT_TRUE(prompts.empty()) << body;
    }
    if (caches != nullptr) {
      LlmRequest cached = request;
      cached.wire_cache = (*caches)[i];
      EXPECT_EQ(joined_text(api.pieces(cached)), body);
    }
  }
}

TEST(RequestOrder, EveryPrefixOfCutAndResumedLogsGoesOutAsEveryProviderTakesIt) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<sl::LogEntry> records = LogMaker(seed).make();
    const derive::Records all(records);
    derive::ConversationCache cache;
    std::vector<std::shared_ptr<WireCache>> wire_caches;
    for (size_t i = 0; i < apis().size(); ++i) wire_caches.push_back(std::make_shared<WireCache>());
    for (size_t n = 1; n <= all.size(); ++n) {
      SCOPED_TRACE("records " + std::to_string(n));
      expect_every_api_takes(cache.messages(all.first(n)), &wire_caches);
      if (::testing::Test::HasFailure()) return;
    }
    const protocol::MessageList whole(derive::derive_messages(all));
    expect_every_api_takes(whole);
    // A summarising request sends a span of the conversation, which may
    // begin with an answer (the span of a second compaction does).
    for (size_t from = 0; from < whole.size(); ++from) {
      if (whole[from].role != Role::kAssistant) continue;
      SCOPED_TRACE("span from " + std::to_string(from));
      std::vector<Message> span(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end());
      span.push_back(derive::test::user("summarise"));
      expect_every_api_takes(protocol::MessageList(std::move(span)));
      if (::testing::Test::HasFailure()) return;
    }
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

// The content a provider refuses, refused by the checks; what it takes,
// taken.
TEST(RequestOrder, TheContentChecksRefuseWhatProvidersRefuse) {
  struct Case {
    const char* name;
    WireApi api;
    const char* body;
    const char* fault;  // the start of the fault, or nullptr when taken
  };
  const Case kCases[] = {
      {"a blank text block", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"text","text":"  "},{"type":"tool_use","id":"c1","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":""}]}]})",
       "messages.1.content.0: text content blocks must contain non-whitespace text"},
      {"an empty text block", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})",
       "messages.0.content.0: text content blocks must be non-empty"},
      {"a blank system block", WireApi::kAnthropicMessages,
       R"({"system":[{"type":"text","text":" "}],"messages":[{"role":"user","content":[{"type":"text","text":"go"}]}]})",
       "system.0: text content blocks must contain non-whitespace text"},
      {"a message without content", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[]}]})", "messages.0: all messages must have non-empty content"},
      {"no message at all", WireApi::kAnthropicMessages, R"({"messages":[]})",
       "messages: at least one message is required"},
      {"null input", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"b","input":null}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x"}]}]})",
       "messages.1.content.0.tool_use.input: Input should be a valid dictionary"},
      {"a foreign call id", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"functions.bash:2","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"functions.bash:2","content":"x"}]}]})",
       "messages.1.content.0.tool_use.id: String should match pattern"},
      {"one tool_use id in two steps", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"call_0","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_0","content":"x"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"call_0","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_0","content":"y"}]}]})",
       "messages.3.content.0: `tool_use` ids must be unique"},
      {"one tool_use id twice in a step", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"b","input":{}},
             {"type":"tool_use","id":"c1","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x"},
             {"type":"tool_result","tool_use_id":"c1","content":"y"}]}]})",
       "messages.1.content.1: `tool_use` ids must be unique"},
      {"two results of one call", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"b","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x"},
             {"type":"tool_result","tool_use_id":"c1","content":"y"}]}]})",
       "messages.2: unexpected tool_use_id found in tool_result blocks: c1"},
      {"another API's web search", WireApi::kAnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"server_tool_use","id":"ws_1","name":"web_search","input":{}}]}]})",
       "messages.1.content.0.server_tool_use.id: String should match pattern"},
      {"what the messages API takes", WireApi::kAnthropicMessages,
       R"({"system":"be brief","messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
           {"role":"assistant","content":[{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}},
             {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]},
             {"type":"tool_use","id":"toolu_01-a_B","name":"b","input":{"x":1}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01-a_B","content":""}]}]})",
       nullptr},
      {"a call id over 40 bytes", WireApi::kChatCompletions,
       R"({"messages":[{"role":"user","content":"go"},
           {"role":"assistant","tool_calls":[{"id":"call_0123456789012345678901234567890123456789","type":"function","function":{"name":"b","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"call_0123456789012345678901234567890123456789","content":"x"}]})",
       "messages[1].tool_calls[0].id: string too long"},
      {"arguments that are no string", WireApi::kChatCompletions,
       R"({"messages":[{"role":"user","content":"go"},
           {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"b","arguments":{}}}]},
           {"role":"tool","tool_call_id":"c1","content":"x"}]})",
       "messages[1].tool_calls[0].function.arguments: expected a string"},
      {"what chat completions takes", WireApi::kChatCompletions,
       R"({"messages":[{"role":"system","content":""},{"role":"user","content":"  "},
           {"role":"assistant","tool_calls":[{"id":"functions.bash:2","type":"function","function":{"name":"b","arguments":"null"}}]},
           {"role":"tool","tool_call_id":"functions.bash:2","content":""},
           {"role":"assistant","tool_calls":[{"id":"functions.bash:2","type":"function","function":{"name":"b","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"functions.bash:2","content":""}]})",
       nullptr},
      {"a call id over 64 bytes", WireApi::kResponses,
       R"({"input":[{"type":"function_call","call_id":"call_01234567890123456789012345678901234567890123456789012345678901","name":"b","arguments":"{}"},
           {"type":"function_call_output","call_id":"call_01234567890123456789012345678901234567890123456789012345678901","output":"x"}]})",
       "input[0].call_id: string too long"},
      {"one call_id in two steps", WireApi::kResponses,
       R"({"input":[{"type":"function_call","call_id":"call_0","name":"b","arguments":"{}"},
           {"type":"function_call_output","call_id":"call_0","output":"x"},
           {"type":"function_call","call_id":"call_0","name":"b","arguments":"{}"},
           {"type":"function_call_output","call_id":"call_0","output":"y"}]})",
       "input[2].call_id: Duplicate value for 'call_id' of 'call_0'"},
      {"what responses takes", WireApi::kResponses,
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":""}]},
           {"type":"function_call","call_id":"functions.bash:2","name":"b","arguments":"[1]"},
           {"type":"function_call_output","call_id":"functions.bash:2","output":""}]})",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> fault = testing::request_fault(c.api, c.body);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_TRUE(fault->starts_with(c.fault)) << *fault;
    }
  }
}

}  // namespace
}  // namespace brelm::llm
