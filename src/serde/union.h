// Readers of declared unions, over any source.
//
//   internally tagged  {"type":"file","name":...}: the tag may stand anywhere;
//                      every other pair is buffered until the tag is known,
//                      then read as the variant's record. Also the array form
//                      ["file", ...] with the tag first. From text, an object
//                      whose tag comes first is read straight, unbuffered,
//                      with the buffered reading as the fallback that gives
//                      every failure (see read_internal_as).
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
#include <concepts>
#include <optional>
#include <span>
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
// whose variant is copied in many sources derive from it to define its
// special members once, out of line); reading works on the variant itself.
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v);  // unevaluated only

template <class U>
using union_variant_t = std::remove_reference_t<decltype(as_variant(
    std::declval<U&>().*(Describe<U>::value)))>;

// What the generic union readers need of one alternative: whether it is a
// unit (and how to make it the variant's value), and the options of a record
// alternative (for its "expected" text).
struct AltInfo {
  void (*set_unit)(void*) = nullptr;  // non-null for a unit alternative
  const RecordOpts* record = nullptr;
};

// A union as the generic readers see it; one per union, shared by sources.
struct UnionInfo {
  UnionOpts opts;
  std::span<const Variant> variants;
  const AltInfo* alts = nullptr;
  size_t count = 0;  // alternatives
};

// "<what><union name>".
std::string union_expectation(const UnionOpts& o, std::string_view what);
// The "expected" text of an alternative: its record's, or "a value".
std::string alternative_expectation(const AltInfo& a);

template <class U>
struct UnionLayout {
  using V = union_variant_t<U>;
  static constexpr size_t N = std::variant_size_v<V>;

  template <size_t I>
  static void set_unit(void* v) {
    static_cast<V*>(v)->template emplace<I>();
  }
  template <size_t I>
  static constexpr AltInfo alt() {
    using A = std::variant_alternative_t<I, V>;
    AltInfo a;
    if constexpr (std::is_same_v<A, Unit>) a.set_unit = &set_unit<I>;
    if constexpr (DeclaredRecord<A>) a.record = &Describe<A>::record;
    return a;
  }
  template <size_t... I>
  static constexpr std::array<AltInfo, N> make(std::index_sequence<I...>) {
    return {alt<I>()...};
  }
  static constexpr std::array<AltInfo, N> alts = make(std::make_index_sequence<N>{});
  static constexpr UnionInfo info{Describe<U>::union_,
                                  std::span<const Variant>(Describe<U>::variants),
                                  alts.data(), N};
};

// Reads one alternative of a variant (passed as void*) from source Src.
template <class Src>
using AltReadFn = Status (*)(Src&, void*);
// Reads one alternative of an internally tagged union from the members
// that follow its tag, the tag's key given.
template <class Src>
using AltRestFn = Status (*)(Src&, void*, std::string_view);

// A source that can read an internally tagged union straight, with a
// checkpoint to go back to (TextSource).
template <class S>
concept StraightSource = requires(S& s, const S& cs) {
  s.restore(cs.checkpoint());
  { cs.reading_straight() } -> std::same_as<bool>;
  s.set_reading_straight(true);
};

