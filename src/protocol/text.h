// Text fields of the conversation records.
//
// Text reaches these records from outside the program (tool output, file
// names, model and provider text) and may hold byte sequences that are not
// UTF-8. The JSON reader refuses such input, so a record written as it is
// would produce a log line that nobody could read back. Two guards:
//   - `sanitize_text` is applied where text enters a record (the factory
//     functions of message.h and content.h): invalid sequences become
//     U+FFFD;
//   - `TextCodec`, the codec of every text field declared in this
//     component, writes a lossy copy of any text that is still invalid, and
//     `JsonValueCodec` does the same for the strings and keys inside free
//     JSON values (tool arguments and results), so that no writer of these
//     records can emit a line a reader rejects.
// Reading is the plain string reader (JSON text is valid UTF-8 already).
#pragma once

#include <string>
#include <string_view>

#include "base/shared.h"
#include "base/shared_text.h"
#include "base/utf8.h"
#include "json/value.h"
#include "serde/codec.h"

namespace brelm::protocol {

// `text` with each invalid UTF-8 sequence replaced by U+FFFD; valid text is
// returned unchanged (moved, not copied).
std::string sanitize_text(std::string text);

struct TextCodec {
  static constexpr std::string_view expected = serde::Codec<std::string>::expected;
  template <class S>
  static serde::Status read(S& s, std::string& out) {
    return serde::Codec<std::string>::read(s, out);
  }
  template <class P>
  static bool read_written(json::Tokenizer& t, std::string& out) {
    return serde::read_written_with<P, serde::Codec<std::string>>(t, out);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    if (base::is_valid_utf8(v)) {
      w.string(v);
    } else {
      w.string(base::utf8_lossy(v));
    }
  }
  static bool empty(const std::string& v) { return v.empty(); }

  // A text that may share its bytes: read as an owned string, written from
  // whichever holds the bytes.
  template <class S>
  static serde::Status read(S& s, base::SharedText& out) {
    std::string text;
    auto st = read(s, text);
    if (st) out = std::move(text);
    return st;
  }
  template <class P>
  static bool read_written(json::Tokenizer& t, base::SharedText& out) {
    std::string text;
    if (!read_written<P>(t, text)) return false;
    out = std::move(text);
    return true;
  }
  template <class W>
  static void write(W& w, const base::SharedText& v) {
    write(w, v.str());
  }
  static bool empty(const base::SharedText& v) { return v.empty(); }
};

// `text` as a JSON string, sharing its bytes when they are shared.
inline json::Value text_value(const base::SharedText& text) {
  return json::Value::shared_text(text.share(), text.str());
}

// True when every string and key inside `v` is valid UTF-8. Walks the tree
// without recursion.
bool json_text_is_valid(const json::Value& v);
// A copy of `v` whose strings and keys have invalid sequences replaced.
json::Value sanitize_json_text(const json::Value& v);

struct JsonValueCodec {
  static constexpr std::string_view expected = serde::Codec<json::Value>::expected;
  template <class S>
  static serde::Status read(S& s, json::Value& out) {
    return serde::Codec<json::Value>::read(s, out);
  }
  template <class P>
  static bool read_written(json::Tokenizer& t, json::Value& out) {
    return serde::read_written_with<P, serde::Codec<json::Value>>(t, out);
  }
  template <class W>
  static void write(W& w, const json::Value& v) {
    if (json_text_is_valid(v)) {
      w.json(v);
    } else {
      w.json(sanitize_json_text(v));
    }
  }
};

// A free JSON value that must be an object ("invalid type: ..., expected a
// map" otherwise); written like `JsonValueCodec`.
struct JsonObjectCodec {
  static constexpr std::string_view expected = "a map";
  template <class S>
  static serde::Status read(S& s, json::Value& out) {
    auto mark = s.mark();
    auto k = s.peek();
    if (!k) return serde::Fail(std::move(k).error());
    if (*k != serde::Kind::kMap) {
      return serde::Fail(s.fail(mark, serde::invalid_type(s.found(), expected)));
    }
    return JsonValueCodec::read(s, out);
  }
  template <class W>
  static void write(W& w, const json::Value& v) {
    JsonValueCodec::write(w, v);
  }
};

// `Inner`'s form for a value kept in a base::Shared: read into a fresh
// value, written from the shared one.
template <class Inner>
struct SharedCodec {
  static constexpr std::string_view expected = Inner::expected;
  template <class S, class T>
  static serde::Status read(S& s, base::Shared<T>& out) {
    T value{};
    auto st = Inner::read(s, value);
    if (st) out = std::move(value);
    return st;
  }
  template <class W, class T>
  static void write(W& w, const base::Shared<T>& v) {
    Inner::write(w, v.get());
  }
};

// A field of text: `text_field("url", &TextCitation::url)`.
template <class R, class M>
constexpr auto text_field(std::string_view key, M R::*member) {
  return serde::field<TextCodec>(key, member);
}

}  // namespace brelm::protocol
