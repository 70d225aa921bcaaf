// Reading the largest frames a code host may send (8 MiB bodies) from a
// pipe, and writing the largest the core sends: the cost the connection's
// reader and writer pay per frame.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "code_protocol/frame.h"

namespace {

namespace asio = boost::asio;
using namespace brelm::code_protocol;

std::string frame_of(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// An output frame whose data fills the cap.
std::string string_frame() {
  const std::string head = R"({"type":"output","cell_id":"c","seq":0,"kind":"text","data":")";
  const std::string tail = R"("})";
  return frame_of(head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail);
}

// A done frame whose value is an array of small objects up to the cap: the
// most tokens an 8 MiB body holds in practice.
std::string value_frame() {
  std::string body = R"({"type":"done","cell_id":"c","output_count":0,"outcome":{"status":"ok","value":[)";
  const std::string item = R"({"path":"src/a.cc","line":120,"ok":true},)";
  while (body.size() + item.size() + 4 < kMaxFrameBytes) body += item;
  body += R"(0]}})";
  return frame_of(body);
}

void read_one(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread writer([fd = fds[1], &frame] {
      size_t done = 0;
      while (done < frame.size()) {
        ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    asio::io_context io;
    asio::posix::stream_descriptor in(io, fds[0]);
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await read_frame(in);
      ok = r && *r;
    }, asio::detached);
    io.run();
    writer.join();
    if (!ok) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_ReadFrame8MiBString(benchmark::State& state) { read_one(state, string_frame()); }
void BM_ReadFrame8MiBValue(benchmark::State& state) { read_one(state, value_frame()); }
BENCHMARK(BM_ReadFrame8MiBString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFrame8MiBValue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteExecute4MiB(benchmark::State& state) {
  const CoreMessage m{Execute{"c", "tag", std::string(4u << 20, 'x'), {{"read", "read_file"}}, Limits{}}};
  for (auto _ : state) {
    auto f = write_core_message(m);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_WriteExecute4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
