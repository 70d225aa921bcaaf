// Cutting model-facing texts by characters (Unicode scalar values), not
// bytes: the limits the model is told about count characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace brelm::agent_tools::internal {

// The first `n` characters of `text` (valid UTF-8), whole.
inline std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++at) {
    const bool lead = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (lead && chars++ == n) break;
  }
  return text.substr(0, at);
}

}  // namespace brelm::agent_tools::internal
