// Golden tables of the conversation records over the three JSON inputs:
// text (streamed), a parsed value and buffered content. A case reads one
// type from one input and shows the value written back as compact JSON, or
// the error's message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/prompt.h"
#include "protocol/source.h"
#include "protocol/tokens.h"
#include "protocol/web.h"
#include "serde/serde.h"

namespace brelm::protocol {
namespace {

enum Road : uint8_t { kText = 1, kValue = 2, kContent = 4, kAll = 7, kTree = 6 };

template <class T>
std::string run(Road road, std::string_view input) {
  serde::Result<T> r = serde::Fail(serde::Error("not run"));
  if (road == kText) {
    r = serde::from_json_text<T>(input);
  } else if (road == kValue) {
    auto v = json::Value::parse(input);
    if (!v) return "parse: " + v.error().to_string();
    r = serde::from_value<T>(*v);
  } else {
    auto c = json::Content::parse(input);
    if (!c) return "parse: " + c.error().to_string();
    r = serde::from_content<T>(std::move(*c));
  }
  if (!r) return r.error().message;
  return serde::to_json(*r);
}

struct Case {
  int roads;
  std::string_view input;
  std::string_view want;  // empty: the input itself (a canonical line)
};

template <class T>
void check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    std::string_view want = c.want.empty() ? c.input : c.want;
    for (Road road : {kText, kValue, kContent}) {
      if (!(c.roads & road)) continue;
      EXPECT_EQ(run<T>(road, c.input), want) << "input " << c.input << " on road " << int(road);
    }
  }
}

#define CHECK_TABLE(T, table) check<T>(table, std::size(table))

// ---- tool and web results ---------------------------------------------------

