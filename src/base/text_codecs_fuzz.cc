// Fuzz entry point for the decoders that read untrusted text: UTF-8
// repair, UUIDs, hex, base64 and RFC 3339 times. Each accepted input must
// round-trip; any broken invariant aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string text = utf8_lossy(in);
  check(is_valid_utf8(text));
  // Repair must leave valid input byte for byte alone and must change input that is not valid.
  check(is_valid_utf8(in) == (text == in));
  // Counting over the raw bytes has to treat each broken piece just as the repair does, or the two
  // counts drift apart.
  check(count_scalars(text) == count_scalars(in));
  // The cut comes from the raw size and may land inside a multi-byte character, so the truncation
  // has to respect character boundaries.
  check(is_valid_utf8(truncate_utf8(text, size / 2)));
  check(is_valid_utf8(to_upper(in)) && is_valid_utf8(to_lower(in)));
  const std::string_view trimmed = trim_white_space(text);
  check(trimmed.empty() || (!is_white_space(to_scalars(trimmed).front()) &&
                            !is_white_space(to_scalars(trimmed).back())));

  if (auto u = parse_uuid(in)) check(parse_uuid(u->to_string()).value_or(Uuid()) == *u);
  if (auto b = hex_decode(in)) check(hex_decode(hex_encode(*b)).value_or("") == *b);
  // Compared with the input itself, not with the decoded bytes, so the decoder may accept only the
  // one spelling that the encoder writes.
  if (auto b = base64_decode(in)) check(base64_encode(*b) == in);
  if (auto b = base64url_decode(in)) check(base64url_encode(*b) == in);
  if (auto t = parse_rfc3339(in)) {
    // All nine digits are needed here, since a shorter fraction is truncated and would not give
    // back the same instant.
    const std::string out = format_rfc3339(*t, FractionDigits::kNanos);
    check(parse_rfc3339(out).value_or(WallTime{}) == *t);
  }
  return 0;
}
