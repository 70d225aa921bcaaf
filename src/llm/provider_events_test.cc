// Event parsers of the Anthropic messages and OpenAI responses streams: the
// payloads that the described transcript lines do not show (server tool
// results, error codes, fetched pages) and the readers behind them.
#include <gtest/gtest.h>

#include "json/error.h"
#include "llm/anthropic.h"
#include "llm/openai_responses.h"
#include "llm/surrogates.h"

namespace brelm::llm {
namespace {

namespace pm = protocol::message;

// Parses a literal that the test expects to be valid JSON. A literal that does not parse is
// reported with its text, and the default Value is returned in its place, so the caller has
// something to read and the remaining cases still run.
json::Value js(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Feeds the events in order through decode_event() and parse_event(), the path that builds a tree,
// and returns the chunks of all of them in one list. The list does not show which event gave which
// chunk, so tests that care about timing rely on the number and order of chunks.
std::vector<StreamChunk> anthropic_events(
    std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  // One accumulator and one server state serve the whole list: a block's start, deltas and stop
  // are separate events, and what the earlier ones leave here is what the stop event turns into
  // chunks.
  ToolAccumulator tools;
  anthropic::ServerToolState state;
  std::vector<StreamChunk> out;
  for (const auto& [name, data] : events) {
    auto decoded = anthropic::decode_event(data);
    EXPECT_TRUE(decoded) << data;
    for (auto& c : anthropic::parse_event(name, std::move(*decoded), tools, state)) out.push_back(std::move(c));
  }
  return out;
}

// Index 3 carries both a search result and argument fragments. The start event brings hit u1, the
// first delta adds u2 and an error code, the second delta adds a client call's arguments, and the
// stop hands on the result before the call.
TEST(AnthropicEvents, ServerResultsCollectAcrossDeltasAndComeOutFirstAtStop) {
  auto out = anthropic_events({
      {"content_block_start",
       R"({"index":3,"content_block":{"type":"web_search_tool_result","tool_use_id":"s1","content":[{"type":"web_search_result","url":"u1","title":"T","page_age":"1d","encrypted_content":"e"}]}})"},
      {"content_block_delta",
       R"({"index":3,"delta":{"type":"web_search_tool_result","content":[{"type":"web_search_result","url":"u2","title":5},{"type":"web_search_result"},{"error_code":"too_many_requests"}]}})"},
      {"content_block_delta",
       R"({"index":3,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})"},
      {"content_block_stop", R"({"index":3})"},
  });
  // Four events, two chunks: the start and both deltas only store what they bring, and everything
  // comes out at the stop.
  ASSERT_EQ(out.size(), 2u);
  const auto* result = out[0].get_if<StreamChunk::ServerToolResult>();
  ASSERT_NE(result, nullptr);
  // The fields are url, title, page_age, content and encrypted_content. The title of u2 is the
  // number 5 and so reads as absent; the entry without a url makes no hit; the entry that holds
  // only an error code becomes the result's error instead of a hit.
  std::vector<protocol::WebSearchResultItem> hits{{"u1", "T", "1d", std::nullopt, "e"},
                                                  {"u2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(result->result, (pm::ServerToolResult{"s1", "web_search", {hits}, "too_many_requests"}));
  // A fragment for an index only a result knows starts a client call.
  EXPECT_EQ(out[1].describe(), R"(tool_call   {"q":1})");
}

// Block 0 gets its error code from the start event and its page from a later delta, and the result
// keeps both. Block 1 has a string as content that is not JSON.
TEST(AnthropicEvents, WebFetchResultsAndErrors) {
  auto out = anthropic_events({
      {"content_block_start",
       R"({"index":0,"content_block":{"type":"web_fetch_tool_result","tool_use_id":"f1","content":{"type":"web_fetch_tool_error","error_code":"url_not_allowed"}}})"},
      {"content_block_delta",
       R"({"index":0,"delta":{"type":"web_fetch_tool_result","content":{"url":"https://p","content":"plain text"}}})"},
      {"content_block_stop", R"({})"},  // no index: block 0
      {"content_block_start",
       R"({"index":1,"content_block":{"type":"web_fetch_tool_result","content":"not json"}})"},
      {"content_block_stop", R"({"index":1})"},
  });
  ASSERT_EQ(out.size(), 2u);
  // The page that arrives in the delta does not clear the error stored at the start, so a result
  // can hold a page and an error together.
  EXPECT_EQ(out[0].get_if<StreamChunk::ServerToolResult>()->result,
            (pm::ServerToolResult{"f1", "web_fetch",
                                  {protocol::WebFetchResult{"https://p", std::nullopt, std::nullopt, "plain text"}},
                                  "url_not_allowed"}));
  // Unreadable content still gives a result chunk, with a default page and no error: the block was
  // opened as a fetch result, so its stop must answer it.
  EXPECT_EQ(out[1].get_if<StreamChunk::ServerToolResult>()->result,
            (pm::ServerToolResult{"", "web_fetch", {protocol::WebFetchResult{}}, std::nullopt}));
}

TEST(AnthropicEvents, ReadersOfResultContent) {
  struct FetchCase {
    std::string_view content;
    std::optional<protocol::WebFetchResult> expected;
  };
  // A page needs a url that is a string; without one the reader returns nothing, whatever else is
  // there. Other members of the wrong type cost only themselves: a retrieved_at of 7 reads as
  // absent while url, title and text are kept. The text comes from content.source.data when
  // content is an object, or from content itself when it is a string.
  const FetchCase kFetch[] = {
      {R"({"title":"x"})", std::nullopt},
      {R"({"url":5})", std::nullopt},
      {R"({"url":"u","retrieved_at":7,"content":{"title":"T","source":{"data":"D"}}})",
       protocol::WebFetchResult{"u", std::nullopt, "T", "D"}},
      {R"({"url":"u","retrieved_at":"r","content":{"title":"T","source":{"data":1}}})",
       protocol::WebFetchResult{"u", "r", "T", ""}},
      {R"({"url":"u","content":"text"})", protocol::WebFetchResult{"u", std::nullopt, std::nullopt, "text"}},
  };
  for (const auto& c : kFetch) {
    EXPECT_EQ(anthropic::web_fetch_result_read(js(c.content)), c.expected) << c.content;
  }
  struct CodeCase {
    std::string_view content;
    std::optional<std::string> code;
  };
  // The search goes one level deep. A string is first parsed as JSON and then searched, an array
  // gives the first code found among its elements ("a", not "b"), and a code inside a member of an
  // object is not found. A code that is not a string counts as none.
  const CodeCase kCodes[] = {
      {R"("{\"error_code\":\"max_uses_exceeded\"}")", "max_uses_exceeded"},
      {R"("plain")", std::nullopt},
      {R"([1,{"x":1},{"error_code":"a"},{"error_code":"b"}])", "a"},
      {R"({"inner":{"error_code":"deep"}})", std::nullopt},
      {R"({"error_code":3})", std::nullopt},
  };
  for (const auto& c : kCodes) EXPECT_EQ(anthropic::find_error_code(js(c.content)), c.code) << c.content;
}

TEST(AnthropicEvents, UsageCountersAndUnknownEvents) {
  // The event's name decides how it is read: the ping carries a well-formed text delta and still
  // gives no chunk.
  auto out = anthropic_events({
      {"message_delta",
       R"({"usage":{"input_tokens":1.5,"output_tokens":4294967297,"cache_read_input_tokens":-1,"cache_creation_input_tokens":2,"server_tool_use":{"web_search_requests":3,"web_fetch_requests":4}},"delta":{"stop_reason":"end_turn"}})"},
      {"ping", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})"},
      {"content_block_delta", R"({"delta":{"type":"text_delta","text":""}})"},
  });
  std::vector<std::string> lines;
  for (const auto& c : out) lines.push_back(c.describe());
  // Counters that are not whole numbers or are negative read as 0, so 1.5 input tokens and -1
  // cache reads both show 0. The output count 4294967297 is 2^32 + 1 and comes out as 1, its low
  // 32 bits. Usage comes before the finish chunk of the same event, and "end_turn" is handed on as
  // "stop".
  EXPECT_EQ(lines, (std::vector<std::string>{"usage 0/1 cache 0/2 reasoning 0 web 3/4", "finish stop",
                                             "text \"\""}));
}

// The direct reading of deltas must match decoding the tree and parsing it,
// for the shapes it takes and for those it hands back to the tree.
TEST(AnthropicEvents, DirectDeltaReadingMatchesTheTree) {
  // The order counts: the call at index 2 is opened first, filled by two fragments and closed near
  // the end. The second fragment has its members in reverse order, so the payload is met before
  // its type and its index. Index 4294967299 is 2^32 + 3, which would be 3 if cut to 32 bits, the
  // last index drained after the loop.
  const std::pair<std::string_view, std::string_view> kEvents[] = {
      {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"t1","name":"grep"}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
      {"content_block_delta", R"({"delta":{"partial_json":"1}","type":"input_json_delta"},"index":2})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a\u00e9\n"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x","text":"last"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x","text":7}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","te\u0078t":"escaped key"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta"},"delta":{"type":"thinking_delta","thinking":"hm"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":5,"text":"no type"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"sig"},"extra":[[{}]]})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"with nested","meta":{"k":1}}})"},
      {"content_block_delta", R"({"index":1.0,"delta":{"type":"citations_delta","citation":{"type":"web_search_result_location","url":"u"}}})"},
      {"content_block_delta", R"({"index":4294967299,"usage":{"output_tokens":1},"delta":{"type":"input_json_delta","partial_json":"[]"}})"},
      {"content_block_delta", R"("not an object")"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}} trailing)"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"})"},
      {"content_block_stop", R"({"index":2})"},
      {"content_block_stop", R"({"index":2})"},
  };
  // Each path changes its accumulator and state as it reads, so each needs its own pair; with a
  // shared one every fragment would be added twice. They live outside the loop because the call at
  // index 2 spans several events.
  ToolAccumulator direct_tools, tree_tools;
  anthropic::ServerToolState direct_state, tree_state;
  std::vector<std::string> seen;
  for (const auto& [name, data] : kEvents) {
    auto direct = anthropic::read_event(name, data, direct_tools, direct_state);
    auto decoded = anthropic::decode_event(data);
    // This must be an ASSERT: when the two paths disagree about success, the code below would read
    // a value or an error that is not there.
    ASSERT_EQ(direct.ok(), decoded.ok()) << data;
    if (!decoded) {
      EXPECT_EQ(direct.error(), decoded.error()) << data;
      seen.push_back("error " + decoded.error().to_string());
      continue;
    }
    auto tree = anthropic::parse_event(name, std::move(*decoded), tree_tools, tree_state);
    EXPECT_EQ(*direct, tree) << data;
    for (const auto& c : tree) seen.push_back(c.describe());
  }
  // Drains what is left at indices 0 to 3. Argument fragments give no chunk when they arrive, so a
  // fragment filed under the wrong index and never closed by a stop event shows up only here.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(direct_tools.finish_one(i), tree_tools.finish_one(i)) << i;
  // Spot checks that the cases above say what they claim.
  ASSERT_GE(seen.size(), 6u);
  // The first chunk comes from the fourth event, as opening the call and adding fragments give
  // none. Of a repeated member the last one counts: "x" then "last" reads as "last", while "x"
  // then 7 gives no chunk at all, which is why "escaped key" follows directly at position 2.
  EXPECT_EQ(seen[0], "text \"a\u00e9\\n\"");
  EXPECT_EQ(seen[1], "text \"last\"");
  EXPECT_EQ(seen[2], "text \"escaped key\"");
  // The two fragments joined make the arguments. That this is the last chunk also shows that the
  // second stop for index 2 adds nothing, the call having been handed out by the first.
  EXPECT_EQ(seen.back(), R"(tool_call t1 grep {"a":1})");
}

