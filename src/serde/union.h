// Readers of declared unions, over any source.
//
//   internally tagged  {"type":"file","name":...}: the tag may stand anywhere;
//                      every other pair is buffered until the tag is known,
//                      then read as the variant's record. Also the array form
//                      ["file", ...] with the tag first.
//   adjacently tagged  {"kind":"remove","content":{...}} in either order; the
//                      content is buffered only when it comes before the tag.
//   externally tagged  "name" for a variant without fields, {"name": fields}
//                      otherwise (the enumeration forms of each source).
//   untagged           the value is buffered and each variant tried in
//                      declared order; the first that reads wins.
//
// Buffered parts are read through a ContentSource; its errors get the
// position of the enclosing input on the way out.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "json/content.h"
#include "serde/describe.h"
#include "serde/error.h"
#include "serde/read.h"
#include "serde/source.h"
#include "serde/tree_source.h"

namespace brelm::serde {

// How source S names a null in its error messages ("null" in JSON, the
// YAML spellings in YAML), for content read back through a ContentSource.
template <class S>
NullText null_text_of(const S& s) {
  if constexpr (requires { s.null_text(); }) {
    return s.null_text();
  } else {
    return S::kNullText;
  }
}

namespace detail {

// A union's member is a std::variant or a class derived from one (types
// whose variant is copied in many places derive from it to define its
// special members once, out of line); reading works on the variant itself.
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v);  // unevaluated only

template <class U>
using union_variant_t = std::remove_reference_t<decltype(as_variant(
    std::declval<U&>().*(Describe<U>::value)))>;

template <class U>
std::string union_expectation(std::string_view what) {
  std::string out(what);
  out += Describe<U>::union_.name;
  return out;
}

template <class A>
std::string alternative_expectation() {
  if constexpr (DeclaredRecord<A>) {
    return record_expectation<A>();
  } else {
    return "a value";
  }
}

// How a variant's alternative is read once the variant is known.
template <class A, class Src>
Status read_alternative(Src& src, A& a) {
  if constexpr (std::is_same_v<A, Unit>) {
    auto n = src.take_null();
    if (!n) return Fail(std::move(n).error());
    if (!*n) return Fail(src.fail(src.mark(), invalid_type(src.found(), "unit")));
    return {};
  } else {
    return Codec<A>::read(src, a);
  }
}

template <class V, class Src>
struct AltTable {
  using Fn = Status (*)(Src&, V&);
  template <size_t I>
  static Status read(Src& src, V& v) {
    auto& a = v.template emplace<I>();
    return read_alternative(src, a);
  }
  // Internally tagged: a unit alternative ignores whatever else the object
  // held.
  template <size_t I>
  static Status read_fields(Src& src, V& v) {
    auto& a = v.template emplace<I>();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, Unit>) {
      return src.skip();
    } else {
      return read_alternative(src, a);
    }
  }
  template <size_t... I>
  static constexpr std::array<Fn, sizeof...(I)> make(std::index_sequence<I...>, bool fields) {
    return fields ? std::array<Fn, sizeof...(I)>{&read_fields<I>...}
                  : std::array<Fn, sizeof...(I)>{&read<I>...};
  }
  static constexpr size_t N = std::variant_size_v<V>;
  static constexpr auto plain = make(std::make_index_sequence<N>{}, false);
  static constexpr auto fields = make(std::make_index_sequence<N>{}, true);
};

template <class V>
bool alternative_is_unit(size_t i) {
  bool unit = false;
  for_each_index(
      [&](auto I) {
        if (I.value == i) {
          unit = std::is_same_v<std::variant_alternative_t<I.value, V>, Unit>;
        }
      },
      std::make_index_sequence<std::variant_size_v<V>>{});
  return unit;
}

// Reads alternative `i` of `v` from nothing at all: a unit alternative
// whose content was left out (read as null).
template <class V, class S>
Status read_absent_content(const S& s, size_t i, V& v) {
  json::Content null_content;
  ContentSource cs(null_content, null_text_of(s));
  return AltTable<V, ContentSource>::plain[i](cs, v);
}

// A source that can point errors of buffered values at the value itself
// (YAML) saves its place before buffering; others need nothing.
struct NoSavePoint {};

template <class S>
auto save_point(S& s) {
  if constexpr (requires { s.save(); }) {
    return s.save();
  } else {
    return NoSavePoint{};
  }
}

template <class S, class P, class M>
Error place_buffered_error(S& s, const P& saved, const ContentSource& cs, const M& mark,
                           Error e) {
  if constexpr (requires { s.locate_buffered(saved, cs.path(), std::move(e)); }) {
    return s.locate_buffered(saved, cs.path(), std::move(e));
  } else {
    return s.fail(mark, std::move(e));
  }
}