TEST(WebRecords, Citations) {
  static constexpr Case kCases[] = {
      {kAll, R"({"url":"u"})", ""},
      {kAll, R"({"url":"u","title":"t","cited_text":"c","encrypted_index":"e"})", ""},
      {kAll, R"({"title":null,"url":"u","extra":[1,{"x":2}]})", R"({"url":"u"})"},
      {kAll, R"(["u",null,null])", R"({"url":"u"})"},  // encrypted_index may be left off
      {kAll, R"(["u","t","c","e"])", R"({"url":"u","title":"t","cited_text":"c","encrypted_index":"e"})"},
      {kAll, R"(["u",null])", "invalid length 2, expected struct TextCitation with 4 elements"},
      {kContent, R"(["u",null,null,null,null])", "invalid length 5, expected 4 elements in sequence"},
      {kAll, R"({"title":"t"})", "missing field `url`"},
      {kText | kContent, R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {kAll, R"("u")", R"(invalid type: string "u", expected struct TextCitation)"},
  };
  CHECK_TABLE(TextCitation, kCases);
}

TEST(WebRecords, SearchHitsAndPages) {
  static constexpr Case kHits[] = {
      {kAll, R"({"url":"u","title":"t","encrypted_content":"E"})", ""},
      {kAll, R"({"url":"u","title":"t","page_age":"2d","content":"c","encrypted_content":"E"})", ""},
      {kAll, R"({"type":"web_search_result","url":"u"})", R"({"url":"u"})"},
      {kAll, R"(["u",null,null,"c",null])", R"({"url":"u","content":"c"})"},
      {kAll, R"(["u",null,null,"c"])", "invalid length 4, expected struct WebSearchResultItem with 5 elements"},
  };
  CHECK_TABLE(WebSearchResultItem, kHits);
  static constexpr Case kSources[] = {
      {kAll, R"({"url":"u","title":"t","page_age":"1d","content":"c"})", ""},
      {kAll, R"({"url":"u","encrypted_content":"E"})", R"({"url":"u"})"},
      {kAll, R"(["u",null,null,null])", R"({"url":"u"})"},
      {kAll, R"(["u",null,null])", "invalid length 3, expected struct WebSearchSource with 4 elements"},
  };
  CHECK_TABLE(content::WebSearchSource, kSources);
  static constexpr Case kPages[] = {
      {kAll, R"({"url":"u","content":""})", ""},
      {kAll, R"({"url":"u","retrieved_at":"r","title":"t","content":"c"})", ""},
      {kAll, R"({"url":"u","title":null,"content":"c"})", R"({"url":"u","content":"c"})"},
      {kAll, R"({"url":"u"})", "missing field `content`"},
  };
  CHECK_TABLE(WebFetchResult, kPages);
}

TEST(WebRecords, ToolResultData) {
  static constexpr Case kCases[] = {
      {kAll, R"({"tool_call_id":"c","canonical":{"a":2,"b":[1,-1,1.5]},"rendered":"r","is_error":false})", ""},
      {kAll, R"({"tool_call_id":"c","canonical":null,"rendered":"","is_error":true})", ""},
      // A free value is written with its keys in byte order.
      {kAll, R"({"rendered":"r","canonical":{"b":1,"a":2},"tool_call_id":"c"})",
       R"({"tool_call_id":"c","canonical":{"a":2,"b":1},"rendered":"r","is_error":false})"},
      {kAll, R"(["c",7,"r"])", R"({"tool_call_id":"c","canonical":7,"rendered":"r","is_error":false})"},
      {kAll, R"(["c",7])", "invalid length 2, expected struct ToolResultData with 4 elements"},
      {kAll, R"({"tool_call_id":"c","rendered":"r"})", "missing field `canonical`"},
      {kAll, R"({"tool_call_id":"c","canonical":1})", "missing field `rendered`"},
      {kAll, R"({"tool_call_id":"c","canonical":1,"rendered":"r","is_error":null})",
       "invalid type: null, expected a boolean"},
      {kAll, R"(true)", "invalid type: boolean `true`, expected struct ToolResultData"},
  };
  CHECK_TABLE(ToolResultData, kCases);
}

// ---- message sources ----------------------------------------------------------

TEST(MessageSources, CanonicalLines) {
  // One line per kind, and the optional parts of each.
  static constexpr Case kCases[] = {
      {kAll, R"({"kind":"agent-instructions","changes":[]})", ""},
      {kAll, R"({"kind":"agent-instructions","changes":[{"action":"remove","scope":"s","path":"p"},{"action":"set","scope":"s","path":"q","digest":"d"}],"baseline":true,"baseline_identity":"b"})", ""},
      {kAll, R"({"kind":"runtime-context","name":"snapshot","form":"snapshot"})", ""},
      {kAll, R"({"kind":"runtime-context","name":""})", ""},
      {kAll, R"({"kind":"time-context"})", ""},
      {kAll, R"({"kind":"skill","name":"pdf"})", ""},
      {kAll, R"({"kind":"skill-catalog","entries":[{"name":"b","description":"x"},{"name":"a","description":"y"}]})", ""},
      {kAll, R"({"kind":"repeat-tool-reminder","count":3})", ""},
      {kAll, R"({"kind":"tool-markup-leak","count":4294967295})", ""},
      {kAll, R"({"kind":"goal","goal_id":"g","revision":18446744073709551615,"round":0})", ""},
      {kAll, R"({"kind":"job-notice","job_id":"j"})", ""},
      {kAll, R"({"kind":"subagent-settled","child_id":"c"})", ""},
      {kAll, R"({"kind":"agent-message","sender_id":"s"})", ""},
      {kAll, R"({"kind":"plan-mode-notice","active":false})", ""},
      {kAll, R"({"kind":"turn-interrupted"})", ""},
  };
  CHECK_TABLE(source::MessageSource, kCases);
}

TEST(MessageSources, AcceptedForms) {
  static constexpr Case kCases[] = {
      {kAll, R"({"kind":"turn-interrupted","note":{"x":[1]}})", R"({"kind":"turn-interrupted"})"},
      {kAll, R"({"count":2,"kind":"tool-markup-leak"})", R"({"kind":"tool-markup-leak","count":2})"},
      {kAll, R"({"kind":"runtime-context"})", R"({"kind":"runtime-context","name":""})"},
      {kAll, R"({"kind":"runtime-context","name":"n","form":null})", R"({"kind":"runtime-context","name":"n"})"},
      {kAll, R"({"kind":"agent-instructions","changes":[],"baseline":false,"baseline_identity":null})",
       R"({"kind":"agent-instructions","changes":[]})"},
      {kAll, R"({"kind":"agent-instructions","changes":[{"path":"p","scope":"s","action":"set","digest":null}]})",
       R"({"kind":"agent-instructions","changes":[{"action":"set","scope":"s","path":"p"}]})"},
      // Enumeration as a one-key object; tag as a position on buffered input.
      {kAll, R"({"kind":"agent-instructions","changes":[{"action":{"replace":null},"scope":"s","path":"p"}]})",
       R"({"kind":"agent-instructions","changes":[{"action":"replace","scope":"s","path":"p"}]})"},
      {kContent, R"({"kind":11,"active":true})", R"({"kind":"plan-mode-notice","active":true})"},
      {kAll, R"(["skill","pdf"])", R"({"kind":"skill","name":"pdf"})"},
  };
  CHECK_TABLE(source::MessageSource, kCases);
}

TEST(MessageSources, Errors) {
  static constexpr std::string_view kKinds =
      "one of `agent-instructions`, `runtime-context`, `time-context`, `skill`, "
      "`skill-catalog`, `repeat-tool-reminder`, `tool-markup-leak`, `goal`, `job-notice`, "
      "`subagent-settled`, `agent-message`, `plan-mode-notice`, `turn-interrupted`";
  const std::string skill_unknown = "unknown variant `Skill`, expected " + std::string(kKinds);
  const std::string user_unknown = "unknown variant `user`, expected " + std::string(kKinds);
  const Case cases[] = {
      {kAll, R"({"kind":"skill"})", "missing field `name`"},
      {kText | kContent, R"({"kind":"skill","name":"a","name":"b"})", "duplicate field `name`"},
      {kText | kContent, R"({"kind":"skill","kind":"skill","name":"a"})", "duplicate field `kind`"},
      {kAll, R"({"kind":"goal","goal_id":"g","revision":1})", "missing field `round`"},
      {kAll, R"({"kind":"goal","goal_id":"g","revision":1,"round":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {kAll, R"({"kind":"repeat-tool-reminder","count":-1})", "invalid value: integer `-1`, expected u32"},
      {kAll, R"({"kind":"repeat-tool-reminder","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {kAll, R"({"kind":"agent-instructions"})", "missing field `changes`"},
      {kAll, R"({"kind":"agent-instructions","changes":[],"baseline":null})",
       "invalid type: null, expected a boolean"},
      {kAll, R"({"kind":"agent-instructions","changes":[{"action":"Set","scope":"s","path":"p"}]})",
       "unknown variant `Set`, expected one of `set`, `replace`, `remove`"},
      {kAll, R"({"kind":"agent-instructions","changes":["x"]})",
       R"(invalid type: string "x", expected struct InstructionChange)"},
      {kAll, R"({"kind":"skill-catalog","entries":[{"name":"a"}]})", "missing field `description`"},
      {kAll, R"({"kind":"plan-mode-notice"})", "missing field `active`"},
      {kAll, R"({"kind":"plan-mode-notice","active":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {kAll, R"({"kind":"Skill","name":"a"})", skill_unknown},
      {kAll, R"({"kind":"user"})", user_unknown},
      {kAll, R"({"name":"a"})", "missing field `kind`"},
      {kAll, R"("skill")", R"(invalid type: string "skill", expected internally tagged enum MessageSource)"},
  };
  CHECK_TABLE(source::MessageSource, cases);
}

// ---- messages -------------------------------------------------------------------

#define ID "67e55044-10b1-426f-9247-bb680e5fe0c8"

TEST(Messages, CanonicalLines) {
  static constexpr Case kCases[] = {
      {kAll, R"({"id":")" ID R"(","role":"user","content":[]})", ""},
      {kAll, R"({"id":")" ID R"(","role":"system","content":[{"type":"text","content":"hi \"x\"\n\u0001é"}]})", ""},
      // All eight block kinds.
      {kAll, R"({"id":")" ID R"(","role":"assistant","content":[)"
             R"({"type":"text","content":{"text":"t","citations":[{"url":"u"}]}},)"
             R"({"type":"reasoning","content":{"text":"r","signature":"s","id":"i","encrypted_content":"e"}},)"
             R"({"type":"reasoning","content":{"text":"r"}},)"
             R"({"type":"tool_call","content":{"id":"c","name":"n","arguments":{"a":[1,null]}}},)"
             R"({"type":"tool_call","content":{"id":"c","name":"n","arguments":null}},)"
             R"({"type":"tool_result","content":{"tool_call_id":"c","canonical":null,"rendered":"r","is_error":false}},)"
             R"({"type":"image","content":{"media_type":"image/png","data":"AA=="}},)"
             R"({"type":"image","content":{"media_type":"image/png","data":"AA==","name":"a.png"}},)"
             R"({"type":"file","content":{"receipt_id":"r","name":"a.txt","bytes":18446744073709551615,"path":"/p"}},)"
             R"({"type":"server_tool_call","content":{"id":"s","name":"web_search","input":{"query":"q"}}},)"
             R"({"type":"server_tool_result","content":{"tool_use_id":"s","tool":"web_search","content":{"kind":"web_search","content":[]}}},)"
             R"({"type":"server_tool_result","content":{"tool_use_id":"s","tool":"web_search","content":{"kind":"web_search","content":[{"url":"u","encrypted_content":"E"}]},"error":"too_many"}},)"
             R"({"type":"server_tool_result","content":{"tool_use_id":"s","tool":"web_fetch","content":{"kind":"web_fetch","content":{"url":"u","content":"c"}}}})"
             R"(]})", ""},
      // Every optional field, usage with every counter, a source.
      {kAll, R"({"id":")" ID R"(","role":"tool","content":[],"model":"m","rpc_id":"7","provider":"p","reasoning_effort":"high",)"
             R"("usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":5,"reasoning_tokens":6,"web_search_requests":7,"web_fetch_requests":8},)"
             R"("source":{"kind":"goal","goal_id":"g","revision":1,"round":2}})", ""},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[],"usage":{"input_tokens":0,"output_tokens":0}})", ""},
  };
  CHECK_TABLE(message::Message, kCases);
}

