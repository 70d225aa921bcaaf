// Uuid: a 128-bit identifier (RFC 9562) for sessions, messages, jobs,
// approvals and temporary files.
//
// Written form: 36 characters, lower-case hexadecimal in 8-4-4-4-12
// groups ("67e55044-10b1-426f-9247-bb680e5fe0c8"). parse_uuid() accepts
// exactly four forms, with hexadecimal digits of either case:
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8         (36)
//   simple      67e5504410b1426f9247bb680e5fe0c8             (32)
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}       (38)
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8 (45)
// and nothing else (no surrounding white space, no other prefixes).
//
// A Uuid is a plain value: cheap to copy, ordered by its bytes, hashable.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's secure random source (the
  // process stops when there is none, see base/random.h).
  static Uuid new_v4();
  // Version 4 from caller-supplied random bytes: sets the version and
  // variant bits and keeps the other 122 bits.
  static Uuid v4_from_bytes(Bytes random);
  // The name-based version-5 UUID (SHA-1) of `name` in `ns`.
  static Uuid new_v5(const Uuid& ns, std::string_view name);

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  // The 32 lower-case hexadecimal digits without hyphens.
  std::string to_simple_string() const;

  const Bytes& bytes() const { return bytes_; }
  // The version field (4 for random, 5 for name-based, 0 for nil).
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Name-space identifiers of RFC 9562 for version-5 UUIDs.
extern const Uuid kUuidNamespaceDns;
extern const Uuid kUuidNamespaceUrl;
extern const Uuid kUuidNamespaceOid;
extern const Uuid kUuidNamespaceX500;

// Reads one of the four forms above. The error's message describes the
// fault ("invalid length: expected 32, 36, 38 or 45 characters, found 3");
// readers that report a bad UUID inside a larger document put
// kUuidParseFailed in front: "UUID parsing failed: invalid length: ...".
Expected<Uuid> parse_uuid(std::string_view text);

inline constexpr std::string_view kUuidParseFailed = "UUID parsing failed";

}  // namespace brelm::base

template <>
struct std::hash<brelm::base::Uuid> {
  std::size_t operator()(const brelm::base::Uuid& u) const noexcept;
};
