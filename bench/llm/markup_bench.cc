// The markup healer on the two inputs that cost it most: a long answer in
// tiny deltas, and a tool-call block that never closes, which the healer
// must keep collecting (and lexing) until the end of the stream. Target for
// the 1 MiB unterminated block in 4-byte deltas: under 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/markup.h"

namespace brelm::llm::markup {
namespace {

std::size_t feed(const std::string& text, std::size_t delta) {
  DsmlHealer healer;
  std::size_t chunks = 0;
  for (std::size_t at = 0; at < text.size(); at += delta) {
    chunks += healer.text(std::string_view(text).substr(at, delta)).size();
  }
  return chunks + healer.finish().size();
}

void UnterminatedBlock(benchmark::State& state) {
  std::string text =
      "Writing the file now.\n<|DSML|function_calls>\n<|DSML|invoke name=\"write_file\">\n"
      "<|DSML|parameter name=\"content\" string=\"true\">";
  const std::string line = "for (int i = 0; i < n; ++i) { total += a[i] < b[i] ? 1 : 0; }\n";
  while (text.size() < (1u << 20)) text += line;
  for (auto _ : state) benchmark::DoNotOptimize(feed(text, 4));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(UnterminatedBlock)->Unit(benchmark::kMillisecond);

void PlainAnswer(benchmark::State& state) {
  std::string text;
  const std::string line = "The function returns `a < b` when the list is sorted; see below.\n";
  while (text.size() < (1u << 20)) text += line;
  for (auto _ : state) benchmark::DoNotOptimize(feed(text, 4));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(PlainAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelm::llm::markup
