// llm_stream_call against the scripted provider: the route's adapter from
// the registry, the model's markup healer in front of the caller's sink,
// and the healer's held-back text handed on after the stream ends.
#include "routes/stream_call.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "tests/support/scripted_provider.h"

namespace brelm::routes {
namespace {

using brelm::testing::ScriptedProvider;
using brelm::testing::ScriptedReply;
using brelm::testing::WireApi;
using llm::StreamChunk;

config::ModelInfo model(std::string id) {
  config::ModelInfo m;
  m.id = id;
  m.name = id;
  return m;
}

// What one call left behind. `error` stays empty on success, and the chunks that came before a
// failure are kept, so a test can check both together.
struct CallOutcome {
  std::vector<StreamChunk> chunks;
  std::vector<llm::LlmRetrySignal> retries;
  std::optional<llm::LlmError> error;
};

class StreamCallTest : public ::testing::Test {
 protected:
  // Sets up the two kinds of route the tests call: "ds" has an adapter on the scripted provider,
  // "dormant" is known to the registry but has none.
  void SetUp() override {
    auto a = provider_.make_adapter(
        rt_.executor(), provider_.adapter_config("ds", {model("deepseek-chat"), model("gpt-x")}));
    ASSERT_TRUE(a);
    auto handle = registry_->register_adapter(a, false);
    ASSERT_TRUE(handle);
    registry_->register_configurable({"dormant", "Dormant", std::string(kNoCredentialReason), true, std::nullopt});
  }

  // Blocks until the call has ended, so the sinks may capture `run` by reference: neither is used
  // after this function returns.
  CallOutcome call(std::string route, std::string model_id) {
    llm::LlmRequest request;
    request.route = std::move(route);
    request.model = std::move(model_id);
    request.messages = {protocol::Message::create(
        protocol::Role::kUser, {protocol::message::ContentBlock::text("hi")})};
    CallOutcome run;
    auto result = rt_.block_on(llm_stream_call(
        *registry_, std::move(request), [&](StreamChunk c) { run.chunks.push_back(std::move(c)); },
        [&](const llm::LlmRetrySignal& s) { run.retries.push_back(s); }));
    if (!result) run.error = result.error();
    return run;
  }

  // The chunks with adjacent text joined and healed call ids dropped, so
  // that the form does not depend on where the healer cut.
  static std::vector<std::string> shape(const std::vector<StreamChunk>& chunks) {
    // Text is gathered until another kind of chunk, or the end, closes it: "Readi", "ng. " and
    // then a tool call give "text Reading. " followed by one "tool_call ..." line. Empty text
    // leaves no line.
    std::vector<std::string> out;
    std::string text;
    for (const StreamChunk& c : chunks) {
      if (const auto* t = c.get_if<StreamChunk::Text>()) {
        text += t->text;
        continue;
      }
      if (!text.empty()) out.push_back("text " + text);
      text.clear();
      if (const auto* call = c.get_if<StreamChunk::ToolCall>()) {
        out.push_back("tool_call " + call->call.name + " " + call->call.arguments.dump());
      } else {
        out.push_back(c.describe());
      }
    }
    if (!text.empty()) out.push_back("text " + text);
    return out;
  }

