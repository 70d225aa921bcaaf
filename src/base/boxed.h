// Boxed<T>: an optional value kept on the heap, read and written like
// std::optional<T>.
//
// For a large member that is mostly absent in a record held in its
// thousands (a session's messages: their token counts and sources): an
// absent value costs one pointer instead of the value's whole size in every
// record. Copies are deep, as std::optional's are; moves take the box.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brelm::base {

template <class T>
class Boxed;

namespace boxed_detail {
template <class T>
struct is_optional_like : std::false_type {};
template <class T>
struct is_optional_like<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional_like<Boxed<T>> : std::true_type {};

// A value of another type that T is made from, as std::optional<T> takes
// one: `Boxed<std::string> model = "gpt"`, `model = "gpt"`.
template <class T, class U>
concept Converts = std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                   !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                   !is_optional_like<std::remove_cvref_t<U>>::value;
}  // namespace boxed_detail

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  template <class U>
    requires boxed_detail::Converts<T, U>
  explicit(!std::is_convertible_v<U, T>) Boxed(U&& value)
      : p_(std::make_unique<T>(std::forward<U>(value))) {}
  Boxed(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}
  Boxed(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      if (!other.p_) p_.reset();
      else if (p_) *p_ = *other.p_;
      else p_ = std::make_unique<T>(*other.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(T value) {
    if (p_) *p_ = std::move(value);
    else p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  template <class U>
    requires boxed_detail::Converts<T, U>
  Boxed& operator=(U&& value) {
    if (p_) *p_ = std::forward<U>(value);
    else p_ = std::make_unique<T>(std::forward<U>(value));
    return *this;
  }
  Boxed& operator=(const std::optional<T>& o) { return *this = Boxed(o); }
  Boxed& operator=(std::optional<T>&& o) { return *this = Boxed(std::move(o)); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Like std::optional's: undefined when empty.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }

  void reset() noexcept { p_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }

  // A copy as std::optional, for code that takes one.
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }
  // Against what the value compares with (a literal for a string).
  template <class U>
    requires(!std::is_same_v<U, T> && !std::is_same_v<U, std::nullopt_t> &&
             !boxed_detail::is_optional_like<U>::value &&
             requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const Boxed& a, const U& b) {
    return a.p_ && *a.p_ == b;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace brelm::base
