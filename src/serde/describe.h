// Declarations of records, enumerations and unions for the mapper.
//
// Every type that crosses a JSON or YAML boundary is declared once, by
// specialising `serde::Describe<T>`; the readers and writers of every input
// and output, and every "expected ..." text of their errors, come from that
// declaration. Nothing here allocates or runs at start-up: declarations are
// constexpr tables.
//
// A record (a struct with named fields):
//
//   struct Limits { std::optional<uint32_t> heap_mb; bool strict = false; };
//   template <> struct serde::Describe<Limits> {
//     static constexpr serde::RecordOpts record{.name = "Limits",
//                                               .unknown = serde::Unknown::kDeny};
//     static constexpr auto fields = serde::Fields{
//         serde::field("heap_mb", &Limits::heap_mb),              // optional
//         serde::field("strict", &Limits::strict).defaulted().write_if_true(),
//     };
//   };
//
// A member of type std::optional<T> (or base::Boxed<T>) is optional
// (missing or null = absent, written only when present) unless its
// declaration says otherwise; any
// other member is required unless declared `defaulted()`. The value codec is
// `Codec<T>`; `field<C>(...)` picks another one (for example `Usize`, whose
// messages say "usize", or a custom codec for UUIDs).
//
// An enumeration (a C++ enum whose values are 0..n-1 in declared order):
//
//   template <> struct serde::Describe<Transport> {
//     static constexpr serde::EnumOpts enumeration{.name = "Transport"};
//     static constexpr std::string_view kHttpNames[] = {"http", "streamable-http",
//                                                       "streamable_http"};
//     static constexpr std::array variants = {
//         serde::Variant{"stdio"},
//         serde::Variant{"streamable-http", kHttpNames}};  // write name, read names
//   };
//
// Error lists show every variant's read names, variant after variant in
// declared order and each variant's names in the order given.
//
// A union (a struct holding a std::variant whose alternatives are records,
// unit records or other declared values, one per variant in declared order):
//
//   struct Auth { std::variant<NoAuth, ApiKey, OAuth> value; };
//   template <> struct serde::Describe<Auth> {
//     static constexpr serde::UnionOpts union_{.name = "McpAuth",
//         .style = serde::Tagging::kInternal, .tag = "type"};
//     static constexpr auto value = &Auth::value;
//     static constexpr std::array variants = {serde::Variant{"none"}, ...};
//   };
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/boxed.h"

namespace brelm::serde {

template <class T>
struct Describe;  // specialised per declared type

template <class T, class Enable = void>
struct Codec;  // value codecs; see codec.h

// ---- records ---------------------------------------------------------------

enum class Presence : uint8_t {
  kRequired,        // missing: "missing field"; null: read by the type
  kOptional,        // missing or null: absent
  kDefault,         // missing: the member's initial value; null: refused
                    // (a std::optional member takes null as absent), and
                    // it may be left off the end of a positional array
  kDefaultOrEmpty,  // missing or an empty YAML value: the initial value
};

enum class WritePolicy : uint8_t {
  kAlways,
  kIfPresent,       // optional members: left out when absent
  kNullWhenAbsent,  // optional members: `null` when absent
  kIfTrue,          // booleans: left out when false
  kIfNonEmpty,      // strings, lists, maps: left out when empty
  kOmitNull,        // free JSON values: left out when they hold null
};

enum class Unknown : uint8_t { kSkip, kDeny };
enum class Duplicates : uint8_t { kError, kLastWins };

struct RecordOpts {
  std::string_view name;
  // Expectation prefix in messages: "struct " + name. Variants of unions
  // use "struct variant " with a name such as "LogEntryType::TurnEnd".
  std::string_view expect_prefix = "struct ";
  Unknown unknown = Unknown::kSkip;
  Duplicates duplicates = Duplicates::kError;
  bool array_form = true;          // also readable as a positional array
  bool short_array_absent = false; // an exhausted array leaves the rest absent
  // An exhausted array reads as the keys a map left out: a required member
  // is a missing field, the others take their absent values.
  bool short_array_as_keys = false;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<base::Boxed<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<std::remove_cvref_t<T>>::value;

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};
template <class T>
struct unwrap_optional<base::Boxed<T>> {
  using type = T;
};
template <class T>
using unwrap_optional_t = typename unwrap_optional<T>::type;

// One field of a record. `C` reads and writes the member's value type (the
// T inside std::optional<T> for optional members).
template <class R, class M, class C>
struct Field {
  using record_type = R;
  using member_type = M;
  using value_type = unwrap_optional_t<M>;
  using codec = C;

  std::string_view key;
  M R::*member;
  Presence presence = is_optional_v<M> ? Presence::kOptional : Presence::kRequired;
  WritePolicy write = is_optional_v<M> ? WritePolicy::kIfPresent : WritePolicy::kAlways;
  std::span<const std::string_view> aliases{};  // further read names
  bool flatten = false;

