// Field values of events and spans.
//
//   BRELM_INFO("brelm::app", "server listening", {{"port", port}, {"dir", path}});
//
// A value keeps its type (so the JSON layout writes numbers as numbers and
// filters can compare them) or, for any other type, the text fmt makes of
// it. Strings are shown quoted in the human-readable layouts; a value built
// with display() is shown as its bare text.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace brelm::log {

// A value shown as its text, without quotes (an error description, a
// duration, an enumeration word).
struct Display {
  std::string text;
  friend bool operator==(const Display&, const Display&) = default;
};

// Wraps anything fmt can format as a Display value.
template <class T>
Display display(const T& value) {
  return Display{fmt::format("{}", value)};
}

namespace detail {
template <class T>
concept SignedInt = std::signed_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <class T>
concept UnsignedInt = std::unsigned_integral<T> && !std::same_as<T, bool>;
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept OtherFormattable =
    !std::is_arithmetic_v<T> && !StringLike<T> && !std::same_as<T, Display> &&
    !std::same_as<T, std::filesystem::path> && fmt::is_formattable<T>::value;
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t { boolean, signed_int, unsigned_int, floating, string, display };

  Value(bool b) : v_(b) {}
  Value(char c) : v_(std::string(1, c)) {}
  template <detail::SignedInt T>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <detail::UnsignedInt T>
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const std::filesystem::path& p) : v_(p.string()) {}
  Value(Display d) : v_(std::move(d)) {}
  template <detail::OtherFormattable T>
  Value(const T& other) : v_(Display{fmt::format("{}", other)}) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // The text of a string or display value.
  const std::string& as_text() const {
    return kind() == Kind::string ? std::get<std::string>(v_) : std::get<Display>(v_).text;
  }

  // The value as bare text: strings as they are, numbers in decimal
  // (floats in their shortest round-trip form), "true" / "false".
  std::string text() const;

  // Defined in value.cc, so that only it compiles the variant's copy, move,
  // destruction and comparison.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Display> v_;
};

// One named value of an event or span.
struct Field {
  std::string key;
  Value value;
  friend bool operator==(const Field&, const Field&) = default;
};

}  // namespace brelm::log
