// The terminal UI's model under load: streamed chunk frames through the
// reducer (the JSON already parsed, as the client delivers frames), a
// large snapshot, a page of older history in front of a long transcript,
// and a large paste through the input decoder.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "json/value.h"
#include "term/input_decoder.h"
#include "tui/reducer.h"

namespace {

using brelm::base::ManualClock;
using brelm::json::Array;
using brelm::json::Object;
using brelm::json::Value;
using brelm::tui::AppMsg;
using brelm::tui::AppState;
using brelm::tui::reduce;
using brelm::tui_client::ClientFrame;

// The message envelope, the stream_id field of the frames and the followed stream of the state
// share this one id, so a frame built here matches the state that receives it.
constexpr uint64_t kStream = 1;

// Takes the frame by value and moves it on, so a caller that passes a const frame pays for a copy
// here; the benchmarks do that while the timer is paused.
AppMsg frame_msg(Value frame) { return AppMsg{AppMsg::Frame{ClientFrame{kStream, std::move(frame)}}}; }

// The index stands in the chunk and again in the frame around it, and also advances the time by
// one per frame: index 5 gives 1767225600005.
Value chunk_frame(uint32_t index) {
  Object chunk{{"index", Value(index)}, {"text", Value("streamed text ")}, {"type", Value("text-delta")}};
  Object inner{{"attempt_id", Value("3-1")}, {"chunk", Value(std::move(chunk))}, {"index", Value(index)},
               {"revision", Value(1)}, {"time", Value(int64_t{1767225600000} + index)},
               {"type", Value("chunk")}};
  return Value(Object{{"frame", Value(std::move(inner))}, {"stream_id", Value(kStream)},
                      {"type", Value("assistant-stream")}});
}

Value text_content(const std::string& text) {
  return Value(Array{Value(Object{{"text", Value(text)}, {"type", Value("text")}})});
}

// A history record of the i-th kind of a conversation's rhythm: prompt,
// tool call, tool result, reply.
Value record(uint64_t seq) {
  Object data;
  std::string type;
  const std::string n = std::to_string(seq);
  // The kind depends on seq alone, so pages cut at any point continue the same rhythm: 20000 is a
  // prompt and 20001 the tool call after it.
  switch (seq % 4) {
    case 0:
      type = "user-message";
      data.insert_or_assign("message", Value(Object{{"content", text_content("question " + n)}}));
      break;
    case 1:
      type = "tool-call";
      data.insert_or_assign("call_id", Value("call-" + n));
      data.insert_or_assign("name", Value("read"));
      data.insert_or_assign("arguments", Value(Object{{"path", Value("src/file" + n + ".cc")}}));
      break;
    case 2:
      type = "tool-result";
      // Names the call one record earlier: the result at seq 6 carries call-5, the id the case
      // above gave seq 5. The two sides must keep the same format to pair up.
      data.insert_or_assign("call_id", Value("call-" + std::to_string(seq - 1)));
      data.insert_or_assign("result", Value(Object{{"is_error", Value(false)},
                                                   {"rendered", Value("line one\nline two\n" + n)}}));
      break;
    default:
      type = "assistant-message";
      data.insert_or_assign("message", Value(Object{{"content", text_content("An answer " + n)},
                                                    {"model", Value("m")}}));
      break;
  }
  Object event{{"data", Value(std::move(data))}, {"seq", Value(seq)},
               {"time", Value(int64_t{1767225600000} + static_cast<int64_t>(seq))},
               {"type", Value(type)}};
  return Value(Object{{"event", Value(std::move(event))}});
}

Value snapshot_frame(uint64_t first, uint64_t count) {
  Array records;
  records.reserve(count);
  // The range is half open: first 1 and count 10000 give the records 1 to 10000.
  for (uint64_t seq = first; seq < first + count; ++seq) records.push_back(record(seq));
  return Value(Object{{"has_more", Value(true)}, {"header", Value(Object{{"title", Value("t")}})},
                      {"records", Value(std::move(records))}, {"running", Value(false)},
                      {"stream_id", Value(kStream)}, {"type", Value("snapshot")}});
}

AppState following_state() {
  AppState s("http://127.0.0.1:1", "s1");
  s.follow_stream = kStream;
  return s;
}

// 100,000 chunk frames of one live reply.
void BM_ChunkFrames(benchmark::State& state) {
  constexpr uint32_t kFrames = 100000;
  ManualClock clock;
  std::vector<Value> frames;
  frames.reserve(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) frames.push_back(chunk_frame(i));
  // Opens the reply with the attempt_id that chunk_frame writes, and is reduced before the first
  // chunk, outside the timed part.
  const Value start(Object{{"frame", Value(Object{{"attempt_id", Value("3-1")}, {"type", Value("start")}})},
                           {"stream_id", Value(kStream)}, {"type", Value("assistant-stream")}});
  for (auto _ : state) {
    state.PauseTiming();
    AppState s = following_state();
    reduce(s, frame_msg(start), clock);
    // Reducing moves each message away, so every iteration needs its own set, built from the kept
    // frames while the timer is paused.
    std::vector<AppMsg> msgs;
    msgs.reserve(kFrames);
    for (const Value& f : frames) msgs.push_back(frame_msg(f));
    state.ResumeTiming();
    for (AppMsg& m : msgs) benchmark::DoNotOptimize(reduce(s, std::move(m), clock));
    state.PauseTiming();
    msgs.clear();  // freeing the frames is the caller's
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ChunkFrames)->Unit(benchmark::kMillisecond);

// A snapshot of 10,000 records.
void BM_Snapshot10k(benchmark::State& state) {
  ManualClock clock;
  const Value frame = snapshot_frame(1, 10000);
  for (auto _ : state) {
    state.PauseTiming();
    AppState s = following_state();
    AppMsg msg = frame_msg(frame);
    state.ResumeTiming();
    benchmark::DoNotOptimize(reduce(s, std::move(msg), clock));
    // Moving the state into a block-local variable ends its life inside the pause; left to the end
    // of the loop body, freeing its contents would be timed.
    state.PauseTiming();
    { AppState gone = std::move(s); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Snapshot10k)->Unit(benchmark::kMillisecond);

// A page of 50 older records in front of 10,000 items.
void BM_Page50Onto10k(benchmark::State& state) {
  ManualClock clock;
  AppState loaded = following_state();
  // 13,334 records are 3,333 full groups of four and a last call with its result. With a result
  // counted in the item of its call, that is 3,333 * 3 + 1 = 10,000 items.
  reduce(loaded, frame_msg(snapshot_frame(20001, 13334)), clock);  // 10,000 items
  std::vector<Value> page;
  // Runs from 19951 to 20000, so the page ends right before the first loaded record, with no gap
  // or overlap.
  for (uint64_t seq = 20001 - 50; seq < 20001; ++seq) page.push_back(record(seq));
  for (auto _ : state) {
    state.PauseTiming();
    // Starts again from the loaded transcript, so pages of earlier iterations do not pile up in
    // front of it.
    AppState s = loaded;
    AppMsg msg{AppMsg::Page{"s1", page}};
    state.ResumeTiming();
    benchmark::DoNotOptimize(reduce(s, std::move(msg), clock));
    state.PauseTiming();
    { AppState gone = std::move(s); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Page50Onto10k)->Unit(benchmark::kMicrosecond);

// A 1 MiB bracketed paste, decoded in one read.
void BM_Paste1MiB(benchmark::State& state) {
  // The escape sequences here and after the loop are the terminal's start and end marks of a
  // bracketed paste.
  std::string bytes = "\x1b[200~";
  // The line has a two-byte UTF-8 character and ends in CR LF, so the input is not plain ASCII. It
  // is 48 bytes long, and the loop adds whole lines: 6 bytes of start mark and 21,846 lines make
  // 1,048,614, just past 1 MiB.
  const std::string line = "let x = compute(\"caf\xc3\xa9\", 42); // pasted source\r\n";
  while (bytes.size() < (std::size_t{1} << 20)) bytes += line;
  bytes += "\x1b[201~";
  for (auto _ : state) {
    // A new decoder and event list for each iteration keep paste state from carrying over; making
    // and freeing them is part of the measured time.
    brelm::term::InputDecoder decoder;
    std::vector<brelm::term::Event> out;
    decoder.feed(bytes, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Paste1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