// The members after a unit alternative's tag: passed over, the tag given
// again refused.
template <class S>
Status skip_rest_of_map(S& s, std::string_view tag) {
  for (;;) {
    auto key = s.next_key(false);
    if (!key) return Fail(std::move(key).error());
    if (!*key) return {};
    if (!(*key)->index && same_key((*key)->text, tag)) {
      return Fail(s.fail(s.mark(), duplicate_field(tag)));
    }
    if (auto st = s.skip(); !st) return st;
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
  template <size_t I>
  static Status read(Src& src, void* v) {
    auto& a = static_cast<V*>(v)->template emplace<I>();
    return read_alternative(src, a);
  }
  // Internally tagged: a unit alternative ignores whatever else the object
  // held.
  template <size_t I>
  static Status read_fields(Src& src, void* v) {
    auto& a = static_cast<V*>(v)->template emplace<I>();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, Unit>) {
      return src.skip();
    } else {
      return read_alternative(src, a);
    }
  }
  // Untagged: the alternative is read into a variant of its own, which
  // replaces `v` only when it reads.
  template <size_t I>
  static Status read_trial(Src& src, void* v) {
    V trial;
    auto st = read<I>(src, &trial);
    if (st) *static_cast<V*>(v) = std::move(trial);
    return st;
  }
  // Internally tagged, straight: the members after the tag, for records
  // and units; other alternatives are read buffered (nullptr).
  template <size_t I>
  static Status read_rest(Src& src, void* v, std::string_view tag) {
    auto& a = static_cast<V*>(v)->template emplace<I>();
    using A = std::remove_cvref_t<decltype(a)>;
    if constexpr (std::is_same_v<A, Unit>) {
      return skip_rest_of_map(src, tag);
    } else {
      using R = RecordReads<A, Src>;
      return read_record_rest_as(src, static_cast<void*>(&a), RecordLayout<A>::info(),
                                 R::fns.data(), R::rest, tag);
    }
  }
  template <size_t I>
  static constexpr AltRestFn<Src> rest_fn() {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (std::is_same_v<A, Unit> || DeclaredRecord<A>) {
      return &read_rest<I>;
    } else {
      return nullptr;
    }
  }
  template <size_t... I>
  static constexpr std::array<AltRestFn<Src>, sizeof...(I)> make_rest(
      std::index_sequence<I...>) {
    return {rest_fn<I>()...};
  }
  template <size_t... I>
  static constexpr std::array<AltReadFn<Src>, sizeof...(I)> make_plain(
      std::index_sequence<I...>) {
    return {&read<I>...};
  }
  template <size_t... I>
  static constexpr std::array<AltReadFn<Src>, sizeof...(I)> make_fields(
      std::index_sequence<I...>) {
    return {&read_fields<I>...};
  }
  template <size_t... I>
  static constexpr std::array<AltReadFn<Src>, sizeof...(I)> make_trial(
      std::index_sequence<I...>) {
    return {&read_trial<I>...};
  }
  static constexpr size_t N = std::variant_size_v<V>;
  static constexpr auto plain = make_plain(std::make_index_sequence<N>{});
  static constexpr auto fields = make_fields(std::make_index_sequence<N>{});
  static constexpr auto trial = make_trial(std::make_index_sequence<N>{});
  static constexpr auto rest = make_rest(std::make_index_sequence<N>{});
};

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

// An internally tagged union read straight from a map whose first key is
// the tag: true when read; false when the map does not start with the tag
// or the alternative is read buffered only; or the failure.
template <class S>
Result<bool> read_internal_straight(S& s, void* v, const UnionInfo& u,
                                    const AltRestFn<S>* read_rest) {
  const UnionOpts& o = u.opts;
  if (auto st = s.enter_map(); !st) return Fail(std::move(st).error());
  auto key = s.next_key(false);
  if (!key) return Fail(std::move(key).error());
  if (!*key || (*key)->index || !same_key((*key)->text, o.tag)) return false;
  auto head = s.read_tag();
  if (!head) return Fail(std::move(head).error());
  auto idx = variant_index(*head, u.variants, o.catch_all);
  if (!idx) return Fail(std::move(idx).error());
  if (read_rest[*idx] == nullptr) return false;
  if (auto st = read_rest[*idx](s, v, o.tag); !st) return Fail(std::move(st).error());
  return true;
}

