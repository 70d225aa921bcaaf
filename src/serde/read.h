// Readers of declared records and enumerations, over any source.
//
//   Limits l;
//   auto st = serde::read(source, l);   // serde::Status
//
// The reader starts from a default-constructed value, so that fields
// declared `defaulted()` keep the member's initial value when missing.
// Unions are in union.h (they need buffered input).
#pragma once

#include <array>
#include <bitset>
#include <cstring>
#include <optional>
#include <span>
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

template <class R>
constexpr size_t flat_count();

// The slots of R in order: own(I) for field I when it is a slot of its
// own, sub(I, J) for slot J of field I when it is a flattened record. A
// flattened union has no slot: its keys are whatever the record leaves
// over.
template <class R, class Own, class Sub>
constexpr void for_each_slot(Own&& own, Sub&& sub) {
  for_each_index(
      [&](auto I) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        using M = typename decltype(f)::member_type;
        if constexpr (DeclaredRecord<M>) {
          if constexpr (f.flatten) {
            for_each_index([&](auto J) { sub(I, J); },
                           std::make_index_sequence<flat_count<M>()>{});
            return;
          }
        }
        if constexpr (DeclaredUnion<M>) {
          if constexpr (f.flatten) return;
        }
        own(I);
      },
      std::make_index_sequence<field_count<R>>{});
}

template <class R>
constexpr size_t flat_count() {
  size_t n = 0;
  for_each_slot<R>([&](auto) { ++n; }, [&](auto, auto) { ++n; });
  return n;
}

// Reads one member under its presence rule.
template <class C, class M, class S>
Status read_member(S& s, M& m, Presence p) {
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

// A record as the generic readers see it: its options and its slots (the
// fields flattened, in declared order with flattened records in place), each
// with its key, further read names and presence. One set of tables per
// record, shared by every source (only the read functions are per source),
// and free of pointers: texts are offsets into the record's own characters,
// so the tables are read-only data the loader never relocates.
struct TextRef {
  uint16_t off = 0;
  uint16_t len = 0;
};

struct SlotName {
  TextRef key;
  uint16_t alias_first = 0;  // into the record's alias table
  uint8_t alias_count = 0;
  Presence presence = Presence::kRequired;
};

struct RecordHead {
  TextRef name;
  TextRef prefix;
  uint16_t count = 0;
  Unknown unknown = Unknown::kSkip;
  Duplicates duplicates = Duplicates::kError;
  bool array_form = true;
  bool short_array_absent = false;
  bool short_array_as_keys = false;
  bool unique_names = false;  // no key or alias stands twice
};

// A view of one record's tables, made where a reader starts.
struct RecordInfo {
  const RecordHead* head = nullptr;
  const SlotName* slots = nullptr;
  const TextRef* aliases = nullptr;
  const char* text = nullptr;

  size_t count() const { return head->count; }
  std::string_view str(TextRef t) const { return {text + t.off, t.len}; }
  std::string_view key(size_t i) const { return str(slots[i].key); }
  Presence presence(size_t i) const { return slots[i].presence; }
  std::string_view alias(size_t i, size_t j) const {
    return str(aliases[slots[i].alias_first + j]);
  }
};

// The seen-field set of a record read is a fixed bitset.
inline constexpr size_t kMaxSlots = 256;

// Slot of `key` (its key or an alias, or a position), or -1. Keys mostly
// come in declared order: when the record's names are unique, slot `hint`
// (the one after the last key read) is tried first.
inline int match_slot(const RecordInfo& r, const Key& key, size_t hint = kMaxSlots) {
  const size_t n = r.count();
  if (key.index) {
    return *key.index < n ? static_cast<int>(*key.index) : -1;
  }
  if (hint < n && r.head->unique_names && same_key(r.key(hint), key.text)) {
    return static_cast<int>(hint);
  }
  for (size_t i = 0; i < n; ++i) {
    const SlotName& slot = r.slots[i];
    if (same_key(r.str(slot.key), key.text)) return static_cast<int>(i);
    for (size_t j = 0; j < slot.alias_count; ++j) {
      if (same_key(r.str(r.aliases[slot.alias_first + j]), key.text)) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}
// Every key and alias, for "expected one of ..." messages.
std::string slot_key_list(const RecordInfo& r);
// "struct Name" (or the options' own prefix).
std::string record_expectation(const RecordInfo& r);
std::string record_expectation(const RecordOpts& o);

template <class S>
using SlotReadFn = Status (*)(S&, void*);
// Reads the flattened union of a record from the pairs its fields left over.
template <class S>
using RestReadFn = Status (*)(S&, void*, json::Content);

// One slot while the tables are built (compile time only).
struct FlatSlot {
  std::string_view key;
  std::span<const std::string_view> aliases;
  Presence presence = Presence::kRequired;
};

template <size_t N, size_t A, size_t T>
struct RecordTables {
  RecordHead head;
  std::array<SlotName, N> slots{};
  std::array<TextRef, A> aliases{};
  std::array<char, T> text{};
};

// The tables of a record are computed by functions at namespace scope,
// not by members of RecordLayout: a static member's initialiser runs while
// the class is incomplete, where clang does not yet see the bodies of its
// member functions.
template <class R>
consteval std::array<FlatSlot, flat_count<R>()> layout_flat() {
  std::array<FlatSlot, flat_count<R>()> t{};
  size_t k = 0;
  for_each_slot<R>(
      [&](auto I) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        t[k++] = FlatSlot{f.key, f.aliases, f.presence};
      },
      [&](auto I, auto J) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        using M = typename decltype(f)::member_type;
        t[k++] = layout_flat<M>()[J.value];
      });
  return t;
}

template <class R>
consteval size_t layout_alias_total() {
  size_t n = 0;
  for (const FlatSlot& f : layout_flat<R>()) n += f.aliases.size();
  return n;
}

template <class R>
consteval size_t layout_text_total() {
  constexpr RecordOpts o = Describe<R>::record;
  size_t n = o.name.size() + o.expect_prefix.size();
  for (const FlatSlot& f : layout_flat<R>()) {
    n += f.key.size();
    for (std::string_view a : f.aliases) n += a.size();
  }
  return n;
}

template <class R>
consteval bool layout_names_unique() {
  std::array<std::string_view, flat_count<R>() + layout_alias_total<R>()> all{};
  size_t n = 0;
  for (const FlatSlot& f : layout_flat<R>()) {
    all[n++] = f.key;
    for (std::string_view a : f.aliases) all[n++] = a;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (all[i] == all[j]) return false;
    }
  }
  return true;
}

