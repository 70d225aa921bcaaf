/*
 * Holds the request translators of three chat APIs and the stream reader of one of them to exact
 * results, mostly by comparing separate routes to the same answer. On the request side the JSON
 * tree is written out and matched against the pieces form, with and without a wire cache, and
 * literal JSON fixes the shapes. On the stream side one chunk text is read through the full JSON
 * tree, the pruned tree and the direct token reader, which must agree on chunks, errors and
 * pending tool calls. Several helpers make these comparisons themselves before they return a
 * value, so a mismatch is reported from inside whichever test called them. Two objects carry state
 * between calls: the WireCache, which follows a conversation as it changes, and the
 * ToolAccumulator, which gathers call fragments over several chunks.
 */
#include "llm/openai_completions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "json/writer.h"
#include "base/utf8.h"
#include "llm/anthropic.h"
#include "llm/call_ids.h"
#include "llm/content_parts.h"
#include "llm/openai_responses.h"
#include "llm/wire_cache.h"
#include "log/capture.h"

namespace brelm::llm::openai_completions {
namespace {

namespace pm = protocol::message;
using pm::ContentBlock;
using pm::Role;

protocol::Message msg(Role role, std::vector<ContentBlock> blocks) {
  return protocol::Message::create(role, std::move(blocks));
}
ContentBlock text(std::string t) { return ContentBlock::text(std::move(t)); }
// Sets only the text, so the thought has no signature; the wire cache test builds its signed one
// by hand.
ContentBlock reasoning(std::string t) {
  pm::ReasoningData r;
  r.text = std::move(t);
  return ContentBlock{std::move(r)};
}
protocol::WebSearchResultItem hit(std::string url, std::optional<std::string> title) {
  protocol::WebSearchResultItem h;
  h.url = std::move(url);
  h.title = std::move(title);
  return h;
}
ContentBlock call(std::string id, std::string name, json::Value args) {
  return ContentBlock{pm::ToolCall{std::move(id), std::move(name), std::move(args)}};
}
// The closing true marks the result as an error, which is why the messages API expectations
// further down carry "is_error":true. Chat completions bodies show no trace of the flag.
ContentBlock result(std::string id, std::string rendered) {
  return ContentBlock{protocol::ToolResultData{std::move(id), nullptr, std::move(rendered), true}};
}
// The data is passed on as it stands: the expected URL is "data:image/png;base64," followed by the
// same AAAA.
ContentBlock image() { return ContentBlock{pm::ImageData{"image/png", "AAAA", std::nullopt}}; }

// The body as the tree gives it; the written-out form must be the same
// bytes.
std::string body(const LlmRequest& r, bool zai = false, bool cache_key = true) {
  auto b = translate(r, zai, cache_key);
  EXPECT_TRUE(b);
  // Logging is off for this second translation, so a body with server tools reports their omission
  // once, from the translate() call above. The test that counts log events depends on that.
  EXPECT_EQ(translate_text(r, zai, cache_key, false), json::to_string_exact(*b));
  return b->dump();
}

// Each message is sent alone, so the whole "messages" array is the translation of that one
// message. A message can become several entries: every tool result turns into its own "tool"
// entry, placed before what remains. A user message of result c1, text "then" and result c2 gives
// tool c1, tool c2, then the user text.
TEST(CompletionsTranslate, MessagesTakeTheirWireShapes) {
  struct Case {
    protocol::Message message;
    std::string expected;  // the "messages" array
  };
  // Rules these cases fix: reasoning blocks are joined wherever they stand ("r1" and "r2" around a
  // text give "r1r2"); "content" is missing when an assistant message holds only calls, but is an
  // empty string when it holds only reasoning; call arguments travel as JSON text inside a string,
  // so the plain string argument s arrives as "\"s\"". Only the user message gets a parts array
  // for its image; for system and assistant the image is dropped and the content stays a plain
  // string.
  const Case cases[] = {
      {msg(Role::kUser, {}), R"([{"content":"","role":"user"}])"},
      {msg(Role::kAssistant, {call("c1", "f", json::Object{{"a", 1}})}),
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"}]}])"},
      {msg(Role::kAssistant, {reasoning("r1"), text("t"), reasoning("r2"), call("c1", "f", "s")}),
       R"([{"content":"t","reasoning_content":"r1r2","role":"assistant","tool_calls":[{"function":{"arguments":"\"s\"","name":"f"},"id":"c1","type":"function"}]}])"},
      {msg(Role::kAssistant, {text("a"), reasoning("b")}),
       R"([{"content":"a","reasoning_content":"b","role":"assistant"}])"},
      {msg(Role::kAssistant, {reasoning("b")}),
       R"([{"content":"","reasoning_content":"b","role":"assistant"}])"},
      {msg(Role::kUser, {result("c1", "one"), text("then"), result("c2", "two")}),
       R"([{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"},{"content":"then","role":"user"}])"},
      {msg(Role::kTool, {result("c1", "one")}),
       R"([{"content":"one","role":"tool","tool_call_id":"c1"}])"},
      {msg(Role::kTool, {result("c1", "one"), text("x")}),
       R"([{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"x","role":"tool"}])"},
      {msg(Role::kUser, {text("look"), image()}),
       R"([{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])"},
      {msg(Role::kSystem, {text("look"), image(), reasoning("hidden")}),
       R"([{"content":"look","role":"system"}])"},
      {msg(Role::kAssistant, {text("look"), image()}), R"([{"content":"look","role":"assistant"}])"},
  };
  for (const Case& c : cases) {
    LlmRequest r;
    // A list of one message, so neither neighbours nor a superseded system prompt can influence
    // the result.
    r.messages = {c.message};
    auto b = translate(r, false, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->find("messages")->dump(), c.expected);
  }
}

