// Readers of declared records and enumerations, over any source.
//
//   Limits l;
//   auto st = serde::read(source, l);   // serde::Status
//
// The reader starts from a default-constructed value, so that fields
// declared `defaulted()` keep the member's initial value when missing.
// Unions are in union.h (they need buffered input).
#pragma once

#include <bitset>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/content.h"
#include "serde/codec.h"
#include "serde/describe.h"
#include "serde/error.h"
#include "serde/source.h"

namespace brelm::serde {

// Reads a union flattened into its record from the pairs the record left
// over (union.h).
template <DeclaredUnion U, class S>
Status read_flattened_union(S& s, U& u, json::Content rest);

namespace detail {

template <class F, size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}), ...);
}

// Length first, then the first byte, then the rest: most keys of a record
// differ in one of the first two.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

template <class R>
inline constexpr auto& fields_of = Describe<R>::fields;

template <class R>
inline constexpr size_t field_count =
    field_list_size<std::remove_cvref_t<decltype(Describe<R>::fields)>>::value;

// The field holding a flattened union, or -1. At most one per record: it
// takes every key the record's own fields leave over.
template <class R>
constexpr int flat_union_index();

template <class R>
constexpr size_t flat_count() {
  size_t n = 0;
  for_each_index(
      [&](auto I) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        using M = typename decltype(f)::member_type;
        if constexpr (DeclaredRecord<M>) {
          if (f.flatten) {
            n += flat_count<M>();
            return;
          }
        }
        if constexpr (DeclaredUnion<M>) {
          if (f.flatten) return;  // its keys are whatever the record leaves over
        }
        n += 1;
      },
      std::make_index_sequence<field_count<R>>{});
  return n;
}

// Reads one member under its presence rule.
template <class C, class M, class S>
Status read_member(S& s, M& m, Presence p) {
  // Null is absent for optional fields, and for std::optional members that
  // take a default when missing (they may be left off an array's end).
  if (p == Presence::kOptional || (is_optional_v<M> && p == Presence::kDefault)) {
    auto n = s.take_null();
    if (!n) return Fail(std::move(n).error());
    if (*n) {
      if constexpr (is_optional_v<M>) m.reset();
      return {};
    }
  } else if (p == Presence::kDefaultOrEmpty) {
    auto e = s.take_empty();
    if (!e) return Fail(std::move(e).error());
    if (*e) return {};
  }
  if constexpr (is_optional_v<M>) {
    typename M::value_type v{};
    if (auto st = C::read(s, v); !st) return st;
    m = std::move(v);
    return {};
  } else {
    return C::read(s, m);
  }
}

// The fields of R flattened into slots, with one read function per slot for
// source S. Slot order is declared order, flattened records in place.
template <class R, class S>
struct Slots {
  using Fn = Status (*)(S&, R&);
  struct Slot {
    std::string_view key;
    std::span<const std::string_view> aliases;
    Presence presence = Presence::kRequired;
    Fn read = nullptr;
    bool nested = false;  // belongs to a flattened record
  };
  static constexpr size_t kCount = flat_count<R>();

  template <size_t I>
  static Status read_own(S& s, R& r) {
    constexpr auto f = field_at<I>(fields_of<R>);
    using C = typename decltype(f)::codec;
    return read_member<C>(s, r.*(f.member), f.presence);
  }

  template <size_t I, size_t J>
  static Status read_flat(S& s, R& r) {
    constexpr auto f = field_at<I>(fields_of<R>);
    using M = typename decltype(f)::member_type;
    return Slots<M, S>::table[J].read(s, r.*(f.member));
  }

  static constexpr std::array<Slot, kCount> make() {
    std::array<Slot, kCount> t{};
    size_t k = 0;
    for_each_index(
        [&](auto I) {
          constexpr auto f = field_at<I.value>(fields_of<R>);
          using M = typename decltype(f)::member_type;
          if constexpr (DeclaredRecord<M>) {
            if constexpr (f.flatten) {
              for_each_index(
                  [&](auto J) {
                    auto sub = Slots<M, S>::table[J.value];
                    t[k++] = Slot{sub.key, sub.aliases, sub.presence,
                                  &read_flat<I.value, J.value>, true};
                  },
                  std::make_index_sequence<Slots<M, S>::kCount>{});
              return;
            }
          }
          if constexpr (DeclaredUnion<M>) {
            if constexpr (f.flatten) return;
          }
          t[k++] = Slot{f.key, f.aliases, f.presence, &read_own<I.value>, false};
        },
        std::make_index_sequence<field_count<R>>{});
    return t;
  }
  static constexpr std::array<Slot, kCount> table = make();

