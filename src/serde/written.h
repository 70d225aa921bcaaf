// Reading values laid out exactly as this program writes them.
//
// The general readers (read.h, union.h) take every form an input may hold:
// members in any order, enumerations as one-key objects, union tags
// anywhere or as positions, records as positional arrays; and they say
// what is wrong. A reader on a hot path whose input is nearly always text
// this program wrote (the lines of a session log) may first try the written
// form, which comes from the same declarations: a record's members in
// declared order, each one present or left out as its write policy and
// presence allow; enumerations and union tags by name; a union in the
// object form of its tagging style (untagged ones are not read this way);
// free JSON values as any JSON. Values are pulled from a json::Tokenizer,
// which checks syntax, strings, numbers and nesting as every read does.
//
// What a written-form read accepts, the general reader accepts too, with
// the same value; at the first token the written form does not expect, the
// read stops with false, giving no reason and leaving the tokenizer inside
// the value: the caller then reads the text again through the general
// reader, which accepts it or says why not.
//
// The mapper's own codecs and the generic codecs of declared records,
// enumerations and unions know their written form; another codec reads
// nothing this way unless it says how, with a member
//   template <class P> static bool read_written(json::Tokenizer& t, T& out);
//
// A reader that needs part of a value passes over the rest by a policy P
// (`ReadAll` passes over nothing), a type with any of
//   template <class R> static constexpr bool passes_over(std::string_view key);
//       // the member of record R under `key` is left as it was
//   template <class U> static constexpr bool passes_over_variant(size_t i);
//   static void stand_in(U& u);
//       // a value of union U in variant i is left unread; `stand_in` says
//       // what it reads as
// What is passed over is still checked as JSON (json::Tokenizer::
// skip_value: syntax, escapes and UTF-8), but not built.
//
// `out` must be default-made: members that are absent keep their initial
// values, as the general reader leaves them.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/tokenizer.h"
#include "json/value.h"
#include "serde/codec.h"
#include "serde/describe.h"
#include "serde/read.h"
#include "serde/union.h"

