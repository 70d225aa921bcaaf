// The streamed answer read off each wire API's events: an emoji cut between
// the two halves of its UTF-16 surrogate pair, as servers written in
// JavaScript cut replies, in every channel that streams text, with the
// bytes of the stream also cut at every offset.
#include "llm/provider_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "async/test_support.h"
#include "base/utf8.h"
#include "llm/sse.h"
#include "llm/surrogates.h"

namespace brelm::llm {
namespace {

namespace asio = boost::asio;
using config::LlmApi;

// Serves queued byte pieces one per call, so a test decides where one read ends and the next
// begins.
class Pieces final : public ByteSource {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    // The end of the bytes is a success holding an empty optional, distinct from both an empty
    // piece and an error.
    if (pieces_.empty()) co_return std::optional<std::string>();
    // The piece is moved out first, as pop_front destroys the front element.
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return std::optional<std::string>(std::move(p));
  }

 private:
  std::deque<std::string> pieces_;
};

// The enumerator's number (0, 1, 2) is what the failure messages print as "channel".
enum class Channel { kText, kReasoning, kArguments };

// The SSE text of one stream whose channel carries `deltas` (JSON string
// contents, escapes as sent); for arguments, each delta is a piece of the
// arguments' own JSON text.
std::string stream_of(LlmApi api, Channel channel, const std::vector<std::string>& deltas) {
  std::string out;
  // The blank line after the data closes the event. The JSON is pasted in as it stands, so its
  // escapes reach the decoder unprocessed.
  auto data = [&](const std::string& json) { out += "data: " + json + "\n\n"; };
  // The name line comes first and data() then closes the event, so both lines belong to one event.
  auto event = [&](const std::string& name, const std::string& json) {
    out += "event: " + name + "\n";
    data(json);
  };
  switch (api) {
    case LlmApi::kOpenAiCompletions: {
      const std::string key = channel == Channel::kText ? "content" : "reasoning_content";
      if (channel == Channel::kArguments) {
        // The first fragment names the call and carries no arguments. The later ones have only the
        // index, which ties them to this id and name.
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})");
      }
      for (const std::string& d : deltas) {
        if (channel == Channel::kArguments) {
          // The delta sits inside a JSON string, so arguments are escaped twice: {\"t\":\"a
          // decodes to {"t":"a, a piece of the inner JSON text that is parsed only once the call
          // is whole.
          data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + d + R"("}}]}}]})");
        } else {
          data(R"({"choices":[{"delta":{")" + key + R"(":")" + d + R"("}}]})");
        }
      }
      // read_completions fails a stream in which no Finish chunk passed, so this event is needed
      // for success. The reason stays "stop" for the arguments channel too.
      data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
      data("[DONE]");
      break;
    }
    case LlmApi::kOpenAiResponses: {
      const std::string name = channel == Channel::kText        ? "response.output_text.delta"
                               : channel == Channel::kReasoning ? "response.reasoning_summary_text.delta"
                                                                : "response.function_call_arguments.delta";
      if (channel == Channel::kArguments) {
        // The argument deltas carry only output_index, so the call's id and name have to come from
        // this event.
        event("response.output_item.added",
              R"({"output_index":0,"item":{"type":"function_call","call_id":"c1","name":"f"}})");
      }
      for (const std::string& d : deltas) {
        event(name, R"({"type":")" + name + R"(","output_index":0,"delta":")" + d + R"("})");
      }
      if (channel == Channel::kArguments) {
        // The closing item repeats no arguments; the text under test can come only from the
        // deltas.
        event("response.output_item.done", R"({"output_index":0,"item":{"type":"function_call"}})");
      }
      // Without this event read_responses reports an unfinished stream.
      event("response.completed", R"({"response":{}})");
      break;
    }
    case LlmApi::kAnthropicMessages: {
      const std::string block = channel == Channel::kText        ? R"({"type":"text","text":""})"
                                : channel == Channel::kReasoning ? R"({"type":"thinking","thinking":""})"
                                                                 : R"({"type":"tool_use","id":"c1","name":"f","input":{}})";
      // Each fragment stops after the key, and the loop below adds the colon and the quoted delta.
      // For text and the delta b the object becomes {"type":"text_delta","text":"b"}.
      const std::string delta = channel == Channel::kText        ? R"("type":"text_delta","text")"
                                : channel == Channel::kReasoning ? R"("type":"thinking_delta","thinking")"
                                                                 : R"("type":"input_json_delta","partial_json")";
      event("message_start", R"({"message":{"usage":{"input_tokens":1}}})");
      event("content_block_start", R"({"index":0,"content_block":)" + block + "}");
      for (const std::string& d : deltas) {
        event("content_block_delta", R"({"index":0,"delta":{)" + delta + R"(:")" + d + R"("}})");
      }
      event("content_block_stop", R"({"index":0})");
      event("message_delta", R"({"delta":{"stop_reason":"end_turn"}})");
      event("message_stop", "{}");
      break;
    }
  }
  return out;
}