  // Key matcher: length first, then bytes; no allocation.
  static int match(const Key& key) {
    if (key.index) {
      return *key.index < kCount ? static_cast<int>(*key.index) : -1;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (same_key(table[i].key, key.text)) return static_cast<int>(i);
      for (std::string_view a : table[i].aliases) {
        if (same_key(a, key.text)) return static_cast<int>(i);
      }
    }
    return -1;
  }

  static std::string key_list() {
    std::vector<std::string_view> names;
    for (const Slot& s : table) {
      names.push_back(s.key);
      for (std::string_view a : s.aliases) names.push_back(a);
    }
    return name_list(names);
  }
};

template <class R>
constexpr int flat_union_index() {
  int idx = -1;
  for_each_index(
      [&](auto I) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        using M = typename decltype(f)::member_type;
        if constexpr (DeclaredUnion<M>) {
          if (f.flatten) idx = static_cast<int>(I.value);
        }
      },
      std::make_index_sequence<field_count<R>>{});
  return idx;
}

inline bool defaults_when_missing(Presence p) {
  return p == Presence::kDefault || p == Presence::kDefaultOrEmpty;
}

// Whether the input has a positional form of records (JSON does, settings
// YAML does not).
template <class S>
constexpr bool record_arrays() {
  if constexpr (requires { S::kRecordArrays; }) {
    return S::kRecordArrays;
  } else {
    return true;
  }
}

template <class R>
std::string record_expectation() {
  constexpr RecordOpts o = Describe<R>::record;
  std::string out(o.expect_prefix);
  out += o.name;
  return out;
}

template <class R, class S>
Status read_record_fields_of_map(S& s, R& out, const auto& map_mark) {
  using T = Slots<R, S>;
  constexpr RecordOpts o = Describe<R>::record;
  constexpr int kUnion = flat_union_index<R>();
  std::bitset<T::kCount> seen;
  json::Content::Map rest;  // the pairs left over for a flattened union
  for (;;) {
    auto key = s.next_key(false);
    if (!key) return Fail(std::move(key).error());
    if (!*key) break;
    int slot = T::match(**key);
    if constexpr (kUnion >= 0) {
      if (slot < 0) {
        const Key& k = **key;
        json::Content name = k.index ? json::Content(*k.index) : json::Content(k.text);
        auto v = s.buffer();
        if (!v) return Fail(std::move(v).error());
        rest.emplace_back(std::move(name), std::move(*v));
        continue;
      }
    }
    if (slot < 0) {
      if (o.unknown == Unknown::kDeny) {
        std::string name = (*key)->index ? std::to_string(*(*key)->index)
                                         : std::string((*key)->text);
        return Fail(s.fail(s.key_mark(), unknown_field(name, T::key_list())));
      }
      if (auto st = s.skip(); !st) return st;
      continue;
    }
    if (seen[static_cast<size_t>(slot)] && o.duplicates == Duplicates::kError) {
      return Fail(s.fail(map_mark, duplicate_field(T::table[slot].key)));
    }
    seen.set(static_cast<size_t>(slot));
    if (auto st = T::table[slot].read(s, out); !st) return st;
  }
  for (size_t i = 0; i < T::kCount; ++i) {
    if (!seen[i] && T::table[i].presence == Presence::kRequired) {
      return Fail(s.fail(map_mark, missing_field(T::table[i].key)));
    }
  }
  if constexpr (kUnion >= 0) {
    constexpr auto f = field_at<static_cast<size_t>(kUnion)>(fields_of<R>);
    auto st = read_flattened_union(s, out.*(f.member), json::Content(std::move(rest)));
    if (!st) return Fail(s.fail(map_mark, std::move(st).error()));
  }
  return {};
}

template <class R, class S>
Status read_record_array(S& s, R& out, const auto& mark) {
  using T = Slots<R, S>;
  constexpr RecordOpts o = Describe<R>::record;
  if (auto st = s.enter_seq(); !st) return st;
  bool ended = false;
  for (size_t i = 0; i < T::kCount; ++i) {
    if (!ended) {
      auto more = s.next_element();
      if (!more) return Fail(std::move(more).error());
      ended = !*more;
    }
    if (ended) {
      if (o.short_array_absent || defaults_when_missing(T::table[i].presence)) {
        continue;
      }
      return Fail(s.fail(mark, invalid_length(i, with_elements(record_expectation<R>(),
                                                               T::kCount))));
    }
    if (auto st = T::table[i].read(s, out); !st) return st;
  }
  if (!ended) return s.finish_seq(T::kCount);
  return {};
}

}  // namespace detail