TEST(Messages, AcceptedForms) {
  static constexpr std::string_view kUser = R"({"id":")" ID R"(","role":"user","content":[]})";
  static constexpr std::string_view kTextMsg = R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":"a"}]})";
  static constexpr Case kCases[] = {
      // The four UUID forms, digits of either case.
      {kAll, R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","role":"user","content":[]})", kUser},
      {kAll, R"({"id":"67e5504410b1426f9247bb680e5fe0c8","role":"user","content":[]})", kUser},
      {kAll, R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","role":"user","content":[]})", kUser},
      {kAll, R"({"id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","role":"user","content":[]})", kUser},
      // Keys in any order, unknown keys skipped, null optionals absent.
      {kAll, R"({"future":{"a":1},"content":[],"role":"user","model":null,"usage":null,"source":null,"id":")" ID R"("})", kUser},
      {kAll, R"({"id":")" ID R"(","role":{"user":null},"content":[]})", kUser},
      {kContent, R"({"id":")" ID R"(","role":{"user":{}},"content":[]})", kUser},
      // Array forms: nine fields, or eight without the source.
      {kAll, R"([")" ID R"(","user",[],null,null,null,null,null])", kUser},
      {kAll, R"([")" ID R"(","user",[],null,null,null,null,null,null])", kUser},
      // Text bodies: bare string, object, object with empty citations; the
      // last of a repeated key wins; the block's keys in either order.
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"text":"a"}}]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"text":"a","citations":[]}}]})", kTextMsg},
      {kText | kContent, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"text":"b","text":"a"}}]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"content":"a","id":"x","type":"text"}]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[["text","a"]]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"citations":[]}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":""}]})"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"citations":[["u",null,null]]}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"text":"","citations":[{"url":"u"}]}}]})"},
      // Integer tags of message blocks on every input; of server results on
      // buffered input.
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":0,"content":"a"}]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[[0,"a"]]})", kTextMsg},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":2,"content":{"id":"c","name":"n","arguments":1}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"tool_call","content":{"id":"c","name":"n","arguments":1}}]})"},
      {kContent, R"({"id":")" ID R"(","role":"user","content":[{"type":"server_tool_result","content":{"tool":"t","content":{"content":{"url":"u","content":"c"},"kind":1},"tool_use_id":"s"}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"server_tool_result","content":{"tool_use_id":"s","tool":"t","content":{"kind":"web_fetch","content":{"url":"u","content":"c"}}}}]})"},
      // Reasoning with a null signature; a tool result without is_error.
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"reasoning","content":{"text":"r","signature":null}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"reasoning","content":{"text":"r"}}]})"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"tool_result","content":{"tool_call_id":"c","canonical":[],"rendered":""}}]})",
       R"({"id":")" ID R"(","role":"user","content":[{"type":"tool_result","content":{"tool_call_id":"c","canonical":[],"rendered":"","is_error":false}}]})"},
  };
  CHECK_TABLE(message::Message, kCases);
}