// Starts from an almost empty request to show that unset options leave no key behind, then sets
// them together to fix their order and number formats.
TEST(CompletionsTranslate, BodyKeysAndSwitches) {
  LlmRequest r;
  r.model = "m";
  EXPECT_EQ(body(r), R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})");

  r.tools = {{"get", "Gets.", json::Object{{"type", "object"}}}};
  // The float is widened to a double and keeps its own rounding, so 0.7f is written as
  // 0.699999988079071 and not as 0.7.
  r.temperature = 0.7f;
  // JSON has no NaN. The expected body keeps the key and writes null for it.
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  r.max_tokens = 64;
  // A list that is set but empty is different from no list: it is sent as "stop":[].
  r.stop = std::vector<std::string>{};
  r.prompt_cache_key = "k";
  r.reasoning_effort = "high";
  EXPECT_EQ(
      body(r),
      R"({"max_tokens":64,"messages":[],"model":"m","prompt_cache_key":"k","reasoning_effort":"high",)"
      R"("stop":[],"stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
      R"("tools":[{"function":{"description":"Gets.","name":"get","parameters":{"type":"object"}},"type":"function"}],"top_p":null})");

  struct Effort {
    std::string effort;
    bool zai;
    std::string reasoning_effort;  // the member, or empty when absent
    std::string thinking;          // likewise
  };
  // With the zai switch, "off" becomes a disabled thinking object and the effort member
  // disappears; without it, "off" is sent as an ordinary effort value. An effort of "high" with
  // the switch on sends both members.
  const Effort efforts[] = {
      {"off", false, R"("reasoning_effort":"off")", ""},
      {"off", true, "", R"("thinking":{"type":"disabled"})"},
      {"high", true, R"("reasoning_effort":"high")",
       R"("thinking":{"clear_thinking":false,"type":"enabled"})"},
  };
  for (const Effort& e : efforts) {
    LlmRequest q;
    q.reasoning_effort = e.effort;
    std::string b = body(q, e.zai);
    // The key is searched for together with its quotes, and an empty expectation means that the
    // key may not occur anywhere in the body. A set expectation must occur as the complete member,
    // value included.
    for (auto [key, member] : {std::pair{"\"reasoning_effort\"", e.reasoning_effort},
                               std::pair{"\"thinking\"", e.thinking}}) {
      if (member.empty()) {
        EXPECT_EQ(b.find(key), std::string::npos) << b;
      } else {
        EXPECT_NE(b.find(member), std::string::npos) << b;
      }
    }
  }

  // The request does hold a key here; the third argument of body() alone must keep it out.
  LlmRequest keyed;
  keyed.prompt_cache_key = "k";
  EXPECT_EQ(body(keyed, false, false).find("prompt_cache_key"), std::string::npos);
}

// Left out either way; a warning only where the user's settings chose one
// of them, since the default's omission is this API's normal case.
TEST(CompletionsTranslate, ServerToolsAreOmittedWithAWarningOnlyWhereAsked) {
  for (const bool asked : {false, true}) {
    // Captures from debug upwards, because the case where nobody asked for the tools logs at
    // DEBUG.
    log::ScopedCapture capture{"debug"};
    LlmRequest r;
    // Only the second tool varies. One asked tool among two is enough to raise the single event to
    // WARN, while the count covers both tools in either case.
    r.server_tools = {{3, false}, {5, asked}};
    EXPECT_EQ(body(r).find("max_uses"), std::string::npos);
    auto events = capture.events();
    // body() translates the request twice, yet exactly one event is expected because its second
    // translation has logging turned off.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, asked ? log::Level::warn : log::Level::debug);
    EXPECT_EQ(events[0].target, "llm::openai_completions::request");
    EXPECT_EQ(events[0].message,
              "openai completions: server tools are not supported by this API and were omitted");
    EXPECT_EQ(events[0].field("count"), "2");
  }
}

// The body written out from kept text is byte for byte the one that a
// fresh translation writes, in every API: while the conversation grows in
// its block and when the block is copied into a larger one, and after a
// compaction, a pruned result (same call, other text) or a rewind changed
// what came before; the same holds for the offered tools when one of them
// changes. Anthropic's cache marker moves to the last user message of each
// call (a tool result, a text, an image, or none when its last block cannot
// carry one) while the kept text stays unmarked.
TEST(WireCache, AKeptConversationIsWrittenAsAFreshOneInEveryApi) {
  // A signed thought stands beside the unsigned one from reasoning(), so both kinds pass through
  // each API and its cache.
  pm::ReasoningData signed_thought;
  signed_thought.text = "s";
  signed_thought.signature = "sig";
  ContentBlock fine_result = result("c5", "ok");
  // Turns off the error flag that result() sets, so the history holds both a failed and a
  // successful result.
  std::get<protocol::ToolResultData>(fine_result.value).is_error = false;
  // The steps below select prefixes by length and single messages by index, so the order matters.
  // Index 3 is the result that gets pruned, index 7 ends in a text after a result, index 9 ends in
  // an image and index 10 ends in a call. Inserting a message in the middle shifts all of these.
  std::vector<protocol::Message> history = {
      msg(Role::kSystem, {text("be brief")}),
      msg(Role::kUser, {text("look \"here\"\n")}),
      msg(Role::kAssistant, {reasoning("r"), call("c1", "read", json::Object{{"p", "a"}})}),
      msg(Role::kTool, {result("c1", "line 1\nline 2")}),
      msg(Role::kAssistant, {call("c2", "glob", json::Object{{"g", "*"}}), call("c3", "glob", "x")}),
      msg(Role::kUser, {result("c2", "a.cc"), result("c3", "b.cc")}),
      msg(Role::kAssistant, {text("done")}),
      msg(Role::kUser, {result("c4", "\"quoted\"\tout"), text("and then")}),
      msg(Role::kAssistant, {ContentBlock{signed_thought}, call("c5", "bash", json::Object{})}),
      msg(Role::kUser, {fine_result, image()}),
      msg(Role::kUser, {text("see"), call("c6", "x", json::Object{})}),
  };
  // The same messages go into two blocks: the first four into the small one, all eleven into the
  // large one. Moving a list from one block to the other then keeps the messages equal while their
  // place changes.
  auto small = std::make_shared<protocol::MessageBlock>(4);
  auto large = std::make_shared<protocol::MessageBlock>(16);
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i < 4) small->append(history[i]);
    large->append(history[i]);
  }
  std::vector<protocol::Message> edited = protocol::MessageList(large, 7).to_vector();
  edited[3] = msg(Role::kTool, {result("c1", "[pruned]")});
  // The replacement takes over the original's id, so a cache that compared ids alone would go on
  // sending the old text.
  edited[3].id = history[3].id;
  // Keeps the system prompt, replaces the middle by a new summary message and ends with a message
  // from further back, so equal messages turn up at other positions than before.
  std::vector<protocol::Message> compacted = {history[0], msg(Role::kUser, {text("summary")}),
                                              history[6]};
  std::vector<protocol::Message> tail = {history[4]};

  struct Step {
    const char* what;
    protocol::MessageList messages;
  };
  // The order of these steps is part of the test, since each one meets the cache in the state the
  // previous step left. Growth comes first, then the edits that invalidate earlier text, and
  // finally lists that end in different kinds of blocks.
  const Step steps[] = {
      {"first", protocol::MessageList(small, 2)},
      {"grown in its block", protocol::MessageList(small, 4)},
      {"moved to a larger block, own tail", [&] {
         // Four messages are viewed in the large block and the fifth is pushed on separately. It
         // equals history[4], so the next step, which reads seven messages straight from the
         // block, finds the same fifth message in another place.
         protocol::MessageList l(large, 4);
         l.push_back(tail[0]);
         return l;
       }()},
      {"grown", protocol::MessageList(large, 7)},
      {"a result pruned", protocol::MessageList(edited)},
      {"compacted", protocol::MessageList(compacted)},
      {"rewound", protocol::MessageList(large, 3)},
      {"grown again", protocol::MessageList(large, 6)},
      {"a result beside other blocks", protocol::MessageList(large, 8)},
      {"an image last", protocol::MessageList(large, 10)},
      {"a call last", protocol::MessageList(large, 11)},
  };
  // The offered tools change once on the way (a tool's schema grows).
  const std::vector<protocol::ToolSpec> tools = {{"read", "Reads.", json::Object{{"type", "object"}}},
                                                 {"glob", "Globs \"x\".", json::Object{}}};
  // The number of tools and their names stay the same and only one schema grows, so comparing
  // names or counts would not notice the change.
  std::vector<protocol::ToolSpec> changed_tools = tools;
  changed_tools[1].parameters = json::Object{{"required", json::Array{"g"}}};

  // Each API's tree and written-out pieces for one request.
  struct Api {
    const char* name;
    std::function<base::Result<json::Value, LlmError>(const LlmRequest&)> tree;
    std::function<http::BodyPieces(const LlmRequest&)> pieces;
    bool server_tools = false;  // offer a provider tool too
  };
  namespace an = llm::anthropic;
  namespace rs = llm::openai_responses;
  // The Anthropic lambdas below capture this by reference, so it has to live as long as the table
  // of APIs.
  const std::optional<std::string> ttl = "1h";
  const Api apis[] = {
      {"completions", [](const LlmRequest& r) { return translate(r, false, true); },
       [](const LlmRequest& r) { return translate_pieces(r, false, true); }},
      {"anthropic", [&](const LlmRequest& r) { return an::translate(r, ttl, an::ThinkingMode::kMinimumBudget, 1024, false); },
       [&](const LlmRequest& r) { return an::translate_pieces(r, ttl, an::ThinkingMode::kMinimumBudget, 1024, false); }},
      {"anthropic, unsigned thinking, provider tools",
       [](const LlmRequest& r) { return an::translate(r, std::nullopt, an::ThinkingMode::kOmitted, 0, true); },
       [](const LlmRequest& r) { return an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, true); },
       true},
      {"responses", [](const LlmRequest& r) { return rs::translate(r); },
       [](const LlmRequest& r) { return rs::translate_pieces(r); }},
      {"responses, stored, provider tools",
       [](const LlmRequest& r) {
         LlmRequest stored = r;
         stored.store = true;
         return rs::translate(stored);
       },
       [](const LlmRequest& r) {
         // The copied request still points to the same wire cache, so the kept text carries over
         // from step to step although the request itself is copied on every call.
         LlmRequest stored = r;
         stored.store = true;
         return rs::translate_pieces(stored);
       },
       true},
  };
  // Each API gets one request object and one cache, used through all the steps; the inner loop
  // changes only the messages and the tools.
  for (const Api& api : apis) {
    SCOPED_TRACE(api.name);
    LlmRequest cached;
    cached.model = "m";
    cached.prompt_cache_key = "session";
    if (api.server_tools) cached.server_tools = {ServerTool{2}};
    cached.wire_cache = std::make_shared<WireCache>();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      cached.messages = step.messages;
      // The pointer difference is the index of the step, which works because the loop variable is
      // a reference into the array; a copy would make the subtraction meaningless. Indexes 0 to 3
      // use the first tools, and from index 4 ("a result pruned") on the changed ones apply, so
      // messages and tools change in the same step.
      cached.tools = &step - steps < 4 ? tools : changed_tools;
      LlmRequest fresh = cached;
      // The expected bytes come from a request without a cache, so nothing kept from an earlier
      // step can get into them.
      fresh.wire_cache = nullptr;
      auto tree = api.tree(fresh);
      ASSERT_TRUE(tree);
      const std::string expected = json::to_string_exact(*tree);
      // The cached and the uncached pieces are checked separately: if only the cached one differs,
      // the kept text is stale, and if both differ, the writer and the tree disagree.
      EXPECT_EQ(joined_text(api.pieces(cached)), expected);
      EXPECT_EQ(joined_text(api.pieces(fresh)), expected);
    }
  }
}

