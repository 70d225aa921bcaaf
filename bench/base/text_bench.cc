// Throughput of the text helpers on the hot paths: validating and
// repairing UTF-8 of log lines and tool output, base64 of image blocks,
// SHA-256 of file contents.
#include <benchmark/benchmark.h>

#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/utf8.h"

namespace {

using namespace brelm::base;

// Mostly ASCII with some multi-byte characters, like source code and prose.
std::string mixed_text(std::size_t size) {
  std::string s;
  // One piece is 43 bytes and 37 characters, with sequences of two, three and four bytes beside
  // the ASCII.
  const std::string piece = "int main() { return 0; } // caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n";
  while (s.size() < size) s += piece;
  // The loop overshoots to whole pieces, and a plain cut could split a character and make the text
  // invalid: byte 1024 falls inside the three-byte euro sign, so that text ends at 1023.
  s.resize(floor_char_boundary(s, size));
  return s;
}

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IsValidUtf8)->Arg(1 << 10)->Arg(1 << 20);

void BM_Utf8LossyWithErrors(benchmark::State& state) {
  std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  // 0xFF never occurs in UTF-8. As 997 is 23 pieces plus 8 bytes, the hits shift through the piece
  // and strike ASCII, lead and continuation bytes alike.
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = '\xFF';
  for (auto _ : state) benchmark::DoNotOptimize(utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8LossyWithErrors)->Arg(1 << 20);

void BM_CountScalars(benchmark::State& state) {
  const std::string text = mixed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(count_scalars(text));
  // The rate counts bytes, not characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountScalars);

void BM_Base64Encode(benchmark::State& state) {
  // 1 MiB is one byte more than a multiple of three, so the final partial group is encoded too.
  const std::string bytes(1 << 20, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(base64_encode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_encode(std::string(1 << 20, '\x5a'));
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
  // Counts the base64 text read, about 4/3 of the bytes it decodes to.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_Sha256(benchmark::State& state) {
  // SHA-256 does the same work whatever the byte values, so a constant fill will do.
  const std::string bytes(1 << 20, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256);

}  // namespace
