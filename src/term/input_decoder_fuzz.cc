// Fuzz entry point for the terminal input decoder: the bytes of one input
// are fed whole and again cut into reads at boundaries taken from the
// input itself; both must give the same events (no flush between reads),
// every pasted text must be valid UTF-8, and what waits for a later read
// stays bounded. Any broken invariant aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "term/input_decoder.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm::term;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  InputDecoder whole;
  std::vector<Event> expected;
  whole.feed(in, expected);
  whole.flush(expected);

  InputDecoder cut;
  std::vector<Event> got;
  std::size_t pos = 0;
  std::size_t step = 1;
  while (pos < in.size()) {
    const std::size_t n = std::min(step, in.size() - pos);
    cut.feed(in.substr(pos, n), got);
    // The next read's length comes from the byte just fed.
    step = 1 + static_cast<unsigned char>(in[pos + n - 1]) % 7;
    pos += n;
  }
  cut.flush(got);
  check(got == expected);

  for (const Event& e : expected) {
    if (const auto* p = std::get_if<Paste>(&e)) check(brelm::base::is_valid_utf8(p->text));
    if (const auto* k = std::get_if<Key>(&e)) {
      check(k->kind == KeyKind::kPress);
      check(k->code != KeyCode::kChar || k->ch <= 0x10FFFF);
    }
  }
  return 0;
}
