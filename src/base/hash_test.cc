/*
 * Checks the digests and the MAC against published vectors in hexadecimal, and the incremental
 * hasher against the one-call sha256. The comparison helper is tested for its result only, not for
 * its timing.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace brelm::base {
namespace {

// Builds the long input of the digest vectors, `n` copies of `s` end to end.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Vectors from FIPS 180-2 / RFC 6234.
TEST(Digest, KnownVectors) {
  // The input owns its bytes, because a view of the temporary that repeat returns would dangle;
  // the digests are literals, so views suffice.
  struct Case {
    std::string input;
    std::string_view sha1;
    std::string_view sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {repeat("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The failure message shows at most 20 characters, which keeps the input of a million letters
  // out of it.
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(sha1(c.input)), c.sha1) << c.input.substr(0, 20);
    EXPECT_EQ(hex_encode(sha256(c.input)), c.sha256) << c.input.substr(0, 20);
    EXPECT_EQ(sha256_hex(c.input), c.sha256);
  }
}

TEST(Digest, IncrementalMatchesOneShotAndRestarts) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Sha256Hasher h;
  // 43 characters in steps of 7 make seven updates, the last of a single byte, since substr stops
  // at the end.
  for (std::size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.finish(), sha256(text));
  // No new hasher is made: this passes only if finish left the context ready for a fresh digest.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  Sha256Hasher moved = std::move(h);
  // Nothing was added after the last finish, so the moved hasher must give the digest of empty
  // input; the move has to carry the restarted state along.
  EXPECT_EQ(moved.finish(), sha256(""));
}

// RFC 4231 test cases 1, 2, 3, 6 and 7.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view mac;
  };
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC hashes them first; the shorter keys
  // are padded instead.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is valid.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A common prefix is not enough: the lengths must match too.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace brelm::base
