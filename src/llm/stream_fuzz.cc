// Fuzz entry point of the receive path: the input is a response body, cut
// into chunks at every byte below 4 (the cut bytes are kept). Every event is
// decoded three ways, with the stream's pruning decoder, with the full JSON
// reader and straight off the tokens (as the stream reads it), and they
// must agree: the pruned decoder fails exactly when the full reader fails
// (nesting in skipped members aside), both trees give the same chunks, and
// the direct reading gives the pruned decoder's errors and chunks. The full
// reader reads with the stream's own options (lone surrogate halves
// allowed: a provider may cut a pair between two events), so that only
// what pruning may change is compared: values the pruned decoder passes
// over are checked for their syntax alone, so a number out of range or
// nesting past the limit in one fails the full reader only.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.h"
#include "llm/openai_completions.h"
#include "llm/sse.h"
#include "llm/surrogates.h"

namespace {

namespace asio = boost::asio;
using namespace brelm;

void check(bool ok) {
  if (!ok) std::abort();
}

// A failure the full reader may meet in a value the pruned decoder passes
// over.
bool limit_in_passed_over_value(const json::Error& e) {
  return e.message == json::msg::kRecursionLimitExceeded ||
         e.message == json::msg::kNumberOutOfRange;
}

class Chunks final : public llm::ByteSource {
 public:
  std::deque<std::string> parts;
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    if (parts.empty()) co_return std::optional<std::string>();
    std::string p = std::move(parts.front());
    parts.pop_front();
    co_return std::optional<std::string>(std::move(p));
  }
};

asio::awaitable<void> read_everything(std::unique_ptr<Chunks> body) {
  llm::SseReader reader(std::move(body), std::nullopt);
  llm::ToolAccumulator pruned_tools, direct_tools;
  for (;;) {
    auto ev = co_await reader.next_event();
    if (!ev || !ev->has_value()) co_return;
    auto pruned = llm::openai_completions::decode_chunk((*ev)->data);
    auto full = json::Value::parse((*ev)->data, llm::kStreamEventJson);
    std::vector<llm::StreamChunk> direct_chunks;
    auto direct = llm::openai_completions::read_event((*ev)->data, direct_tools, direct_chunks);
    // The direct reading takes the pruned decoder's tokens: it agrees with
    // it in every case.
    check(direct.ok() == pruned.ok());
    if (!pruned) {
      check(direct.error() == pruned.error());
    } else {
      auto failure = llm::openai_completions::chunk_error(*pruned);
      check(*direct == failure);
      if (!failure) {
        llm::ToolAccumulator before = pruned_tools;
        auto expected = llm::openai_completions::parse_chunk(*pruned, pruned_tools);
        check(direct_chunks == expected);
        if (full) check(llm::openai_completions::parse_chunk(*full, before) == expected);
      }
    }
    if (full) {
      check(pruned.ok());
      check(llm::openai_completions::chunk_error(*pruned) ==
            llm::openai_completions::chunk_error(*full));
    } else if (!pruned) {
      const json::Error& f = full.error();
      const json::Error& p = pruned.error();
      if (limit_in_passed_over_value(f)) {
        // Both read the same bytes up to where the full reader stopped.
        check(std::pair(p.line, p.column) >= std::pair(f.line, f.column));
      } else {
        check(p == f);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = std::make_unique<Chunks>();
  std::string part;
  for (char c : text) {
    part.push_back(c);
    if (static_cast<unsigned char>(c) < 4) body->parts.push_back(std::move(part)), part.clear();
  }
  if (!part.empty()) body->parts.push_back(std::move(part));

  asio::io_context io;
  asio::co_spawn(io, read_everything(std::move(body)), asio::detached);
  io.run();
  return 0;
}