TEST(ResponsesEvents, DirectDeltaReadingMatchesTheTree) {
  // The closing item names neither call_id nor function, so the id and name in the final chunk can
  // only come from the item that opened index 3. In between, the order of members changes, a delta
  // is an object instead of a string, and output_index is negative or not a number.
  const std::pair<std::string_view, std::string_view> kEvents[] = {
      {"response.output_item.added",
       R"({"output_index":3,"item":{"type":"function_call","call_id":"c1","name":"grep"}})"},
      {"response.function_call_arguments.delta", R"({"sequence_number":4,"output_index":3,"delta":"{\"a\":"})"},
      {"response.function_call_arguments.delta", R"({"delta":"1}","output_index":3,"logprobs":[[{}]]})"},
      {"response.output_text.delta", R"({"delta":"a\u00e9\n","item_id":"m"})"},
      {"response.output_text.delta", R"({"delta":"x","delta":"last"})"},
      {"response.output_text.delta", R"({"delta":"x","delta":7})"},
      {"response.output_text.delta", R"({"de\u006cta":"escaped key"})"},
      {"response.reasoning_text.delta", R"({"delta":{"nested":"tree"}})"},
      {"response.reasoning_summary_text.delta", R"({"output_index":-1,"delta":"r"})"},
      {"response.function_call_arguments.delta", R"({"output_index":{"x":1},"delta":"{}"})"},
      {"response.output_text.delta", R"("not an object")"},
      {"response.output_text.delta", R"({"delta":"x"} trailing)"},
      {"response.output_text.delta", R"({"delta":"x")"},
      {"response.output_item.done", R"({"output_index":3,"item":{"type":"function_call"}})"},
  };
  ToolAccumulator direct_tools, tree_tools;
  openai_responses::ResponsesStreamState direct_state, tree_state;
  std::vector<std::string> seen;
  for (const auto& [name, data] : kEvents) {
    auto direct = openai_responses::read_event(name, data, direct_tools, direct_state);
    // The parser's default options are enough here because no payload in this table holds a lone
    // surrogate half. The prefix test further down has such halves and passes kStreamEventJson.
    auto decoded = json::Value::parse(data);
    ASSERT_EQ(direct.ok(), decoded.ok()) << data;
    if (!decoded) {
      EXPECT_EQ(direct.error().message, "stream error: failed to parse SSE data: " + decoded.error().to_string())
          << data;
      continue;
    }
    auto tree = openai_responses::parse_event(name, *decoded, tree_tools, tree_state);
    EXPECT_EQ(*direct, tree) << data;
    for (const auto& c : tree) seen.push_back(c.describe());
  }
  // Compares the leftovers, such as the fragment whose output_index is an object and which no
  // later event closes.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(direct_tools.finish_one(i), tree_tools.finish_one(i)) << i;
  // The whole list is checked, so silence counts too: the delta of 7, the object as delta and the
  // JSON string in place of an object add no line. An output_index of -1 does not hold back
  // reasoning text.
  EXPECT_EQ(seen, (std::vector<std::string>{"text \"a\u00e9\\n\"", R"(text "last")",
                                            R"(text "escaped key")", R"(reasoning "r")",
                                            R"(tool_call c1 grep {"a":1})"}));
}

