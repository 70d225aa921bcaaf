/*
 * Both functions end in one loop over RAND_bytes that returns only once the whole span is filled;
 * an empty span makes no call.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace brelm::base {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so a larger span is filled in pieces.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the system could not supply random bytes\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

}  // namespace brelm::base
