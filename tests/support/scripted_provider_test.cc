// The scripted provider against the real adapters of its three wire forms:
// one script must read the same whatever the form.
#include "tests/support/scripted_provider.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::testing {
namespace {

using llm::StreamChunk;

// Each TEST_P in this file runs once per entry, through the INSTANTIATE_TEST_SUITE_P at the end. A
// form added here also needs its case in the raw-event switch of the surrogate test, where an
// unmatched form would leave the stream empty, and in the name lambda.
constexpr WireApi kApis[] = {WireApi::kChatCompletions, WireApi::kResponses,
                             WireApi::kAnthropicMessages};

// What one call streamed, flattened to strings so that a test can compare it whole. `result` stays
// "ok" unless the stream returns an error, whose message then replaces it; the text that came
// before the error is kept beside it.
struct Outcome {
  std::string text;
  std::string reasoning;
  std::vector<std::string> calls;  // id name arguments
  // A list rather than the last value, so that a stream reporting its end twice fails a comparison
  // with one element.
  std::vector<std::string> finishes;
  std::string result = "ok";
};

class ScriptedProviderTest : public ::testing::TestWithParam<WireApi> {
 protected:
  // Route and model must be the "route-a" and "m" that run() writes into its requests.
  std::shared_ptr<llm::LlmAdapter> adapter() {
    config::ModelInfo m;
    m.id = "m";
    auto a = provider_.make_adapter(rt_.executor(), provider_.adapter_config("route-a", {m}));
    EXPECT_TRUE(a);
    return a;
  }

  Outcome run(const llm::LlmAdapter& a, std::string prompt = "hi") {
    llm::LlmRequest r;
    r.route = "route-a";
    r.model = "m";
    r.messages = {protocol::Message::create(protocol::Role::kUser,
                                            {protocol::message::ContentBlock::text(prompt)})};
    Outcome out;
    // block_on keeps this frame alive until the stream has its result, which is what lets the
    // callback capture `out` by reference.
    auto result = async::testing::block_on(rt_, a.stream(std::move(r), [&](StreamChunk c) {
      if (auto* t = c.get_if<StreamChunk::Text>()) out.text += t->text;
      if (auto* t = c.get_if<StreamChunk::Reasoning>()) out.reasoning += t->text;
      if (auto* t = c.get_if<StreamChunk::ToolCall>()) {
        out.calls.push_back(t->call.id + " " + t->call.name + " " + t->call.arguments.dump());
      }
      if (c.get_if<StreamChunk::Finish>() != nullptr) out.finishes.push_back(c.describe());
    }, {}));
    if (!result) out.result = result.error().message;
    return out;
  }

