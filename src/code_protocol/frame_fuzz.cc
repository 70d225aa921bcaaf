// Fuzz entry point of the host-message decoder: whatever a code host
// sends, decoding ends with a message or an "invalid frame body: " text,
// and decoding the same body twice gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "code_protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm::code_protocol;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = decode_host_message(body);
  auto second = decode_host_message(body);
  if (first.ok() != second.ok()) std::abort();
  if (first.ok() && !(*first == *second)) std::abort();
  if (!first.ok() && (first.error() != second.error() ||
                      !std::string_view(first.error()).starts_with("invalid frame body: "))) {
    std::abort();
  }
  return 0;
}
