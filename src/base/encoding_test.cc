/*
 * Checks the encoders and decoders against fixed vectors, exact error messages and round trips.
 * Failing inputs sit in tables run by one helper, which compares the whole message, so a change in
 * wording or in the order of the decoders' checks shows up here.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brelm::base {
namespace {

using Decoder = Expected<std::string> (*)(std::string_view);

struct DecodeCase {
  std::string_view input;
  std::optional<std::string_view> bytes;  // nullopt: fails with `error`
  std::string_view error;
};

// Returns void because ASSERT_* needs it; a failed ASSERT leaves this helper at once, skipping the
// remaining cases, while a failed EXPECT goes on.
void check_decoder(Decoder decode, const DecodeCase* begin, const DecodeCase* end) {
  for (const DecodeCase* c = begin; c != end; ++c) {
    auto r = decode(c->input);
    if (c->bytes) {
      ASSERT_TRUE(r) << c->input << ": " << r.error().message;
      EXPECT_EQ(*r, *c->bytes) << c->input;
    } else {
      ASSERT_FALSE(r) << c->input;
      EXPECT_EQ(r.error().message, c->error) << c->input;
    }
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length is needed: built from the literal alone, the view would end at the leading
  // NUL and be empty.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xAB\xff", 4)), "0001abff");
  const std::uint8_t raw[] = {0xDE, 0xAD};
  EXPECT_EQ(hex_encode(raw), "dead");
  // "abc" has only valid digits, so its length is the fault; "00\n" is odd too, but the bad
  // character is reported first.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"0001abff", std::string_view("\x00\x01\xab\xff", 4), ""},
      {"ABff", "\xab\xff", ""},
      {"abc", std::nullopt, "odd number of hex digits"},
      {"zz", std::nullopt, "invalid hex character 'z' at offset 0"},
      {"0g", std::nullopt, "invalid hex character 'g' at offset 1"},
      {"00\n", std::nullopt, "invalid hex character \\x0a at offset 2"},
  };
  check_decoder(&hex_decode, std::begin(cases), std::end(cases));
}

// RFC 4648 section 10 vectors, both alphabets.
TEST(PercentEncoding, KeepsTheUnreservedCharactersOnly) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // The two UTF-8 bytes of one letter are escaped separately, as encoding works on bytes, not
  // characters.
  EXPECT_EQ(percent_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(percent_encode("a b/\xC3\xA9", true), "a%20b%2f%c3%a9");
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // Lengths 0 to 6 meet each remainder of three twice or more. The last row's bits split into 62,
  // 63, 62, 63, the two values where the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    // A failed decode yields "<error>", which equals none of the expected values, so it is
    // reported as a plain mismatch.
    EXPECT_EQ(base64_decode(c.standard).value_or("<error>"), c.bytes);
    EXPECT_EQ(base64url_decode(c.url).value_or("<error>"), c.bytes);
  }
  // Ten groups of three bytes give 40 symbols and the two bytes left give 3 more.
  EXPECT_EQ(base64url_encode(std::string(32, '\x7f')).size(), 43u);
}

TEST(Base64, StandardDecoderIsStrict) {
  const DecodeCase cases[] = {
      {"Zg", std::nullopt, "invalid input length 2"},           // padding required
      {"Zg=", std::nullopt, "invalid input length 3"},
      {"Zg===", std::nullopt, "invalid input length 5"},
      {"Z===", std::nullopt, "invalid padding"},
      {"Zg==Zg==", std::nullopt, "invalid padding"},            // padding mid-text
      {"====", std::nullopt, "invalid padding"},
      {"Zh==", std::nullopt, "invalid last symbol 'h' at offset 1"},  // non-zero spare bits
      {"Zm9=", std::nullopt, "invalid last symbol '9' at offset 2"},
      {"Zm9v\n", std::nullopt, "invalid symbol \\x0a at offset 4"},
      {"-_-_", std::nullopt, "invalid symbol '-' at offset 0"},  // url alphabet
  };
  check_decoder(&base64_decode, std::begin(cases), std::end(cases));
}

TEST(Base64, UrlDecoderIsStrict) {
  // The input with a space has nine characters, a length that would fail as well, yet the symbol
  // is what gets named.
  const DecodeCase cases[] = {
      {"Zg==", std::nullopt, "invalid symbol '=' at offset 2"},  // no padding accepted
      {"Zm9vY", std::nullopt, "invalid input length 5"},
      {"Zh", std::nullopt, "invalid last symbol 'h' at offset 1"},
      {"+/+/", std::nullopt, "invalid symbol '+' at offset 0"},
      {"Zm9v YmFy", std::nullopt, "invalid symbol ' ' at offset 4"},
  };
  check_decoder(&base64url_decode, std::begin(cases), std::end(cases));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so the low byte runs through all 256 values before repeating; 300 steps cover
    // them for the hex check at the end.
    bytes.push_back(static_cast<char>(i * 37 + 11));
    // Lengths run from 0 to 66 and never exceed the i + 1 bytes held so far.
    const std::string prefix = bytes.substr(0, static_cast<std::size_t>(i % 67));
    EXPECT_EQ(base64_decode(base64_encode(prefix)).value_or("<error>"), prefix);
    EXPECT_EQ(base64url_decode(base64url_encode(prefix)).value_or("<error>"), prefix);
  }
  EXPECT_EQ(hex_decode(hex_encode(bytes)).value_or("<error>"), bytes);
}

}  // namespace
}  // namespace brelm::base