// The channel's whole text as read (for arguments: the value of "t"), or
// the error; every string handed on must be valid UTF-8.
std::string read_channel(LlmApi api, Channel channel, std::deque<std::string> pieces) {
  std::string text;
  std::string error;
  // The UTF-8 checks cover text and reasoning in whichever channel is under test, but only the
  // chosen channel's text is collected. Text delivered in the wrong channel therefore shows up as
  // missing from the result.
  ChunkSink sink = [&](StreamChunk c) {
    if (const auto* t = c.get_if<StreamChunk::Text>()) {
      EXPECT_TRUE(base::is_valid_utf8(t->text));
      if (channel == Channel::kText) text += t->text;
    }
    if (const auto* r = c.get_if<StreamChunk::Reasoning>()) {
      EXPECT_TRUE(base::is_valid_utf8(r->text));
      if (channel == Channel::kReasoning) text += r->text;
    }
    if (const auto* call = c.get_if<StreamChunk::ToolCall>()) {
      const json::Value* t = call->call.arguments.find("t");
      // Arguments without a string "t" appear as their JSON in angle brackets. A call whose text
      // did not parse thus gives <{}> and fails the comparison visibly instead of adding nothing.
      text += t != nullptr && t->is_string() ? t->as_string() : "<" + call->call.arguments.dump() + ">";
    }
  };
  // The coroutine reaches its variables through the closure, so the closure is kept in a named
  // variable that outlives the run. It moves `pieces` away and can be called only once.
  auto run = [&]() -> asio::awaitable<base::Result<void, LlmError>> {
    SseReader reader(std::make_unique<Pieces>(std::move(pieces)), std::nullopt);
    co_return co_await read_provider_stream(api, reader, sink);
  };
  auto result = async::testing::run_single_threaded(run());
  // A failure replaces whatever text was collected before it, so it cannot pass for a shorter
  // answer.
  if (!*result) return "error: " + result->error().message;
  return text;
}

// Every case runs through each API and channel, and the result must not depend on how the bytes
// were split.
TEST(ProviderStream, SplitSurrogatePairsJoinAndLoneHalvesBecomeReplacements) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;  // for text and reasoning
    // The same text wrapped as the JSON object {"t": ...}, so that one `expected` serves all three
    // channels.
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case kCases[] = {
      {"pair split across deltas", {R"(a\ud83d)", R"(\ude00b)"},
       {R"({\"t\":\"a\ud83d)", R"(\ude00b\"})"}, "a\U0001F600b"},
      {"high half not completed", {R"(a\ud83d)", "b"}, {R"({\"t\":\"a\ud83d)", R"(b\"})"},
       "a\uFFFDb"},
      {"lone low half inside", {R"(a\ude00b)"}, {R"({\"t\":\"a\ude00b\"})"}, "a\uFFFDb"},
      {"high half before an empty delta", {R"(a\ud83d)", "", R"(\ude00b)"},
       {R"({\"t\":\"a\ud83d)", "", R"(\ude00b\"})"}, "a\U0001F600b"},
      {"pair inside one delta", {R"(a\ud83d\ude00)"}, {R"({\"t\":\"a\ud83d\ude00\"})"},
       "a\U0001F600"},
  };
  for (LlmApi api : {LlmApi::kOpenAiCompletions, LlmApi::kOpenAiResponses, LlmApi::kAnthropicMessages}) {
    for (Channel channel : {Channel::kText, Channel::kReasoning, Channel::kArguments}) {
      for (const Case& c : kCases) {
        const std::string sse =
            stream_of(api, channel, channel == Channel::kArguments ? c.arguments : c.deltas);
        // Whole, then cut in two at every offset.
        EXPECT_EQ(read_channel(api, channel, {sse}), c.expected)
            << c.name << " api " << static_cast<int>(api) << " channel " << static_cast<int>(channel);
        for (std::size_t at = 1; at < sse.size(); ++at) {
          // ASSERT ends the test at the first bad offset, where EXPECT would report one failure
          // for each of them.
          ASSERT_EQ(read_channel(api, channel, {sse.substr(0, at), sse.substr(at)}), c.expected)
              << c.name << " cut at " << at;
        }
      }
    }
  }
}