// A tool result's text goes into a request body as a shared piece, not as
// a copy, whatever the API: the body's pieces hold the message's own text.
TEST(WireCache, ABodySharesTheToolResultsText) {
  // The result is far longer than the surrounding JSON, so a piece that contains a copy of it can
  // be told by its size alone.
  const protocol::Message results = msg(Role::kUser, {result("c1", std::string(4096, 'x'))});
  // The address is taken before the message is copied into the request. A later match therefore
  // shows two things: copying the message shares this string, and so does building the body.
  const std::string* held = &*std::get<protocol::ToolResultData>(results.content[0].value).rendered;
  LlmRequest request;
  request.model = "m";
  request.messages.push_back(msg(Role::kUser, {text("go")}));
  request.messages.push_back(msg(Role::kAssistant, {call("c1", "bash", json::Object{})}));
  request.messages.push_back(results);
  namespace an = llm::anthropic;
  const std::pair<const char*, std::function<http::BodyPieces(const LlmRequest&)>> apis[] = {
      {"completions", [](const LlmRequest& r) { return translate_pieces(r, false, true); }},
      {"anthropic", [](const LlmRequest& r) { return an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false); }},
      {"responses", [](const LlmRequest& r) { return llm::openai_responses::translate_pieces(r); }},
  };
  for (const auto& [name, pieces_of] : apis) {
    SCOPED_TRACE(name);
    // Runs through all four combinations of cache key and wire cache, because the text has to stay
    // shared in each of them, including when it is kept between calls.
    for (const bool marked : {false, true}) {
      request.prompt_cache_key = marked ? std::optional<std::string>("k") : std::nullopt;
      for (const bool kept : {false, true}) {
        request.wire_cache = kept ? std::make_shared<WireCache>() : nullptr;
        const http::BodyPieces pieces = pieces_of(request);
        std::size_t shared = 0;
        for (const http::BodyPiece& p : pieces) {
          // Compares addresses, not contents: an equal string at another address would be the copy
          // this test rules out.
          if (p.text.get() == held) {
            ++shared;
          } else {
            // Every other piece must be shorter than the 4096 byte result, which catches a copy
            // even when it is merged with JSON around it.
            EXPECT_LT(p.size, 4096u) << "a piece holds a copy of the result";
          }
        }
        // Exactly one: zero would mean the text was copied or lost, two that it was sent twice.
        EXPECT_EQ(shared, 1u);
      }
    }
  }
}