namespace brelm::serde {

struct ReadAll {};

namespace written_detail {

using json::Token;

template <class P, class R>
constexpr bool passes_over(std::string_view key) {
  if constexpr (requires { P::template passes_over<R>(key); }) {
    return P::template passes_over<R>(key);
  } else {
    return false;
  }
}

template <class P, class U>
constexpr bool passes_over_variant(size_t i) {
  if constexpr (requires { P::template passes_over_variant<U>(i); }) {
    return P::template passes_over_variant<U>(i);
  } else {
    return false;
  }
}

// The codecs of the mapper whose values are of a shape known here, found
// through their bases (Codec<uint64_t> is an IntCodec, Codec<std::vector<T>>
// a VectorCodec).
template <class T, const std::string_view& N>
constexpr bool int_codec(const detail::IntCodec<T, N>*) {
  return true;
}
constexpr bool int_codec(const void*) { return false; }

template <class T, class E>
std::type_identity<E> vector_codec(const VectorCodec<T, E>*);
void vector_codec(const void*);
template <class T, class E>
std::type_identity<E> map_codec(const StringMapCodec<T, E>*);
void map_codec(const void*);

template <class C>
using vector_element_codec = decltype(vector_codec(static_cast<const C*>(nullptr)));
template <class C>
using map_value_codec = decltype(map_codec(static_cast<const C*>(nullptr)));

inline bool integer(json::Tokenizer& t, Integer& out) {
  switch (t.next()) {
    case Token::kU64: out = Integer{false, t.u64(), 0}; return true;
    case Token::kI64: out = Integer{true, 0, t.i64()}; return true;
    default: return false;
  }
}

// As a line source reads a string: unescaped text copied straight from
// the input.
inline bool string(json::Tokenizer& t, std::string& out) {
  if (t.next() != Token::kString) return false;
  if (t.string_escaped()) {
    out = t.take_string();
  } else {
    out.assign(t.string());
  }
  return true;
}

// The next token is the key `key`, which is taken. Inlined where the key is
// a constant, so that comparing it takes no call.
[[gnu::always_inline]] inline bool take_key(json::Tokenizer& t, std::string_view key) {
  if (t.peek() != Token::kKey) return false;
  const std::string_view k = t.string();
  if (k.size() != key.size() || __builtin_memcmp(k.data(), key.data(), key.size()) != 0) return false;
  t.next();
  return true;
}

// The variant a written name stands for, as the general readers resolve it.
inline std::optional<size_t> variant_named(std::string_view name, std::span<const Variant> variants,
                                           int catch_all) {
  const int i = detail::match_variant(variants, name);
  if (i >= 0) return static_cast<size_t>(i);
  if (catch_all >= 0) return static_cast<size_t>(catch_all);
  return std::nullopt;
}

template <class P, DeclaredRecord R>
bool members(json::Tokenizer& t, R& r);

}  // namespace written_detail

// Reads a value of V with codec C from its written form.
template <class P, class C, class V>
bool read_written_with(json::Tokenizer& t, V& out) {
  namespace wd = written_detail;
  using json::Token;
  if constexpr (requires { C::template read_written<P>(t, out); }) {
    return C::template read_written<P>(t, out);
  } else if constexpr (wd::int_codec(static_cast<const C*>(nullptr))) {
    Integer v;
    return wd::integer(t, v) && static_cast<bool>(detail::check_range(v, C::expected, out));
  } else if constexpr (std::is_same_v<C, Codec<bool>>) {
    if (t.next() != Token::kBool) return false;
    out = t.boolean();
    return true;
  } else if constexpr (std::is_same_v<C, Codec<double>>) {
    switch (t.next()) {
      case Token::kF64: out = t.f64(); return true;
      case Token::kU64: out = static_cast<double>(t.u64()); return true;
      case Token::kI64: out = static_cast<double>(t.i64()); return true;
      default: return false;
    }
  } else if constexpr (std::is_same_v<C, Codec<std::string>> || std::is_same_v<C, PathText>) {
    return wd::string(t, out);
  } else if constexpr (std::is_same_v<C, Codec<json::Value>>) {
    auto v = json::Value::read(t);
    if (!v) return false;
    out = std::move(*v);
    return true;
  } else if constexpr (!std::is_void_v<wd::vector_element_codec<C>>) {
    using E = typename wd::vector_element_codec<C>::type;
    out.clear();
    if (t.next() != Token::kBeginArray) return false;
    for (;;) {
      if (t.peek() == Token::kEndArray) {
        t.next();
        return true;
      }
      typename V::value_type item{};
      if (!read_written_with<P, E>(t, item)) return false;
      out.push_back(std::move(item));
    }
  } else if constexpr (!std::is_void_v<wd::map_value_codec<C>>) {
    using E = typename wd::map_value_codec<C>::type;
    out.clear();
    if (t.next() != Token::kBeginObject) return false;
    for (;;) {
      const Token k = t.next();
      if (k == Token::kEndObject) return true;
      if (k != Token::kKey) return false;
      std::string name(t.string());
      typename V::mapped_type v{};
      if (!read_written_with<P, E>(t, v)) return false;
      out.insert_or_assign(std::move(name), std::move(v));
    }
  } else if constexpr (requires { C::kAsDeclared; }) {
    if constexpr (DeclaredRecord<V>) {
      return t.next() == Token::kBeginObject && wd::members<P>(t, out) &&
             t.next() == Token::kEndObject;
    } else if constexpr (DeclaredEnum<V>) {
      if (t.next() != Token::kString) return false;
      using D = Describe<V>;
      const auto i = wd::variant_named(t.string(), D::variants, D::enumeration.catch_all);
      if (!i) return false;
      out = static_cast<V>(*i);
      return true;
    } else {
      return read_written_union<P>(t, out);
    }
  } else {
    return false;
  }
}

// Reads a value of T with T's codec from its written form.
template <class P = ReadAll, class T>
bool read_written(json::Tokenizer& t, T& out) {
  return read_written_with<P, Codec<T>>(t, out);
}

// Reads the members of record R from an object that is open, in declared
// order, up to the last of them; what comes next (a member of the
// enclosing line, or the object's end) is left to the caller, perhaps
// peeked.
template <class P = ReadAll, DeclaredRecord R>
bool read_written_members(json::Tokenizer& t, R& out) {
  return written_detail::members<P>(t, out);
}

namespace written_detail {

// One member under its presence rule, as detail::read_member reads it.
template <class P, class C, class M>
bool member(json::Tokenizer& t, M& m, Presence p) {
  if (p == Presence::kOptional || (is_optional_v<M> && p == Presence::kDefault)) {
    if (t.peek() == Token::kNull) {
      t.next();
      if constexpr (is_optional_v<M>) m.reset();
      return true;
    }
  }
  if constexpr (is_optional_v<M>) {
    typename M::value_type v{};
    if (!read_written_with<P, C>(t, v)) return false;
    m = std::move(v);
    return true;
  } else {
    return read_written_with<P, C>(t, m);
  }
}

template <class P, DeclaredRecord R>
bool members(json::Tokenizer& t, R& r) {
  bool ok = true;
  detail::for_each_index(
      [&](auto I) {
        if (!ok) return;
        constexpr auto f = detail::field_at<I.value>(detail::fields_of<R>);
        using M = typename decltype(f)::member_type;
        using C = typename decltype(f)::codec;
        if constexpr (f.flatten) {
          if constexpr (DeclaredRecord<M>) {
            ok = members<P>(t, r.*(f.member));
          } else {
            ok = false;  // a flattened union: its members may stand anywhere
          }
        } else if (!take_key(t, f.key)) {
          // Absent, as the writer leaves some members out; a missing one
          // keeps its initial value, unless it is required.
          ok = f.presence != Presence::kRequired;
        } else if constexpr (passes_over<P, R>(f.key)) {
          ok = t.skip_value();
        } else {
          ok = member<P, C>(t, r.*(f.member), f.presence);
        }
      },
      std::make_index_sequence<detail::field_count<R>>{});
  return ok;
}

// The value of alternative I of union U, as read_alternative reads it.
template <class P, class U, size_t I>
bool alternative(json::Tokenizer& t, U& u) {
  auto& a = (u.*(Describe<U>::value)).template emplace<I>();
  using A = std::remove_cvref_t<decltype(a)>;
  if constexpr (std::is_same_v<A, Unit>) {
    return t.next() == Token::kNull;
  } else {
    return read_written_with<P, Codec<A>>(t, a);
  }
}

// The members after an internally tagged union's tag, for alternative I.
template <class P, class U, size_t I>
bool alternative_members(json::Tokenizer& t, U& u) {
  auto& a = (u.*(Describe<U>::value)).template emplace<I>();
  using A = std::remove_cvref_t<decltype(a)>;
  if constexpr (std::is_same_v<A, Unit>) {
    return true;
  } else if constexpr (DeclaredRecord<A>) {
    return members<P>(t, a);
  } else {
    return false;
  }
}

// Makes alternative I, a unit, the union's value; false for any other.
template <class U, size_t I>
bool unit(U& u) {
  using A = std::variant_alternative_t<I, detail::union_variant_t<U>>;
  if constexpr (std::is_same_v<A, Unit>) {
    (u.*(Describe<U>::value)).template emplace<I>();
    return true;
  } else {
    return false;
  }
}

template <class U>
using AltFn = bool (*)(json::Tokenizer&, U&);

template <class P, class U, size_t... I>
constexpr std::array<AltFn<U>, sizeof...(I)> alternatives(std::index_sequence<I...>) {
  return {&alternative<P, U, I>...};
}
template <class P, class U, size_t... I>
constexpr std::array<AltFn<U>, sizeof...(I)> alternative_member_fns(std::index_sequence<I...>) {
  return {&alternative_members<P, U, I>...};
}
template <class U, size_t... I>
constexpr std::array<bool (*)(U&), sizeof...(I)> units(std::index_sequence<I...>) {
  return {&unit<U, I>...};
}
template <class P, class U, size_t... I>
constexpr std::array<bool, sizeof...(I)> passed_over(std::index_sequence<I...>) {
  return {passes_over_variant<P, U>(I)...};
}

template <class U>
inline constexpr size_t variant_count = std::variant_size_v<detail::union_variant_t<U>>;

}  // namespace written_detail

template <class P, DeclaredUnion U>
bool read_written_union(json::Tokenizer& t, U& out) {
  namespace wd = written_detail;
  using json::Token;
  using D = Describe<U>;
  constexpr UnionOpts o = D::union_;
  constexpr auto indices = std::make_index_sequence<wd::variant_count<U>>{};
  static constexpr auto kRead = wd::alternatives<P, U>(indices);
  static constexpr auto kUnit = wd::units<U>(indices);
  static constexpr auto kPassed = wd::passed_over<P, U>(indices);
  auto pass_over = [&](size_t i) {
    if constexpr (requires { P::stand_in(out); }) {
      if (kPassed[i]) {
        P::stand_in(out);
        return true;
      }
    }
    (void)i;
    return false;
  };
  if constexpr (o.style == Tagging::kAdjacent) {
    // {"<tag>":"<name>"} for a unit, {"<tag>":"<name>","<content>":<value>}.
    if (t.next() != Token::kBeginObject || !wd::take_key(t, o.tag) || t.next() != Token::kString) {
      return false;
    }
    const auto i = wd::variant_named(t.string(), D::variants, o.catch_all);
    if (!i) return false;
    if (t.peek() == Token::kEndObject) {
      t.next();
      return kUnit[*i](out);
    }
    if (!wd::take_key(t, o.content)) return false;
    if (pass_over(*i)) return t.skip_value() && t.next() == Token::kEndObject;
    return kRead[*i](t, out) && t.next() == Token::kEndObject;
  } else if constexpr (o.style == Tagging::kInternal) {
    // {"<tag>":"<name>", the alternative's members...}
    static constexpr auto kMembers = wd::alternative_member_fns<P, U>(indices);
    if (t.next() != Token::kBeginObject || !wd::take_key(t, o.tag) || t.next() != Token::kString) {
      return false;
    }
    const auto i = wd::variant_named(t.string(), D::variants, o.catch_all);
    if (!i) return false;
    if (pass_over(*i)) {
      for (Token k; (k = t.next()) != Token::kEndObject;) {
        if (k != Token::kKey || !t.skip_value()) return false;
      }
      return true;
    }
    return kMembers[*i](t, out) && t.next() == Token::kEndObject;
  } else if constexpr (o.style == Tagging::kExternal) {
    // "<name>" for a unit, {"<name>":<value>}.
    const Token k = t.next();
    if (k == Token::kString) {
      const auto i = wd::variant_named(t.string(), D::variants, o.catch_all);
      return i && kUnit[*i](out);
    }
    if (k != Token::kBeginObject || t.next() != Token::kKey) return false;
    const auto i = wd::variant_named(t.string(), D::variants, o.catch_all);
    if (!i) return false;
    if (pass_over(*i)) return t.skip_value() && t.next() == Token::kEndObject;
    return kRead[*i](t, out) && t.next() == Token::kEndObject;
  } else {
    return false;  // untagged: only trying each variant tells
  }
}

}  // namespace brelm::serde
