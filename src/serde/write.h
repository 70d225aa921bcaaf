// Writers of declared types, over any sink.
//
// Records are written as objects with their fields in declared order, each
// under its write policy; enumerations as their written name; unions by
// their tagging style. Sinks (sinks.h): compact or pretty JSON text, a
// `json::Value` (keys end up in byte order), a `yaml::Value` (insertion
// order, for the YAML emitter).
//
// A sink has: begin_object(), end_object(), begin_array(), end_array(),
// key(std::string_view), null(), boolean(bool), uint64(uint64_t),
// int64(int64_t), float64(double), string(std::string_view),
// json(const json::Value&), raw_json(const json::RawJson&).
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "json/value.h"
#include "serde/codec.h"
#include "serde/describe.h"
#include "serde/read.h"
#include "serde/union.h"

namespace brelm::serde {

namespace detail {

template <class C, class V>
bool value_is_empty(const V& v) {
  if constexpr (requires { C::empty(v); }) {
    return C::empty(v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class V>
bool value_is_null(const V& v) {
  if constexpr (std::is_same_v<V, json::Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<V, json::RawJson>) {
    return v.text() == "null";
  } else {
    return false;
  }
}

template <DeclaredUnion U, class W>
void write_union_members(W& w, const U& u);

template <class R, class W>
void write_fields(W& w, const R& r) {
  for_each_index(
      [&](auto I) {
        constexpr auto f = field_at<I.value>(fields_of<R>);
        using F = decltype(f);
        using M = typename F::member_type;
        using C = typename F::codec;
        const M& m = r.*(f.member);
        if constexpr (DeclaredRecord<M>) {
          if constexpr (f.flatten) {
            write_fields(w, m);
            return;
          }
        }
        if constexpr (DeclaredUnion<M>) {
          if constexpr (f.flatten) {
            write_union_members(w, m);
            return;
          }
        }
        const typename F::value_type* v = nullptr;
        if constexpr (is_optional_v<M>) {
          if (!m) {
            if (f.write == WritePolicy::kIfPresent || f.write == WritePolicy::kIfTrue ||
                f.write == WritePolicy::kIfNonEmpty || f.write == WritePolicy::kOmitNull) {
              return;
            }
            w.key(f.key);
            w.null();
            return;
          }
          v = &*m;
        } else {
          v = &m;
        }
        if (f.write == WritePolicy::kIfTrue || f.write == WritePolicy::kIfNonEmpty) {
          if (value_is_empty<C>(*v)) return;
        }
        if (f.write == WritePolicy::kOmitNull && value_is_null(*v)) return;
        w.key(f.key);
        C::write(w, *v);
      },
      std::make_index_sequence<field_count<R>>{});
}

// An internally tagged union flattened into its record: the tag, then the
// variant's fields, among the record's members.
template <DeclaredUnion U, class W>
void write_union_members(W& w, const U& u) {
  using D = Describe<U>;
  static_assert(D::union_.style == Tagging::kInternal,
                "only internally tagged unions can be flattened");
  const auto& v = u.*(D::value);
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        w.key(D::union_.tag);
        w.string(D::variants[v.index()].name);
        if constexpr (DeclaredRecord<A>) write_fields(w, alt);
      },
      v);
}

}  // namespace detail

// The members of record R, under their write policies, into an object the
// caller has opened and will close (for objects that hold more than R).
template <DeclaredRecord R, class W>
void write_record_fields(W& w, const R& r) {
  detail::write_fields(w, r);
}

template <DeclaredRecord R, class W>
void write_record(W& w, const R& r) {
  w.begin_object();
  detail::write_fields(w, r);
  w.end_object();
}

template <DeclaredUnion U, class W>
void write_union(W& w, const U& u) {
  using D = Describe<U>;
  constexpr UnionOpts o = D::union_;
  const auto& v = u.*(D::value);
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        constexpr bool kUnit = std::is_same_v<A, Unit>;
        std::string_view name = D::variants[v.index()].name;
        if constexpr (o.style == Tagging::kInternal) {
          w.begin_object();
          w.key(o.tag);
          w.string(name);
          if constexpr (DeclaredRecord<A>) detail::write_fields(w, alt);
          w.end_object();
        } else if constexpr (o.style == Tagging::kAdjacent) {
          w.begin_object();
          w.key(o.tag);
          w.string(name);
          if constexpr (!kUnit) {
            w.key(o.content);
            Codec<A>::write(w, alt);
          }
          w.end_object();
        } else if constexpr (o.style == Tagging::kExternal) {
          if constexpr (kUnit) {
            w.string(name);
          } else {
            w.begin_object();
            w.key(name);
            Codec<A>::write(w, alt);
            w.end_object();
          }
        } else {
          if constexpr (kUnit) {
            w.null();
          } else {
            Codec<A>::write(w, alt);
          }
        }
      },
      v);
}

// Writes any declared or codec-backed value.
template <class T, class W>
void write(W& w, const T& v) {
  Codec<T>::write(w, v);
}

}  // namespace brelm::serde
