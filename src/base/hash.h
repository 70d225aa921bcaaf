// Cryptographic digests and message authentication over OpenSSL.
//
// Inputs are byte strings (std::string_view holds any bytes). Digests come
// back as fixed-size byte arrays; hex_encode() (base/encoding.h) gives
// their usual lower-case text. These calls cannot fail in practice: the
// only failure OpenSSL could report is running out of memory, which ends
// the process.
// Thread-safety: all free functions are thread-safe; a Sha256Hasher is
// used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brelm::base {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);
// HMAC-SHA256 (RFC 2104) of `data` under `key` (any length).
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// Byte-for-byte comparison whose running time does not depend on where the
// inputs differ (for MACs and tokens). Different lengths compare unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

// SHA-256 of data given in pieces, for inputs too large to hold at once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts over.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace brelm::base