// The common delta events are read by a quicker path; around its edges
// (white space, escapes, raw and invalid UTF-8, split surrogates, numbers
// and nesting in skipped members, repeated members) they must read as the
// tree does, and so must every cut-off prefix of them.
const std::string kDeep = std::string(20, '[') + std::string(20, ']');
// Each tail starts where a head stops, after a complete member with the outer object still open,
// and adds members or the closing brace. Some leave the text invalid, such as the number 01, the
// comma before the brace and the text after it; there both paths must fail alike. 1e400 is beyond
// a double and 123456789012345678901 beyond 64 bits.
const std::string kCommonDeltaTails[] = {
    R"(,"logprobs":[]})",
    R"( , "spaced" : [ 1 , { "k" : null } ] } )",
    R"(,"esc":"\" \\ \u00e9 \ud83d"})",
    "," "\"raw\":\"\xc3\xa9\"}",
    "," "\"bad\":\"\xc3(\"}",
    "," "\"ctl\":\"\x01\"}",
    R"(,"n":01})",
    R"(,"n":1e400})",
    R"(,"n":-1,"f":1.5,"t":true,"u":false})",
    R"(,"n":123456789012345678901})",
    R"(,"deep":)" + kDeep + "}",
    R"(,})",
    R"(} x)",
};