// Only what is new is translated again: messages of the last call kept at
// their place (the same, or equal after a move to another block) are not;
// from the first that differs on, all are; another form starts over.
TEST(WireCache, TranslatesFromTheFirstMessageThatDiffers) {
  auto block = std::make_shared<protocol::MessageBlock>(8);
  for (const char* t : {"a", "b", "c", "d"}) block->append(msg(Role::kUser, {text(t)}));
  // Records the texts handed to the translator in order; this list, and not the output, shows what
  // the cache reused.
  std::vector<std::string> translated;
  const WireCache::Translate translate_one = [&](const protocol::Message& m) {
    translated.push_back(m.text());
    if (m.text() == "b") return http::BodyPieces{};
    return http::BodyPieces{http::BodyPiece::plain(std::make_shared<const std::string>("\"" + m.text())),
                            http::BodyPiece::escaped(std::make_shared<const std::string>("\"")),
                            http::BodyPiece::plain(std::make_shared<const std::string>("\""))};
  };
  // One cache serves all the calls below, so each expectation depends on those before it.
  WireCache cache;
  const auto array_text = [&](std::string_view form, const protocol::MessageList& messages) {
    const WireCache::Parts parts = cache.parts(form, messages, translate_one);
    std::string out;
    json::Writer w(out);
    parts.write(w);
    // size() has to be an upper bound of what is written; it need not be exact.
    EXPECT_LE(out.size(), parts.size());
    // The pieces a request body takes join into the same array.
    http::BodyPieces pieces;
    parts.append_pieces(pieces);
    EXPECT_EQ(joined_text(pieces), out);
    return out;
  };
  using Texts = std::vector<std::string>;
  // Both messages are translated, but "b" has no pieces and so leaves neither an element nor a
  // stray comma.
  EXPECT_EQ(array_text("f", protocol::MessageList(block, 2)), R"(["a\""])");
  EXPECT_EQ(translated, (Texts{"a", "b"}));
  translated.clear();
  EXPECT_EQ(array_text("f", protocol::MessageList(block, 4)), R"(["a\"","c\"","d\""])");
  // The first two are reused. That includes "b": an empty translation is remembered as well and
  // not tried again.
  EXPECT_EQ(translated, (Texts{"c", "d"}));
  translated.clear();
  std::vector<protocol::Message> changed = protocol::MessageList(block, 4).to_vector();
  // Only index 2 changes. Message "d" after it is still equal, yet it is translated again, because
  // reuse stops at the first difference.
  changed[2] = msg(Role::kUser, {text("C")});
  EXPECT_EQ(array_text("f", protocol::MessageList(changed)), R"(["a\"","C\"","d\""])");
  EXPECT_EQ(translated, (Texts{"C", "d"}));
  translated.clear();
  // The messages are the same as in the call before, but the form's name differs, so nothing is
  // reused and all four are translated.
  EXPECT_EQ(array_text("g", protocol::MessageList(changed)), R"(["a\"","C\"","d\""])");
  EXPECT_EQ(translated, (Texts{"a", "b", "C", "d"}));
}

// ---- what other routes and models left in a conversation ----------------------------
//
// What each translator makes of a conversation that holds what other
// routes and models left in it, so that its API takes the request: blank
// texts and prompts, arguments that are no object, call ids made
// elsewhere, an answer with nothing before it, superseded system prompts,
// another API's web search. (The property test over generated logs,
// tests/llm/request_order_test.cc, checks that every API takes them; these
// fix the forms.)

// A member of the body as the tree gives it; the written-out form (with a
// wire cache, as a turn sends it) must be the same bytes.
std::string member(const json::Value& body, const http::BodyPieces& pieces, std::string_view key) {
  EXPECT_EQ(joined_text(pieces), json::to_string_exact(body));
  const json::Value* v = body.find(key);
  // The bare word cannot be mistaken for a value: a JSON string would be dumped with its quotes,
  // and a null as null.
  return v != nullptr ? v->dump() : std::string("absent");
}

LlmRequest request(std::vector<protocol::Message> messages) {
  LlmRequest r;
  r.model = "m";
  r.messages = protocol::MessageList(std::move(messages));
  // Every request made here has its own cache, so the pieces that member() compares are built
  // through it.
  r.wire_cache = std::make_shared<WireCache>();
  return r;
}

TEST(ForeignHistory, TheMessagesApiGetsWhatItTakes) {
  namespace an = llm::anthropic;
  const std::string foreign = anthropic_call_id("functions.bash:2");
  struct Case {
    const char* what;
    std::vector<protocol::Message> messages;
    std::string expected;  // "messages"
  };
  // Null arguments become an empty object, while an array or a string is wrapped under
  // "arguments": [1] gives {"arguments":[1]}. Blank texts vanish next to other blocks, but a user
  // message with nothing else gets a placeholder, whether its text is blank or it has no blocks at
  // all. A blank assistant message is dropped, which leaves two user messages in a row.
  const Case cases[] = {
      {"a blank text before a call is left out",
       {msg(Role::kUser, {text("go")}), msg(Role::kAssistant, {text("  "), call("c1", "bash", json::Object{})}),
        msg(Role::kUser, {result("c1", "out"), text("\n")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"c1","input":{},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"}])"},
      {"a blank prompt says it is empty; a blank answer is left out",
       {msg(Role::kUser, {text(" ")}), msg(Role::kAssistant, {text("")}), msg(Role::kUser, {})},
       R"([{"content":[{"text":"[empty message]","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"[empty message]","type":"text"}],"role":"user"}])"},
      {"arguments that are no object",
       {msg(Role::kUser, {text("go")}),
        msg(Role::kAssistant, {call("c1", "bash", nullptr), call("c2", "bash", json::Array{1}), call("c3", "bash", "ls")}),
        msg(Role::kUser, {result("c1", "out"), result("c2", "out"), result("c3", "out")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"c1","input":{},"name":"bash","type":"tool_use"},)"
       R"({"id":"c2","input":{"arguments":[1]},"name":"bash","type":"tool_use"},)"
       R"({"id":"c3","input":{"arguments":"ls"},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":true,"tool_use_id":"c1","type":"tool_result"},)"
       R"({"content":"out","is_error":true,"tool_use_id":"c2","type":"tool_result"},)"
       R"({"content":"out","is_error":true,"tool_use_id":"c3","type":"tool_result"}],"role":"user"}])"},
      {"another route's call id, the same in the call and its result",
       {msg(Role::kUser, {text("go")}), msg(Role::kAssistant, {call("functions.bash:2", "bash", json::Object{})}),
        msg(Role::kUser, {result("functions.bash:2", "out")})},
       R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":")" + foreign + R"(","input":{},"name":"bash","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"out","is_error":true,"tool_use_id":")" + foreign +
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
  namespace an = llm::anthropic;
  // The newer system prompt stands fourth in the conversation, so these checks show both that the
  // first one is dropped and that the later one is moved to where each API expects it.
  const LlmRequest r = request({msg(Role::kSystem, {text("plan off")}), msg(Role::kUser, {text("go")}),
                                msg(Role::kAssistant, {text("ok")}), msg(Role::kSystem, {text("plan on")}),
                                msg(Role::kUser, {text("plan it")})});
  auto completions = translate(r, false, false);
  ASSERT_TRUE(completions);
  EXPECT_EQ(member(*completions, translate_pieces(r, false, false), "messages"),
            R"([{"content":"plan on","role":"system"},{"content":"go","role":"user"},)"
            R"({"content":"ok","role":"assistant"},{"content":"plan it","role":"user"}])");
  auto anthropic_body = an::translate(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false);
  ASSERT_TRUE(anthropic_body);
  // Here the prompt is a member of its own beside the messages, written as a plain string; the
  // Responses API does the same under "instructions".
  EXPECT_EQ(member(*anthropic_body, an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false),
                   "system"),
            R"("plan on")");
  auto responses = llm::openai_responses::translate(r);
  ASSERT_TRUE(responses);
  EXPECT_EQ(member(*responses, llm::openai_responses::translate_pieces(r), "instructions"), R"("plan on")");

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
  // The messages API restricts both characters and length, so a dot, a colon, a slash or an empty
  // id is refused. Chat completions restricts only the length, so even the empty id goes through.
  // The last id has 38 single bytes and two characters of two bytes each, 42 bytes in all and so
  // over the limit of 40; shortening it must not split a character.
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
    // A second call must give the same answer, since the call and its result sit in different
    // messages and still have to carry matching ids.
    EXPECT_EQ(anthropic_call_id(c.id), a);
    EXPECT_LE(a.size(), kAnthropicCallIdLimit);
    EXPECT_TRUE(!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                  std::string::npos)
        << a;
    anthropic_ids.insert(a);
    const std::string o = bounded_call_id(c.id, kCompletionsCallIdLimit);
    EXPECT_EQ(o == c.id, c.kept_by_completions) << o;
    EXPECT_LE(o.size(), kCompletionsCallIdLimit);
    // An id cut in the middle of a character would no longer be valid UTF-8 and could not stand in
    // a JSON string.
    EXPECT_TRUE(base::is_valid_utf8(o)) << o;
    completion_ids.insert(o);
  }
  EXPECT_EQ(anthropic_ids.size(), std::size(cases));
  EXPECT_EQ(completion_ids.size(), std::size(cases));
}