  // Declared before the provider and so destroyed after it: the provider's adapters are given this
  // runtime's executor.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedProvider provider_{GetParam()};
};

TEST_P(ScriptedProviderTest, OneScriptReadsAlikeInEveryWireForm) {
  // The pieces are cut where a form could go wrong: no argument piece of c1 is valid JSON by
  // itself, and only joined do they give {"path":"a b"}. c2 has no pieces at all and must still
  // read as an empty object.
  provider_.enqueue(ScriptedReply()
                        .reasoning("Think")
                        .reasoning("ing.")
                        .text("Hel")
                        .text("lo \u00e9")
                        .tool_call("c1", "read", {"{\"pa", "th\":", "\"a b\"}"})
                        .tool_call("c2", "list", {})
                        .usage(12, 4));
  // Queued before the first call is made; the queue hands out one reply per request, in order.
  provider_.enqueue(ScriptedReply().text("cut").finish(ScriptedReply::End::kLength));
  auto a = adapter();
  Outcome first = run(*a);
  EXPECT_EQ(first.result, "ok");
  EXPECT_EQ(first.reasoning, "Thinking.");
  EXPECT_EQ(first.text, "Hello \u00e9");
  EXPECT_EQ(first.calls, (std::vector<std::string>{R"(c1 read {"path":"a b"})", "c2 list {}"}));
  // The Responses form reports a plain stop even after tool calls, so the expected value depends
  // on the form here.
  const char* tool_finish = GetParam() == WireApi::kResponses ? "finish stop" : "finish tool_calls";
  EXPECT_EQ(first.finishes, std::vector<std::string>{tool_finish});
  Outcome second = run(*a);
  EXPECT_EQ(second.text, "cut");
  EXPECT_EQ(second.finishes, std::vector<std::string>{"finish max_tokens"});
  auto bodies = provider_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The quotes are part of the search: the prompt has to be in the body as a whole JSON string,
  // not as letters inside another word.
  EXPECT_NE(bodies[0].find("\"hi\""), std::string::npos) << bodies[0];
}

TEST_P(ScriptedProviderTest, FailuresRetriesAndOverflow) {
  // Shared with the adapter, so that the test can read back the waits it asked for.
  auto timing = std::make_shared<InstantRetryTiming>();
  config::ModelInfo m;
  m.id = "m";
  auto a = provider_.make_adapter(rt_.executor(),
                                  provider_.adapter_config("route-a", {m}, nullptr, timing));
  // One run() uses up both replies: the 503 asks for 2 seconds, recorded as 2000 ms, and the
  // second request gets the text.
  provider_.enqueue(ScriptedReply::http_error(503, "busy", "2"));
  provider_.enqueue(ScriptedReply().text("after retry"));
  EXPECT_EQ(run(*a).text, "after retry");
  EXPECT_EQ(timing->slept(), std::vector<std::int64_t>{2000});  // the server's time, never less

  provider_.enqueue(ScriptedReply::context_overflow(130000, 128000));
  EXPECT_EQ(run(*a).result, "context window exceeded: 130000 > 128000");

  // Nothing is queued behind this reply. Were the call repeated after the error, it would meet an
  // empty queue and the "overloaded" check below would fail.
  provider_.enqueue(ScriptedReply().text("part").stream_error("overloaded"));
  Outcome failed = run(*a);
  EXPECT_EQ(failed.text, "part");
  EXPECT_TRUE(failed.result.starts_with("stream error: ")) << failed.result;
  EXPECT_NE(failed.result.find("overloaded"), std::string::npos) << failed.result;

  // A stream without its end is asked again.
  provider_.enqueue(ScriptedReply().text("no end").unfinished());
  provider_.enqueue(ScriptedReply().text("whole"));
  Outcome again = run(*a);
  EXPECT_EQ(again.result, "ok");
  // Only the ending is checked, since "no end" from the first attempt may have reached the
  // callback before "whole" did.
  EXPECT_TRUE(again.text.ends_with("whole")) << again.text;

  // The queue is empty by now, which also shows that the calls above used up each reply queued for
  // them.
  EXPECT_EQ(run(*a).result, "http 500: no scripted reply");
}

TEST_P(ScriptedProviderTest, RulesMatchRequestsBeforeTheQueue) {
  // Two sessions' calls answered by what they send, whatever their order.
  provider_.enqueue(ScriptedReply().text("from the queue"));
  // The rules are set in the opposite order to their names and after the queued reply, so neither
  // position nor age can explain a match.
  provider_.when_body_contains("session-b", ScriptedReply().text("for b"));
  provider_.when_body_contains("session-a", ScriptedReply().text("for a"));
  auto a = adapter();
  EXPECT_EQ(run(*a, "session-b asks").text, "for b");
  EXPECT_EQ(run(*a, "session-a asks").text, "for a");
  EXPECT_EQ(run(*a, "session-a again").text, "from the queue");  // a rule is used once
  EXPECT_EQ(provider_.requests().size(), 3u);
  for (const auto& r : provider_.requests()) EXPECT_EQ(r.target, provider_.call_path());
}

TEST_P(ScriptedProviderTest, ConcurrentCallsInterleaveAndEachGetsItsReply) {
  // Both replies pause half-way, so the two streams are open at once.
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    // The trailing space ends the number: "call-1 " matches the prompt "call-1 go" but would not
    // match "call-10 go" if kCalls grew.
    provider_.when_body_contains("call-" + std::to_string(i) + " ",
                                 ScriptedReply()
                                     .text("for " + std::to_string(i))
                                     .pause(Millis(20))
                                     .text(" done"));
  }
  auto a = adapter();
  std::vector<async::JoinHandle<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The adapter and index are parameters, not captures: a coroutine copies its parameters into
    // its frame, while captures would live in the lambda object, a temporary gone before the
    // coroutine finishes.
    calls.push_back(rt_.spawn([](std::shared_ptr<llm::LlmAdapter> a, int i) -> boost::asio::awaitable<std::string> {
      llm::LlmRequest r;
      r.route = "route-a";
      r.model = "m";
      r.messages = {protocol::Message::create(
          protocol::Role::kUser, {protocol::message::ContentBlock::text("call-" + std::to_string(i) + " go")})};
      std::string text;
      auto result = co_await a->stream(std::move(r), [&](StreamChunk c) {
        if (auto* t = c.get_if<StreamChunk::Text>()) text += t->text;
      }, {});
      co_return result ? text : result.error().message;
    }(a, i)));
  }
  // Joined by index, whatever order the calls end in; each text carries its own index, so a
  // swapped reply shows up.
  for (int i = 0; i < kCalls; ++i) {
    auto text = async::testing::block_on(rt_, calls[i].join());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "for " + std::to_string(i) + " done");
  }
  EXPECT_EQ(provider_.requests().size(), static_cast<std::size_t>(kCalls));
}

