// Throughput of the receive path of a model call in each wire API: the SSE
// reader cutting events out of body chunks, the JSON decoding of each
// payload, the event parser and the surrogate mending, exactly as the
// adapters run them, counted in bytes of streamed body text. The body comes
// from memory, so the network is not measured.
//
// StreamMemory streams 1 GiB and reports the growth of the peak resident
// set: it must stay flat (a few MiB), whatever the length of the stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "llm/provider_stream.h"
#include "llm/sse.h"

namespace brelm::llm {
namespace {

namespace asio = boost::asio;

// A realistic chunk: a text delta of a few words.
const std::string kEvent =
    R"(data: {"id":"chatcmpl-9x8y7z","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"gpt-4o-mini","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
    R"("delta":{"content":" the quick brown fox"},"logprobs":null,"finish_reason":null}]})"
    "\n\n";

// The same for the Anthropic messages stream.
const std::string kAnthropicEvent =
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
    R"("text":" the quick brown fox jumps over the lazy dog"}})"
    "\n\n";

// The same for the OpenAI responses stream.
const std::string kResponsesEvent =
    "event: response.output_text.delta\n"
    R"(data: {"type":"response.output_text.delta","sequence_number":42,"item_id":"msg_0123456789abcdef",)"
    R"("output_index":1,"content_index":0,"delta":" the quick brown fox","logprobs":[]})"
    "\n\n";

// Hands out `total` bytes of repeated events in chunks of about 16 KiB,
// cut in the middle of events as a socket would.
class RepeatingBody final : public ByteSource {
 public:
  RepeatingBody(std::uint64_t total, const std::string& event) : remaining_(total) {
    while (pattern_.size() < 64 * 1024) pattern_ += event;
  }
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    if (remaining_ == 0) co_return std::optional<std::string>();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 16411));
    std::string chunk;
    chunk.reserve(n);
    while (chunk.size() < n) {
      std::size_t take = std::min(n - chunk.size(), pattern_.size() - offset_);
      chunk.append(pattern_, offset_, take);
      offset_ = (offset_ + take) % pattern_.size();
    }
    remaining_ -= n;
    co_return std::optional<std::string>(std::move(chunk));
  }

 private:
  std::string pattern_;
  std::size_t offset_ = 0;
  std::uint64_t remaining_;
};

// Reads the whole body as the adapter does; returns the number of chunks.
enum class Parse { kNone, kCompletions, kAnthropic, kResponses };

std::uint64_t drain(std::uint64_t bytes, Parse parse) {
  asio::io_context io;
  std::uint64_t chunks = 0;
  const std::string& event = parse == Parse::kAnthropic   ? kAnthropicEvent
                             : parse == Parse::kResponses ? kResponsesEvent
                                                          : kEvent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        SseReader reader(std::make_unique<RepeatingBody>(bytes, event),
                         std::chrono::milliseconds(300000));
        if (parse == Parse::kNone) {
          // As the adapters read: events polled out of the buffer.
          for (;;) {
            SseEventView ev;
            const SseReader::Poll step = reader.poll(ev);
            if (step == SseReader::Poll::kEvent) {
              ++chunks;
              continue;
            }
            if (step != SseReader::Poll::kNeedMore) break;
            if (!co_await reader.receive()) break;
          }
          co_return;
        }
        const config::LlmApi api = parse == Parse::kAnthropic   ? config::LlmApi::kAnthropicMessages
                                   : parse == Parse::kResponses ? config::LlmApi::kOpenAiResponses
                                                                : config::LlmApi::kOpenAiCompletions;
        ChunkSink count = [&](StreamChunk) { ++chunks; };
        // The body ends without a finish event: the error at the end is
        // expected and not measured.
        (void)co_await read_provider_stream(api, reader, count);
      },
      asio::detached);
  io.run();
  return chunks;
}

void SseReaderOnly(benchmark::State& state) {
  const std::uint64_t bytes = 64ull << 20;
  for (auto _ : state) benchmark::DoNotOptimize(drain(bytes, Parse::kNone));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(SseReaderOnly)->Unit(benchmark::kMillisecond);

// Target: at least 200 MB/s.
void SseAndCompletionsParser(benchmark::State& state) {
  const std::uint64_t bytes = 64ull << 20;
  for (auto _ : state) benchmark::DoNotOptimize(drain(bytes, Parse::kCompletions));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(SseAndCompletionsParser)->Unit(benchmark::kMillisecond);

// Target: at least 200 MB/s.
void SseAndAnthropicParser(benchmark::State& state) {
  const std::uint64_t bytes = 64ull << 20;
  for (auto _ : state) benchmark::DoNotOptimize(drain(bytes, Parse::kAnthropic));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(SseAndAnthropicParser)->Unit(benchmark::kMillisecond);

// Target: at least 200 MB/s.
void SseAndResponsesParser(benchmark::State& state) {
  const std::uint64_t bytes = 64ull << 20;
  for (auto _ : state) benchmark::DoNotOptimize(drain(bytes, Parse::kResponses));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(SseAndResponsesParser)->Unit(benchmark::kMillisecond);

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void StreamMemory(benchmark::State& state) {
  const std::uint64_t bytes = 1ull << 30;
  drain(8 << 20, Parse::kCompletions);  // warm the allocator
  long before = peak_rss_kib();
  for (auto _ : state) benchmark::DoNotOptimize(drain(bytes, Parse::kCompletions));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(StreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelm::llm
