// Golden tables of the conversation records over the three JSON inputs:
// text (streamed), a parsed value and buffered content. A case reads one
// type from one input and shows the value written back as compact JSON, or
// the error's message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/content.h"
#include "protocol/message.h"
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

}  // namespace
}  // namespace brelm::protocol