// The call ids of a request body in order: true for a call, false for a
// result.
std::vector<std::pair<bool, std::string>> wire_ids(CallIdApi api, const json::Value& body) {
  std::vector<std::pair<bool, std::string>> out;
  const auto id = [](const json::Value& v, std::string_view key) {
    const json::Value* s = v.find(key);
    // A missing or mistyped id becomes "?", which then fails the comparisons of the caller instead
    // of stopping the walk.
    return s != nullptr && s->is_string() ? s->as_string() : std::string("?");
  };
  const json::Value* list = body.find(api == CallIdApi::kResponses ? "input" : "messages");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& e : list->as_array()) {
    if (api == CallIdApi::kResponses) {
      const std::string type = id(e, "type");
      if (type == "function_call" || type == "function_call_output") out.emplace_back(type == "function_call", id(e, "call_id"));
    } else if (api == CallIdApi::kCompletions) {
      if (const json::Value* calls = e.find("tool_calls")) {
        for (const json::Value& c : calls->as_array()) out.emplace_back(true, id(c, "id"));
      }
      if (id(e, "role") == "tool") out.emplace_back(false, id(e, "tool_call_id"));
    } else if (const json::Value* content = e.find("content"); content != nullptr && content->is_array()) {
      // Reached only when the content is an array; a content that is a plain string holds no call
      // blocks and is passed over by the condition above.
      for (const json::Value& b : content->as_array()) {
        const std::string type = id(b, "type");
        if (type == "tool_use") out.emplace_back(true, id(b, "id"));
        if (type == "tool_result") out.emplace_back(false, id(b, "tool_use_id"));
      }
    }
  }
  return out;
}

// A call id used again in one request (a model that numbers its calls per
// step, a session moved between routes) goes under a stand-in unique in
// the request, and so does the result that answers it: each result
// answers its own call. An id used once goes as the API takes it. Each
// API's shape, in the tree and in the pieces of a wire cache kept while
// the conversation grows, and every request of the conversation sends the
// same ids for what it shares with the last.
TEST(ForeignHistory, CallIdsRepeatedInARequestGetStandIns) {
  namespace an = llm::anthropic;
  // 75 bytes, well over the 40 that chat completions takes.
  const std::string long_id = "call_" + std::string(70, '9');
  struct Case {
    const char* what;
    std::vector<protocol::Message> messages;
    std::vector<std::size_t> answers;  // for each result in order, the call it answers
  };
  const auto go = msg(Role::kUser, {text("go")});
  const auto step = [](std::vector<std::string> ids) {
    std::vector<ContentBlock> calls;
    for (std::string& id : ids) calls.push_back(call(std::move(id), "bash", json::Object{}));
    return msg(Role::kAssistant, std::move(calls));
  };
  const auto results = [](std::vector<std::string> ids) {
    std::vector<ContentBlock> blocks;
    // The id is copied and not moved, because both arguments read it and C++ leaves their order of
    // evaluation open.
    for (std::string& id : ids) blocks.push_back(result(id, "out of " + id));
    return msg(Role::kUser, std::move(blocks));
  };
  // The numbers count calls over the whole conversation. In the third case the calls are call_0,
  // call_1, call_1, call_0 at positions 0 to 3. The first results answer call_1 and call_0, which
  // gives 1 and 0; the later ones answer call_0 and call_1 of the second step, which gives 3 and
  // 2.
  const Case cases[] = {
      {"one id in every step",
       {go, step({"call_0"}), results({"call_0"}), step({"call_0"}), results({"call_0"}), step({"call_0"}),
        results({"call_0"})},
       {0, 1, 2}},
      {"one id twice in a step",
       {go, step({"call_0", "call_0"}), results({"call_0", "call_0"})},
       {0, 1}},
      {"results in another order than their calls",
       {go, step({"call_0", "call_1"}), results({"call_1", "call_0"}), step({"call_1", "call_0"}),
        results({"call_0", "call_1"})},
       {1, 0, 3, 2}},
      {"ids another API made or too long for any, repeated",
       {go, step({"functions.bash:2", long_id}), results({long_id, "functions.bash:2"}),
        step({"functions.bash:2", long_id}), results({"functions.bash:2", long_id})},
       {1, 0, 2, 3}},
  };
  struct Shape {
    CallIdApi api;
    std::function<json::Value(const LlmRequest&)> tree;
    std::function<http::BodyPieces(const LlmRequest&)> pieces;
  };
  const Shape shapes[] = {
      {CallIdApi::kMessages,
       [](const LlmRequest& r) { return *an::translate(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false); },
       [](const LlmRequest& r) { return an::translate_pieces(r, std::nullopt, an::ThinkingMode::kOmitted, 0, false); }},
      {CallIdApi::kResponses, [](const LlmRequest& r) { return *llm::openai_responses::translate(r); },
       [](const LlmRequest& r) { return llm::openai_responses::translate_pieces(r); }},
      {CallIdApi::kCompletions, [](const LlmRequest& r) { return *translate(r, false, false); },
       [](const LlmRequest& r) { return translate_pieces(r, false, false); }},
  };
  for (const Case& c : cases) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(c.what) + ", API " + std::to_string(static_cast<int>(shape.api)));
      // The conversation as a turn sends it: a message more each call.
      LlmRequest r = request({});
      // Holds the ids sent by the previous, shorter request.
      std::vector<std::pair<bool, std::string>> ids;
      for (std::size_t n = 1; n <= c.messages.size(); ++n) {
        // Sends the first n messages, so some of these requests end in a call that has no result
        // yet. The id given to it then must still hold once the result arrives.
        r.messages = protocol::MessageList(std::vector<protocol::Message>(c.messages.begin(), c.messages.begin() + n));
        const json::Value body = shape.tree(r);
        // The pieces come from the cache filled by the shorter requests, while the tree is the
        // reference.
        ASSERT_EQ(joined_text(shape.pieces(r)), json::to_string_exact(body));
        const auto now = wire_ids(shape.api, body);
        // Has to come before the comparison below, which reads ids.size() elements from the new
        // list and would run past its end if that were shorter.
        ASSERT_GE(now.size(), ids.size());
        // The earlier ids must be an unchanged prefix of the new ones: a later message may add ids
        // but not rename those already sent.
        EXPECT_TRUE(std::equal(ids.begin(), ids.end(), now.begin()));
        ids = now;
      }
      std::vector<std::string> calls, sent, answered;  // the log's ids of the calls; the ids sent
      for (const protocol::Message& m : c.messages) {
        for (const pm::ToolCall* call : m.tool_calls()) calls.push_back(call->id);
      }
      // Splits the ids of the last, complete request into calls and results, each in the order
      // sent, so that their positions match the indexes in the case table.
      for (const auto& [is_call, id] : ids) (is_call ? sent : answered).push_back(id);
      ASSERT_EQ(sent.size(), calls.size());
      ASSERT_EQ(answered.size(), c.answers.size());
      // A set drops duplicates, so equal sizes mean that no two calls in the request share an id.
      EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
      for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(answered[i], sent[c.answers[i]]) << i;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // Searches only the calls before position i; arriving at i means the id has not been used
        // earlier.
        const bool first_use = std::find(calls.begin(), calls.begin() + i, calls[i]) == calls.begin() + i;
        // The equality must hold in both directions. With call_0 used three times, the first keeps
        // the API's usual form of call_0, and the second and third must each be something else.
        EXPECT_EQ(sent[i] == api_call_id(shape.api, calls[i]), first_use) << sent[i];
        EXPECT_EQ(api_call_id(shape.api, sent[i]), sent[i]);  // the API takes the stand-in as it is
      }
    }
  }
}

