// A model call's body shares its texts with the conversation (each tool
// result) and with the conversation's wire cache (each message's kept
// part), and curl reads them on the HTTP client's strand. Meanwhile the
// turn that made the call goes on on other threads: it appends to the
// conversation's block past the prefix the call holds, prunes a result,
// compacts the conversation into a new list, and writes the next call's
// body from the same cache while the last one is still being sent. Every
// API, on a runtime with many threads; run under ThreadSanitizer too
// (-DTSAN=ON), where it is the proof that the sharing is sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "json/writer.h"
#include "llm/adapter.h"
#include "llm/anthropic.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/wire_cache.h"
#include "tests/support/scripted_provider.h"

namespace brelm::testing {
// The API's name in the test's listing.
void PrintTo(WireApi api, std::ostream* out) {
  *out << (api == WireApi::kChatCompletions ? "completions" : api == WireApi::kResponses ? "responses" : "anthropic");
}
}  // namespace brelm::testing

namespace brelm::llm {
namespace {

namespace asio = boost::asio;
namespace pm = protocol::message;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::WireApi;

constexpr int kConversations = 4;
constexpr int kSteps = 12;

protocol::Message msg(pm::Role role, std::vector<pm::ContentBlock> blocks) {
  return protocol::Message::create(role, std::move(blocks));
}

// A tool step: the call, and its result of some kilobytes that need
// escaping (quotes, new lines, control bytes) all along.
std::pair<protocol::Message, protocol::Message> tool_step(int conversation, int step) {
  const std::string id = "c" + std::to_string(conversation) + "-" + std::to_string(step);
  std::string out;
  for (int line = 0; line < 200; ++line) {
    out += "line \"" + std::to_string(line) + "\"\t of " + id + "\x01\n";
  }
  return {msg(pm::Role::kAssistant, {pm::ContentBlock{pm::ToolCall{id, "bash", json::Object{{"n", step}}}}}),
          msg(pm::Role::kTool, {pm::ContentBlock{protocol::ToolResultData{id, nullptr, std::move(out), false}}})};
}

// The body a fresh translation of `request` gives in `api`.
std::string fresh_body(WireApi api, LlmRequest request) {
  request.wire_cache = nullptr;
  switch (api) {
    case WireApi::kChatCompletions:
      return openai_completions::translate_text(request, false, true, false);
    case WireApi::kResponses:
      return json::to_string_exact(*openai_responses::translate(request));
    case WireApi::kAnthropicMessages:
      return json::to_string_exact(*anthropic::translate(request, std::nullopt,
                                                         anthropic::ThinkingMode::kOmitted, 0, false));
  }
  return {};
}

struct Tally {
  std::mutex mu;
  std::vector<std::string> expected;  // guarded by mu
  std::atomic<int> failed_calls{0};
};

// One conversation's turn: each step appends a tool step to the shared
// block (or, once changed, to the turn's own list) and starts the call
// without waiting for it, then changes the conversation while that call is
// sent and waits for the call before it.
asio::awaitable<void> turn(async::Runtime& rt, const LlmAdapter& adapter, WireApi api, int conversation,
                           Tally& tally) {
  auto block = std::make_shared<protocol::MessageBlock>(2 * kSteps + 2);
  block->append(msg(pm::Role::kSystem, {pm::ContentBlock::text("be brief")}));
  block->append(msg(pm::Role::kUser, {pm::ContentBlock::text("go " + std::to_string(conversation))}));
  protocol::MessageList compacted;  // once set: the list the turn goes on with
  auto cache = std::make_shared<WireCache>();
  std::vector<async::JoinHandle<void>> calls;
  for (int step = 0; step < kSteps; ++step) {
    auto [call, result] = tool_step(conversation, step);
    LlmRequest request;
    request.model = "m";
    request.prompt_cache_key = "conversation-" + std::to_string(conversation);
    request.wire_cache = cache;
    if (compacted.empty()) {
      block->append(std::move(call));
      block->append(std::move(result));
      request.messages = protocol::MessageList(block, block->size());
    } else {
      compacted.push_back(std::move(call));
      compacted.push_back(std::move(result));
      request.messages = compacted;
    }
    {
      std::lock_guard lock(tally.mu);
      tally.expected.push_back(fresh_body(api, request));
    }
    auto send = [](const LlmAdapter& adapter, LlmRequest request, Tally& tally) -> asio::awaitable<void> {
      auto done = co_await adapter.stream(std::move(request), [](StreamChunk) {}, [](const LlmRetrySignal&) {});
      if (!done) ++tally.failed_calls;
    };
    calls.push_back(rt.spawn(send(adapter, request, tally)));
    // While it is sent, the turn changes its conversation for the next
    // calls: a result pruned (the same call, other text), or the whole
    // compacted into a summary and the last step; from then on it goes on
    // in a list of its own.
    if (step % 4 == 1) {
      std::vector<protocol::Message> pruned = request.messages.to_vector();
      const std::string id = std::get<protocol::ToolResultData>(pruned.back().content[0].value).tool_call_id;
      pruned.back() = msg(pm::Role::kTool, {pm::ContentBlock{protocol::ToolResultData{
                                               id, nullptr, std::string("[pruned]"), false}}});
      compacted = protocol::MessageList(std::move(pruned));
    } else if (step % 4 == 3) {
      protocol::MessageList next;
      next.push_back(request.messages[0]);
      next.push_back(msg(pm::Role::kUser, {pm::ContentBlock::text("summary of " + std::to_string(step))}));
      next.push_back(request.messages[request.messages.size() - 2]);
      next.push_back(request.messages[request.messages.size() - 1]);
      compacted = std::move(next);
    }
    if (calls.size() >= 2) {
      auto joined = co_await calls.front().join();
      EXPECT_TRUE(joined);
      calls.erase(calls.begin());
    }
  }
  for (auto& c : calls) EXPECT_TRUE(co_await c.join());
}

class BodyPiecesStress : public ::testing::TestWithParam<WireApi> {};

TEST_P(BodyPiecesStress, ACallReadsItsSharedPiecesWhileTheTurnGoesOn) {
  const WireApi api = GetParam();
  ScriptedProvider provider(api);
  for (int i = 0; i < kConversations * kSteps; ++i) provider.enqueue(ScriptedReply().text("ok"));
  async::Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  config::ModelInfo model;
  model.id = "m";
  model.name = "m";
  auto adapter = provider.make_adapter(rt.executor(), provider.adapter_config("scripted", {model}));
  ASSERT_TRUE(adapter);
  Tally tally;
  rt.block_on([](async::Runtime& rt, const LlmAdapter& adapter, WireApi api, Tally& tally) -> asio::awaitable<void> {
    std::vector<async::JoinHandle<void>> turns;
    for (int c = 0; c < kConversations; ++c) turns.push_back(rt.spawn(turn(rt, adapter, api, c, tally)));
    for (auto& t : turns) EXPECT_TRUE(co_await t.join());
  }(rt, *adapter, api, tally));

  EXPECT_EQ(tally.failed_calls.load(), 0);
  // Each call sent the body of its own conversation as it was when the
  // call was made, whatever happened to it after.
  std::vector<std::string> got = provider.bodies();
  std::sort(got.begin(), got.end());
  std::sort(tally.expected.begin(), tally.expected.end());
  ASSERT_EQ(got.size(), tally.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == tally.expected[i]) << "body " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryApi, BodyPiecesStress,
                         ::testing::Values(WireApi::kChatCompletions, WireApi::kResponses,
                                           WireApi::kAnthropicMessages),
                         [](const auto& info) {
                           switch (info.param) {
                             case WireApi::kChatCompletions: return std::string("Completions");
                             case WireApi::kResponses: return std::string("Responses");
                             case WireApi::kAnthropicMessages: return std::string("Anthropic");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace brelm::llm
