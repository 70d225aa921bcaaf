// The OpenSSL entry points load libcrypto on first use.
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"

namespace brelm::base {
namespace {

bool libcrypto_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (std::strstr(info->dlpi_name, "libcrypto") != nullptr) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Whether libcrypto is mapped depends on what ran before in the process,
// so the check runs in a fresh one: the "threadsafe" death-test style
// starts the test binary again and runs this test alone up to the check.
// There nothing has hashed yet; the first digest opens the library and
// computes through it (one value from each of digest, MAC and random).
TEST(CryptoLoader, NothingMapsLibcryptoBeforeItsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failed = 0;
        if (libcrypto_mapped()) failed |= 1;
        if (sha256_hex("abc") !=
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
          failed |= 2;
        }
        if (!libcrypto_mapped()) failed |= 4;
        // RFC 4231, test case 2.
        if (hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")) !=
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") {
          failed |= 8;
        }
        if (random_bytes(32).size() != 32u) failed |= 16;
        std::exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelm::base
