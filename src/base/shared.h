// Shared<T>: an immutable value held once and shared by its copies.
//
// Large values that many records hold at once (a tool's output sits in its
// result record, in the message that carries it to the model, in the
// conversation the store keeps, in events and requests) are kept once:
// copying a Shared takes a reference, not a copy of the value.
//
// Reading: get(), *, -> or the implicit conversion to const T&. Writing:
// assignment replaces the value for this holder only; edit() hands out a
// writable T, copying it first when another holder shares it, so a change
// is never seen through other copies. A default Shared reads as T{}.
//
// Thread-safety: the value is never changed while shared, so copies may be
// read and copied from any thread. One Shared object itself is not
// synchronised (like any other value type).
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace brelm::base {

template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}
  // Anything T is built from (a string literal, nullptr for a JSON null).
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> && std::is_constructible_v<T, U &&>)
  Shared(U&& u) : p_(std::make_shared<T>(std::forward<U>(u))) {}

  Shared& operator=(T value) {
    p_ = std::make_shared<T>(std::move(value));
    return *this;
  }

  const T& get() const { return p_ ? *p_ : empty(); }
  operator const T&() const { return get(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // A writable value that no other holder sees.
  T& edit() {
    if (!p_ || p_.use_count() > 1) p_ = std::make_shared<T>(get());
    return *p_;
  }

  // True when both hold the same stored value (not only equal ones).
  bool same_as(const Shared& other) const { return p_ == other.p_; }

  // The stored value for a holder that is not a Shared (a request body's
  // piece): it keeps the value alive as a copy would; null for a default
  // Shared.
  std::shared_ptr<const T> share() const { return p_; }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.p_ == b.p_ || a.get() == b.get();
  }
  // Compares with anything T compares with, without building a Shared.
  // The left side is a Shared itself, not a value that converts to one:
  // otherwise asking whether `T == std::optional<Shared>` compares would
  // depend on its own answer.
  template <class S, class U>
    requires(std::is_same_v<S, Shared> && !std::is_same_v<std::remove_cvref_t<U>, Shared> &&
             requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const S& a, const U& b) {
    return a.get() == b;
  }
  // Streams the value (test messages, diagnostics).
  template <class Stream>
  friend auto operator<<(Stream& os, const Shared& s) -> decltype(os << std::declval<const T&>()) {
    return os << s.get();
  }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  std::shared_ptr<T> p_;
};

}  // namespace brelm::base
