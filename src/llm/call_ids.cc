#include "llm/call_ids.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace brelm::llm {

namespace {

// "_" and the 16 hex digits of the FNV-1a hash of `id`.
constexpr std::size_t kSuffixSize = 17;

std::string hash_suffix(std::string_view id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kSuffixSize, '_');
  for (std::size_t i = 0; i < 16; ++i) out[kSuffixSize - 1 - i] = kHex[(h >> (4 * i)) & 0xf];
  return out;
}

bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string anthropic_call_id(std::string_view id) {
  bool fits = !id.empty() && id.size() <= kAnthropicCallIdLimit;
  for (std::size_t i = 0; fits && i < id.size(); ++i) fits = id_byte(id[i]);
  if (fits) return std::string(id);
  std::string out;
  const std::size_t keep = std::min(id.size(), kAnthropicCallIdLimit - kSuffixSize);
  out.reserve(keep + kSuffixSize);
  for (std::size_t i = 0; i < keep; ++i) out += id_byte(id[i]) ? id[i] : '_';
  return out += hash_suffix(id);
}

std::string bounded_call_id(std::string_view id, std::size_t limit) {
  if (id.size() <= limit) return std::string(id);
  std::string out(base::truncate_utf8(id, limit > kSuffixSize ? limit - kSuffixSize : 0));
  return out += hash_suffix(id);
}

bool is_anthropic_server_tool_id(std::string_view id) {
  constexpr std::string_view kPrefix = "srvtoolu_";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (c == '-' || !id_byte(c)) return false;
  }
  return true;
}

}  // namespace brelm::llm
