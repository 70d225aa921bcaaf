// What each translator makes of a conversation that holds what other
// routes and models left in it, so that its API takes the request: blank
// texts and prompts, arguments that are no object, call ids made
// elsewhere, an answer with nothing before it, superseded system prompts,
// another API's web search. (The property test over generated logs,
// tests/llm/request_order_test.cc, checks that every API takes them; this
// one fixes the forms.)
#include <gtest/gtest.h>

#include <set>

#include "base/utf8.h"
#include "json/writer.h"
#include "llm/anthropic.h"
#include "llm/call_ids.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/wire_cache.h"

namespace brelm::llm {
namespace {

namespace pm = protocol::message;
using pm::ContentBlock;
using pm::Role;

protocol::Message msg(Role role, std::vector<ContentBlock> blocks) {
  return protocol::Message::create(role, std::move(blocks));
}
ContentBlock text(std::string t) { return ContentBlock::text(std::move(t)); }
ContentBlock call(std::string id, json::Value args) {
  return ContentBlock{pm::ToolCall{std::move(id), "bash", std::move(args)}};
}
ContentBlock result(std::string id) {
  return ContentBlock{protocol::ToolResultData{std::move(id), nullptr, "out", false}};
}

// A member of the body as the tree gives it; the written-out form (with a
// wire cache, as a turn sends it) must be the same bytes.
std::string member(const json::Value& body, const http::BodyPieces& pieces, std::string_view key) {
  EXPECT_EQ(joined_text(pieces), json::to_string_exact(body));
  const json::Value* v = body.find(key);
  return v != nullptr ? v->dump() : std::string("absent");
}

LlmRequest request(std::vector<protocol::Message> messages) {
  LlmRequest r;
  r.model = "m";
  r.messages = protocol::MessageList(std::move(messages));
  r.wire_cache = std::make_shared<WireCache>();
  return r;
}

TEST(ForeignHistory, TheMessagesApiGetsWhatItTakes) {
  namespace an = anthropic;
  const std::string foreign = anthropic_call_id("functions.bash:2");
  struct Case {
    const char* what;
    std::vector<protocol::Message> messages;
    std::string expected;  // "messages"
  };
  const Case cases[] = {
      {"a blank text before a call is left out",
       {msg(Role::kUser, {text("go")}), msg(Role::kAssistant, {text("  "), call("c1", json::Object{})}),
        msg(Role::kUser, {result("c1"), text("\n")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"c1","input":{},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":false,"tool_use_id":"c1","type":"tool_result"}],"role":"user"}])"},
      {"a blank prompt says it is empty; a blank answer is left out",
       {msg(Role::kUser, {text(" ")}), msg(Role::kAssistant, {text("")}), msg(Role::kUser, {})},
       R"([{"content":[{"text":"[empty message]","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"[empty message]","type":"text"}],"role":"user"}])"},
      {"arguments that are no object",
       {msg(Role::kUser, {text("go")}),
        msg(Role::kAssistant, {call("c1", nullptr), call("c2", json::Array{1}), call("c3", "ls")}),
        msg(Role::kUser, {result("c1"), result("c2"), result("c3")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"c1","input":{},"name":"bash","type":"tool_use"},)"
       R"({"id":"c2","input":{"arguments":[1]},"name":"bash","type":"tool_use"},)"
       R"({"id":"c3","input":{"arguments":"ls"},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
       R"({"content":"out","is_error":false,"tool_use_id":"c2","type":"tool_result"},)"
       R"({"content":"out","is_error":false,"tool_use_id":"c3","type":"tool_result"}],"role":"user"}])"},
      {"another route's call id, the same in the call and its result",
       {msg(Role::kUser, {text("go")}), msg(Role::kAssistant, {call("functions.bash:2", json::Object{})}),
        msg(Role::kUser, {result("functions.bash:2")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":")" + foreign + R"(","input":{},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":false,"tool_use_id":")" + foreign +
           R"(","type":"tool_result"}],"role":"user"}])"},
      {"an answer first gets a user message before it",
       {msg(Role::kSystem, {text("s")}), msg(Role::kAssistant, {text("done")}), msg(Role::kUser, {text("more")})},
       R"([{"content":[{"text":"[The conversation continues from an earlier point; the messages before )"
       R"(this one are not included.]","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"done","type":"text"}],"role":"assistant"},)"
       R"({"content":[{"text":"more","type":"text"}],"role":"user"}])"},
      {"another API's web search goes as text",
       {msg(Role::kUser, {text("go")}),
        msg(Role::kAssistant,
            {ContentBlock{pm::ServerToolCall{"ws_1", "web_search", json::Object{{"query", "q"}}}},
             ContentBlock{pm::ServerToolResult{"ws_1", "web_search",
                                               {std::vector<protocol::WebSearchResultItem>{{"https://a.example", "A"}}},
                                               std::nullopt}},
             text("found")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"[server tool call web_search({\"query\":\"q\"})]","type":"text"},)"
       R"({"text":"[web_search results for tool call ws_1]\n- https://a.example — A","type":"text"},)"
       R"({"text":"found","type":"text"}],"role":"assistant"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LlmRequest r = request(c.messages);
    auto body = an::translate(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false);
    ASSERT_TRUE(body);
    EXPECT_EQ(member(*body, an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false),
                     "messages"),
              c.expected);
  }
  // The stand-in keeps the id's readable part.
  EXPECT_TRUE(foreign.starts_with("functions_bash_2_")) << foreign;
}

// One system prompt reaches each API: the one in force (the newest); the
// ones it superseded stay in the log. Chat completions gets it first.
TEST(ForeignHistory, OnlyTheSystemPromptInForceIsSent) {
  namespace an = anthropic;
  const LlmRequest r = request({msg(Role::kSystem, {text("plan off")}), msg(Role::kUser, {text("go")}),
                                msg(Role::kAssistant, {text("ok")}), msg(Role::kSystem, {text("plan on")}),
                                msg(Role::kUser, {text("plan it")})});
  auto completions = openai_completions::translate(r, false, false);
  ASSERT_TRUE(completions);
  EXPECT_EQ(member(*completions, openai_completions::translate_pieces(r, false, false), "messages"),
            R"([{"content":"plan on","role":"system"},{"content":"go","role":"user"},)"
            R"({"content":"ok","role":"assistant"},{"content":"plan it","role":"user"}])");
  auto anthropic_body = an::translate(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false);
  ASSERT_TRUE(anthropic_body);
  EXPECT_EQ(member(*anthropic_body, an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false),
                   "system"),
            R"("plan on")");
  auto responses = openai_responses::translate(r);
  ASSERT_TRUE(responses);
  EXPECT_EQ(member(*responses, openai_responses::translate_pieces(r), "instructions"), R"("plan on")");