TEST(AnthropicEvents, CommonDeltasReadAsTheTree) {
  // Each head leaves only the outer object open, for a tail to close. Among them are a lone low
  // surrogate after a full pair, a type that follows its payload, a payload named for another
  // type, and an index given as 0 and then 2, where keeping the first would file the fragment away
  // from the call seeded at 2.
  const std::string heads[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" the fox"})",
      R"({ "index" : 1 , "delta" : { "type" : "thinking_delta" , "thinking" : "esc \n \ud83d\ude00 \ude00" } )",
      R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"})",
      R"({"index":0,"delta":{"type":"signature_delta","signature":"sig","n":5,"b":true,"z":null})",
      "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"raw \xe2\x9c\x93\"}",
      R"({"index":0,"index":2,"delta":{"type":"input_json_delta","partial_json":"1"})",
      R"({"index":0,"delta":{"text":"before type","type":"text_delta"})",
      R"({"index":0,"delta":{"type":"text_delta","thinking":"other payload"})",
      R"({"index":0,"delta":{"type":"text_delta","text":"x","meta":{"k":1}})",
      R"({"index":0,"delta":{"type":"text_delta","text":"x"},"usage":{"output_tokens":1})",
  };
  for (const std::string& head : heads) {
    for (const std::string& tail : kCommonDeltaTails) {
      const std::string data = head + tail;
      // The bound is inclusive, so the uncut text is read as well as the empty one. Cuts fall
      // between bytes, not characters, and so also end inside an escape or inside the three bytes
      // of the raw check mark.
      for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        const std::string_view text = std::string_view(data).substr(0, cut);
        // Made anew for each prefix, so that a difference belongs to the text printed with it and
        // not to fragments left by an earlier cut.
        ToolAccumulator direct_tools, tree_tools;
        anthropic::ServerToolState direct_state, tree_state;
        // Opens the call at index 2 on both sides, with the same id and name, so that the argument
        // fragments of the heads have a call to join.
        direct_tools.add_delta(2, "t1", "f", "");
        tree_tools.add_delta(2, "t1", "f", "");
        auto direct = anthropic::read_event("content_block_delta", text, direct_tools, direct_state);
        auto decoded = anthropic::decode_event(text);
        ASSERT_EQ(direct.ok(), decoded.ok()) << text;
        if (!decoded) {
          // The errors are compared whole, so the quicker path must report a cut-off or malformed
          // event just as the tree does, not merely fail.
          EXPECT_EQ(direct.error(), decoded.error()) << text;
          continue;
        }
        EXPECT_EQ(*direct, anthropic::parse_event("content_block_delta", std::move(*decoded), tree_tools, tree_state))
            << text;
        // An argument fragment yields no chunk, so for those heads the comparison above has
        // nothing to tell apart; the finished calls show whether the fragment arrived, and at
        // which index.
        EXPECT_EQ(direct_tools.finish(), tree_tools.finish()) << text;
      }
    }
  }
}

