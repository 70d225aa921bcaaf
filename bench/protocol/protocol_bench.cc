// Writing and reading conversation messages: the work the session log does
// for every message it appends and replays, and the token estimate that
// prompt assembly runs over the whole history.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/content.h"
#include "protocol/message.h"
#include "serde/serde.h"

namespace {

using namespace brelm;
using namespace brelm::protocol;

// A message of six blocks: reasoning, text and four tool calls. Its content is fixed, so the
// write, read and estimate benchmarks all work on equal input.
message::Message assistant_message() {
  std::vector<message::ContentBlock> blocks;
  blocks.push_back(message::ContentBlock{message::ReasoningData{std::string(800, 'r'), std::string(200, 's'), {}, {}}});
  blocks.push_back(message::ContentBlock::text(std::string(2000, 't')));
  // Each call below gets its own copy of these arguments; only the ids differ, "call_0" to
  // "call_3".
  json::Object args{{"path", "src/protocol/message.h"}, {"limit", 200}, {"offset", 0}};
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(message::ContentBlock{message::ToolCall{"call_" + std::to_string(i), "read_file", json::Value(args)}});
  }
  message::Message m = message::Message::create(message::Role::kAssistant, std::move(blocks));
  m.model = "model-x";
  m.provider = "route";
  m.usage = message::TokenUsage{1200, 350, 1550, 800, std::nullopt, 120, std::nullopt, std::nullopt};
  return m;
}

void BM_WriteMessage(benchmark::State& state) {
  const message::Message m = assistant_message();
  std::string out;
  for (auto _ : state) {
    // `append_json` adds to the end, so without this the text would grow with each pass. The
    // string lives outside the loop so that its buffer can be reused.
    out.clear();
    serde::append_json(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same text, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteMessage);

void BM_ReadMessageFromText(benchmark::State& state) {
  const std::string line = serde::to_json(assistant_message());
  for (auto _ : state) {
    auto m = serde::from_json_text<message::Message>(line);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadMessageFromText);

// Reads the same line as `BM_ReadMessageFromText`, but in two stages. The second stage consumes
// the parsed content, so the line has to be parsed again in each iteration.
void BM_ReadMessageFromBufferedLine(benchmark::State& state) {
  const std::string line = serde::to_json(assistant_message());
  for (auto _ : state) {
    auto c = json::Content::parse(line);
    auto m = serde::from_content<message::Message>(std::move(*c));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadMessageFromBufferedLine);

void BM_EstimateTokens(benchmark::State& state) {
  const message::Message m = assistant_message();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const auto& b : m.content) sum += b.estimate_tokens();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_EstimateTokens);

void BM_ReadNestedWireBlocks(benchmark::State& state) {
  std::string text;
  // Each opener leaves an object and an array open, and each "]}" below closes one such pair. The
  // two counts must match for the text to be valid JSON; 32 of them put the leaf inside 64
  // containers.
  for (int i = 0; i < 32; ++i) text += R"({"type":"tool-result","tool_call_id":"c","content":[)";
  text += R"({"type":"text","text":"leaf"})";
  for (int i = 0; i < 32; ++i) text += "]}";
  for (auto _ : state) {
    auto b = serde::from_json_text<content::ContentBlock>(text);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ReadNestedWireBlocks);

}  // namespace