template <class R>
using LayoutTables =
    RecordTables<flat_count<R>(), layout_alias_total<R>(), layout_text_total<R>()>;

template <class R>
consteval LayoutTables<R> layout_tables() {
  LayoutTables<R> t{};
  size_t at = 0;
  auto put = [&](std::string_view v) {
    TextRef r{static_cast<uint16_t>(at), static_cast<uint16_t>(v.size())};
    for (char c : v) t.text[at++] = c;
    return r;
  };
  constexpr RecordOpts o = Describe<R>::record;
  t.head.name = put(o.name);
  t.head.prefix = put(o.expect_prefix);
  t.head.count = static_cast<uint16_t>(flat_count<R>());
  t.head.unknown = o.unknown;
  t.head.duplicates = o.duplicates;
  t.head.array_form = o.array_form;
  t.head.short_array_absent = o.short_array_absent;
  t.head.short_array_as_keys = o.short_array_as_keys;
  t.head.unique_names = layout_names_unique<R>();
  size_t a = 0;
  const auto slots = layout_flat<R>();
  for (size_t i = 0; i < slots.size(); ++i) {
    t.slots[i].key = put(slots[i].key);
    t.slots[i].alias_first = static_cast<uint16_t>(a);
    t.slots[i].alias_count = static_cast<uint8_t>(slots[i].aliases.size());
    t.slots[i].presence = slots[i].presence;
    for (std::string_view al : slots[i].aliases) t.aliases[a++] = put(al);
  }
  return t;
}