TEST_P(ScriptedProviderTest, SurrogatePairSplitAcrossEventsOverTheWire) {
  // Raw events, as a server that cuts by UTF-16 length sends them, in
  // pieces of 5 bytes.
  std::string sse;
  // U+1F600 is the pair D83D DE00. In each form the first event ends with the high half and the
  // second starts with the low half; the doubled backslash sends the JSON escape itself over the
  // wire.
  switch (GetParam()) {
    case WireApi::kChatCompletions:
      sse = "data: {\"choices\":[{\"delta\":{\"content\":\"a\\ud83d\"}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"\\ude00b\"}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
      break;
    case WireApi::kResponses:
      sse = "event: response.output_text.delta\ndata: {\"delta\":\"a\\ud83d\"}\n\n"
            "event: response.output_text.delta\ndata: {\"delta\":\"\\ude00b\"}\n\n"
            "event: response.completed\ndata: {}\n\n";
      break;
    case WireApi::kAnthropicMessages:
      sse = "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\\ud83d\"}}\n\n"
            "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\ude00b\"}}\n\n"
            "event: message_stop\ndata: {}\n\n";
      break;
  }
  Reply reply = Reply::sse({});
  // The cuts ignore line and event borders, so field names and escapes get split too. The last
  // piece may be shorter, as substr stops at the end.
  for (std::size_t at = 0; at < sse.size(); at += 5) reply.chunk(sse.substr(at, 5));
  provider_.enqueue(ScriptedReply::raw(std::move(reply)));
  Outcome out = run(*adapter());
  EXPECT_EQ(out.result, "ok");
  // The two halves must come out as one character between "a" and "b", which needs the adapter to
  // hold the first half until the next event.
  EXPECT_EQ(out.text, "a\U0001F600b");
}

INSTANTIATE_TEST_SUITE_P(WireForms, ScriptedProviderTest, ::testing::ValuesIn(kApis),
                         [](const auto& info) {
                           // The names become part of the test names, where googletest accepts
                           // only letters, digits and underscores, without duplicates.
                           switch (info.param) {
                             case WireApi::kChatCompletions: return "ChatCompletions";
                             case WireApi::kResponses: return "Responses";
                             case WireApi::kAnthropicMessages: return "Anthropic";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace brelm::testing
