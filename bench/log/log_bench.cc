// What an event costs the emitting thread: nothing beyond a check when the
// filters reject it, and formatting plus one queue push (never the disk)
// when the file sink takes it.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "log/file_sink.h"
#include "log/log.h"
#include "log/rolling_file.h"

namespace brelm::log {
namespace {

std::unique_ptr<Pipeline> pipeline_with(std::string_view filter, std::unique_ptr<Sink> sink) {
  auto p = std::make_unique<Pipeline>();
  p->add_sink(Filter::parse_lenient(filter), std::move(sink));
  return p;
}

class NullSink final : public Sink {
 public:
  void write(const Event&) override {}
};

void BM_RejectedByLevel(benchmark::State& state) {
  ScopedPipeline installed(pipeline_with("warn", std::make_unique<NullSink>()));
  std::int64_t i = 0;
  for (auto _ : state) {
    BRELM_DEBUG("brelm::app", fmt::format("request {}", i), {{"n", i}, {"path", "/x"}});
    ++i;
  }
}
BENCHMARK(BM_RejectedByLevel);

// The level could pass somewhere, so the directives are walked.
void BM_RejectedByTarget(benchmark::State& state) {
  ScopedPipeline installed(
      pipeline_with("warn,brelm::app=debug,brelm::turn=trace", std::make_unique<NullSink>()));
  std::int64_t i = 0;
  for (auto _ : state) {
    BRELM_DEBUG("mcp_client::connection", fmt::format("request {}", i), {{"n", i}});
    ++i;
  }
}
BENCHMARK(BM_RejectedByTarget);

void BM_FileSinkAccepted(benchmark::State& state) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "brelm-log-bench-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = dir_template;
  {
    auto appender = RollingFileAppender::open({dir, std::string(kLogFilePrefix), 0});
    auto started = BackgroundWriter::start(std::move(*appender));
    auto writer = started->writer;
    ScopedPipeline installed(pipeline_with(
        "debug", std::make_unique<FileSink>(FormatOptions{LogFormat::json, false, false}, writer)));
    Span span("turn", {{"session", "0b6f2c1e"}});
    auto entered = span.enter();
    std::int64_t i = 0;
    for (auto _ : state) {
      BRELM_INFO("brelm::app", "tool call finished", {{"n", i}, {"tool", "read_file"}});
      ++i;
    }
    state.counters["dropped"] = static_cast<double>(writer->dropped());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileSinkAccepted)->UseRealTime();

// Formatting alone, as the emitting thread pays it for each accepted event.
void BM_FormatJson(benchmark::State& state) {
  SpanData span{"turn", {{"session", "0b6f2c1e"}}, nullptr};
  const Field fields[] = {{"n", 42}, {"tool", "read_file"}};
  Event event;
  event.time = base::real_clock()->now();
  event.target = "brelm::app";
  event.message = "tool call finished";
  event.fields = fields;
  event.span = &span;
  const FormatOptions options{LogFormat::json, false, false};
  for (auto _ : state) {
    std::string out;
    format_event(event, options, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatJson);

}  // namespace
}  // namespace brelm::log