template <class R>
struct RecordLayout {
  static constexpr size_t kCount = flat_count<R>();
  static_assert(kCount <= kMaxSlots, "a record holds at most kMaxSlots slots");
  static_assert(layout_text_total<R>() < 65536, "a record's names fit 16-bit offsets");
  using Tables = LayoutTables<R>;
  static constexpr Tables tables = layout_tables<R>();

  static RecordInfo info() {
    return RecordInfo{&tables.head, tables.slots.data(), tables.aliases.data(),
                      tables.text.data()};
  }
};

// The read function of each slot of R for source S.
template <class R, class S>
struct RecordReads {
  static constexpr size_t kCount = RecordLayout<R>::kCount;

  template <size_t I>
  static Status read_own(S& s, void* r) {
    constexpr auto f = field_at<I>(fields_of<R>);
    using C = typename decltype(f)::codec;
    return read_member<C>(s, static_cast<R*>(r)->*(f.member), f.presence);
  }

  template <size_t I, size_t J>
  static Status read_flat(S& s, void* r) {
    constexpr auto f = field_at<I>(fields_of<R>);
    using M = typename decltype(f)::member_type;
    return RecordReads<M, S>::fns[J](s, &(static_cast<R*>(r)->*(f.member)));
  }

  static Status read_rest(S& s, void* r, json::Content rest) {
    constexpr auto f = field_at<static_cast<size_t>(flat_union_index<R>())>(fields_of<R>);
    return read_flattened_union(s, static_cast<R*>(r)->*(f.member), std::move(rest));
  }

  static constexpr std::array<SlotReadFn<S>, kCount> make() {
    std::array<SlotReadFn<S>, kCount> t{};
    size_t k = 0;
    for_each_slot<R>([&](auto I) { t[k++] = &read_own<I.value>; },
                     [&](auto I, auto J) { t[k++] = &read_flat<I.value, J.value>; });
    return t;
  }
  static constexpr RestReadFn<S> make_rest() {
    if constexpr (flat_union_index<R>() >= 0) {
      return &read_rest;
    } else {
      return nullptr;
    }
  }
  static constexpr std::array<SlotReadFn<S>, kCount> fns = make();
  static constexpr RestReadFn<S> rest = make_rest();
};

// The fields of R with one read function per slot for source S, in the
// shape readers that walk a record themselves use (see FieldSlots below).
template <class R, class S>
struct Slots {
  static constexpr size_t kCount = RecordLayout<R>::kCount;
  struct Slot {
    std::string_view key;
    Presence presence = Presence::kRequired;
    SlotReadFn<S> fn = nullptr;
    Status read(S& s, R& r) const { return fn(s, &r); }
  };
  struct Table {
    Slot operator[](size_t i) const {
      const RecordInfo info = RecordLayout<R>::info();
      return Slot{info.key(i), info.presence(i), RecordReads<R, S>::fns[i]};
    }
  };
  static constexpr Table table{};

  static int match(const Key& key) { return match_slot(RecordLayout<R>::info(), key); }
  static std::string key_list() { return slot_key_list(RecordLayout<R>::info()); }
};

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

