/*
 * Generates, prints, parses and hashes 128-bit ids kept as sixteen bytes in the order they are
 * written, most significant first. Generated ids, whether random or hashed from a name, pass
 * through with_version, which overwrites six bits; parsed ids keep their bits as given, so no
 * version or variant is checked. Parsing picks the form by length alone, removes a wrapper and
 * leaves the hyphenated part to parse_hyphenated. The only mutable state that outlives a call is
 * new_v4's batch, held per thread.
 */
#include "base/uuid.h"

#include <array>
#include <cstring>

#include "base/encoding.h"
#include "base/escape.h"
#include "base/hash.h"
#include "base/random.h"

namespace brelm::base {
namespace {

// Shifts out the top byte first, so the result does not depend on the machine's byte order: hi =
// 0x6ba7b810... gives b[0] = 0x6b, b[1] = 0xa7.
constexpr Uuid make(std::uint64_t hi, std::uint64_t lo) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return Uuid(b);
}

// `version` must fit in four bits. With version 4, a b[6] of 0xAB becomes 0x4B; b[8] always ends
// up in 0x80..0xBF.
Uuid with_version(Uuid::Bytes b, int version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return Uuid(b);
}

Error invalid_char(std::string_view expected, char found, std::size_t offset) {
  return Error("invalid character: expected " + std::string(expected) + ", found " +
               describe_byte(found) + " at offset " + std::to_string(offset));
}

// Fills `out` from 32 hex digits; `text` holds exactly those digits.
void take_digits(std::string_view digits, Uuid::Bytes& out) {
  // Digits must already be checked: hex_digit_value is negative for other characters, and that
  // would be folded into the byte unnoticed.
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 |
                                       hex_digit_value(digits[2 * i + 1]));
  }
}

// The 8-4-4-4-12 form; `base` is its offset in the whole text (for
// messages).
Expected<Uuid> parse_hyphenated(std::string_view s, std::size_t base) {
  // The well-formed text (every id the program writes itself) in one pass;
  // anything else goes through the checks below, which name the fault.
  if (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') {
    Uuid::Bytes b{};
    std::size_t n = 0;
    bool ok = true;
    // Steps by 3 after the pair that ends a group, to jump the hyphen: pairs start at 0, 2, 4, 6,
    // then 9, 11, then 14, and so on up to 34, sixteen in all.
    for (std::size_t i = 0; i < 36 && ok; i += (i == 6 || i == 11 || i == 16 || i == 21) ? 3 : 2) {
      const int hi = hex_digit_value(s[i]), lo = hex_digit_value(s[i + 1]);
      // The OR is negative when either digit is, so one test covers both.
      ok = (hi | lo) >= 0;
      b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (ok) return Uuid(b);
  }
  // Bad characters are reported before group faults, with `base` added so the offset counts from
  // the start of the caller's text.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && hex_digit_value(s[i]) < 0) {
      return Fail(invalid_char("[0-9a-fA-F-]", s[i], base + i));
    }
  }
  constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
  std::size_t groups = 0, start = 0;
  std::size_t lengths[64];
  // Runs one past the end so that the last group, which no hyphen follows, is closed too.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      if (groups < 64) lengths[groups] = i - start;
      ++groups;
      start = i + 1;
    }
  }
  if (groups != 5) {
    return Fail(Error("invalid group count: expected 5, found " + std::to_string(groups)));
  }
  for (std::size_t g = 0; g < 5; ++g) {
    if (lengths[g] != kGroupLengths[g]) {
      return Fail(Error("invalid group length in group " + std::to_string(g + 1) + ": expected " +
                        std::to_string(kGroupLengths[g]) + ", found " + std::to_string(lengths[g])));
    }
  }
  // The group lengths checked above add up to 32, so the digits fill this array exactly.
  char digits[32];
  std::size_t n = 0;
  for (char c : s) {
    if (c != '-') digits[n++] = c;
  }
  Uuid::Bytes b{};
  take_digits(std::string_view(digits, 32), b);
  return Uuid(b);
}

}  // namespace

// The four differ only in the fourth byte. make is constexpr, so they are set before any dynamic
// initializer runs.
const Uuid kUuidNamespaceDns = make(0x6ba7b8109dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceUrl = make(0x6ba7b8119dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceOid = make(0x6ba7b8129dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceX500 = make(0x6ba7b8149dad11d1, 0x80b400c04fd430c8);

Uuid Uuid::new_v4() {
  // Each thread draws the random bytes of 16 ids at once: a draw from the
  // generator costs a lock and a call through OpenSSL, and every message
  // and tool call of a step takes an id. Bytes handed out are wiped.
  constexpr std::size_t kBatch = 16 * 16;
  thread_local std::array<std::uint8_t, kBatch> batch;
  // Starting at kBatch makes a thread's first call fill the batch; steps of 16 bytes then land on
  // kBatch exactly after 16 ids.
  thread_local std::size_t used = kBatch;
  if (used == kBatch) {
    fill_random(batch);
    used = 0;
  }
  Bytes b;
  std::memcpy(b.data(), batch.data() + used, b.size());
  std::memset(batch.data() + used, 0, b.size());
  used += b.size();
  return with_version(b, 4);
}

Uuid Uuid::v4_from_bytes(Bytes random) { return with_version(random, 4); }

Uuid Uuid::new_v5(const Uuid& ns, std::string_view name) {
  // The explicit length keeps zero bytes of the namespace in the hashed input.
  std::string input(reinterpret_cast<const char*>(ns.bytes().data()), 16);
  input.append(name);
  const Sha1Digest d = sha1(input);
  Bytes b;
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::memcpy(b.data(), d.data(), 16);
  return with_version(b, 5);
}

std::string Uuid::to_simple_string() const { return hex_encode(bytes_); }

std::string Uuid::to_string() const {
  const std::string s = to_simple_string();
  std::string out;
  out.reserve(36);
  out.append(s, 0, 8).append(1, '-').append(s, 8, 4).append(1, '-').append(s, 12, 4);
  out.append(1, '-').append(s, 16, 4).append(1, '-').append(s, 20, 12);
  return out;
}

Expected<Uuid> parse_uuid(std::string_view text) {
  static constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32: {
      for (std::size_t i = 0; i < 32; ++i) {
        if (hex_digit_value(text[i]) < 0) return Fail(invalid_char("[0-9a-fA-F]", text[i], i));
      }
      Uuid::Bytes b{};
      take_digits(text, b);
      return Uuid(b);
    }
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{') return Fail(invalid_char("'{'", text.front(), 0));
      if (text.back() != '}') return Fail(invalid_char("'}'", text.back(), 37));
      // The inner text starts at offset 1, hence the base.
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      // The prefix is compared exactly, so "URN:UUID:" fails at offset 0.
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        if (text[i] != kUrn[i]) return Fail(invalid_char("the prefix urn:uuid:", text[i], i));
      }
      return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
    default:
      return Fail(Error("invalid length: expected 32, 36, 38 or 45 characters, found " +
                        std::to_string(text.size())));
  }
}

}  // namespace brelm::base

std::size_t std::hash<brelm::base::Uuid>::operator()(const brelm::base::Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  // Multiplying one half keeps ids with equal halves from all hashing to 0, as a plain XOR would.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