  // A blank prompt is no system text to the messages API.
  const LlmRequest blank = request({msg(Role::kSystem, {text(" ")}), msg(Role::kUser, {text("go")})});
  auto body = an::translate(blank, std::nullopt, an::ThinkingMode::kOmitted, 0, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(member(*body, an::translate_pieces(blank, std::nullopt, an::ThinkingMode::kOmitted, 0, false), "system"),
            "absent");
}

// Ids an API takes go as they are; others get a stand-in of the allowed
// form, the same for the same id and different for different ones.
TEST(ForeignHistory, CallIdsAnApiRefusesGetStandIns) {
  const std::string long_id = std::string(70, 'k');
  struct Case {
    std::string id;
    bool kept_by_anthropic;
    bool kept_by_completions;  // at most 40 bytes
  };
  const Case cases[] = {
      {"toolu_01A-b_c", true, true},
      {"call_abc", true, true},
      {"functions.bash:2", false, true},
      {"", false, true},
      {"call/\u00e9", false, true},
      {long_id, false, false},
      {std::string(38, 'x') + "\u00e9\u00e9", false, false},  // cut between whole characters
  };
  std::set<std::string> anthropic_ids, completion_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string a = anthropic_call_id(c.id);
    EXPECT_EQ(a == c.id, c.kept_by_anthropic) << a;
    EXPECT_EQ(anthropic_call_id(c.id), a);
    EXPECT_LE(a.size(), kAnthropicCallIdLimit);
    EXPECT_TRUE(!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                  std::string::npos)
        << a;
    anthropic_ids.insert(a);
    const std::string o = bounded_call_id(c.id, kCompletionsCallIdLimit);
    EXPECT_EQ(o == c.id, c.kept_by_completions) << o;
    EXPECT_LE(o.size(), kCompletionsCallIdLimit);
    EXPECT_TRUE(base::is_valid_utf8(o)) << o;
    completion_ids.insert(o);
  }
  EXPECT_EQ(anthropic_ids.size(), std::size(cases));
  EXPECT_EQ(completion_ids.size(), std::size(cases));
}

}  // namespace
}  // namespace brelm::llm
