// Fuzz entry point of the Anthropic event reader: the direct reading of
// deltas must give the same chunks, errors and pending tool calls as
// decoding the tree and parsing it. The input is a list of events separated
// by NUL bytes; the first byte of each picks the event name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm/anthropic.h"

namespace {

using namespace brelm;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kNames[] = {"content_block_delta", "content_block_start", "content_block_stop",
                                       "message_delta", "message_start"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  llm::ToolAccumulator direct_tools, tree_tools;
  llm::anthropic::ServerToolState direct_state, tree_state;
  while (!input.empty()) {
    std::size_t end = input.find('\0');
    std::string_view event = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (event.empty()) continue;
    std::string_view name = kNames[static_cast<unsigned char>(event[0]) % std::size(kNames)];
    std::string_view data = event.substr(1);
    auto direct = llm::anthropic::read_event(name, data, direct_tools, direct_state);
    auto decoded = llm::anthropic::decode_event(data);
    check(direct.ok() == decoded.ok());
    if (!decoded) {
      check(direct.error() == decoded.error());
      continue;
    }
    check(*direct == llm::anthropic::parse_event(name, std::move(*decoded), tree_tools, tree_state));
  }
  for (std::uint32_t i = 0; i < 8; ++i) check(direct_tools.finish_one(i) == tree_tools.finish_one(i));
  return 0;
}