// `tag`: the key of the union tag already read from this map, which must
// not come again.
template <class S>
Status read_record_fields_of_map(S& s, void* out, const RecordInfo& r,
                                 const SlotReadFn<S>* reads, RestReadFn<S> read_rest,
                                 const auto& map_mark,
                                 std::optional<std::string_view> tag = std::nullopt) {
  std::bitset<kMaxSlots> seen;
  json::Content::Map rest;  // the pairs left over for a flattened union
  size_t next = 0;          // the slot after the last one read
  for (;;) {
    auto key = s.next_key(false);
    if (!key) return Fail(std::move(key).error());
    if (!*key) break;
    if (tag && !(*key)->index && same_key((*key)->text, *tag)) {
      return Fail(s.fail(s.key_mark(), duplicate_field(*tag)));
    }
    int slot = match_slot(r, **key, next);
    if (slot < 0 && read_rest) {
      const Key& k = **key;
      json::Content name = k.index ? json::Content(*k.index) : json::Content(k.text);
      auto v = s.buffer();
      if (!v) return Fail(std::move(v).error());
      rest.emplace_back(std::move(name), std::move(*v));
      continue;
    }
    if (slot < 0) {
      if (r.head->unknown == Unknown::kDeny) {
        std::string name = (*key)->index ? std::to_string(*(*key)->index)
                                         : std::string((*key)->text);
        return Fail(s.fail(s.key_mark(), unknown_field(name, slot_key_list(r))));
      }
      if (auto st = s.skip(); !st) return st;
      continue;
    }
    const auto i = static_cast<size_t>(slot);
    if (seen[i] && r.head->duplicates == Duplicates::kError) {
      // Where the second one stands: the first is fine.
      return Fail(s.fail(s.key_mark(), duplicate_field(r.key(i))));
    }
    seen.set(i);
    next = i + 1;
    if (auto st = reads[i](s, out); !st) return st;
  }
  for (size_t i = 0; i < r.count(); ++i) {
    if (!seen[i] && r.presence(i) == Presence::kRequired) {
      return Fail(s.fail(map_mark, missing_field(r.key(i))));
    }
  }
  if (read_rest) {
    auto st = read_rest(s, out, json::Content(std::move(rest)));
    if (!st) return Fail(s.fail(map_mark, std::move(st).error()));
  }
  return {};
}

template <class S>
Status read_record_array(S& s, void* out, const RecordInfo& r, const SlotReadFn<S>* reads,
                         const auto& mark) {
  if (auto st = s.enter_seq(); !st) return st;
  bool ended = false;
  for (size_t i = 0; i < r.count(); ++i) {
    if (!ended) {
      auto more = s.next_element();
      if (!more) return Fail(std::move(more).error());
      ended = !*more;
    }
    if (ended) {
      const Presence p = r.presence(i);
      if (r.head->short_array_absent || defaults_when_missing(p)) continue;
      if (r.head->short_array_as_keys) {
        if (p != Presence::kRequired) continue;
        return Fail(s.fail(mark, missing_field(r.key(i))));
      }
      return Fail(s.fail(mark, invalid_length(i, with_elements(record_expectation(r),
                                                               r.count()))));
    }
    if (auto st = reads[i](s, out); !st) return st;
  }
  if (!ended) return s.finish_seq(r.count());
  return {};
}

// Reads a record from the next value: a map, a positional array (when the
// record and the input allow it) or, on YAML, an empty value. One body per
// source, shared by every record. The shared bodies are flattened: the
// small helpers each per-record reader used to inline (key matching, the
// buffered-key content, result plumbing) stay inlined in the one large body.
template <class S>
[[gnu::flatten]] Status read_record_as(S& s, void* out, const RecordInfo& r, const SlotReadFn<S>* reads,
                      RestReadFn<S> read_rest) {
  auto mark = s.mark();
  auto e = s.take_empty();
  if (!e) return Fail(std::move(e).error());
  if (*e) {
    for (size_t i = 0; i < r.count(); ++i) {
      if (r.presence(i) == Presence::kRequired) {
        return Fail(s.fail(mark, missing_field(r.key(i))));
      }
    }
    return {};
  }
  auto k = s.peek();
  if (!k) return Fail(std::move(k).error());
  if (*k == Kind::kMap) {
    if (auto st = s.enter_map(); !st) return st;
    return read_record_fields_of_map(s, out, r, reads, read_rest, mark);
  }
  if (*k == Kind::kSeq && r.head->array_form && record_arrays<S>()) {
    return read_record_array(s, out, r, reads, mark);
  }
  return Fail(s.fail(mark, invalid_type(s.found(), record_expectation(r))));
}

// Reads the members of a map that follow an internally tagged union's tag
// (already read) as the fields of a record; the tag given again fails.
template <class S>
[[gnu::flatten]] Status read_record_rest_as(S& s, void* out, const RecordInfo& r,
                                            const SlotReadFn<S>* reads, RestReadFn<S> read_rest,
                                            std::string_view tag) {
  return read_record_fields_of_map(s, out, r, reads, read_rest, s.mark(), tag);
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
  using T = detail::RecordReads<R, S>;
  return detail::read_record_as(s, static_cast<void*>(&out), detail::RecordLayout<R>::info(),
                                T::fns.data(), T::rest);
}

