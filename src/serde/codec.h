// Value codecs: how one value of a C++ type is read from any source and
// written to any sink (sources: source.h; sinks: write.h).
//
//   template <> struct Codec<T> {
//     static constexpr std::string_view expected = "...";   // for messages
//     template <class S> static Status read(S& s, T& out);
//     template <class W> static void write(W& w, const T& v);
//     static bool empty(const T& v);                        // optional
//   };
//
// Scalars: bool, u8/u16/u32/u64, `Usize` (named "usize" in messages), i64,
// f64 and std::string; free values: json::Value, json::RawJson and
// yaml::Value. Containers: std::vector<T>, std::optional<T> (null is
// absent), std::map<std::string, T> (sorted; a repeated key keeps its last
// value). Declared records, enumerations and unions get their codec from
// read.h. A custom codec for a type of its own (UUIDs, durations) is a
// struct of the same shape handed to `field<C>`.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/raw.h"
#include "json/value.h"
#include "yaml/value.h"
#include "serde/describe.h"
#include "serde/error.h"
#include "serde/source.h"

namespace brelm::serde {

// Read a value of T with T's codec; used by codecs of nested types.
template <class T, class S>
Status read_value(S& s, T& out) {
  return Codec<T>::read(s, out);
}

// ---- the written form (written.h) ------------------------------------------------

// Reads a value of V with codec C from text laid out as this program writes
// it, taking what policy P does not pass over; false where the text is laid
// out otherwise. Declared here for codecs that read their written form
// through other codecs; defined in written.h, which says what the form is.
template <class P, class C, class V>
bool read_written_with(json::Tokenizer& t, V& out);
// The kind of the value that comes next in such a read; nothing at a fault.
std::optional<Kind> peek_written(json::Tokenizer& t);
// A string value's text, valid until the tokenizer moves on.
bool read_written_text(json::Tokenizer& t, std::string_view& out);

// ---- integers ----------------------------------------------------------------

namespace detail {

template <class T>
Status check_range(const Integer& v, std::string_view name, T& out) {
  if (v.negative) {
    if constexpr (std::is_signed_v<T>) {
      if (v.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.i);
        return {};
      }
    }
    return Fail(invalid_value(found_int(v.i), name));
  }
  if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return Fail(invalid_value(found_uint(v.u), name));
  }
  out = static_cast<T>(v.u);
  return {};
}

template <class T, const std::string_view& Name>
struct IntCodec {
  static constexpr std::string_view expected = Name;
  template <class S>
  static Status read(S& s, T& out) {
    auto mark = s.mark();
    auto v = s.read_integer(expected, std::is_signed_v<T>);
    if (!v) return Fail(std::move(v).error());
    if (auto st = check_range(*v, expected, out); !st) {
      return Fail(s.fail(mark, std::move(st).error()));
    }
    return {};
  }
  template <class W>
  static void write(W& w, const T& v) {
    if constexpr (std::is_signed_v<T>) {
      w.int64(static_cast<int64_t>(v));
    } else {
      w.uint64(static_cast<uint64_t>(v));
    }
  }
};

inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kI32 = "i32";

}  // namespace detail

template <>
struct Codec<uint8_t> : detail::IntCodec<uint8_t, detail::kU8> {};
template <>
struct Codec<uint16_t> : detail::IntCodec<uint16_t, detail::kU16> {};
template <>
struct Codec<uint32_t> : detail::IntCodec<uint32_t, detail::kU32> {};
template <>
struct Codec<uint64_t> : detail::IntCodec<uint64_t, detail::kU64> {};
template <>
struct Codec<int64_t> : detail::IntCodec<int64_t, detail::kI64> {};
template <>
struct Codec<int32_t> : detail::IntCodec<int32_t, detail::kI32> {};
// A machine-word size: 64 bits here, named "usize" in messages. Picked per
// field: `field<serde::Usize>("max_body_size", &ServerYaml::max_body_size)`.
struct Usize : detail::IntCodec<uint64_t, detail::kUsize> {};