template <class U, class S>
Status read_internal(S& s, U& out) {
  using D = Describe<U>;
  using V = union_variant_t<U>;
  constexpr UnionOpts o = D::union_;
  auto mark = s.mark();
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  std::optional<size_t> idx;
  json::Content rest;
  bool array_form = false;
  const auto saved = save_point(s);
  if (*k == Kind::kMap) {
    if (auto st = s.enter_map(); !st) return st;
    json::Content::Map pairs;
    for (;;) {
      auto key = s.next_key(false);
      if (!key) return Fail(std::move(key).error());
      if (!*key) break;
      const Key& kk = **key;
      if (!kk.index && same_key(kk.text, o.tag)) {
        if (idx) return Fail(s.fail(mark, duplicate_field(o.tag)));
        auto tag_mark = s.mark();
        auto head = s.read_tag();
        if (!head) return Fail(std::move(head).error());
        auto r = resolve_variant<D>(s, *head, o.catch_all, tag_mark);
        if (!r) return Fail(std::move(r).error());
        idx = *r;
        continue;
      }
      json::Content name = kk.index ? json::Content(*kk.index) : json::Content(kk.text);
      auto v = s.buffer();
      if (!v) return Fail(std::move(v).error());
      pairs.emplace_back(std::move(name), std::move(*v));
    }
    if (!idx) return Fail(s.fail(mark, missing_field(o.tag)));
    rest = json::Content(std::move(pairs));
  } else if (*k == Kind::kSeq) {
    array_form = true;
    if (auto st = s.enter_seq(); !st) return st;
    auto more = s.next_element();
    if (!more) return Fail(std::move(more).error());
    if (!*more) return Fail(s.fail(mark, missing_field(o.tag)));
    auto tag_mark = s.mark();
    auto head = s.read_tag();
    if (!head) return Fail(std::move(head).error());
    auto r = resolve_variant<D>(s, *head, o.catch_all, tag_mark);
    if (!r) return Fail(std::move(r).error());
    idx = *r;
    json::Content::Seq items;
    for (;;) {
      auto m = s.next_element();
      if (!m) return Fail(std::move(m).error());
      if (!*m) break;
      auto v = s.buffer();
      if (!v) return Fail(std::move(v).error());
      items.push_back(std::move(*v));
    }
    if (alternative_is_unit<V>(*idx) && !items.empty()) {
      return Fail(s.fail(mark, invalid_length(items.size(), "0 elements in sequence")));
    }
    rest = json::Content(std::move(items));
  } else {
    return Fail(s.fail(mark, invalid_type(s.found(),
                                          union_expectation<U>("internally tagged enum "))));
  }
  ContentSource cs(rest, null_text_of(s), /*consume=*/true);
  V& v = out.*(D::value);
  if (auto st = AltTable<V, ContentSource>::fields[*idx](cs, v); !st) {
    if (array_form) return Fail(s.fail(mark, std::move(st).error()));
    return Fail(place_buffered_error(s, saved, cs, mark, std::move(st).error()));
  }
  return {};
}

