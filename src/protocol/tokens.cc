#include "protocol/tokens.h"

#include <string>

#include "json/writer.h"

namespace brelm::protocol {

uint32_t text_token_estimate(std::string_view text) {
  if (text.empty()) return 0;
  // The length is taken modulo 2^32 on purpose: estimates are 32-bit sums
  // everywhere, and a 4 GiB text is no realistic input.
  const uint32_t n = static_cast<uint32_t>(text.size());
  return n / 4 + (n % 4 != 0 ? 1 : 0);
}

uint32_t json_value_token_estimate(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.write_value(v);
  return text_token_estimate(out);
}

}  // namespace brelm::protocol