// The fields of record R as read from source S, for readers that walk a
// record's members themselves (a line format that first picks the record
// from one of its members): `kCount` slots in declared order with flattened
// records in place; `match(key)` gives a slot or -1; `table[i]` holds the
// `key`, its `presence` and `read(source, record)`.
template <class R, class S>
using FieldSlots = detail::Slots<R, S>;

// Reads a declared record from the next value: a map, a positional array
// (when the record allows it) or, on YAML, an empty value.
template <DeclaredRecord R, class S>
Status read_record(S& s, R& out) {
  constexpr RecordOpts o = Describe<R>::record;
  auto mark = s.mark();
  auto e = s.take_empty();
  if (!e) return Fail(std::move(e).error());
  if (*e) {
    using T = detail::Slots<R, S>;
    for (size_t i = 0; i < T::kCount; ++i) {
      if (T::table[i].presence == Presence::kRequired) {
        return Fail(s.fail(mark, missing_field(T::table[i].key)));
      }
    }
    return {};
  }
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  if (*k == Kind::kMap) {
    if (auto st = s.enter_map(); !st) return st;
    return detail::read_record_fields_of_map(s, out, mark);
  }
  if (*k == Kind::kSeq && o.array_form && detail::record_arrays<S>()) {
    return detail::read_record_array(s, out, mark);
  }
  return Fail(s.fail(mark, invalid_type(s.found(), detail::record_expectation<R>())));
}

// ---- enumerations ----------------------------------------------------------------

namespace detail {

template <class Desc>
std::string variant_list() {
  std::vector<std::string_view> names;
  for (const Variant& v : Desc::variants) {
    for (std::string_view n : v.names()) names.push_back(n);
  }
  return name_list(names, "there are no variants");
}

// Matches a name against the read names of every variant; -1 when none.
template <class Desc>
int match_variant(std::string_view name) {
  for (size_t i = 0; i < Desc::variants.size(); ++i) {
    for (std::string_view n : Desc::variants[i].names()) {
      if (same_key(n, name)) return static_cast<int>(i);
    }
  }
  return -1;
}

// Resolves an enumeration head to a variant index, or the error the head
// deserves: unknown name, position out of range.
template <class Desc, class S>
Result<size_t> resolve_variant(S& s, const EnumHead& head, int catch_all,
                               const auto& mark) {
  const size_t n = Desc::variants.size();
  if (head.form == EnumHead::Form::kIndex) {
    if (head.index < n) return static_cast<size_t>(head.index);
    if (catch_all >= 0) return static_cast<size_t>(catch_all);
    return Fail(s.fail(mark, invalid_value(found_uint(head.index),
                                           variant_index_expectation(n))));
  }
  int i = match_variant<Desc>(head.name);
  if (i >= 0) return static_cast<size_t>(i);
  if (catch_all >= 0) return static_cast<size_t>(catch_all);
  return Fail(s.fail(mark, unknown_variant(head.name, variant_list<Desc>())));
}

}  // namespace detail

template <DeclaredEnum E, class S>
Status read_enum(S& s, E& out) {
  using D = Describe<E>;
  auto mark = s.mark();
  auto head = s.begin_enum();
  if (!head) return Fail(std::move(head).error());
  auto idx = detail::resolve_variant<D>(s, *head, D::enumeration.catch_all, mark);
  if (!idx) return Fail(std::move(idx).error());
  if (auto st = s.end_enum(*head, /*unit=*/true); !st) return st;
  out = static_cast<E>(*idx);
  return {};
}

template <DeclaredRecord R, class W>
void write_record(W& w, const R& r);  // write.h

template <DeclaredRecord R>
struct Codec<R> {
  template <class S>
  static Status read(S& s, R& out) {
    return read_record(s, out);
  }
  template <class W>
  static void write(W& w, const R& v) {
    write_record(w, v);
  }
};

template <DeclaredEnum E>
struct Codec<E> {
  template <class S>
  static Status read(S& s, E& out) {
    return read_enum(s, out);
  }
  template <class W>
  static void write(W& w, const E& v) {
    w.string(Describe<E>::variants[static_cast<size_t>(v)].name);
  }
};

// Reads any declared or codec-backed value.
template <class T, class S>
Status read(S& s, T& out) {
  return Codec<T>::read(s, out);
}

}  // namespace brelm::serde
