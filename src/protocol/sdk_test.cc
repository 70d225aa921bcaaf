// JSON-RPC frames and SDK parameter records: canonical frames round-trip
// byte for byte, every other accepted form reads as its canonical frame,
// and refusals carry their texts.
#include "protocol/sdk.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/records.h"

namespace brelm::protocol::sdk {
namespace {

// A text that does not parse is recorded as a failure and yields a default value, so the caller
// still runs on. EXPECT is used because ASSERT returns without a value and cannot stand in a
// function that returns one.
json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(JsonRpcFrames, ConstructorsWriteTheirShapes) {
  // The result is given with `b` before `a` and written with `a` first: keys inside the value come
  // out sorted, while the frame's own members keep their declared order.
  EXPECT_EQ(write_jsonrpc_frame(JsonRpcFrame::success(json::RawJson::from_value(json::Value(uint64_t{7})),
                                                      parse(R"({"b":1,"a":2})"))),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":2,"b":1}})");
  // The trailing `{}` is an absent `data`, so the key is not written at all.
  EXPECT_EQ(write_jsonrpc_frame(JsonRpcFrame::failure(
                json::RawJson::from_value(json::Value("abc")), JsonRpcError{kMethodNotFound, "method not found: x/y", {}})),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: x/y"}})");
  // The answer to an unreadable line: a present null id.
  EXPECT_EQ(write_jsonrpc_frame(JsonRpcFrame::failure(
                json::RawJson(), JsonRpcError{kParseError, "parse error: x", parse("[1]")})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: x","data":[1]}})");
  // In the raw string `\n` is a backslash and an n; parsing makes it a line feed and writing
  // escapes it again, which keeps the frame on one line. The accented letter and the slash are
  // written unescaped.
  EXPECT_EQ(write_jsonrpc_frame(JsonRpcFrame::notification("session.status", parse(R"({"s":"a\nb é/"})"))),
            R"({"jsonrpc":"2.0","method":"session.status","params":{"s":"a\nb é/"}})");
  // The version is a literal here, so this line has to change together with
  // product::kProgramVersion.
  EXPECT_EQ(ServerInfo::sdk_runtime(), (ServerInfo{"y-lorn-sdk-runtime", "0.3.0"}));
}

// Each row is read and, if that succeeds, written again. Errors are compared through display(),
// which adds the position to the message.
TEST(JsonRpcFrames, Reading) {
  struct Case {
    std::string_view line;
    std::string_view want;  // the frame written back, or the error; empty: the line itself
  };
  // Columns count from 1 and show where reading stopped. A missing field is reported at the
  // closing brace: the row without `jsonrpc` is 30 characters long and fails at column 30. A
  // duplicate is reported at the end of the second key, before its value is read. In the row with
  // seven elements the sixth ends at column 28, a comma follows, and the seventh starts at column
  // 30, where the error points. The `code` rows take both ends of int32_t, then one past the upper
  // end.
  const Case kCases[] = {
      // canonical frames
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"/w"}})", ""},
      {R"({"jsonrpc":"2.0","id":"x","result":[1,-2,2.5,"s",true,null]})", ""},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-2147483648,"message":"m","data":{"a":{}}}})", ""},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":2147483647,"message":"m"}})", ""},
      // null is absent; the version is not checked; unknown keys are skipped
      {R"({"jsonrpc":"2.0","id":null,"method":"session/list"})",
       R"({"jsonrpc":"2.0","method":"session/list"})"},
      {R"({"jsonrpc":"1.0","method":"initialize","id":1})",
       R"({"jsonrpc":"1.0","id":1,"method":"initialize"})"},
      {R"({"ID":5,"extra":[1,2],"jsonrpc":"2.0","error":null,"result":{"k":1,"k":2}} )",
       R"({"jsonrpc":"2.0","result":{"k":2}})"},
      {R"({"jsonrpc":"2.0","error":[-1,"m",null]})", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m"}})"},
      {R"(["2.0",1,"initialize",{},null,null])", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"},
      // refusals
      {R"({"method":"initialize","id":1})", "missing field `jsonrpc` at line 1 column 30"},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id` at line 1 column 28"},
      {R"(["2.0",1])", "invalid length 2, expected struct JsonRpcFrame with 6 elements at line 1 column 9"},
      {R"(["2.0",1,null,null,null,null,null])", "trailing characters at line 1 column 30"},
      {R"({"jsonrpc":"2.0","error":{"code":2147483648,"message":"m"}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
      {R"({"jsonrpc":"2.0","error":{"code":1.0,"message":"m"}})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 36"},
      {R"({"jsonrpc":"2.0","error":{"code":1}})", "missing field `message` at line 1 column 35"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"}})", "missing field `code` at line 1 column 40"},
      {R"({"jsonrpc":"2.0","method":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"jsonrpc":2})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0"}{"jsonrpc":"2.0"})", "trailing characters at line 1 column 18"},
      {R"("2.0")", R"(invalid type: string "2.0", expected struct JsonRpcFrame at line 1 column 5)"},
  };
  for (const Case& c : kCases) {
    auto f = read_jsonrpc_frame(c.line);
    // Frame text and error text share one string, so a row that wrongly reads shows its frame in
    // the failure message.
    std::string got = f ? write_jsonrpc_frame(*f) : f.error().display();
    EXPECT_EQ(got, c.want.empty() ? c.line : c.want) << c.line;
  }
  // Nesting: 127 levels counting the frame itself, not one more.
  auto nested = [](int levels) {
    std::string s = R"({"jsonrpc":"2.0","params":)";
    // The frame object is the first level, so nested(127) holds 126 arrays. Every bracket is
    // closed, which leaves depth as the sole reason to refuse the line.
    s += std::string(static_cast<size_t>(levels - 1), '[') +
         std::string(static_cast<size_t>(levels - 1), ']') + "}";
    return s;
  };
  EXPECT_TRUE(read_jsonrpc_frame(nested(127)));
  EXPECT_FALSE(read_jsonrpc_frame(nested(128)));
}

// The blocks are decoded from values already parsed, so errors are compared by message alone,
// without line and column.
TEST(SdkContent, Blocks) {
  struct Case {
    std::string_view value;
    std::string_view want;  // "ok" followed by the block written back, or the error
  };
  // The tag may stand anywhere in an object but comes first in the list form, and it is written
  // first either way. `mime_type` is skipped as an unknown key on a text block, yet an image block
  // without it fails.
  const Case kCases[] = {
      {R"({"type":"text","text":"hi"})", R"(ok {"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","mime_type":"x"})", R"(ok {"type":"text","text":"hi"})"},
      {R"({"text":"a","type":"reasoning"})", R"(ok {"type":"reasoning","text":"a"})"},
      {R"(["reasoning","thinking..."])", R"(ok {"type":"reasoning","text":"thinking..."})"},
      {R"({"type":"image","data":"AAAA","mime_type":"image/png"})",
       R"(ok {"type":"image","data":"AAAA","mime_type":"image/png"})"},
      {R"({"type":"file","receipt_id":"r"})", R"(ok {"type":"file","receipt_id":"r"})"},
      {R"({"type":"image","data":"AAAA"})", "missing field `mime_type`"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"video"})",
       "unknown variant `video`, expected one of `text`, `reasoning`, `image`, `file`"},
      {R"({"type":1,"text":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum SdkContentBlock)"},
  };
  for (const Case& c : kCases) {
    auto b = read_sdk_content_block(parse(c.value));
    EXPECT_EQ(b ? "ok " + write_record(*b) : b.error().message, c.want) << c.value;
  }
  // A repeated key reaches the decoder as its last value.
  auto frame = read_jsonrpc_frame(
      R"({"jsonrpc":"2.0","params":{"session_id":"s","content_blocks":[{"type":"text","text":"a","text":"b"}]}})");
  // ASSERT rather than EXPECT, since the next line dereferences the frame.
  ASSERT_TRUE(frame);
  auto prompt = read_session_prompt_params(*frame->params);
  ASSERT_TRUE(prompt) << prompt.error().message;
  // The later `text` wins, giving "b". The same repetition among the frame's own members is
  // refused, as the `id` row in the Reading test shows.
  EXPECT_EQ(prompt->content_blocks, std::vector<SdkContentBlock>{{SdkText{"b"}}});
}

TEST(SdkParams, Records) {
  struct Case {
    int record;  // 0 prompt, 1 initialize, 2 page, 3 search
    std::string_view value;
    std::string_view want;
  };
  auto run = [](int record, const json::Value& v) -> std::string {
    // Generic because each reader returns a Result of a different record type; write_record must
    // be instantiated for each of them.
    auto show = [](const auto& r) { return r ? "ok " + write_record(*r) : r.error().message; };
    switch (record) {
      case 0: return show(read_session_prompt_params(v));
      case 1: return show(read_initialize_params(v));
      case 2: return show(read_session_page_request(v));
      // Record 3 lands here, and so would any number outside 0 to 2.
      default: return show(read_session_search_request(v));
    }
  };
  // With several fields missing, the first in declared order is named: `{"provider":"p"}` lacks
  // `cwd` and `model` and reports `cwd`. In list form null holds the place of an absent field, so
  // `["s",null,7,null]` sets `anchor_seq` to 7 and leaves direction and limit unset. A direction
  // may also be an object with null under its name, and is written back as the plain string. For
  // `limit`, 4294967296 is one more than uint32_t holds and gives "invalid value", while 2.5 is
  // the wrong kind of number and gives "invalid type".
  const Case kCases[] = {
      {0, R"({"session_id":"s","content_blocks":[]})", R"(ok {"session_id":"s","content_blocks":[]})"},
      {0, R"({"session_id":"s","content_blocks":{}})", "invalid type: map, expected a sequence"},
      {0, R"({"session_id":"s","content_blocks":[{"type":"text","text":"a"},{"type":"text"}]})",
       "missing field `text`"},
      {0, R"({"content_blocks":[]})", "missing field `session_id`"},
      {0, R"(["s",[["file","r"]]])",
       R"(ok {"session_id":"s","content_blocks":[{"type":"file","receipt_id":"r"}]})"},
      {0, R"(["s"])", "invalid length 1, expected struct SessionPromptParams with 2 elements"},
      {1, R"({"cwd":"/w","provider":" ","model":""})", R"(ok {"cwd":"/w","provider":" ","model":""})"},
      {1, R"({"cwd":"/w","provider":"p","model":"m","reasoning_effort":null,"max_tokens":8})",
       R"(ok {"cwd":"/w","provider":"p","model":"m","max_tokens":8})"},
      {1, R"({"cwd":"/w","model":"m"})", "missing field `provider`"},
      {1, R"({"provider":"p"})", "missing field `cwd`"},
      {1, R"({"cwd":"/w","provider":"p","model":"m","max_tokens":-1})",
       "invalid value: integer `-1`, expected u64"},
      {2, R"({"session_id":"s","direction":"forward","limit":50})",
       R"(ok {"session_id":"s","direction":"forward","limit":50})"},
      {2, R"({"session_id":"s","direction":{"backward":null},"limit":null})",
       R"(ok {"session_id":"s","direction":"backward"})"},
      {2, R"({"session_id":"s","direction":"sideways"})",
       "unknown variant `sideways`, expected `backward` or `forward`"},
      {2, R"({"session_id":"s","direction":{"backward":1}})", "invalid type: integer `1`, expected unit"},
      {2, R"({"session_id":"s","direction":1})", "invalid type: integer `1`, expected string or map"},
      {2, R"({"session_id":"s","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {2, R"({"session_id":"s","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {2, R"({"session_id":"s","limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {2, R"(["s",null,7,null])", R"(ok {"session_id":"s","anchor_seq":7})"},
      {2, R"(["s",null,7,null,1])", "invalid length 5, expected fewer elements in array"},
      {3, R"({"query":"x","cursor":null})", R"(ok {"query":"x"})"},
      {3, R"({"limit":1})", "missing field `query`"},
      {3, R"(5)", "invalid type: integer `5`, expected struct SessionSearchRequest"},
  };
  // A mismatch does not stop the loop, so one run reports every failing row, each identified by
  // its input text.
  for (const Case& c : kCases) {
    EXPECT_EQ(run(c.record, parse(c.value)), c.want) << c.value;
  }
}

}  // namespace
}  // namespace brelm::protocol::sdk
