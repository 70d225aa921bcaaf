// Golden tables of the conversation records over the three JSON inputs
// (protocol/test_support.h): messages and their sources, tool results.
// Wire content blocks, web records and prompt parts: wire_content_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/prompt.h"
#include "protocol/source.h"
#include "protocol/tokens.h"
#include "protocol/test_support.h"
#include "protocol/web.h"
#include "serde/serde.h"

namespace brelm::protocol {
namespace {

using namespace test;

// ---- tool and web results ---------------------------------------------------

TEST(WebRecords, ToolResultData) {
  // Array elements go by position: ["c",7,"r"] fills tool_call_id, canonical and rendered, and the
  // absent is_error becomes false. With two elements rendered has neither a value nor a default,
  // so the read fails, and the error names the full length of 4. is_error may be left out but not
  // given as null: it is a plain boolean with a default, not an optional. canonical takes a free
  // JSON value, here an object or the bare number 7.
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
  // Two numbers in this table sit at the edge of their types: 4294967295 is the largest u32 and
  // 18446744073709551615 the largest u64. A reader that went through double would round the second
  // one. The first value past the u32 limit, 4294967296, stands in the Errors table, where it must
  // be refused.
  CHECK_TABLE(source::MessageSource, kCases);
}

TEST(MessageSources, AcceptedForms) {
  // Reading is looser than writing, and these rows pin the form that is written afterwards.
  // Optionals given as null (form, digest, baseline_identity) disappear, and so does a baseline of
  // false, while a runtime-context without a name gets an empty one that is written. Keys return
  // in declared order: path, scope, action comes back as action, scope, path. The position 11
  // counts the kinds from zero, agent-instructions being 0. In the array form the tag is the first
  // element and the kind's fields follow.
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
  // The order of this list matters twice: the error text must list the kinds in exactly this
  // order, and a tag given as a position counts along it. A kind inserted in the middle would
  // shift the later positions, so that 11 no longer meant plan-mode-notice as the AcceptedForms
  // table expects.
  static constexpr std::string_view kKinds =
      "one of `agent-instructions`, `runtime-context`, `time-context`, `skill`, "
      "`skill-catalog`, `repeat-tool-reminder`, `tool-markup-leak`, `goal`, `job-notice`, "
      "`subagent-settled`, `agent-message`, `plan-mode-notice`, `turn-interrupted`";
  // Named locals, because they must outlive the table below. Case can be used in a static
  // constexpr array, so it refers to its expected text rather than owning it; a concatenation
  // written directly in a row would be destroyed before the table is checked. For the same reason
  // this table is a plain const array, since these strings are built at run time.
  const std::string skill_unknown = "unknown variant `Skill`, expected " + std::string(kKinds);
  const std::string user_unknown = "unknown variant `user`, expected " + std::string(kKinds);
  // The number rows separate two failures: 1.5 is the wrong type for a u64, while -1 and
  // 4294967296 are integers outside the range of u32 and are reported as an invalid value. A
  // repeated key is an error for the tag as well as for a field, and those rows run on kText and
  // kContent without kTree. baseline refuses null although it may be left out, unlike the optional
  // baseline_identity beside it. Names match by exact case, so Skill and Set are unknown.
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
  // The raw literal closes before ID so that the macro is expanded; the neighbouring literals then
  // join into one string at compile time. Inside the raw literal the letters ID would be plain
  // text.
  static constexpr std::string_view kUser = R"({"id":")" ID R"(","role":"user","content":[]})";
  // The shared target of the text rows below: each accepted spelling of the text "a" must be
  // written back as this one line, with the bare string as content.
  static constexpr std::string_view kTextMsg = R"({"id":")" ID R"(","role":"user","content":[{"type":"text","content":"a"}]})";
  // The UUID forms differ in length: 32 digits alone, 36 with four hyphens, 38 with braces around
  // that, and 45 with the nine characters of urn:uuid: in front. Each is written back as the
  // lowercase hyphenated form. In a text object both keys have defaults, so {"citations":[]}
  // yields an empty text and is written as a bare string. One citation forces the object form,
  // even with an empty text. A citation can itself be an array: ["u",null,null] sets the url and
  // leaves the optional parts unset.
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
  // Positions count along this list from zero. Tag 0 is text and tag 2 is tool_call in the
  // AcceptedForms table, and 8 is the first position past the end, hence the error text with 0 <=
  // i < 8.
  static constexpr std::string_view kTags =
      "one of `text`, `reasoning`, `tool_call`, `tool_result`, `image`, `file`, "
      "`server_tool_call`, `server_tool_result`";
  // The hyphenated tag belongs to the client-facing blocks of content.h. Message blocks spell it
  // tool_call, so a block of the other format must fail here instead of being read as if the two
  // were alike.
  const std::string wire_tag = "unknown variant `tool-call`, expected " + std::string(kTags);
  // A text object is stricter than the records around it: the unknown key cited_text fails,
  // whereas unknown keys of a message, a source or a block are skipped. Array forms have a least
  // length: a message of seven elements is refused although eight are enough, and usage with three
  // is refused against its eight. In both cases the error names the full count. The id "nope"
  // fails by its length of 4, before its digits matter, while the number 7 is already the wrong
  // type. Errors inside nested records surface unchanged, without a path to the place.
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
  // Kept apart from the table above because wire_tag is built at run time and cannot stand in a
  // constexpr array. The empty content object plays no part in the result: the tag is what gets
  // reported.
  const Case tag_case[] = {
      {kAll, R"({"id":")" ID R"(","role":"user","content":[{"type":"tool-call","content":{}}]})", wire_tag}};
  CHECK_TABLE(message::Message, tag_case);
}

TEST(Messages, Operations) {
  message::Message m = message::Message::create(message::Role::kUser, {});
  // create gives the message its id, a random UUID of version 4. Two messages with the same role
  // and content therefore still differ, as the last check of this group shows.
  EXPECT_EQ(m.id.version(), 4);
  // The id changes with each run, so it is spliced into the expected line. The line also shows
  // that unset optionals such as model, usage and source leave no key behind.
  EXPECT_EQ(serde::to_json(m), R"({"id":")" + m.id.to_string() + R"(","role":"user","content":[]})");
  EXPECT_NE(m.id, message::Message::create(message::Role::kUser, {}).id);

  using message::ContentBlock;
  // Neither block is a text block, so text() must come back empty: reasoning has its own accessor
  // and does not leak into the visible text.
  m.content = {ContentBlock{message::ToolCall{"c1", "read", json::Value(json::Object{})}},
               ContentBlock{message::ReasoningData{"think", {}, {}, {}}}};
  EXPECT_EQ(m.text(), "");
  EXPECT_EQ(m.reasoning_text(), "think");
  // An ASSERT, as the next line indexes the list and would read past its end if the list were
  // empty.
  ASSERT_EQ(m.tool_calls().size(), 1u);
  EXPECT_EQ(m.tool_calls()[0]->id, "c1");
  // The reasoning block sits between two text blocks to show that text() skips it and joins the
  // rest in order with no separator, giving "ab".
  m.content = {ContentBlock::text("a"), ContentBlock{message::ReasoningData{"x", {}, {}, {}}},
               ContentBlock::text("b")};
  EXPECT_EQ(m.text(), "ab");
  EXPECT_TRUE(m.tool_calls().empty());
}

TEST(Messages, InvalidUtf8IsReplacedBeforeItReachesALine) {
  // From a factory and from a field filled directly: both lines read back.
  message::Message m = message::Message::create(
      message::Role::kTool, {message::ContentBlock::text(std::string("a\xff") + "b")});
  // Set directly, so no factory has cleaned it: 0xc3 opens a two-byte sequence that is never
  // finished. The replacement has to happen when the line is written, or the JSON would hold
  // invalid UTF-8.
  m.model = std::string("m\xc3");
  std::string line = serde::to_json(m);
  // The literal is split before b because a hex escape in C++ takes as many hex digits as follow;
  // unsplit, \xbd would swallow the b. The three bytes ef bf bd are U+FFFD, the replacement
  // character.
  EXPECT_NE(line.find("a\xef\xbf\xbd" "b"), std::string::npos);
  auto back = serde::from_json_text<message::Message>(line);
  // Stops the test here on failure, since back is dereferenced on the next line.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back->model, "m\xef\xbf\xbd");

  // Strings and keys inside free values too.
  json::Object args{{std::string("k\xfe"), json::Value(json::Array{json::Value(std::string("v\xc0"))})}};
  // The bad bytes now sit in an object key and in a string inside an array, two levels down in the
  // arguments. Writing has to clean the whole free value, not just its outer level.
  m.content = {message::ContentBlock{message::ToolCall{"c", "n", json::Value(args)}}};
  line = serde::to_json(m);
  EXPECT_NE(line.find("{\"k\xef\xbf\xbd\":[\"v\xef\xbf\xbd\"]}"), std::string::npos) << line;
  EXPECT_TRUE(serde::from_json_text<message::Message>(line));
}

// A block whose text is shared is written, read back and compared as one
// that owns its text; equal texts share one buffer, invalid UTF-8 is
// replaced alike, and a changed copy leaves the others as they were.
TEST(Messages, SharedTextIsWrittenAndReadAsOwnedText) {
  using message::ContentBlock;
  using message::TextData;
  // Hides the Case of the test namespace within this test. The rows here own their text, since
  // they are built at run time and may hold invalid bytes.
  struct Case {
    std::string text;
    std::string_view written;
  };
  // The second row has two kinds of damage: 0xff can occur nowhere in UTF-8, and the final 0xc3
  // lacks its second byte. Each becomes one U+FFFD, so a, ff, b, c3 is written as a, U+FFFD, b,
  // U+FFFD. The first row checks that shared text gets the same JSON escapes as owned text.
  const Case cases[] = {
      {"You are brelm.\n\"quoted\" \u00e9", R"("You are brelm.\n\"quoted\" é")"},
      {std::string("a\xff") + "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Message owned = Message::create(Role::kSystem, {ContentBlock::text(c.text)});
    // Copied from owned so that both messages have the same id. Two separate calls of create would
    // give different ids, and the equality checks below would fail for that reason alone.
    Message shared = owned;
    shared.content = {ContentBlock::shared_text(c.text)};
    const ContentBlock again = ContentBlock::shared_text(c.text);
    const auto& text = std::get<TextData>(shared.content[0].value).text;
    EXPECT_TRUE(text.is_shared());
    // The two blocks were made by separate calls with equal text, so sharing must come from the
    // factory finding the existing buffer, not from copying a block.
    EXPECT_TRUE(text.shares_with(std::get<TextData>(again.value).text));
    // Equality goes by the characters, not by how they are stored: a shared text and an owned one
    // with the same content compare equal.
    EXPECT_EQ(shared, owned);

    const std::string line = serde::to_json(shared);
    EXPECT_EQ(line, serde::to_json(owned));
    EXPECT_NE(line.find(c.written), std::string::npos) << line;
    auto back = serde::from_json_text<Message>(line);
    ASSERT_TRUE(back) << back.error().message;
    // How the text is held is not part of the line, so the message read back is compared by value
    // and need not share a buffer.
    EXPECT_EQ(*back, shared);

    Message copy = shared;
    auto& copied = std::get<TextData>(copy.content[0].value).text;
    EXPECT_TRUE(copied.shares_with(text));
    // Appending must first part the copy from the common buffer. Were the buffer changed in place,
    // each block that shares it would gain the "!" too, including those of unrelated messages. The
    // next two checks cover both sides: the copy differs, and the original text still equals the
    // owned one.
    copied += "!";
    EXPECT_NE(copy, shared);
    EXPECT_EQ(text, std::get<TextData>(owned.content[0].value).text);
  }

  // Bytes shared as they came, not through the factory: written as lossy
  // as an owned text with the same bytes.
  const std::string raw = std::string("m\xc3") + "x";
  // Built around the ready-made buffer, so the bytes stay as they are: 0xc3 followed by x is a
  // broken sequence. This reaches the writer with invalid UTF-8 inside shared text, which the
  // factory rows above cannot do.
  const ContentBlock shared{TextData{base::SharedText::shared(std::make_shared<const std::string>(raw)), {}}};
  EXPECT_EQ(serde::to_json(shared), serde::to_json(ContentBlock{TextData{raw, {}}}));
  EXPECT_TRUE(serde::from_json_text<ContentBlock>(serde::to_json(shared)));
}

TEST(Messages, TokenEstimates) {
  using message::ContentBlock;
  using message::ImageData;
  // At four bytes to a token this would come to 2500, well past the 1600 expected for image data
  // in the rows below.
  const std::string k10000(10000, 'x');
  struct Row {
    ContentBlock block;
    uint32_t want;
  };
  // Each part is rounded up by itself at four bytes to a token: "abcde" is 2. Tool, image and
  // server blocks add 4 on top, a file 8. The call abcd/read with {"a":1}, seven bytes of JSON,
  // gives 4 + 1 + 1 + 2 = 8. Image data counts 1600 for 6400 bytes and still 1600 for 10000.
  // Rounding the sum instead would give lower totals: in the web_search row url, title, 1d and enc
  // are 1 + 2 + 1 + 1.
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
  // What the rows leave out matters as much as what they count. Signatures, ids and encrypted
  // content of reasoning add nothing, nor do a tool result's canonical value, a file's size in
  // bytes, or the error of a server result. The encrypted content of a search hit does count,
  // while its fourth field does not.
  for (const Row& r : rows) {
    EXPECT_EQ(r.block.estimate_tokens(), r.want) << serde::to_json(r.block);
  }
  // A free value is measured as JSON text: {"a":1} has seven bytes and gives 2. An empty string
  // still costs 1, because its two quotes are counted, whereas an empty text block costs 0.
  EXPECT_EQ(json_value_token_estimate(json::Value(json::Object{{"a", 1}})), 2u);
  EXPECT_EQ(json_value_token_estimate(json::Value("")), 1u);
}

}  // namespace
}  // namespace brelm::protocol
