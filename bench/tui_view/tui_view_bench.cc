// The terminal UI's view under a long transcript: one frame (the item
// lines from the warm cache, the visible window, the diff bytes) at
// 200 × 50, the same right after one appended event, every item after a
// width change, a keypress to its frame with 10 and 5,000 items, Markdown
// and wrapping of a 20 KB reply, and the memory of 1,000 items with their
// cached lines.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "base/clock.h"
#include "json/value.h"
#include "term/screen.h"
#include "tui/reducer.h"
#include "tui/render/markdown.h"
#include "tui/render/wrapping.h"
#include "tui/state.h"
#include "tui/ui/draw.h"
#include "tui/ui/item_lines.h"

namespace {

using namespace brelm;

// About 384 bytes of an assistant's Markdown: a heading, prose with bold,
// italic and code, bullets.
std::string reply_text(std::size_t i) {
  std::string n = std::to_string(i);
  return "## Step " + n + "\nThe **parser** reads `src/module" + n +
         ".cc` and keeps *every* record it finds; the writer then emits them in order, "
         "one line each, so that a reader can follow along without the source.\n"
         "- first, the header is checked against the schema\n"
         "- then the `body` is split at blank lines\n"
         "- last, the index is rewritten in place once\n"
         "Nothing else changes between two runs of the same input.";
}

// A transcript of `n` items of about 384 bytes: prompts, replies, tool
// calls with output, in a conversation's rhythm.
tui::Transcript long_transcript(std::size_t n) {
  tui::Transcript t;
  for (std::size_t i = 0; i < n; ++i) {
    tui::ChatItem::Value value;
    switch (i % 4) {
      case 0: value = tui::ChatItem::User{reply_text(i).substr(9, 380)}; break;
      case 1: value = tui::ChatItem::Assistant{reply_text(i), {}, std::string("model-a")}; break;
      case 2:
        value = tui::ChatItem::Tool{120, "call-" + std::to_string(i), "read",
                                    "{\"path\":\"src/module" + std::to_string(i) + ".cc\"}",
                                    reply_text(i).substr(0, 300), tui::ToolStatus::kOk};
        break;
      default: value = tui::ChatItem::Assistant{reply_text(i), {"thinking about it"}, std::nullopt}; break;
    }
    ++t.revision;
    t.items.push_back(tui::ChatItem{t.next_item_id++, t.revision, std::move(value)});
  }
  t.loaded = true;
  return t;
}

struct View {
  View(std::size_t items) : state("http://127.0.0.1:4100", std::string("s1")) {
    state.transcript = long_transcript(items);
  }
  // One frame: drawn, diffed; returns the bytes.
  std::size_t frame(uint16_t width, uint16_t height) {
    term::Buffer& buf = screen.begin_frame(width, height);
    tui::ui::draw(buf, state, cache);
    return screen.end_frame().size();
  }
  tui::AppState state;
  tui::ui::LineCache cache;
  term::Screen screen;
};

void BM_FrameWarm(benchmark::State& st) {
  View v(10000);
  v.frame(200, 50);
  for (auto _ : st) benchmark::DoNotOptimize(v.frame(200, 50));
  st.counters["items"] = 10000;
}
BENCHMARK(BM_FrameWarm)->Unit(benchmark::kMicrosecond);

// A live event through the reducer (a reply appended), then the frame.
void BM_FrameAfterAppendedEvent(benchmark::State& st) {
  View v(10000);
  base::ManualClock clock;
  v.state.follow_stream = 1;
  v.frame(200, 50);
  uint64_t seq = v.state.transcript.last_seq;
  const std::string text = reply_text(7);
  for (auto _ : st) {
    st.PauseTiming();
    json::Object message{{"content", json::Value(json::Array{json::Value(json::Object{
                                         {"type", json::Value("text")}, {"text", json::Value(text)}})})}};
    json::Object event{{"seq", json::Value(++seq)},
                       {"time", json::Value(int64_t{1767225600000})},
                       {"type", json::Value("assistant-message")},
                       {"data", json::Value(json::Object{{"message", json::Value(std::move(message))}})}};
    json::Value f(json::Object{{"type", json::Value("event")}, {"event", json::Value(std::move(event))}});
    st.ResumeTiming();
    (void)tui::reduce(v.state, tui::AppMsg{tui::AppMsg::Frame{tui_client::ClientFrame{1, std::move(f)}}}, clock);
    benchmark::DoNotOptimize(v.frame(200, 50));
  }
}
BENCHMARK(BM_FrameAfterAppendedEvent)->Unit(benchmark::kMicrosecond);

// The frame after a resize: every item's lines built again.
void BM_FrameAfterWidthChange(benchmark::State& st) {
  View v(10000);
  uint16_t width = 200;
  v.frame(width, 50);
  for (auto _ : st) {
    width = width == 200 ? 199 : 200;
    benchmark::DoNotOptimize(v.frame(width, 50));
  }
}
BENCHMARK(BM_FrameAfterWidthChange)->Unit(benchmark::kMillisecond);

// A key typed into the input line, through the reducer, to the frame's
// bytes at 80 × 24, with `range(0)` items in the transcript: the cost of
// a keypress must not grow with the transcript (compare 10 and 5,000).
void BM_KeypressToFrame(benchmark::State& st) {
  View v(static_cast<std::size_t>(st.range(0)));
  base::ManualClock clock;
  v.frame(80, 24);
  bool typed = false;
  for (auto _ : st) {
    // A character, then Backspace: the line keeps its length.
    const term::Key key = typed ? term::key(term::KeyCode::kBackspace) : term::char_key(U'x');
    typed = !typed;
    (void)tui::reduce(v.state, tui::AppMsg{tui::AppMsg::Terminal{term::Event{key}}}, clock);
    benchmark::DoNotOptimize(v.frame(80, 24));
  }
  st.counters["items"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_KeypressToFrame)->Arg(10)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_MarkdownAndWrap20KB(benchmark::State& st) {
  std::string reply;
  for (std::size_t i = 0; reply.size() < 20 * 1024; ++i) reply += reply_text(i) + "\n\n";
  for (auto _ : st) {
    std::vector<term::Line> lines;
    tui::ui::wrap_markdown(reply, 98, lines);
    benchmark::DoNotOptimize(lines);
  }
  st.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_MarkdownAndWrap20KB)->Unit(benchmark::kMicrosecond);

// Heap held by 1,000 items of about 400 bytes and their lines at 100
// columns (the counter; the time is of building both).
void BM_MemoryPer1000Items(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::size_t before = mallinfo2().uordblks;
    auto* t = new tui::Transcript(long_transcript(1000));
    auto* cache = new tui::ui::LineCache();
    cache->update(*t, 100, false);
    bytes = mallinfo2().uordblks - before;
    st.PauseTiming();
    delete cache;
    delete t;
    st.ResumeTiming();
  }
  st.counters["heap_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemoryPer1000Items)->Unit(benchmark::kMillisecond);

}  // namespace