TEST(Messages, Errors) {
  static constexpr std::string_view kTags =
      "one of `text`, `reasoning`, `tool_call`, `tool_result`, `image`, `file`, "
      "`server_tool_call`, `server_tool_result`";
  const std::string wire_tag = "unknown variant `tool-call`, expected " + std::string(kTags);
  static constexpr Case kCases[] = {
      {kAll, R"({"id":")" ID R"(","role":"user"})", "missing field `content`"},
      {kAll, R"({"role":"user","content":[]})", "missing field `id`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":null})", "invalid type: null, expected a sequence"},
      {kText | kContent, R"({"id":")" ID R"(","role":"user","role":"user","content":[]})", "duplicate field `role`"},
      {kAll, R"({"id":"nope","role":"user","content":[]})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {kAll, R"({"id":7,"role":"user","content":[]})", "invalid type: integer `7`, expected a formatted UUID string"},
      {kAll, R"({"id":")" ID R"(","role":"User","content":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {kAll, R"([")" ID R"(","user",[],null,null,null,null])", "invalid length 7, expected struct Message with 9 elements"},
      {kAll, R"(1)", "invalid type: integer `1`, expected struct Message"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":{"text":"a","cited_text":"c"}}]})",
       "unknown field `cited_text`, expected `text` or `citations`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":5}]})",
       "invalid type: integer `5`, expected a text string or a text object with citations"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"text"}]})", "missing field `content`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"content":"a"}]})", "missing field `type`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":["a"]})",
       R"(invalid type: string "a", expected adjacently tagged enum ContentBlock)"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"file","content":{"receipt_id":"r","name":"n","bytes":1}}]})",
       "missing field `path`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"file","content":{"receipt_id":"r","name":"n","bytes":-1,"path":"p"}}]})",
       "invalid value: integer `-1`, expected u64"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"tool_call","content":{"id":"c","name":"n"}}]})",
       "missing field `arguments`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"server_tool_result","content":{"tool_use_id":"s","tool":"t","content":{"kind":"web_map","content":[]}}}]})",
       "unknown variant `web_map`, expected `web_search` or `web_fetch`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"server_tool_result","content":{"tool_use_id":"s","tool":"t","content":{"kind":"web_search","content":{}}}}]})",
       "invalid type: map, expected a sequence"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[],"usage":{"input_tokens":1}})", "missing field `output_tokens`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[],"usage":[1,2,3]})",
       "invalid length 3, expected struct TokenUsage with 8 elements"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[],"source":{"kind":"agent-instructions"}})", "missing field `changes`"},
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":8,"content":"a"}]})",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      // Positions name union variants only: a role given by number, or a
      // tag given as a one-key object, is refused.
      {kTree, R"({"id":")" ID R"(","role":2,"content":[]})",
       "invalid type: integer `2`, expected string or map"},
      {kTree, R"({"id":")" ID R"(","role":"user","content":[],"source":{"kind":"agent-instructions","changes":[{"action":1,"scope":"s","path":"p"}]}})",
       "invalid type: integer `1`, expected string or map"},
      {kTree, R"({"id":")" ID R"(","role":"user","content":[{"type":{"text":null},"content":"a"}]})",
       "invalid type: map, expected variant identifier"},
      {kTree, R"({"id":")" ID R"(","role":"user","content":[],"source":{"kind":{"time-context":null}}})",
       "invalid type: map, expected variant identifier"},
      {kTree, R"({"id":")" ID R"(","role":"user","content":[{"type":"server_tool_result","content":{"tool_use_id":"s","tool":"t","content":{"kind":{"web_fetch":null},"content":{"url":"u","content":"c"}}}}]})",
       "invalid type: map, expected variant identifier"},
  };
  CHECK_TABLE(message::Message, kCases);
  const Case tag_case[] = {
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"tool-call","content":{}}]})", wire_tag}};
  CHECK_TABLE(message::Message, tag_case);
}