// ---- enumerations ----------------------------------------------------------------

namespace detail {

// Every variant's read names, for "expected one of ..." messages.
std::string variant_list(std::span<const Variant> variants);

// Matches a name against the read names of every variant; -1 when none.
int match_variant(std::span<const Variant> variants, std::string_view name);

// The variant an enumeration head names, or the error the head deserves
// (unknown name, position out of range), without its place.
Result<size_t> variant_index(const EnumHead& head, std::span<const Variant> variants,
                             int catch_all);

// The same, with the error placed at `mark`.
template <class S>
Result<size_t> resolve_variant(S& s, const EnumHead& head, std::span<const Variant> variants,
                               int catch_all, const auto& mark) {
  auto r = variant_index(head, variants, catch_all);
  if (!r) return Fail(s.fail(mark, std::move(r).error()));
  return *r;
}

// Reads an enumeration value and gives its variant. One body per source,
// shared by every enumeration.
template <class S>
[[gnu::flatten]] Result<size_t> read_enum_index(S& s, std::span<const Variant> variants, int catch_all) {
  auto mark = s.mark();
  auto head = s.begin_enum();
  if (!head) return Fail(std::move(head).error());
  auto idx = resolve_variant(s, *head, variants, catch_all, mark);
  if (!idx) return Fail(std::move(idx).error());
  if (auto st = s.end_enum(*head, /*unit=*/true); !st) return Fail(std::move(st).error());
  return *idx;
}

}  // namespace detail

template <DeclaredEnum E, class S>
Status read_enum(S& s, E& out) {
  using D = Describe<E>;
  auto idx = detail::read_enum_index(s, std::span<const Variant>(D::variants),
                                     D::enumeration.catch_all);
  if (!idx) return Fail(std::move(idx).error());
  out = static_cast<E>(*idx);
  return {};
}

template <DeclaredRecord R, class W>
void write_record(W& w, const R& r);  // write.h

// The generic codecs of declared types say so: their written form is the
// declaration's (written.h), which a codec of its own need not be.
template <DeclaredRecord R>
struct Codec<R> {
  static constexpr bool kAsDeclared = true;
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
  static constexpr bool kAsDeclared = true;
  template <class S>
  static Status read(S& s, E& out) {
    return read_enum(s, out);
  }
  template <class W>
  static void write(W& w, const E& v) {
    w.string(Describe<E>::variants[static_cast<size_t>(v)].name);
  }
};

// ---- the generic bodies, compiled once for the mapper's own sources ----------

class TextSource;
class YamlSource;
template <class Traits>
class TreeSource;
namespace detail {
struct ValueTraits;
struct ContentTraits;
}  // namespace detail

// `X` is `extern` in this header (readers.cc instantiates them); other
// sources (a log's line reader) instantiate them where they are used.
#define BRELM_SERDE_RECORD_READERS(X, S)                                             \
  X template Status detail::read_record_as<S>(S&, void*, const detail::RecordInfo&,  \
                                              const detail::SlotReadFn<S>*,          \
                                              detail::RestReadFn<S>);                \
  X template Result<size_t> detail::read_enum_index<S>(S&, std::span<const Variant>, \
                                                       int)
BRELM_SERDE_RECORD_READERS(extern, TextSource);
BRELM_SERDE_RECORD_READERS(extern, YamlSource);
BRELM_SERDE_RECORD_READERS(extern, TreeSource<detail::ValueTraits>);
BRELM_SERDE_RECORD_READERS(extern, TreeSource<detail::ContentTraits>);
// Straight reading of union members is a text reader's (union.h).
extern template Status detail::read_record_rest_as<TextSource>(TextSource&, void*,
                                                               const detail::RecordInfo&,
                                                               const detail::SlotReadFn<TextSource>*,
                                                               detail::RestReadFn<TextSource>,
                                                               std::string_view);

// Reads any declared or codec-backed value.
template <class T, class S>
Status read(S& s, T& out) {
  return Codec<T>::read(s, out);
}

}  // namespace brelm::serde