TEST(ContentParts, EveryBlockKindBecomesOnePart) {
  pm::ServerToolResult search{"t1", "web_search",
                              {std::vector<protocol::WebSearchResultItem>{hit("u1", "A"), hit("u2", std::nullopt)}},
                              std::nullopt};
  // The page text has six bytes but three characters, and the expected line says "3 chars". The
  // error adds its own line and does not replace the fetched result.
  pm::ServerToolResult fetch{"t2", "web_fetch",
                             {protocol::WebFetchResult{"u", std::nullopt, "T", "\xc3\xa9\xc3\xa9\xc3\xa9"}},
                             "boom"};
  EXPECT_EQ(server_tool_result_text(search),
            "[web_search results for tool call t1]\n- u1 \u2014 A\n- u2");
  EXPECT_EQ(server_tool_result_text(fetch),
            "[web_fetch results for tool call t2]\n- fetched u \u2014 T (3 chars)\n- error: boom");

  // Eight blocks give seven parts: the tool result contributes none, because chat completions
  // sends results as separate "tool" entries. Calls, server tools and files are flattened to text,
  // and only the image keeps a form of its own.
  auto m = msg(Role::kUser,
               {text("a"), reasoning("r"), call("c", "f", json::Object{{"k", json::Array{1, 2}}}),
                result("c", "x"), image(),
                ContentBlock{pm::FileRef{"rc", "n.txt", 12, "/tmp/n.txt"}},
                ContentBlock{pm::ServerToolCall{"s", "web_search", json::Object{{"query", "q"}}}},
                ContentBlock{search}});
  std::vector<std::string> texts;
  for (const auto& p : completions_content_parts(m)) texts.push_back(p.dump());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"text":"a","type":"text"})",
                       R"({"text":"r","type":"text"})",
                       R"({"text":"[tool call f({\"k\":[1,2]})]","type":"text"})",
                       R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"})",
                       R"({"text":"[File \"n.txt\" (12 bytes): verbatim read-only copy saved at \"/tmp/n.txt\". Read that path with your file tools when its contents are needed; copy it to a writable location before modifying it.]","type":"text"})",
                       R"({"text":"[server tool call web_search({\"query\":\"q\"})]","type":"text"})",
                       R"({"text":"[web_search results for tool call t1]\n- u1 — A\n- u2","type":"text"})",
                   }));
  // With nothing but a result in the message the list is empty, so no part stands in for it.
  EXPECT_TRUE(completions_content_parts(msg(Role::kUser, {result("c", "x")})).empty());
}

// Parses through the stream's pruning decoder, after checking that the
// full JSON tree and the stream's direct reading give the same chunks (and
// leave the same tool calls pending).
std::vector<StreamChunk> parse(std::string_view chunk_json, ToolAccumulator& acc) {
  auto full = json::Value::parse(chunk_json);
  auto pruned = decode_chunk(chunk_json);
  EXPECT_TRUE(full && pruned) << chunk_json;
  // Parsing adds fragments to the accumulator, so each of the three readings starts from its own
  // copy of the same state. Only the last one, over the pruned tree, advances the caller's
  // accumulator; otherwise each fragment would be added three times.
  ToolAccumulator copy = acc;
  auto expected = parse_chunk(*full, copy);
  ToolAccumulator direct_tools = acc;
  std::vector<StreamChunk> direct;
  auto read = read_event(chunk_json, direct_tools, direct);
  // Requires both valid JSON and no provider failure, so a chunk that reports an error cannot be
  // passed through this helper.
  EXPECT_TRUE(read && !*read) << chunk_json;
  auto got = parse_chunk(*pruned, acc);
  EXPECT_EQ(got, expected) << chunk_json;
  EXPECT_EQ(direct, expected) << chunk_json;
  // Finishing both accumulators turns the pending fragments into whole calls, which makes
  // differences visible that the chunks do not show yet.
  EXPECT_EQ(direct_tools.finish(), ToolAccumulator(copy).finish()) << chunk_json;
  return got;
}

std::vector<std::string> describe(std::string_view chunk_json, ToolAccumulator& acc) {
  std::vector<std::string> out;
  for (const auto& c : parse(chunk_json, acc)) out.push_back(c.describe());
  return out;
}