TEST(ResponsesEvents, CommonDeltasReadAsTheTree) {
  // As with the Anthropic heads, the outer object stays open for the tail. Here the delta is a
  // direct member of that object, so a repeated or null delta and a repeated output_index stand
  // next to the members that are skipped.
  const std::pair<std::string_view, std::string> heads[] = {
      {"response.output_text.delta",
       R"({"type":"response.output_text.delta","sequence_number":42,"item_id":"msg_1","output_index":1,"content_index":0,"delta":" the fox")"},
      {"response.reasoning_text.delta", R"({ "delta" : "esc \n \ud83d\ude00 \ude00" , "output_index" : 0 )"},
      {"response.function_call_arguments.delta", R"({"output_index":3,"delta":"{\"a\":")"},
      {"response.output_text.delta", "{\"delta\":\"raw \xe2\x9c\x93\""},
      {"response.function_call_arguments.delta", R"({"output_index":0,"output_index":3,"delta":"1")"},
      {"response.output_text.delta", R"({"delta":"x","delta":"last")"},
      {"response.output_text.delta", R"({"delta":null,"item_id":"m")"},
  };
  for (const auto& [name, head] : heads) {
    for (const std::string& tail : kCommonDeltaTails) {
      const std::string data = head + tail;
      for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        const std::string_view text = std::string_view(data).substr(0, cut);
        ToolAccumulator direct_tools, tree_tools;
        openai_responses::ResponsesStreamState direct_state, tree_state;
        // Index 3 is the one the argument heads end up with; the head that gives 0 and then 3 must
        // reach this call by its last value.
        direct_tools.add_delta(3, "c1", "f", "");
        tree_tools.add_delta(3, "c1", "f", "");
        auto direct = openai_responses::read_event(name, text, direct_tools, direct_state);
        // Uses the stream's own parser options, since one head and one tail hold lone surrogate
        // halves, which a stream event may contain.
        auto decoded = json::Value::parse(text, kStreamEventJson);
        // Members a delta event does not use are passed over unconverted
        // and unnested, where the tree fails on them.
        if (!decoded && (decoded.error().message == json::msg::kNumberOutOfRange ||
                         decoded.error().message == json::msg::kRecursionLimitExceeded)) {
          // Only these two errors are let through without a comparison. Any other parse failure
          // must also be a failure of read_event(), with the same message.
          continue;
        }
        ASSERT_EQ(direct.ok(), decoded.ok()) << text;
        if (!decoded) {
          EXPECT_EQ(direct.error().message, "stream error: failed to parse SSE data: " + decoded.error().to_string())
              << text;
          continue;
        }
        EXPECT_EQ(*direct, openai_responses::parse_event(name, *decoded, tree_tools, tree_state)) << text;
        EXPECT_EQ(direct_tools.finish(), tree_tools.finish()) << text;
      }
    }
  }
}

