// The JSON form of a UUID in the conversation records: written as the
// 36-character lower-case hyphenated text; read from any of the four text
// forms base::parse_uuid accepts (hyphenated, 32 plain digits, braced, URN),
// hexadecimal digits of either case.
//
// Errors: a string that is none of the forms fails with
// "UUID parsing failed: <cause>"; any other JSON kind with
// "invalid type: <found>, expected a formatted UUID string".
#pragma once

#include <string>
#include <string_view>

#include "base/uuid.h"
#include "serde/codec.h"

namespace brelm::protocol {

struct UuidCodec {
  static constexpr std::string_view expected = "a formatted UUID string";
  template <class S>
  static serde::Status read(S& s, base::Uuid& out) {
    auto mark = s.mark();
    auto k = s.peek();
    if (!k) return serde::Fail(std::move(k).error());
    if (*k != serde::Kind::kString) {
      return serde::Fail(s.fail(mark, serde::invalid_type(s.found(), expected)));
    }
    std::string text;
    if (auto st = s.read_string(text, expected); !st) return st;
    auto u = base::parse_uuid(text);
    if (!u) {
      std::string msg(base::kUuidParseFailed);
      msg += ": ";
      msg += u.error().message;
      return serde::Fail(s.fail(mark, serde::Error(std::move(msg))));
    }
    out = *u;
    return {};
  }
  template <class P>
  static bool read_written(json::Tokenizer& t, base::Uuid& out) {
    std::string_view text;
    if (!serde::read_written_text(t, text)) return false;
    auto u = base::parse_uuid(text);
    if (!u) return false;
    out = *u;
    return true;
  }
  template <class W>
  static void write(W& w, const base::Uuid& v) {
    w.string(v.to_string());
  }
};

}  // namespace brelm::protocol