  constexpr Field required() const { return with_presence(Presence::kRequired); }
  constexpr Field optional() const { return with_presence(Presence::kOptional); }
  constexpr Field defaulted() const { return with_presence(Presence::kDefault); }
  constexpr Field default_or_empty() const {
    return with_presence(Presence::kDefaultOrEmpty);
  }
  constexpr Field write_always() const { return with_write(WritePolicy::kAlways); }
  constexpr Field write_if_present() const { return with_write(WritePolicy::kIfPresent); }
  constexpr Field write_null_when_absent() const {
    return with_write(WritePolicy::kNullWhenAbsent);
  }
  constexpr Field write_if_true() const { return with_write(WritePolicy::kIfTrue); }
  constexpr Field write_if_non_empty() const {
    return with_write(WritePolicy::kIfNonEmpty);
  }
  constexpr Field write_omit_null() const { return with_write(WritePolicy::kOmitNull); }
  constexpr Field read_aliases(std::span<const std::string_view> a) const {
    Field f = *this;
    f.aliases = a;
    return f;
  }
  // The member's keys stand in the enclosing mapping: a record's fields, or
  // an internally tagged union (at most one per record), which takes the tag
  // and every key the record's own fields leave over.
  constexpr Field flattened() const {
    Field f = *this;
    f.flatten = true;
    return f;
  }

 private:
  constexpr Field with_presence(Presence p) const {
    Field f = *this;
    f.presence = p;
    return f;
  }
  constexpr Field with_write(WritePolicy w) const {
    Field f = *this;
    f.write = w;
    return f;
  }
};

template <class C = void, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  using V = unwrap_optional_t<M>;
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  return Field<R, M, Chosen>{key, member};
}

// The fields of a record, in declared order:
//   static constexpr auto fields = serde::Fields{serde::field(...), ...};
// A flat holder with one base per field: unlike std::tuple it costs the
// compiler next to nothing to build, and every translation unit that sees a
// declaration builds it. (A std::tuple of fields is still read.)
namespace detail {
template <size_t I, class F>
struct FieldAt {
  F field;
};
template <class Seq, class... F>
struct FieldsOf;
template <size_t... I, class... F>
struct FieldsOf<std::index_sequence<I...>, F...> : FieldAt<I, F>... {
  constexpr explicit FieldsOf(F... f) : FieldAt<I, F>{f}... {}
};
}  // namespace detail

template <class... F>
struct Fields : detail::FieldsOf<std::index_sequence_for<F...>, F...> {
  static constexpr size_t size = sizeof...(F);
  constexpr explicit Fields(F... f)
      : detail::FieldsOf<std::index_sequence_for<F...>, F...>(f...) {}
};
template <class... F>
Fields(F...) -> Fields<F...>;

namespace detail {
template <size_t I, class F>
constexpr const F& field_at(const FieldAt<I, F>& f) {
  return f.field;
}
template <size_t I, class... F>
constexpr const auto& field_at(const std::tuple<F...>& t) {
  return std::get<I>(t);
}
template <class T>
struct field_list_size : std::tuple_size<T> {};
template <class... F>
struct field_list_size<Fields<F...>> : std::integral_constant<size_t, sizeof...(F)> {};
}  // namespace detail

// ---- enumerations and unions -----------------------------------------------

struct Variant {
  std::string_view name;                           // the written name
  std::span<const std::string_view> read_names{};  // empty: `name` only

  constexpr std::span<const std::string_view> names() const {
    return read_names.empty() ? std::span<const std::string_view>(&name, 1)
                              : read_names;
  }
};

struct EnumOpts {
  std::string_view name;
  int catch_all = -1;  // index of the variant that takes every unknown name
};

enum class Tagging : uint8_t { kExternal, kInternal, kAdjacent, kUntagged };

struct UnionOpts {
  std::string_view name;
  Tagging style = Tagging::kExternal;
  std::string_view tag = "type";         // internal and adjacent
  std::string_view content = "content";  // adjacent
  int catch_all = -1;
};

// An alternative of a union variant without fields.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

// ---- traits ----------------------------------------------------------------

template <class T>
concept DeclaredRecord = requires {
  { Describe<T>::record } -> std::convertible_to<RecordOpts>;
  Describe<T>::fields;
};

template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires {
  { Describe<T>::enumeration } -> std::convertible_to<EnumOpts>;
  Describe<T>::variants;
};

template <class T>
concept DeclaredUnion = requires {
  { Describe<T>::union_ } -> std::convertible_to<UnionOpts>;
  Describe<T>::variants;
  Describe<T>::value;
};

}  // namespace brelm::serde