// The readers of each tagging style. One body per source, shared by every
// union: `v` is the union's variant; the tables read one alternative into
// it, from the source itself or from a ContentSource over what was
// buffered.
template <class S>
[[gnu::flatten]] Status read_internal_as(S& s, void* v, const UnionInfo& u,
                        const AltReadFn<ContentSource>* read_buffered_fields,
                        const AltRestFn<S>* read_rest_fields) {
  const UnionOpts& o = u.opts;
  auto mark = s.mark();
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  if constexpr (StraightSource<S>) {
    // Writers put the tag first: the members after it are then read
    // straight into the variant, which saves building every value twice
    // (as buffered content, then as what the variant holds). The straight
    // reading accepts only what the buffered one does and reads it alike;
    // whatever it cannot read, the outermost union it is part of reads
    // again buffered from its checkpoint, so every failure (and every
    // leniency of buffered input) stays what it was. A union inside a
    // straight reading leaves failures to that outermost one, so no text
    // is read more than twice.
    if (read_rest_fields != nullptr && *k == Kind::kMap) {
      const bool outermost = !s.reading_straight();
      const auto saved = s.checkpoint();
      s.set_reading_straight(true);
      auto r = read_internal_straight(s, v, u, read_rest_fields);
      if (outermost) s.set_reading_straight(false);
      if (r && *r) return {};
      if (!r && !outermost) return Fail(std::move(r).error());
      s.restore(saved);
    }
  }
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
        auto r = resolve_variant(s, *head, u.variants, o.catch_all, tag_mark);
        if (!r) return Fail(std::move(r).error());
        idx = *r;
        continue;
      }
      json::Content name = kk.index ? json::Content(*kk.index) : json::Content(kk.text);
      auto val = s.buffer();
      if (!val) return Fail(std::move(val).error());
      pairs.emplace_back(std::move(name), std::move(*val));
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
    auto r = resolve_variant(s, *head, u.variants, o.catch_all, tag_mark);
    if (!r) return Fail(std::move(r).error());
    idx = *r;
    json::Content::Seq items;
    for (;;) {
      auto m = s.next_element();
      if (!m) return Fail(std::move(m).error());
      if (!*m) break;
      auto val = s.buffer();
      if (!val) return Fail(std::move(val).error());
      items.push_back(std::move(*val));
    }
    if (u.alts[*idx].set_unit && !items.empty()) {
      return Fail(s.fail(mark, invalid_length(items.size(), "0 elements in sequence")));
    }
    rest = json::Content(std::move(items));
  } else {
    return Fail(s.fail(mark, invalid_type(s.found(),
                                          union_expectation(o, "internally tagged enum "))));
  }
  ContentSource cs(rest, null_text_of(s), /*consume=*/true);
  if (auto st = read_buffered_fields[*idx](cs, v); !st) {
    if (array_form) return Fail(s.fail(mark, std::move(st).error()));
    return Fail(place_buffered_error(s, saved, cs, mark, std::move(st).error()));
  }
  return {};
}

template <class S>
[[gnu::flatten]] Status read_adjacent_as(S& s, void* v, const UnionInfo& u, const AltReadFn<S>* read,
                        const AltReadFn<ContentSource>* read_buffered) {
  const UnionOpts& o = u.opts;
  auto mark = s.mark();
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  auto read_tag = [&]() -> Result<size_t> {
    auto tag_mark = s.mark();
    auto head = s.read_tag();
    if (!head) return Fail(std::move(head).error());
    return resolve_variant(s, *head, u.variants, o.catch_all, tag_mark);
  };
  if (*k == Kind::kSeq) {
    if (auto st = s.enter_seq(); !st) return st;
    auto more = s.next_element();
    if (!more) return Fail(std::move(more).error());
    if (!*more) {
      return Fail(s.fail(mark, invalid_length(0, union_expectation(o, "tuple struct "))));
    }
    auto idx = read_tag();
    if (!idx) return Fail(std::move(idx).error());
    more = s.next_element();
    if (!more) return Fail(std::move(more).error());
    if (!*more) {
      if (!u.alts[*idx].set_unit) {
        return Fail(s.fail(mark, invalid_length(1, union_expectation(o, "tuple struct "))));
      }
      u.alts[*idx].set_unit(v);
      return {};
    }
    if (auto st = read[*idx](s, v); !st) return st;
    return s.finish_seq(2);
  }
  if (*k != Kind::kMap) {
    return Fail(s.fail(mark, invalid_type(s.found(),
                                          union_expectation(o, "adjacently tagged enum "))));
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
        if (auto st = read[*idx](s, v); !st) return st;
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
    if (auto st = read_buffered[*idx](cs, v); !st) {
      return Fail(s.fail(mark, std::move(st).error()));
    }
  } else if (!content_seen) {
    if (!u.alts[*idx].set_unit) return Fail(s.fail(mark, missing_field(o.content)));
    u.alts[*idx].set_unit(v);
  }
  return {};
}