TEST(CompletionsParse, DecodeChunkChecksTheWholeText) {
  // Invalid anywhere, skipped members included: the same error as the full
  // JSON reader gives.
  const std::string_view bad[] = {
      R"({"id":"x","choices":[{"delta":{}},{"bad":]})",
      R"({"id":"x"} trailing)",
      R"({"id":[1,2,{"a":tru}]})",
      R"({"choices":[1,2)",
      R"({"usage":{"prompt_tokens":})",
      "{not json",
      "",
  };
  // The same bad text goes through all three readers. The pruned and the direct one must report
  // the full reader's error word for word, even when the fault lies in a member they would
  // otherwise skip.
  for (std::string_view data : bad) {
    auto full = json::Value::parse(data);
    auto pruned = decode_chunk(data);
    ASSERT_FALSE(full.ok()) << data;
    ASSERT_FALSE(pruned.ok()) << data;
    EXPECT_EQ(pruned.error().to_string(), full.error().to_string()) << data;
    ToolAccumulator tools;
    std::vector<StreamChunk> out;
    auto direct = read_event(data, tools, out);
    ASSERT_FALSE(direct.ok()) << data;
    EXPECT_EQ(direct.error().to_string(), full.error().to_string()) << data;
  }
  // Shows what pruning removes: the id, the index, the role and the whole second choice. Members
  // the stream reads stay even when they are null, as "finish_reason" and "error" do here.
  EXPECT_EQ(
      decode_chunk(
          R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"c"},"finish_reason":null},{"b":2}],"error":null})")
          ->dump(),
      R"({"choices":[{"delta":{"content":"c"},"finish_reason":null}],"error":null})");
  // A document that is not an object comes back unchanged and is no error.
  EXPECT_EQ(decode_chunk("[1]")->dump(), "[1]");
}

// The stream reads chunks straight off the tokens; every reading the tree
// gives (repeated members, wrong types, nesting and number limits inside
// members read whole, errors) must come out the same.
// A chunk as the tree reading sees it: its chunks described, or its error.
std::vector<std::string> tree_reading(std::string_view data, ToolAccumulator& tools) {
  // The order counts: JSON errors first, then a provider failure, and the chunks only when there
  // is neither, so a failing chunk leaves the accumulator alone. The "json " and "provider "
  // prefixes keep the two kinds of failure from comparing equal.
  auto decoded = decode_chunk(data);
  if (!decoded) return {"json " + decoded.error().to_string()};
  if (auto failure = chunk_error(*decoded)) return {"provider " + *failure};
  std::vector<std::string> out;
  for (const auto& c : parse_chunk(*decoded, tools)) out.push_back(c.describe());
  return out;
}

// The same as the stream reads it.
std::vector<std::string> stream_reading(std::string_view data, ToolAccumulator& tools) {
  std::vector<StreamChunk> chunks;
  auto read = read_event(data, tools, chunks);
  if (!read) return {"json " + read.error().to_string()};
  // The result has two layers: the outer one holds a JSON error, and the optional inside it holds
  // the provider's message. An empty optional is the ordinary case.
  if (*read) return {"provider " + **read};
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.describe());
  return out;
}

TEST(CompletionsParse, DirectReadingMatchesTheTree) {
  // Two hundred nested arrays go past the JSON reader's limit. The same text is placed in members
  // that are read whole and in ones that are skipped; under "id" it must not stop the content from
  // being read.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string cases[] = {
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"reasoning_content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"tool_calls":[{"index":2,"id":"x"}]}}]})",
      R"({"choices":[{"delta":{"content":"a","content":5}}]})",
      R"({"choices":[{"delta":{"tool_calls":[5,{"index":1,"function":{"name":"n","name":7},"function":{"arguments":"x"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"i","id":null,"function":[1]}]},"finish_reason":"tool_calls"}]})",
      R"({"choices":[{"delta":{"tool_calls":{"index":0}}}],"choices":[]})",
      R"({"choices":[{"delta":"text","finish_reason":"stop","finish_reason":1}]})",
      R"({"usage":{"prompt_tokens_details":[1],"prompt_tokens":5,"prompt_tokens":"x","completion_tokens":9}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":3},"completion_tokens_details":null}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":3},"prompt_tokens_details":{}},"usage":[]})",
      R"({"usage":{"prompt_tokens":7},"usage":{"completion_tokens":2}})",
      R"({"error":"boom","choices":[{"finish_reason":"stop"}]})",
      R"({"error":{"message":"m","message":{"x":1}}})",
      R"({"error":{"message":1,"message":"late","code":[{}]}})",
      R"({"error":null})",
      R"({"error":"a","error":{"code":1}})",
      R"({"cho\u0069ces":[{"delta":{"cont\u0065nt":"esc \u00e9"}}]})",
      R"({"choices":[{"delta":{"content":"x"}},)" + deep + "]}",
      R"({"id":)" + deep + R"(,"choices":[{"delta":{"content":"deep skipped"}}]})",
      R"({"usage":{"x":)" + deep + "}}",
      R"({"error":)" + deep + "}",
      R"({"choices":[{"delta":{"tool_calls":[)" + deep + "]}}]}",
      R"({"id":1e400,"usage":{"prompt_tokens":1}})",
      R"({"usage":{"prompt_tokens":1e400}})",
      R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":1e400}})",
      R"({"choices":[{"delta":{"content":"x"}}],"error":)",
      R"({"choices":[{"delta":{"content":"x"}}]} [])",
      "5",
      "[1e400]",
  };
  std::vector<std::string> seen;
  for (const std::string& data : cases) {
    ToolAccumulator tree_tools, direct_tools;
    // Both sides start with the same half-finished call. A chunk that extends it, completes it or
    // should leave it alone then shows any difference between the readers, which two empty
    // accumulators could hide.
    tree_tools.add_delta(0, "c0", "f", "{");
    direct_tools.add_delta(0, "c0", "f", "{");
    auto expected = tree_reading(data, tree_tools);
    EXPECT_EQ(stream_reading(data, direct_tools), expected) << data;
    // Compared even when the chunk failed, since a failure must not leave fragments behind on one
    // side only.
    EXPECT_EQ(direct_tools.finish(), tree_tools.finish()) << data;
    seen.insert(seen.end(), expected.begin(), expected.end());
  }
  // Spot checks that the cases above say what they claim.
  for (std::string_view want : {"provider boom", "provider late", R"(text "esc é")", R"(text "deep skipped")",
                                "json recursion limit exceeded", "json number out of range"}) {
    // Two readers could agree and both be wrong, so these outcomes must really have occurred.
    // Matching only the beginning leaves room for details after the JSON error's wording.
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(want); }),
              seen.end())
        << want;
  }
}