TEST(Messages, Operations) {
  message::Message m = message::Message::create(message::Role::kUser, {});
  EXPECT_EQ(m.id.version(), 4);
  EXPECT_EQ(serde::to_json(m), R"({"id":")" + m.id.to_string() + R"(","role":"user","content":[]})");
  EXPECT_NE(m.id, message::Message::create(message::Role::kUser, {}).id);

  using message::ContentBlock;
  m.content = {ContentBlock{message::ToolCall{"c1", "read", json::Value(json::Object{})}},
               ContentBlock{message::ReasoningData{"think", {}, {}, {}}}};
  EXPECT_EQ(m.text(), "");
  EXPECT_EQ(m.reasoning_text(), "think");
  ASSERT_EQ(m.tool_calls().size(), 1u);
  EXPECT_EQ(m.tool_calls()[0]->id, "c1");
  m.content = {ContentBlock::text("a"), ContentBlock{message::ReasoningData{"x", {}, {}, {}}},
               ContentBlock::text("b")};
  EXPECT_EQ(m.text(), "ab");
  EXPECT_TRUE(m.tool_calls().empty());
}

TEST(Messages, InvalidUtf8IsReplacedBeforeItReachesALine) {
  // From a factory and from a field filled directly: both lines read back.
  message::Message m = message::Message::create(
      message::Role::kTool, {message::ContentBlock::text(std::string("a\xff") + "b")});
  m.model = std::string("m\xc3");
  std::string line = serde::to_json(m);
  EXPECT_NE(line.find("a\xef\xbf\xbd" "b"), std::string::npos);
  auto back = serde::from_json_text<message::Message>(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back->model, "m\xef\xbf\xbd");

  // Strings and keys inside free values too.
  json::Object args{{std::string("k\xfe"), json::Value(json::Array{json::Value(std::string("v\xc0"))})}};
  m.content = {message::ContentBlock{message::ToolCall{"c", "n", json::Value(args)}}};
  line = serde::to_json(m);
  EXPECT_NE(line.find("{\"k\xef\xbf\xbd\":[\"v\xef\xbf\xbd\"]}"), std::string::npos) << line;
  EXPECT_TRUE(serde::from_json_text<message::Message>(line));
}

