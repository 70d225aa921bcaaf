// The call ids of one request, worked out once per model call over the
// whole conversation: 1,000 steps of two calls each, with distinct ids
// (the usual case: one pass, no stand-ins) and with ids numbered per step
// ("call_0", "call_1" in every step: a stand-in for nearly every call).
// Target: under 1 ms for distinct ids, under 5 ms with repeats.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm/call_ids.h"

namespace brelm::llm {
namespace {

namespace pm = protocol::message;

protocol::MessageList conversation(bool numbered_per_step) {
  std::vector<protocol::Message> messages;
  messages.push_back(protocol::Message::create(pm::Role::kUser, {pm::ContentBlock::text("go")}));
  for (int s = 0; s < 1000; ++s) {
    std::vector<pm::ContentBlock> calls, results;
    for (int c = 0; c < 2; ++c) {
      const std::string id = numbered_per_step ? "call_" + std::to_string(c)
                                               : "toolu_" + std::to_string(s) + "_" + std::to_string(c);
      calls.push_back(pm::ContentBlock{pm::ToolCall{id, "bash", json::Object{}}});
      protocol::ToolResultData r;
      r.tool_call_id = id;
      r.rendered = std::string("out");
      results.push_back(pm::ContentBlock{std::move(r)});
    }
    messages.push_back(protocol::Message::create(pm::Role::kAssistant, std::move(calls)));
    messages.push_back(protocol::Message::create(pm::Role::kUser, std::move(results)));
  }
  return protocol::MessageList(std::move(messages));
}

void Ids(benchmark::State& state, bool numbered_per_step) {
  const protocol::MessageList messages = conversation(numbered_per_step);
  for (auto _ : state) {
    const RequestCallIds ids(messages, CallIdApi::kMessages);
    benchmark::DoNotOptimize(ids.call(std::get<pm::ToolCall>(messages[messages.size() - 2].content[1].value)));
  }
}

void DistinctIds(benchmark::State& state) { Ids(state, false); }
BENCHMARK(DistinctIds)->Unit(benchmark::kMicrosecond);

void IdsNumberedPerStep(benchmark::State& state) { Ids(state, true); }
BENCHMARK(IdsNumberedPerStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm::llm