// No later delta settles the half here, so the end of the stream has to release it. Tool arguments
// take another path: ToolAccumulator mends them when it builds the call.
TEST(ProviderStream, HighHalfHeldAtTheEndOfTheStreamBecomesAReplacement) {
  for (LlmApi api : {LlmApi::kOpenAiCompletions, LlmApi::kOpenAiResponses, LlmApi::kAnthropicMessages}) {
    for (Channel channel : {Channel::kText, Channel::kReasoning}) {
      EXPECT_EQ(read_channel(api, channel, {stream_of(api, channel, {R"(a\ud83d)"})}), "a\uFFFD");
    }
  }
}

// What ends the event stream reaches the model layer as its own error: a
// silent provider as a time-out in whole seconds, the rest as stream
// errors with the reader's words.
TEST(ProviderStream, ReaderFailuresBecomeModelErrors) {
  using Kind = SseError::Kind;
  struct Case {
    SseError error;
    std::string_view message;
  };
  // The seconds come from the duration, not from the reader's wording: 20 ms truncates to 0 and is
  // raised to 1, and 90500 ms truncates to 90. The other kinds keep the reader's text behind the
  // prefix "stream error: ".
  const Case kCases[] = {
      {{Kind::kTimeout, "sse read timed out after 20ms", std::chrono::milliseconds(20)},
       "request timed out after 1s"},
      {{Kind::kTimeout, "sse read timed out after 1m30s", std::chrono::milliseconds(90500)},
       "request timed out after 90s"},
      {{Kind::kRead, "sse read error: connection reset"},
       "stream error: sse read error: connection reset"},
      {{Kind::kLineTooLong, "sse line exceeded 4194304 bytes without a newline"},
       "stream error: sse line exceeded 4194304 bytes without a newline"},
  };
  for (const Case& c : kCases) EXPECT_EQ(stream_error(c.error).message, c.message);
}

// Works on decoded bytes, where a surrogate half is a three-byte sequence that valid UTF-8 does
// not allow.
TEST(Surrogates, MendAndJoin) {
  struct Case {
    std::string in;
    std::string out;
  };
  // ED A0 BD is the high half D83D and ED B8 80 the low half DE00. The lead byte ED alone proves
  // nothing: with a second byte below A0, as in ED 9F BF, it encodes an ordinary character.
  const Case kCases[] = {
      {"plain \xEC\x9C\xA0 hangul", "plain \xEC\x9C\xA0 hangul"},  // ED-free and valid
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                         // U+D7FF is no surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", "\U0001F600"},
      {"\xED\xB8\x80\xED\xA0\xBD", "\uFFFD\uFFFD"},  // low then high: no pair
      {"x\xED\xA0\xBD", "x\uFFFD"},
  };
  for (const Case& c : kCases) {
    // mend_surrogates changes its argument in place, and the cases are const.
    std::string s = c.in;
    mend_surrogates(s);
    EXPECT_EQ(s, c.out);
  }
  DeltaJoiner j;
  // The trailing high half is held back instead of being returned.
  EXPECT_EQ(j.next("a\xED\xA0\xBD"), "a");
  // The held half joins the low half that opens this delta, and the new high half is held in turn.
  // The literal is split because "\x80b" would read b as a further hex digit.
  EXPECT_EQ(j.next("\xED\xB8\x80" "b\xED\xA0\xBD"), "\U0001F600b");
  EXPECT_EQ(j.finish(), "\uFFFD");
  // The first finish() gave up the held half, so a second one has nothing to return.
  EXPECT_EQ(j.finish(), "");
}

}  // namespace
}  // namespace brelm::llm
