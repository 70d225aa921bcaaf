// Golden tables of the client-facing content over the three JSON inputs
// (protocol/test_support.h): wire content blocks, web records, prompt parts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/prompt.h"
#include "protocol/test_support.h"
#include "protocol/web.h"
#include "serde/serde.h"

namespace brelm::protocol {
namespace {

using namespace test;

// ---- tool and web results ---------------------------------------------------

TEST(WebRecords, Citations) {
  // A Case gives the inputs it runs on, the JSON text, and the expected output or error message.
  // In array form the fields go by position: url, title, cited_text, encrypted_index. Three
  // elements pass because the last slot may be missing, two fail against the struct's full count
  // of 4, and five fail with a different message that is listed for kContent alone. The
  // duplicate-key row leaves kValue out.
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
  // The fourth slot of the array form is content, as the row with "c" there shows. Unlike
  // TextCitation, the trailing encrypted_content slot must be present, if only as null: five
  // elements pass and four fail. An unknown key such as type is dropped when the hit is written
  // back.
  static constexpr Case kHits[] = {
      {kAll, R"({"url":"u","title":"t","encrypted_content":"E"})", ""},
      {kAll, R"({"url":"u","title":"t","page_age":"2d","content":"c","encrypted_content":"E"})", ""},
      {kAll, R"({"type":"web_search_result","url":"u"})", R"({"url":"u"})"},
      {kAll, R"(["u",null,null,"c",null])", R"({"url":"u","content":"c"})"},
      {kAll, R"(["u",null,null,"c"])", "invalid length 4, expected struct WebSearchResultItem with 5 elements"},
  };
  CHECK_TABLE(WebSearchResultItem, kHits);
  // This type has no encrypted_content, so that key is skipped like an unknown one and is gone
  // from the output. The array form needs its four slots even when the last ones are null.
  static constexpr Case kSources[] = {
      {kAll, R"({"url":"u","title":"t","page_age":"1d","content":"c"})", ""},
      {kAll, R"({"url":"u","encrypted_content":"E"})", R"({"url":"u"})"},
      {kAll, R"(["u",null,null,null])", R"({"url":"u"})"},
      {kAll, R"(["u",null,null])", "invalid length 3, expected struct WebSearchSource with 4 elements"},
  };
  CHECK_TABLE(content::WebSearchSource, kSources);
  // content is required, while title may be null. A null title reads as absent, so it is not
  // written back.
  static constexpr Case kPages[] = {
      {kAll, R"({"url":"u","content":""})", ""},
      {kAll, R"({"url":"u","retrieved_at":"r","title":"t","content":"c"})", ""},
      {kAll, R"({"url":"u","title":null,"content":"c"})", R"({"url":"u","content":"c"})"},
      {kAll, R"({"url":"u"})", "missing field `content`"},
  };
  CHECK_TABLE(WebFetchResult, kPages);
}

// ---- client-facing content blocks -----------------------------------------------

TEST(WireBlocks, CanonicalLines) {
  // bytes is tried at 18446744073709551615, which is 2^64 - 1, so a path through a signed integer
  // or a double would lose the value. arguments and input are strings that hold JSON text, not
  // nested objects, hence the escaped quotes. A tool result can itself contain another tool
  // result.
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
  // The tag may come after the fields it selects, and the output puts it first. Empty lists differ
  // on output: empty citations are omitted, while sources is written as [] even when the input has
  // none. In array form the tag is the first element and the fields follow in order. A numeric
  // tag, listed for kContent alone, is the index of the variant: 0 gives text and 7 gives
  // server-tool-result.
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
  // The names stand in variant order, which is also what numeric tags count in: text is 0 and
  // server-tool-result is 7. Adding or moving a variant changes both this text and those indexes.
  static constexpr std::string_view kTags =
      "one of `text`, `reasoning`, `image`, `file`, `tool-call`, `tool-result`, "
      "`server-tool-call`, `server-tool-result`";
  // The two messages are named locals declared ahead of the table because a Case, which also works
  // in constexpr tables, views its text and does not own it. A temporary here would be gone before
  // CHECK_TABLE reads it.
  const std::string snake = "unknown variant `tool_call`, expected " + std::string(kTags);
  const std::string capital = "unknown variant `Text`, expected " + std::string(kTags);
  // Lengths count the elements after the tag: ["image","m"] is length 1 and ["text","a",[],1] is
  // length 3. citations and sources may be absent but not null, whereas a null is_error is
  // accepted. bytes refuses 1.0 as well as -1. With two fields missing, the first is reported: a
  // bare tool-result names tool_call_id, not content. An error in nested content surfaces with its
  // own message and no path.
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
  // The third element alone would give an unknown variant error. Getting the missing field message
  // instead shows that reading stopped at the second element.
  CHECK_TABLE(std::vector<content::ContentBlock>, kLists);
}

TEST(WireBlocks, DeepNestingStopsAtTheReaderLimit) {
  std::string deep;
  const int levels = 100000;
  // Each level opens an object and an array, so 100000 levels make 200000 nested containers. A
  // reader that recursed without a limit would exhaust the stack here instead of returning an
  // error.
  for (int i = 0; i < levels; ++i) deep += R"({"type":"tool-result","tool_call_id":"c","content":[)";
  // Each closer ends the array and then its object, the reverse of the opening order. The text is
  // therefore well formed, and depth is the reason it fails.
  for (int i = 0; i < levels; ++i) deep += "]}";
  auto r = serde::from_json_text<content::ContentBlock>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
  // The untyped parse must refuse the same text, independently of the typed read above.
  auto v = json::Value::parse(deep);
  EXPECT_FALSE(v);
}

TEST(WireBlocks, BecomeAUserMessage) {
  using content::ContentBlock;
  // The last call of this test picks blocks 2, 4 and 5 by index, so the order of this list
  // matters. They are the image with a URL but no data, the file whose receipt does not resolve,
  // and the reasoning block.
  const std::vector<ContentBlock> blocks = {
      ContentBlock{content::Text{"hi", {TextCitation{"u", {}, {}, {}}}}},
      ContentBlock{content::Image{"image/png", std::string("AA=="), std::nullopt}},
      ContentBlock{content::Image{"image/gif", std::nullopt, std::string("https://x")}},
      ContentBlock{content::File{"known", std::nullopt, std::nullopt}},
      ContentBlock{content::File{"gone", std::nullopt, std::nullopt}},
      ContentBlock{content::Reasoning{"dropped"}},
      ContentBlock{content::ToolCall{"c", "n", "{}"}},
  };
  // An empty result means the receipt is unknown. The block itself carries neither name nor size
  // here, so the values "a.txt", 3 and the path in the expected line can come from this lookup
  // alone.
  auto resolve = [](const std::string& receipt) -> std::optional<message::FileRef> {
    if (receipt != "known") return std::nullopt;
    return message::FileRef{"known", "a.txt", 3, "/store/a.txt"};
  };
  // Three of the seven blocks reach the message: the text, the image with inline data and the file
  // that resolves. The text loses its citation on the way, and the tool call is left out like the
  // reasoning.
  auto m = content::wire_blocks_to_message(blocks, "rpc-9", resolve);
  ASSERT_TRUE(m);
  std::string line = serde::to_json(*m);
  // The id is not known in advance, so the expected line takes it from the result itself. The wire
  // field mime_type appears as media_type in the message.
  EXPECT_EQ(line, R"({"id":")" + m->id.to_string() +
                      R"(","role":"user","content":[{"type":"text","content":"hi"},)"
                      R"({"type":"image","content":{"media_type":"image/png","data":"AA=="}},)"
                      R"({"type":"file","content":{"receipt_id":"known","name":"a.txt","bytes":3,"path":"/store/a.txt"}}],)"
                      R"("rpc_id":"rpc-9"})");
  // When no block survives the conversion there is no message at all, rather than one with empty
  // content.
  EXPECT_FALSE(content::wire_blocks_to_message({blocks[2], blocks[4], blocks[5]}, "r", resolve));
}

// ---- prompt content parts -----------------------------------------------------

TEST(PromptParts, ReadFromArguments) {
  // Images use media_type here, where the client-facing blocks use mime_type. A file part keeps
  // its receipt_id and drops the name and bytes sent with it. The array form of an image needs the
  // name slot even if null, so ["image","m","d"] fails with length 2 after the tag. The numeric
  // tag is refused on kText and kValue, the inputs that the numeric rows for ContentBlock leave
  // out.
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
  // The image block has no name field, so "a.png" is lost in the conversion, and media_type is
  // written as mime_type.
  EXPECT_EQ(serde::to_json(prompt_part_block(PromptImage{"image/png", "AA==", "a.png"})),
            R"({"type":"image","mime_type":"image/png","data":"AA=="})");
  // A PromptFile holds just the receipt, so the caller has to supply the name and size.
  EXPECT_EQ(serde::to_json(file_block(PromptFile{"r"}, "a.txt", 3)),
            R"({"type":"file","receipt_id":"r","name":"a.txt","bytes":3})");
}

}  // namespace
}  // namespace brelm::protocol