// ---- other scalars -------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <class S>
  static Status read(S& s, bool& out) {
    auto v = s.read_bool(expected);
    if (!v) return Fail(std::move(v).error());
    out = *v;
    return {};
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
  static bool empty(bool v) { return !v; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  template <class S>
  static Status read(S& s, double& out) {
    auto v = s.read_float(expected);
    if (!v) return Fail(std::move(v).error());
    out = *v;
    return {};
  }
  template <class W>
  static void write(W& w, double v) {
    w.float64(v);
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <class S>
  static Status read(S& s, std::string& out) {
    return s.read_string(out, expected);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  static bool empty(const std::string& v) { return v.empty(); }
};

// A file-system path kept exactly as written; only its expectation text
// differs from a string's.
struct PathText {
  static constexpr std::string_view expected = "path string";
  template <class S>
  static Status read(S& s, std::string& out) {
    return s.read_string(out, expected);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  static bool empty(const std::string& v) { return v.empty(); }
};

// ---- containers ------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  template <class S>
  static Status read(S& s, std::optional<T>& out) {
    auto n = s.take_null();
    if (!n) return Fail(std::move(n).error());
    if (*n) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = Codec<T>::read(s, v); !st) return st;
    out = std::move(v);
    return {};
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Never reserve more than this many bytes ahead for elements the input
// announces; beyond it, a list grows only as elements are read.
inline constexpr size_t kMaxReserveBytes = 1 << 20;

template <class T, class C = Codec<T>>
struct VectorCodec {
  static constexpr std::string_view expected = "a sequence";
  template <class S>
  static Status read(S& s, std::vector<T>& out) {
    out.clear();
    auto mark = s.mark();
    auto e = s.take_empty();
    if (!e) return Fail(std::move(e).error());
    if (*e) return {};
    auto k = s.peek();
    if (!k) return Fail(std::move(k).error());
    if (*k != Kind::kSeq) {
      return Fail(s.fail(mark, invalid_type(s.found(), expected)));
    }
    if (auto hint = s.size_hint()) {
      out.reserve(std::min<size_t>(*hint, kMaxReserveBytes / sizeof(T) + 1));
    }
    if (auto st = s.enter_seq(); !st) return st;
    for (;;) {
      auto more = s.next_element();
      if (!more) return Fail(std::move(more).error());
      if (!*more) return {};
      T item{};
      if (auto st = C::read(s, item); !st) return st;
      out.push_back(std::move(item));
    }
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) C::write(w, item);
    w.end_array();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

// Maps from text: keys read as text, entries kept in ascending byte order,
// a repeated key keeps the value that stood last.
template <class T, class C = Codec<T>>
struct StringMapCodec {
  static constexpr std::string_view expected = "a map";
  template <class S>
  static Status read(S& s, std::map<std::string, T>& out) {
    out.clear();
    auto mark = s.mark();
    auto e = s.take_empty();
    if (!e) return Fail(std::move(e).error());
    if (*e) return {};
    auto k = s.peek();
    if (!k) return Fail(std::move(k).error());
    if (*k != Kind::kMap) {
      return Fail(s.fail(mark, invalid_type(s.found(), expected)));
    }
    if (auto st = s.enter_map(); !st) return st;
    for (;;) {
      auto key = s.next_key(/*text_only=*/true);
      if (!key) return Fail(std::move(key).error());
      if (!*key) return {};
      std::string name((*key)->text);
      T v{};
      if (auto st = C::read(s, v); !st) return st;
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  template <class W>
  static void write(W& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      C::write(w, item);
    }
    w.end_object();
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> : StringMapCodec<T> {};

// A free JSON value: any JSON, null included, integer and float kinds kept.
template <>
struct Codec<json::Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  template <class S>
  static Status read(S& s, json::Value& out) {
    auto v = s.read_json();
    if (!v) return Fail(std::move(v).error());
    out = std::move(*v);
    return {};
  }
  template <class W>
  static void write(W& w, const json::Value& v) {
    w.json(v);
  }
};

// A free JSON value kept as its checked text (json/raw.h), for values that
// are passed along rather than looked into. Read from text, it is checked
// and copied, failing where a json::Value would fail; from any other
// source it is read as a json::Value and written compact. Written as it
// is.
template <>
struct Codec<json::RawJson> {
  static constexpr std::string_view expected = Codec<json::Value>::expected;
  template <class S>
  static Status read(S& s, json::RawJson& out) {
    if constexpr (requires { s.read_raw_json(); }) {
      auto r = s.read_raw_json();
      if (!r) return Fail(std::move(r).error());
      out = std::move(*r);
    } else {
      auto v = s.read_json();
      if (!v) return Fail(std::move(v).error());
      out = json::RawJson::from_value(*v);
    }
    return {};
  }
  template <class W>
  static void write(W& w, const json::RawJson& v) {
    w.raw_json(v);
  }
};

// A free YAML value (YAML input only): the node read whole, tags kept.
template <>
struct Codec<yaml::Value> {
  static constexpr std::string_view expected = "any YAML value";
  template <class S>
  static Status read(S& s, yaml::Value& out) {
    if constexpr (requires { s.read_yaml(); }) {
      auto v = s.read_yaml();
      if (!v) return Fail(std::move(v).error());
      out = std::move(*v);
      return {};
    } else {
      return Fail(s.fail(s.mark(), invalid_type(s.found(), "a YAML document")));
    }
  }
  template <class W>
  static void write(W& w, const yaml::Value& v) {
    w.yaml(v);
  }
};

}  // namespace brelm::serde