TEST(Messages, TokenEstimates) {
  using message::ContentBlock;
  using message::ImageData;
  const std::string k10000(10000, 'x');
  struct Row {
    ContentBlock block;
    uint32_t want;
  };
  const Row rows[] = {
      {ContentBlock::text(""), 0},
      {ContentBlock::text("abcd"), 1},
      {ContentBlock::text("abcde"), 2},
      // Citations are not counted.
      {ContentBlock{message::TextData{"abcde", {TextCitation{"https://x", "t", "c", "e"}}}}, 2},
      {ContentBlock{message::ReasoningData{"abcde", "sig-sig-sig", "id", "enc-enc-enc"}}, 2},
      {ContentBlock{message::ToolCall{"", "", json::Value(json::Object{})}}, 5},
      {ContentBlock{message::ToolCall{"abcd", "read", json::Value(json::Object{{"a", 1}})}}, 4 + 1 + 1 + 2},
      {ContentBlock{ToolResultData{"c", json::Value("big canonical value"), "abcde", false}}, 4 + 1 + 2},
      {ContentBlock{ImageData{"image/png", k10000, std::nullopt}}, 4 + 3 + 1600},
      {ContentBlock{ImageData{"image/png", std::string(6400, 'x'), std::string("abcde")}}, 4 + 3 + 1600 + 2},
      {ContentBlock{message::FileRef{"", "", 123456, ""}}, 8},
      {ContentBlock{message::FileRef{"r", "n", 0, "abcde"}}, 8 + 1 + 1 + 2},
      {ContentBlock{message::ServerToolCall{"i", "n", json::Value("ab")}}, 4 + 1 + 1 + 1},
      {ContentBlock{message::ServerToolResult{
           "id", "web_search",
           {std::vector<WebSearchResultItem>{{"url", "title", "1d", "not counted at all", "enc"},
                                             {"u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
           std::string("error is not counted")}},
       4 + 1 + 3 + (1 + 2 + 1 + 1) + 1},
      {ContentBlock{message::ServerToolResult{
           "id", "web_fetch", {WebFetchResult{"url", "r", "title", "abcde"}}, std::nullopt}},
       4 + 1 + 3 + 1 + 2 + 2 + 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.block.estimate_tokens(), r.want) << serde::to_json(r.block);
  }
  EXPECT_EQ(json_value_token_estimate(json::Value(json::Object{{"a", 1}})), 2u);
  EXPECT_EQ(json_value_token_estimate(json::Value("")), 1u);
}

// ---- client-facing content blocks -----------------------------------------------

TEST(WireBlocks, CanonicalLines) {
  static constexpr Case kCases[] = {
      {kAll, R"({"type":"text","text":"hi"})", ""},
      {kAll, R"({"type":"text","text":"hi","citations":[{"url":"u","title":"t"}]})", ""},
      {kAll, R"({"type":"reasoning","text":"r"})", ""},
      {kAll, R"({"type":"image","mime_type":"image/png"})", ""},
      {kAll, R"({"type":"image","mime_type":"image/png","data":"AA==","url":"https://x"})", ""},
      {kAll, R"({"type":"file","receipt_id":"r"})", ""},
      {kAll, R"({"type":"file","receipt_id":"r","name":"a.txt","bytes":18446744073709551615})", ""},
      {kAll, R"({"type":"tool-call","id":"c","name":"n","arguments":"{\"a\":1}"})", ""},
      {kAll, R"({"type":"tool-result","tool_call_id":"c","content":[]})", ""},
      {kAll, R"({"type":"tool-result","tool_call_id":"c","content":[{"type":"text","text":"ok"}],"is_error":false})", ""},
      {kAll, R"({"type":"tool-result","tool_call_id":"a","content":[{"type":"tool-result","tool_call_id":"b","content":[{"type":"text","text":"deep"}],"is_error":true}]})", ""},
      {kAll, R"({"type":"server-tool-call","id":"s","name":"web_search","input":"{}"})", ""},
      {kAll, R"({"type":"server-tool-result","tool_use_id":"s","tool":"web_search","sources":[]})", ""},
      {kAll, R"({"type":"server-tool-result","tool_use_id":"s","tool":"web_fetch","sources":[{"url":"u","page_age":"1d"}],"fetched":{"url":"u","title":"t","content":"c"},"error":"e"})", ""},
  };
  CHECK_TABLE(content::ContentBlock, kCases);
}

TEST(WireBlocks, AcceptedForms) {
  static constexpr Case kCases[] = {
      {kAll, R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {kAll, R"({"type":"text","text":"hi","citations":[]})", R"({"type":"text","text":"hi"})"},
      {kAll, R"({"type":"reasoning","text":"r","signature":"s"})", R"({"type":"reasoning","text":"r"})"},
      {kAll, R"({"type":"file","receipt_id":"r","bytes":null,"name":null})", R"({"type":"file","receipt_id":"r"})"},
      {kAll, R"({"type":"tool-result","tool_call_id":"c","content":[],"is_error":null})",
       R"({"type":"tool-result","tool_call_id":"c","content":[]})"},
      {kAll, R"({"type":"server-tool-result","tool_use_id":"s","tool":"t","fetched":null})",
       R"({"type":"server-tool-result","tool_use_id":"s","tool":"t","sources":[]})"},
      {kAll, R"({"type":"image","mime_type":"m","x":{"deep":[1,2,{"y":null}]}})", R"({"type":"image","mime_type":"m"})"},
      // Array forms and positional tags.
      {kAll, R"(["text","a"])", R"({"type":"text","text":"a"})"},
      {kAll, R"(["server-tool-result","s","t"])", R"({"type":"server-tool-result","tool_use_id":"s","tool":"t","sources":[]})"},
      {kAll, R"(["tool-result","c",[],null])", R"({"type":"tool-result","tool_call_id":"c","content":[]})"},
      {kContent, R"({"type":0,"text":"a"})", R"({"type":"text","text":"a"})"},
      {kContent, R"({"type":7,"tool_use_id":"s","tool":"t"})", R"({"type":"server-tool-result","tool_use_id":"s","tool":"t","sources":[]})"},
  };
  CHECK_TABLE(content::ContentBlock, kCases);
}

TEST(WireBlocks, Errors) {
  static constexpr std::string_view kTags =
      "one of `text`, `reasoning`, `image`, `file`, `tool-call`, `tool-result`, "
      "`server-tool-call`, `server-tool-result`";
  const std::string snake = "unknown variant `tool_call`, expected " + std::string(kTags);
  const std::string capital = "unknown variant `Text`, expected " + std::string(kTags);
  const Case cases[] = {
      {kAll, R"({"type":"text","citations":null,"text":"a"})", "invalid type: null, expected a sequence"},
      {kText | kContent, R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {kText | kContent, R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
      {kAll, R"({"text":"a"})", "missing field `type`"},
      {kAll, R"([])", "missing field `type`"},
      {kAll, R"({"type":"tool_call","id":"c","name":"n","arguments":"{}"})", snake},
      {kAll, R"({"type":"Text","text":"a"})", capital},
      {kContent, R"({"type":8,"text":"a"})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {kAll, R"(null)", "invalid type: null, expected internally tagged enum ContentBlock"},
      {kAll, R"({"type":"image","media_type":"m"})", "missing field `mime_type`"},
      {kAll, R"(["image","m"])", "invalid length 1, expected struct variant ContentBlock::Image with 3 elements"},
      {kContent, R"(["text","a",[],1])", "invalid length 3, expected 2 elements in sequence"},
      {kAll, R"({"type":"file","receipt_id":"r","bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {kAll, R"({"type":"file","receipt_id":"r","bytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {kAll, R"({"type":"tool-call","id":"c","name":"n","arguments":{}})", "invalid type: map, expected a string"},
      {kAll, R"({"type":"server-tool-call","id":"c","name":"n","input":[]})", "invalid type: sequence, expected a string"},
      {kAll, R"({"type":"tool-result","tool_call_id":"c"})", "missing field `content`"},
      {kAll, R"({"type":"tool-result"})", "missing field `tool_call_id`"},
      {kAll, R"({"type":"tool-result","tool_call_id":"c","content":null})", "invalid type: null, expected a sequence"},
      {kAll, R"({"type":"tool-result","tool_call_id":"c","content":[{"type":"tool-result","tool_call_id":"d","content":[{"type":"text"}]}]})",
       "missing field `text`"},
      {kAll, R"(["tool-result","c",[]])", "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements"},
      {kAll, R"({"type":"server-tool-result","tool_use_id":"s","tool":"t","sources":null})", "invalid type: null, expected a sequence"},
  };
  CHECK_TABLE(content::ContentBlock, cases);
  // A list fails as a whole at its first bad element.
  static constexpr Case kLists[] = {
      {kAll, R"([{"type":"text","text":"a"},{"type":"text"},{"type":"nope"}])", "missing field `text`"},
      {kAll, R"([])", ""},
  };
  CHECK_TABLE(std::vector<content::ContentBlock>, kLists);
}

TEST(WireBlocks, DeepNestingStopsAtTheReaderLimit) {
  std::string deep;
  const int levels = 100000;
  for (int i = 0; i < levels; ++i) deep += R"({"type":"tool-result","tool_call_id":"c","content":[)";
  for (int i = 0; i < levels; ++i) deep += "]}";
  auto r = serde::from_json_text<content::ContentBlock>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
  auto v = json::Value::parse(deep);
  EXPECT_FALSE(v);
}

TEST(WireBlocks, BecomeAUserMessage) {
  using content::ContentBlock;
  const std::vector<ContentBlock> blocks = {
      ContentBlock{content::Text{"hi", {TextCitation{"u", {}, {}, {}}}}},
      ContentBlock{content::Image{"image/png", std::string("AA=="), std::nullopt}},
      ContentBlock{content::Image{"image/gif", std::nullopt, std::string("https://x")}},
      ContentBlock{content::File{"known", std::nullopt, std::nullopt}},
      ContentBlock{content::File{"gone", std::nullopt, std::nullopt}},
      ContentBlock{content::Reasoning{"dropped"}},
      ContentBlock{content::ToolCall{"c", "n", "{}"}},
  };
  auto resolve = [](const std::string& receipt) -> std::optional<message::FileRef> {
    if (receipt != "known") return std::nullopt;
    return message::FileRef{"known", "a.txt", 3, "/store/a.txt"};
  };
  auto m = content::wire_blocks_to_message(blocks, "rpc-9", resolve);
  ASSERT_TRUE(m);
  std::string line = serde::to_json(*m);
  EXPECT_EQ(line, R"({"id":")" + m->id.to_string() +
                      R"(","role":"user","content":[{"type":"text","content":"hi"},)"
                      R"({"type":"image","content":{"media_type":"image/png","data":"AA=="}},)"
                      R"({"type":"file","content":{"receipt_id":"known","name":"a.txt","bytes":3,"path":"/store/a.txt"}}],)"
                      R"("rpc_id":"rpc-9"})");
  EXPECT_FALSE(content::wire_blocks_to_message({blocks[2], blocks[4], blocks[5]}, "r", resolve));
}

// ---- prompt content parts -----------------------------------------------------

TEST(PromptParts, ReadFromArguments) {
  static constexpr Case kCases[] = {
      {kAll, R"({"type":"text","text":""})", R"({"type":"text","text":""})"},
      {kAll, R"({"text":" x ","type":"text","citations":[]})", R"({"type":"text","text":" x "})"},
      {kAll, R"({"type":"image","media_type":"image/png","data":"AA==","name":null})",
       R"({"type":"image","media_type":"image/png","data":"AA=="})"},
      {kAll, R"({"type":"image","media_type":"image/png","data":"AA==","name":"a"})", ""},
      {kAll, R"({"type":"file","receipt_id":"r","name":"n","bytes":3})", R"({"type":"file","receipt_id":"r"})"},
      {kAll, R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
      {kAll, R"(["image","m","d",null])", R"({"type":"image","media_type":"m","data":"d"})"},
      {kAll, R"(["image","m","d"])", "invalid length 2, expected struct variant PromptContentPart::Image with 3 elements"},
      {kAll, R"({"type":"Text","text":"a"})", "unknown variant `Text`, expected one of `text`, `image`, `file`"},
      {kAll, R"({"text":"a"})", "missing field `type`"},
      {kAll, R"({"type":"image","data":"d"})", "missing field `media_type`"},
      {kText | kValue, R"({"type":1,"text":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {kAll, R"("text")", R"(invalid type: string "text", expected internally tagged enum PromptContentPart)"},
  };
  CHECK_TABLE(PromptContentPart, kCases);
  EXPECT_EQ(serde::to_json(prompt_part_block(PromptImage{"image/png", "AA==", "a.png"})),
            R"({"type":"image","mime_type":"image/png","data":"AA=="})");
  EXPECT_EQ(serde::to_json(file_block(PromptFile{"r"}, "a.txt", 3)),
            R"({"type":"file","receipt_id":"r","name":"a.txt","bytes":3})");
}

}  // namespace
}  // namespace brelm::protocol
