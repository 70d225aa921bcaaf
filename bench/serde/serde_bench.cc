// One small declared record, shaped like a session-log line, read from JSON
// text (streamed from the tokenizer), through a parsed value, through
// buffered content, and written back. The value parse alone is the floor
// that the streamed reader should beat.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "serde/serde.h"

namespace {

// The optional count keeps a missing cache_read_tokens apart from a reported zero.
struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;
};

// Mixes plain integers and strings with a free-form JSON value, a nested record and optionals, so
// one read exercises each of these. The sample's "type" and "ts_ms" have no field here to land in.
struct Line {
  uint64_t seq = 0;
  std::string call_id;
  std::string name;
  brelm::json::Value arguments;
  std::optional<Usage> usage;
  std::optional<std::string> model;
  uint64_t at = 0;
  bool ignorable = false;
};

}  // namespace

namespace brelm::serde {

// The specialisations must sit in brelm::serde, where the template belongs, and be declared before
// anything instantiates them, hence the break in the unnamed namespace.
template <>
struct Describe<Usage> {
  static constexpr RecordOpts record{.name = "TokenUsage"};
  static constexpr auto fields = std::tuple{
      field("input_tokens", &Usage::input_tokens),
      field("output_tokens", &Usage::output_tokens),
      field("cache_read_tokens", &Usage::cache_read_tokens),
  };
};

template <>
struct Describe<Line> {
  static constexpr RecordOpts record{.name = "ToolCall"};
  // The sample has no "ignorable", so reading it relies on defaulted() for that field.
  static constexpr auto fields = std::tuple{
      field("seq", &Line::seq),
      field("call_id", &Line::call_id),
      field("name", &Line::name),
      field("arguments", &Line::arguments),
      field("usage", &Line::usage),
      field("model", &Line::model),
      field("at", &Line::at),
      field("ignorable", &Line::ignorable).defaulted().write_if_true(),
  };
};

}  // namespace brelm::serde

namespace {

using namespace brelm;

const std::string& sample() {
  static const std::string text =
      R"({"seq":1842,"type":"tool_call","call_id":"call_7f3a9c2e41b84d0f","name":"read_file",)"
      R"("arguments":{"path":"src/serde/read.h","offset":120,"limit":400,"follow":true,)"
      R"("note":"a string with \"escapes\" and \\ backslashes and unicode \u00e9"},)"
      R"("usage":{"input_tokens":12873,"output_tokens":311,"cache_read_tokens":11904},)"
      R"("model":"claude-sonnet","at":1765843200,"ts_ms":1765843200123})";
  return text;
}

void BM_ReadFromText(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto r = serde::from_json_text<Line>(text);
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts input text: 1,000 iterations over a 400-byte text would count 400,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFromText);

void BM_ParseValueOnly(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto v = json::Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueOnly);

// Parsing is timed too, so the gap to BM_ParseValueOnly is roughly the cost of from_value.
void BM_ReadThroughValue(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto v = json::Value::parse(text);
    // The dereference relies on the sample being valid JSON.
    auto r = serde::from_value<Line>(*v);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadThroughValue);

void BM_ReadThroughContent(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto c = json::Content::parse(text);
    // The content is moved into the reader, so each iteration needs a fresh parse.
    auto r = serde::from_content<Line>(std::move(*c));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadThroughContent);

void BM_WriteText(benchmark::State& state) {
  // Read once before the loop, so only writing is timed.
  auto line = serde::from_json_text<Line>(sample());
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Without this, each record would be appended to the previous ones and the byte count would
    // grow with every pass.
    out.clear();
    serde::append_json(out, *line);
    // Counts the bytes written, since the output's length need not match the sample's.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteText);

}  // namespace