template <class S>
[[gnu::flatten]] Status read_external_as(S& s, void* v, const UnionInfo& u, const AltReadFn<S>* read) {
  const UnionOpts& o = u.opts;
  auto mark = s.mark();
  auto head = s.begin_enum();
  if (!head) return Fail(std::move(head).error());
  auto idx = resolve_variant(s, *head, u.variants, o.catch_all, mark);
  if (!idx) return Fail(std::move(idx).error());
  const AltInfo& alt = u.alts[*idx];
  if (alt.set_unit) {
    alt.set_unit(v);
    return s.end_enum(*head, /*unit=*/true);
  }
  if (!head->object && head->form != EnumHead::Form::kTagged) {
    return Fail(s.fail(mark, invalid_type("unit variant", alternative_expectation(alt))));
  }
  if (auto st = read[*idx](s, v); !st) return st;
  return s.end_enum(*head, /*unit=*/false);
}

template <class S>
[[gnu::flatten]] Status read_untagged_as(S& s, void* v, const UnionInfo& u,
                        const AltReadFn<ContentSource>* read_trial) {
  auto mark = s.mark();
  auto c = s.buffer();
  if (!c) return Fail(std::move(c).error());
  for (size_t i = 0; i < u.count; ++i) {
    ContentSource cs(*c, null_text_of(s), /*consume=*/false);
    if (read_trial[i](cs, v)) return {};
  }
  return Fail(s.fail(mark, untagged_no_match(u.opts.name)));
}

}  // namespace detail

// `X` is `extern` here (readers.cc instantiates them for the mapper's own
// sources).
#define BRELM_SERDE_UNION_READERS(X, S)                                                 \
  X template Status detail::read_internal_as<S>(S&, void*, const detail::UnionInfo&,    \
                                                const detail::AltReadFn<ContentSource>*, \
                                                const detail::AltRestFn<S>*);           \
  X template Status detail::read_adjacent_as<S>(S&, void*, const detail::UnionInfo&,    \
                                                const detail::AltReadFn<S>*,            \
                                                const detail::AltReadFn<ContentSource>*); \
  X template Status detail::read_external_as<S>(S&, void*, const detail::UnionInfo&,    \
                                                const detail::AltReadFn<S>*);           \
  X template Status detail::read_untagged_as<S>(S&, void*, const detail::UnionInfo&,    \
                                                const detail::AltReadFn<ContentSource>*)
BRELM_SERDE_UNION_READERS(extern, TextSource);
BRELM_SERDE_UNION_READERS(extern, YamlSource);
BRELM_SERDE_UNION_READERS(extern, ValueSource);
BRELM_SERDE_UNION_READERS(extern, ContentSource);

template <DeclaredUnion U, class S>
Status read_union(S& s, U& out) {
  using D = Describe<U>;
  using V = detail::union_variant_t<U>;
  using L = detail::UnionLayout<U>;
  V& var = out.*(D::value);
  void* v = &var;
  constexpr Tagging style = D::union_.style;
  if constexpr (style == Tagging::kInternal) {
    const detail::AltRestFn<S>* rest = nullptr;
    if constexpr (detail::StraightSource<S>) rest = detail::AltTable<V, S>::rest.data();
    return detail::read_internal_as(s, v, L::info,
                                    detail::AltTable<V, ContentSource>::fields.data(), rest);
  } else if constexpr (style == Tagging::kAdjacent) {
    return detail::read_adjacent_as(s, v, L::info, detail::AltTable<V, S>::plain.data(),
                                    detail::AltTable<V, ContentSource>::plain.data());
  } else if constexpr (style == Tagging::kExternal) {
    return detail::read_external_as(s, v, L::info, detail::AltTable<V, S>::plain.data());
  } else {
    return detail::read_untagged_as(s, v, L::info,
                                    detail::AltTable<V, ContentSource>::trial.data());
  }
}

template <DeclaredUnion U, class S>
Status read_flattened_union(S& s, U& u, json::Content rest) {
  ContentSource cs(rest, null_text_of(s), /*consume=*/true);
  return read_union(cs, u);
}

template <DeclaredUnion U, class W>
void write_union(W& w, const U& u);  // write.h

// Reads a union from text laid out as this program writes it (written.h,
// which defines it), for codecs of unions of their own.
template <class P, DeclaredUnion U>
bool read_written_union(json::Tokenizer& t, U& out);

template <DeclaredUnion U>
struct Codec<U> {
  static constexpr bool kAsDeclared = true;  // see Codec<R> in read.h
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