TEST(ResponsesEvents, WebSearchItemsComeOutOncePerId) {
  ToolAccumulator tools;
  openai_responses::ResponsesStreamState state;
  // All calls share one state, which is what lets a later event know that the call or result of an
  // id has already gone out.
  auto feed = [&](std::string_view name, std::string_view data) {
    return openai_responses::parse_event(name, js(data), tools, state);
  };
  auto first = feed("response.web_search_call.in_progress",
                    R"({"item":{"id":"w","status":"in_progress","action":{"query":"q"}}})");
  // A search still in progress gives its call alone; there is no result to hand on yet.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].describe(), R"(server_tool_call w web_search {"query":"q"})");
  auto second = feed("response.output_item.done",
                     R"({"item":{"type":"web_search_call","id":"w","status":"completed","action":{"query":"q"},"results":[{"url":"u","title":"T","page_age":"p","content":"c"},{"url":1}]}})");
  // The same item comes back completed, now with results. Its call is remembered under "w" and
  // left out, so the result is the only chunk, and the entry whose url is the number 1 makes no
  // hit.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].get_if<StreamChunk::ServerToolResult>()->result,
            (pm::ServerToolResult{"w", "web_search",
                                  {std::vector<protocol::WebSearchResultItem>{{"u", "T", "p", "c", std::nullopt}}},
                                  std::nullopt}));
  // Both the call and the result of "w" are out by now, so a third event for it gives nothing,
  // even though it reports completion under another event name.
  EXPECT_TRUE(feed("response.web_search_call.completed",
                   R"({"item":{"id":"w","status":"completed","action":{"query":"q"}}})")
                  .empty());
  auto failed = feed("response.web_search_call.failed",
                     R"({"item":{"id":"x","status":"failed","action":{"query":"q"},"error":""}})");
  // The id "x" is new and its first event already reports the end, so the call and its result come
  // out together, the call first.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].get_if<StreamChunk::ServerToolResult>()->result.error, "");
}

TEST(ResponsesEvents, FailureDetail) {
  // Message and code are each used only when they are strings: a message of 1 is dropped and
  // leaves "(code c)". An error value that is not an object is read as having neither.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {R"({"message":"m","code":"c"})", "m (code c)"},
      {R"({"code":"c","message":1})", "(code c)"},
      {R"({"message":"m"})", "m"},
      {R"({})", "no detail"},
      {R"("text")", "no detail"},
  };
  for (const auto& [error, detail] : kCases) {
    EXPECT_EQ(openai_responses::failure_detail(js(error)), detail) << error;
  }
}

}  // namespace
}  // namespace brelm::llm