// The common chunk (one delta of text, no finish) is read by a quicker
// path; around its edges it must read as the tree does, and so must every
// cut-off prefix of it.
TEST(CompletionsParse, CommonChunksReadAsTheTree) {
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  // Besides ordinary chunks these cover spacing between tokens, every sort of escape, surrogate
  // halves split over two members, raw and broken UTF-8, control characters, malformed numbers,
  // trailing commas, and extra members such as usage or a finish reason that make a chunk
  // uncommon.
  const std::string cases[] = {
      R"({"id":"c1","object":"chat.completion.chunk","created":1718000000,"model":"m","choices":[{"index":0,"delta":{"content":" the fox"},"logprobs":null,"finish_reason":null}]})",
      R"( { "id" : "c1" , "choices" : [ { "delta" : { "role" : "assistant" , "content" : "spaced" } } ] , "usage" : null } )",
      R"({"choices":[{"delta":{"content":"esc \" \\ \/ \n \u00e9 \ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"lone \ud83d","reasoning_content":"\ude00 low"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw \xc3\xa9 \xe2\x9c\x93\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xc3(\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"ctl \x01\"}}]}",
      "{\"id\":\"bad \xff\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
      R"({"choices":[{"delta":{"content":null,"reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"second"}}]})",
      R"({"choices":[],"model":"m"})",
      R"({"choices":[{"delta":{"content":"a"}}],"created":01})",
      R"({"choices":[{"delta":{"content":"a"}}],"created":-1,"x":1.5,"y":true,"z":false})",
      R"({"choices":[{"delta":{"content":"a"}}],"created":123456789012345678901})",
      R"({"choices":[{"delta":{"content":"a"}}],"n":1e400})",
      R"({"choices":[{"delta":{"content":"a",}}]})",
      R"({"choices":[{"delta":{"content":"a"}},]})",
      R"({"choices":[{"delta":{"content":"a"}}],"meta":)" + deep + "}",
      R"({"choices":[{"delta":{"content":"a"}}],"meta":{"k":[1,{"j":"\u00e9"}]}})",
      R"({"choices":[{"delta":{"content":"a","tool_calls":null}}]})",
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"delta":{"content":"a"}}],"error":null})",
      R"({"choices":[{"delta":{"content":"a"}}]}x)",
  };
  for (const std::string& data : cases) {
    // The bound is inclusive, so the complete text is tested as well as every shorter prefix, down
    // to the empty one. Cuts fall inside keys, escapes and multi-byte characters, where both
    // readers must give the same error.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
      const std::string_view text = std::string_view(data).substr(0, cut);
      ToolAccumulator tree_tools, stream_tools;
      EXPECT_EQ(stream_reading(text, stream_tools), tree_reading(text, tree_tools)) << text;
      EXPECT_EQ(stream_tools.finish(), tree_tools.finish()) << text;
    }
  }
  ToolAccumulator tools;
  EXPECT_EQ(stream_reading(cases[2], tools), (std::vector<std::string>{"text \"esc \\\" \\\\ / \\n \u00e9 \U0001F600\""}));
  EXPECT_EQ(stream_reading(cases[1], tools), (std::vector<std::string>{R"(text "spaced")"}));
}

TEST(CompletionsParse, ChunksBecomeStreamChunks) {
  struct Case {
    std::string chunk;
    std::vector<std::string> expected;
  };
  // Input tokens are counted without the cached ones: 100 with 30 cached gives 70. A cached count
  // of 0 gives way to the hit counter, so 100 with 40 hits gives 60, and 10 with 30 hits stops at
  // 0. A count of 4294967301 wraps at 32 bits to 5, while -1 and 2.0 count as 0. Finish reasons
  // match by exact case, and unknown ones end as "finish error". An error object without a string
  // message does not stop the chunk from being read.
  const Case cases[] = {
      {R"([1])", {}},
      {R"({"choices":[{"delta":{"content":""}}]})", {}},
      {R"({"choices":[{"delta":{"content":"a"}}]})", {R"(text "a")"}},
      {R"({"choices":[{"delta":{"reasoning_content":"r","content":"a"}}]})",
       {R"(text "a")", R"(reasoning "r")"}},
      {R"({"usage":null,"choices":[]})", {}},
      {R"({"usage":{}})", {"usage 0/0 cache 0/0 reasoning 0 web 0/0"}},
      {R"({"usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":5}}})",
       {"usage 70/7 cache 30/0 reasoning 5 web 0/0"}},
      {R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":40}})",
       {"usage 60/0 cache 40/0 reasoning 0 web 0/0"}},
      {R"({"usage":{"prompt_tokens":10,"prompt_cache_hit_tokens":30,"completion_tokens":-1}})",
       {"usage 0/0 cache 30/0 reasoning 0 web 0/0"}},
      {R"({"usage":{"prompt_tokens":4294967301,"completion_tokens":2.0}})",
       {"usage 5/0 cache 0/0 reasoning 0 web 0/0"}},
      {R"({"choices":[{"finish_reason":"stop"}],"usage":{"completion_tokens":1}})",
       {"usage 0/1 cache 0/0 reasoning 0 web 0/0", "finish stop"}},
      {R"({"choices":[{"finish_reason":"length"}]})", {"finish max_tokens"}},
      {R"({"choices":[{"finish_reason":"content_filter"}]})", {"finish content_filter"}},
      {R"({"choices":[{"finish_reason":"STOP"}]})", {"finish error"}},
      {R"({"choices":[{"finish_reason":"function_call"}]})", {"finish error"}},
      {R"({"choices":[{"finish_reason":null,"delta":{"content":"x"}}]})", {R"(text "x")"}},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
       {R"(text "first")"}},
      {R"({"choices":["x"]})", {}},
      {R"({"error":{"code":5},"choices":[{"delta":{"content":"still read"}}]})",
       {R"(text "still read")"}},
  };
  for (const Case& c : cases) {
    ToolAccumulator acc;
    EXPECT_EQ(describe(c.chunk, acc), c.expected) << c.chunk;
  }
}

// Follows two interleaved calls over four chunks. Call c0 collects an empty string, {"a" and :1},
// which makes {"a":1}; call c1 collects {"b": and 2}. In the second chunk one fragment has no
// index and is added to call 0. The first three chunks give no output, since fragments are held
// until a finish reason arrives.
TEST(CompletionsParse, ToolCallsComeOutOnFinish) {
  ToolAccumulator acc;
  EXPECT_TRUE(describe(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"get","arguments":""}},{"index":1,"id":"c1","function":{"name":"put"}}]}}]})", acc).empty());
  EXPECT_TRUE(describe(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"b\":"}},{"function":{"arguments":"{\"a\""}}]}}]})", acc).empty());
  EXPECT_TRUE(describe(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}},{"index":1,"function":{"arguments":"2}"}}]}}]})", acc).empty());
  // The finish reason stands before the delta in this JSON, but the output order does not follow
  // the text: usage, then the content, then the calls by index, and the finish last.
  EXPECT_EQ(describe(R"({"usage":{"completion_tokens":3},"choices":[{"finish_reason":"tool_calls","delta":{"content":"t"}}]})", acc),
            (std::vector<std::string>{"usage 0/3 cache 0/0 reasoning 0 web 0/0", R"(text "t")",
                                      R"(tool_call c0 get {"a":1})", R"(tool_call c1 put {"b":2})",
                                      "finish tool_calls"}));
  // Finishing empties the accumulator, so these calls cannot come out a second time.
  EXPECT_FALSE(acc.has_pending());
}

}  // namespace
}  // namespace brelm::llm::openai_completions
