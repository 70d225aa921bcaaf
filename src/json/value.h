// Value: a free JSON tree, as RPC arguments and results, SDK frame payloads
// and session events hold it.
//
// Numbers keep their kind: kU64 for a non-negative integer, kI64 for a
// negative one (a kI64 is always negative: building a Value from a signed
// integer that is not negative gives kU64), kF64 for any other number.
// Objects keep each key once, in ascending byte order of the keys; setting a
// key that is present replaces its value, so a key repeated in parsed text
// keeps its last value.
//
// Strings are owned, or share bytes held elsewhere (`shared_text`): a tool's
// structured result repeats the text the model reads, and its string then
// lies inside that text rather than beside a copy of it. Both read, write,
// compare and copy alike; `as_text` reads either without a copy, while
// `as_string` and `if_string` give a shared string a copy of its own the
// first time they are asked (made once, thread-safe), so walkers of whole
// trees (writers, checks) read `as_text`. A non-const `as_string` makes a
// shared string owned first: a change never reaches the bytes it shared.
//
// Depth: parse() is bounded by the tokenizer's nesting limit and builds the
// tree with an explicit stack. Destruction and writing never recurse (deep
// trees built by code are fine). Comparison and the conversions to and from
// Content recurse once per level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/tokenizer.h"

namespace brelm::json {

class Value;
using Array = std::vector<Value>;

// A JSON object: pairs sorted by key in ascending byte order, keys unique.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> pairs);
  // Takes pairs in any order; of repeated keys the last one wins.
  static Object from_pairs(std::vector<value_type> pairs);

  size_t size() const;
  bool empty() const;
  void clear();
  void reserve(size_t n);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // nullptr when absent.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The value of `key`, inserted as null when absent.
  Value& operator[](std::string_view key);
  // Sets `key`; returns true when it was newly inserted.
  bool insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  // The pairs themselves, for readers that walk them in order.
  const std::vector<value_type>& items() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  std::vector<value_type> items_;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Defined in value.cc, so that only it compiles the variant's copy and
  // move.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // A string of the bytes `text`, which lie within `*owner` and are kept
  // alive by it; no copy is made. Text that does not lie within `*owner`
  // (or a null owner) is copied into an owned string.
  static Value shared_text(std::shared_ptr<const std::string> owner, std::string_view text);

  // Reads exactly one JSON text.
  static base::Result<Value, Error> parse(std::string_view text, TokenizerOptions options = {});
  // Reads the value that `t` is about to begin (including one whose first
  // token was peeked); on failure the tokenizer holds the same error.
  static base::Result<Value, Error> read(Tokenizer& t);

  Kind kind() const {
    const size_t i = v_.index();
    return i == kSharedIndex ? Kind::kString : static_cast<Kind>(i);
  }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_integer() const { return is_u64() || is_i64(); }
  bool is_number() const { return is_integer() || is_f64(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // A string's bytes, owned or shared, without a copy.
  std::string_view as_text() const {
    if (const auto* s = std::get_if<std::shared_ptr<const SharedString>>(&v_)) return (*s)->text;
    return std::get<std::string>(v_);
  }
  const std::string& as_string() const {
    if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
    return std::get<std::shared_ptr<const SharedString>>(v_)->string();
  }
  std::string& as_string();
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // nullptr unless the kind matches.
  const std::string* if_string() const { return is_string() ? &as_string() : nullptr; }
  // True for a string that shares bytes held elsewhere.
  bool is_shared_text() const { return v_.index() == kSharedIndex; }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Object member lookup; nullptr when this is not an object or lacks `key`.
  const Value* find(std::string_view key) const;

  // Compact JSON text, object members in key order, non-finite floats as null.
  std::string dump() const;
  // Two-space indented text (see writer.h).
  std::string pretty() const;

  // Deep equality; numbers equal only within the same kind.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // A shared string's bytes and their keeper, with the copy that
  // `as_string` hands out once asked.
  struct SharedString {
    std::shared_ptr<const std::string> owner;
    std::string_view text;  // within *owner
    mutable std::once_flag once;
    mutable std::string copy;
    const std::string& string() const;
  };
  static constexpr size_t kSharedIndex = 8;
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object,
               std::shared_ptr<const SharedString>>
      v_;
};

// Object's inline members need Value complete.
inline size_t Object::size() const { return items_.size(); }
inline bool Object::empty() const { return items_.empty(); }
inline void Object::clear() { items_.clear(); }
inline void Object::reserve(size_t n) { items_.reserve(n); }
inline Object::iterator Object::begin() { return items_.begin(); }
inline Object::iterator Object::end() { return items_.end(); }
inline Object::const_iterator Object::begin() const { return items_.begin(); }
inline Object::const_iterator Object::end() const { return items_.end(); }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline const std::vector<Object::value_type>& Object::items() const { return items_; }
inline Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

}  // namespace brelm::json
