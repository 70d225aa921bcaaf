// The OpenSSL entry points load libcrypto on first use.
#include <link.h>

#include <gtest/gtest.h>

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

// Each test runs in a process of its own, so this one sees the state
// before anything has hashed; the first digest opens the library and
// computes through it (one value from each of digest, MAC and random).
TEST(CryptoLoader, NothingMapsLibcryptoBeforeItsFirstUse) {
  EXPECT_FALSE(libcrypto_mapped());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(libcrypto_mapped());
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(random_bytes(32).size(), 32u);
}

}  // namespace
}  // namespace brelm::base