  // Declared first and so destroyed last: the adapter made in SetUp is given this runtime's
  // executor, and the registry it is registered in must go before the runtime does.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedProvider provider_{WireApi::kChatCompletions};
  std::shared_ptr<LlmRegistry> registry_ = LlmRegistry::create();
};

// One complete call of read_file with a single string parameter. Healed, it has the form
// `tool_call read_file {"path":"src/a.cc"}`.
constexpr std::string_view kMarkup =
    "<|DSML|function_calls>\n<|DSML|invoke name=\"read_file\">\n"
    "<|DSML|parameter name=\"path\" string=\"true\">src/a.cc</|DSML|parameter>\n"
    "</|DSML|invoke>\n</|DSML|function_calls>";

// Cuts prefix and markup as one string, so a delta may hold the end of one and the start of the
// other. `piece` must be above zero or the loop would not advance; substr() shortens the last
// delta where needed.
ScriptedReply split_markup(ScriptedReply reply, std::string_view prefix, std::size_t piece) {
  std::string all = std::string(prefix) + std::string(kMarkup);
  for (std::size_t at = 0; at < all.size(); at += piece) reply.text(all.substr(at, piece));
  return reply;
}

TEST_F(StreamCallTest, MarkupSplitAcrossDeltasBecomesToolCalls) {
  // With pieces of five the deltas begin "Readi", "ng. <", "|DSML": the opening marker itself is
  // split, and the healer has to hold the "<" back until more text decides what it is.
  provider_.enqueue(split_markup(ScriptedReply(), "Reading. ", 5).usage(7, 3));
  CallOutcome run = call("ds", "deepseek-chat");
  ASSERT_FALSE(run.error) << run.error->debug();
  EXPECT_EQ(shape(run.chunks),
            (std::vector<std::string>{"text Reading. ", R"(tool_call read_file {"path":"src/a.cc"})",
                                      "finish stop", "usage 7/3 cache 0/0 reasoning 0 web 0/0"}));
}

TEST_F(StreamCallTest, ModelWithoutHealerGetsEveryChunkUnchanged) {
  provider_.enqueue(split_markup(ScriptedReply(), "", 40).usage(7, 3));
  CallOutcome run = call("ds", "gpt-x");
  ASSERT_FALSE(run.error);
  std::string text;
  for (const auto& c : run.chunks) {
    if (const auto* t = c.get_if<StreamChunk::Text>()) text += t->text;
  }
  EXPECT_EQ(text, kMarkup);
  // Equal text alone would not show that the chunks kept their borders, so they are counted too.
  // The division rounds up: 164 characters in pieces of 40 make (164 + 39) / 40 = 5 deltas, and
  // with finish and usage 7 chunks.
  ASSERT_EQ(run.chunks.size(), (kMarkup.size() + 39) / 40 + 2);  // the deltas, finish, usage
}

TEST_F(StreamCallTest, HeldBackTextIsFlushedAfterAFailedStream) {
  // The stream fails while the healer holds what might become markup; the
  // held text still reaches the sink, before the error is returned.
  provider_.enqueue(ScriptedReply().text("Let me look <|DSML|inv").text("oke").stream_error("overloaded"));
  CallOutcome run = call("ds", "deepseek-chat");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "stream error: provider stream error: overloaded");
  std::string text;
  for (const auto& c : run.chunks) {
    if (const auto* t = c.get_if<StreamChunk::Text>()) text += t->text;
  }
  // The text ends inside an opening tag, so no tool call can come of it; both deltas must arrive
  // as plain text, in order and without a gap.
  EXPECT_EQ(text, "Let me look <|DSML|invoke");
}

TEST_F(StreamCallTest, RetriesReachTheRetrySink) {
  provider_.enqueue(ScriptedReply::http_error(503, "busy"));
  provider_.enqueue(ScriptedReply().text("ok"));
  CallOutcome run = call("ds", "deepseek-chat");
  ASSERT_FALSE(run.error);
  // One failed attempt is expected to give two signals. Only the first is looked into; std::get
  // would throw if it were not a RetryNotice.
  ASSERT_EQ(run.retries.size(), 2u);
  EXPECT_EQ(std::get<llm::RetryNotice>(run.retries[0]).failure, "http 503");
  EXPECT_EQ(shape(run.chunks).front(), "text ok");
}

TEST_F(StreamCallTest, RouteWithoutAdapterFailsBeforeAnyChunk) {
  struct Case {
    std::string route;
    std::string error;
  };
  // The registry fails these for different reasons: the first route is registered without an
  // adapter and answers with its credential reason, the second was never registered.
  const Case kCases[] = {
      {"dormant", "auth error: no credential for provider 'dormant' -- sign in or set an API key"},
      {"nowhere", "no adapter registered for provider 'nowhere'"},
  };
  for (const Case& c : kCases) {
    CallOutcome run = call(c.route, "deepseek-chat");
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message, c.error);
    EXPECT_TRUE(run.chunks.empty());
  }
  // Checked after both cases: an unusable route must not cause a request to the provider either.
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace brelm::routes
