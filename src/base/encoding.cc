/*
 * Turns bytes into hex, base64 or percent-encoded text and reads the first two back. Both base64
 * alphabets share one encoder and one decoder, told apart only by the alphabet or lookup table
 * passed in; the standard decoder strips its padding first and hands on the bare symbols. Decoders
 * look at characters before lengths, so a text with both faults is reported by its first bad
 * character.
 */
#include "base/encoding.h"

#include <array>

#include "base/escape.h"

namespace brelm::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The offset counts from the start of the caller's text; that holds inside decode64 too, since
// padding is cut from the end only.
Error at_offset(std::string_view what, char c, std::size_t offset) {
  return Error(std::string(what) + " " + describe_byte(c) + " at offset " + std::to_string(offset));
}

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char: where char is signed, a byte such as 0xFF would sign-extend and
  // overwrite its neighbours' bits in v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // 24 bits split into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61, 47, hence
    // "Zm9v".
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // One byte left fills two symbols, the second ending in four zero bits; two bytes fill three,
  // the last ending in two zero bits. decode64 insists on those zeros.
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  // Stops at 64 to leave out the string's terminating NUL, which stays -1 like '=' and other bytes
  // outside the alphabet.
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

// Decodes symbols only (no padding). `total` is the length of the whole
// text, for messages about its length.
Expected<std::string> decode64(std::string_view sym, const DecodeTable& table, std::size_t total) {
  // Must come before any val() call: a -1 from the table would turn into 0xFFFFFFFF and spoil the
  // whole group.
  for (std::size_t k = 0; k < sym.size(); ++k) {
    if (table[static_cast<unsigned char>(sym[k])] < 0) return Fail(at_offset("invalid symbol", sym[k], k));
  }
  // A lone last symbol carries six bits, too few for a byte.
  if (sym.size() % 4 == 1) return Fail(Error("invalid input length " + std::to_string(total)));
  std::string out;
  out.reserve(sym.size() / 4 * 3 + 2);
  auto val = [&](std::size_t k) {
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(sym[k])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= sym.size(); i += 4) {
    const std::uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  const std::size_t rest = sym.size() - i;
  if (rest == 2) {
    const std::uint32_t v = val(i) << 18 | val(i + 1) << 12;
    // Two symbols hold 12 bits for one byte, so the low four must be zero. Otherwise "Zh" would
    // decode to "f" just as "Zg" does, giving one value two spellings.
    if (v & 0xFFFF) return Fail(at_offset("invalid last symbol", sym[i + 1], i + 1));
    out.push_back(static_cast<char>(v >> 16));
  } else if (rest == 3) {
    const std::uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6;
    // The same rule for 18 bits holding two bytes: in "Zm9" the '9' is 61, which leaves 0x40 in
    // the low byte, while '8' (60) leaves zero.
    if (v & 0xFF) return Fail(at_offset("invalid last symbol", sym[i + 2], i + 2));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
  }
  return out;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_encode(as_chars(bytes)); }

Expected<std::string> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) return Fail(at_offset("invalid hex character", text[i], i));
  }
  if (text.size() % 2 != 0) return Fail(Error("odd number of hex digits"));
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Both digits are known to be valid here, so neither value is -1: "ab" gives 10 << 4 | 11, or
    // 0xAB.
    out[i] = static_cast<char>(hex_digit_value(text[2 * i]) << 4 |
                               hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return base64_encode(as_chars(bytes)); }

Expected<std::string> base64_decode(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Lets '=' through wherever it stands; its position is judged below, once the length is known
    // to be right.
    if (text[k] != '=' && kStdTable[static_cast<unsigned char>(text[k])] < 0) {
      return Fail(at_offset("invalid symbol", text[k], k));
    }
  }
  if (text.size() % 4 != 0) return Fail(Error("invalid input length " + std::to_string(text.size())));
  // Padding may only close the last group of four: "xx==" or "xxx=".
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two '=' are cut, so a third stays in sym and is caught by the search: "Z===" leaves
  // "Z=". With 0, 1 or 2 cut from a multiple of four, the remainder is 0, 3 or 2, never the 1 that
  // decode64 refuses.
  const std::string_view sym = text.substr(0, text.size() - pad);
  if (sym.find('=') != std::string_view::npos) return Fail(Error("invalid padding"));
  return decode64(sym, kStdTable, text.size());
}

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kUrlAlphabet, false); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64url_encode(as_chars(bytes));
}

Expected<std::string> base64url_decode(std::string_view text) {
  return decode64(text, kUrlTable, text.size());
}

std::string percent_encode(std::string_view bytes, bool lower_case_digits) {
  const char* digits = lower_case_digits ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  // A lower bound only: each escaped byte takes three characters, so the string may still grow.
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace brelm::base