template <class U, class S>
Status read_adjacent(S& s, U& out) {
  using D = Describe<U>;
  using V = union_variant_t<U>;
  constexpr UnionOpts o = D::union_;
  V& v = out.*(D::value);
  auto mark = s.mark();
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  auto read_tag = [&]() -> Result<size_t> {
    auto tag_mark = s.mark();
    auto head = s.read_tag();
    if (!head) return Fail(std::move(head).error());
    return resolve_variant<D>(s, *head, o.catch_all, tag_mark);
  };
  if (*k == Kind::kSeq) {
    if (auto st = s.enter_seq(); !st) return st;
    auto more = s.next_element();
    if (!more) return Fail(std::move(more).error());
    if (!*more) return Fail(s.fail(mark, invalid_length(0, union_expectation<U>(
                                                              "tuple struct "))));
    auto idx = read_tag();
    if (!idx) return Fail(std::move(idx).error());
    more = s.next_element();
    if (!more) return Fail(std::move(more).error());
    if (!*more) {
      if (!alternative_is_unit<V>(*idx)) {
        return Fail(s.fail(mark, invalid_length(1, union_expectation<U>("tuple struct "))));
      }
      return read_absent_content(s, *idx, v);
    }
    if (auto st = AltTable<V, S>::plain[*idx](s, v); !st) return st;
    return s.finish_seq(2);
  }
  if (*k != Kind::kMap) {
    return Fail(s.fail(mark, invalid_type(s.found(),
                                          union_expectation<U>("adjacently tagged enum "))));
  }
  if (auto st = s.enter_map(); !st) return st;
  std::optional<size_t> idx;
  std::optional<json::Content> pending;
  bool content_seen = false;
  for (;;) {
    auto key = s.next_key(false);
    if (!key) return Fail(std::move(key).error());
    if (!*key) break;
    const Key& kk = **key;
    if (!kk.index && same_key(kk.text, o.tag)) {
      if (idx) return Fail(s.fail(mark, duplicate_field(o.tag)));
      auto r = read_tag();
      if (!r) return Fail(std::move(r).error());
      idx = *r;
    } else if (!kk.index && same_key(kk.text, o.content)) {
      if (content_seen) return Fail(s.fail(mark, duplicate_field(o.content)));
      content_seen = true;
      if (idx) {
        if (auto st = AltTable<V, S>::plain[*idx](s, v); !st) return st;
      } else {
        auto c = s.buffer();
        if (!c) return Fail(std::move(c).error());
        pending = std::move(*c);
      }
    } else if (auto st = s.skip(); !st) {
      return st;
    }
  }
  if (!idx) return Fail(s.fail(mark, missing_field(o.tag)));
  if (pending) {
    ContentSource cs(*pending, null_text_of(s), /*consume=*/true);
    if (auto st = AltTable<V, ContentSource>::plain[*idx](cs, v); !st) {
      return Fail(s.fail(mark, std::move(st).error()));
    }
  } else if (!content_seen) {
    if (!alternative_is_unit<V>(*idx)) return Fail(s.fail(mark, missing_field(o.content)));
    if (auto st = read_absent_content(s, *idx, v); !st) return st;
  }
  return {};
}

template <class U, class S>
Status read_external(S& s, U& out) {
  using D = Describe<U>;
  using V = union_variant_t<U>;
  constexpr UnionOpts o = D::union_;
  V& v = out.*(D::value);
  auto mark = s.mark();
  auto head = s.begin_enum();
  if (!head) return Fail(std::move(head).error());
  auto idx = resolve_variant<D>(s, *head, o.catch_all, mark);
  if (!idx) return Fail(std::move(idx).error());
  if (alternative_is_unit<V>(*idx)) {
    (void)read_absent_content(s, *idx, v);
    return s.end_enum(*head, /*unit=*/true);
  }
  if (!head->object && head->form != EnumHead::Form::kTagged) {
    std::string exp;
    for_each_index(
        [&](auto I) {
          if (I.value == *idx) {
            exp = alternative_expectation<std::variant_alternative_t<I.value, V>>();
          }
        },
        std::make_index_sequence<std::variant_size_v<V>>{});
    return Fail(s.fail(mark, invalid_type("unit variant", exp)));
  }
  if (auto st = AltTable<V, S>::plain[*idx](s, v); !st) return st;
  return s.end_enum(*head, /*unit=*/false);
}

template <class U, class S>
Status read_untagged(S& s, U& out) {
  using D = Describe<U>;
  using V = union_variant_t<U>;
  auto mark = s.mark();
  auto c = s.buffer();
  if (!c) return Fail(std::move(c).error());
  V& v = out.*(D::value);
  for (size_t i = 0; i < std::variant_size_v<V>; ++i) {
    ContentSource cs(*c, null_text_of(s), /*consume=*/false);
    V trial;
    if (AltTable<V, ContentSource>::plain[i](cs, trial)) {
      v = std::move(trial);
      return {};
    }
  }
  return Fail(s.fail(mark, untagged_no_match(D::union_.name)));
}

}  // namespace detail

template <DeclaredUnion U, class S>
Status read_union(S& s, U& out) {
  switch (Describe<U>::union_.style) {
    case Tagging::kInternal: return detail::read_internal(s, out);
    case Tagging::kAdjacent: return detail::read_adjacent(s, out);
    case Tagging::kExternal: return detail::read_external(s, out);
    case Tagging::kUntagged: return detail::read_untagged(s, out);
  }
  return {};
}

template <DeclaredUnion U, class S>
Status read_flattened_union(S& s, U& u, json::Content rest) {
  ContentSource cs(rest, null_text_of(s), /*consume=*/true);
  return read_union(cs, u);
}

template <DeclaredUnion U, class W>
void write_union(W& w, const U& u);  // write.h

template <DeclaredUnion U>
struct Codec<U> {
  template <class S>
  static Status read(S& s, U& out) {
    return read_union(s, out);
  }
  template <class W>
  static void write(W& w, const U& v) {
    write_union(w, v);
  }
};

}  // namespace brelm::serde
