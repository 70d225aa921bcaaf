/*
 * Pins the text and byte behaviour of Uuid: which strings parse_uuid accepts, the exact message
 * for each kind of rejection, and how values are printed, generated, compared and hashed. The
 * parser tests walk a table and compare whole messages, so a reworded error fails here. The later
 * tests use parse_uuid and to_string as tools for building and reading values, so a parser fault
 * shows up in them too.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <unordered_set>

namespace brelm::base {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The length picks the form before a character is examined: 32 is bare hex, 36 hyphenated, 38
// braced and 45 the urn form. A leading blank on the hyphenated text therefore reports length 37,
// not a bad character.
TEST(UuidParse, AcceptsExactlyTheFourForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // nullopt: parses to kCanonical
  };
  // Among the 36-character rows, bad characters are reported first, then the number of groups,
  // then their lengths. "67e55044-10b1426f9247-bb680e5fe0c8ab" has a group 2 of 12 digits, yet the
  // count of 3 is what is named. A trailing hyphen makes an empty fifth group, so that row passes
  // the count and fails on group 4 with 16. Lengths and offsets count bytes: the two-byte letter
  // in the last row fills offsets 34 and 35.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", std::nullopt},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", std::nullopt},
      {"67e5504410b1426f9247bb680e5fe0c8", std::nullopt},
      {"67E5504410b1426F9247BB680E5FE0C8", std::nullopt},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", std::nullopt},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", std::nullopt},
      {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", std::nullopt},

      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"abc", "invalid length: expected 32, 36, 38 or 45 characters, found 3"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"{67e5504410b1426f9247bb680e5fe0c8}",  // braces around the simple form
       "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
       "invalid length: expected 32, 36, 38 or 45 characters, found 41"},
      {"67e5504410b1426f9247bb680e5fe0cg",
       "invalid character: expected [0-9a-fA-F], found 'g' at offset 31"},
      {"67e5504410b1-26f9247bb680e5fe0c8",
       "invalid character: expected [0-9a-fA-F], found '-' at offset 12"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cx",
       "invalid character: expected [0-9a-fA-F-], found 'x' at offset 35"},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected [0-9a-fA-F-], found '_' at offset 8"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8-",
       "invalid group length in group 4: expected 4, found 16"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c",
       "invalid group count: expected 5, found 6"},
      {"67e55044-10b1426f9247-bb680e5fe0c8ab",
       "invalid group count: expected 5, found 3"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected '{', found '(' at offset 0"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected '}', found ')' at offset 37"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c }",
       "invalid character: expected [0-9a-fA-F-], found ' ' at offset 36"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected the prefix urn:uuid:, found 'U' at offset 0"},
      {"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected the prefix urn:uuid:, found 'x' at offset 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9",
       "invalid character: expected [0-9a-fA-F-], found \\xc3 at offset 34"},
  };
  for (const Case& c : cases) {
    auto r = parse_uuid(c.text);
    if (!c.error) {
      // ASSERT leaves the test at once, so the value is not read from a failed result; the rows
      // after it then go unchecked.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->to_string(), kCanonical) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, *c.error) << c.text;
    }
  }
}

TEST(UuidParse, WrapsForDocumentReaders) {
  auto r = parse_uuid("abc");
  ASSERT_FALSE(r);
  // wrap puts the context and ": " in front and keeps the inner message whole.
  EXPECT_EQ(r.error().wrap(kUuidParseFailed).message,
            "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3");
}

TEST(Uuid, TextForms) {
  const Uuid u = *parse_uuid(kCanonical);
  EXPECT_EQ(u.to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(u.version(), 4);
  EXPECT_FALSE(u.is_nil());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(kUuidNamespaceOid.to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, RandomV4HasVersionAndVariantBits) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::new_v4();
    const std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Offset 14 is the first digit of the third group (8+1+4+1), the version; offset 19 opens the
    // fourth group, where variant bits 10xx leave 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    // A failed parse falls back to the nil value, which can't equal u because u has its version
    // bits set.
    EXPECT_EQ(parse_uuid(s).value_or(Uuid()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);

  // All ones and all zeros show that the fixed bits are both cleared and set: byte 6 becomes 4f or
  // 40, byte 8 becomes bf or 80, and the rest stays untouched.
  Uuid::Bytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(Uuid::v4_from_bytes(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4_from_bytes(Uuid::Bytes{}).to_string(), "00000000-0000-4000-8000-000000000000");
}

// Version 5 hashes namespace and name, so the results are fixed values; an empty name is valid
// input.
TEST(Uuid, NameBasedV5) {
  struct Case {
    const Uuid* ns;
    std::string_view name;
    std::string_view expected;
  };
  const Case cases[] = {
      {&kUuidNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {&kUuidNamespaceOid, "headless-abc", "a3d366c7-7480-59a2-b804-cd62964784fc"},
      {&kUuidNamespaceUrl, "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
  };
  for (const Case& c : cases) {
    const Uuid u = Uuid::new_v5(*c.ns, c.name);
    EXPECT_EQ(u.to_string(), c.expected) << c.name;
    EXPECT_EQ(u.version(), 5);
  }
}

TEST(Uuid, HashAndOrderFollowTheBytes) {
  const Uuid a = *parse_uuid("00000000-0000-0000-0000-000000000001");
  const Uuid b = *parse_uuid("00000000-0000-0000-0000-000000000002");
  EXPECT_LT(a, b);
  // The third element is a without hyphens. It must hash and compare equal to a, which leaves two
  // entries.
  std::unordered_set<Uuid> set{a, b, *parse_uuid("00000000000000000000000000000001")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace brelm::base
