// Fuzz entry point of the markup healer: the first input byte picks the
// channel and seeds the cutting, the rest is the model's text. The text is
// healed once as one delta and once cut into pieces of 1 to 8 bytes; both
// must give the same tool calls, notes and text (ids aside, text pieces
// joined).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <cstdio>

#include "llm/markup.h"

namespace {

using namespace brelm::llm;

std::vector<std::string> heal(std::string_view text, bool reasoning, std::uint32_t seed,
                              bool split) {
  markup::DsmlHealer healer;
  std::vector<StreamChunk> chunks;
  auto take = [&](std::vector<StreamChunk> out) {
    for (auto& c : out) chunks.push_back(std::move(c));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = text.size() - at;
    if (split) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 8);
    }
    std::string_view piece = text.substr(at, n);
    take(reasoning ? healer.reasoning(piece) : healer.text(piece));
    at += n;
  }
  take(healer.finish());

  std::vector<std::string> out;
  std::string plain;
  for (const StreamChunk& c : chunks) {
    if (const auto* t = c.get_if<StreamChunk::Text>()) {
      if (t->text.empty()) { std::fprintf(stderr, "empty text\n"); std::abort(); }
      plain += t->text;
    } else if (const auto* r = c.get_if<StreamChunk::Reasoning>()) {
      if (r->text.empty()) std::abort();
      plain += r->text;
    } else {
      if (!plain.empty()) out.push_back("text:" + plain);
      plain.clear();
      if (const auto* call = c.get_if<StreamChunk::ToolCall>()) {
        if (call->call.id.rfind("dsml_", 0) != 0) std::abort();
        out.push_back("call:" + call->call.name + call->call.arguments.dump());
      } else {
        out.push_back(c.describe());
      }
    }
  }
  if (!plain.empty()) out.push_back("text:" + plain);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool reasoning = (data[0] & 0x80) != 0;
  const std::uint32_t seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto a = heal(text, reasoning, seed, false);
  auto b = heal(text, reasoning, seed, true);
  if (a != b) {
    for (auto& l : a) std::fprintf(stderr, "W %s\n", l.c_str());
    for (auto& l : b) std::fprintf(stderr, "S %s\n", l.c_str());
    std::abort();
  }
  return 0;
}
