// A generic YAML value tree: what the settings writer edits and what the
// lenient readers take a section into before mapping it.
//
// Kinds: null, boolean, integer (unsigned, or signed when negative), float,
// string, sequence, mapping and tagged value (a tag plus the value it
// wraps). A mapping keeps its keys in insertion order and holds each key
// once; keys may be of any kind, and a lookup by string matches only string
// keys. Editing rules of a mapping:
//   - inserting a key it already holds replaces the value in place;
//   - a new key is appended after the last one;
//   - removing a key moves the last entry into the freed place (a swap
//     removal: removing the second of five leaves the order 1, 5, 3, 4).
//
// Values are plain data: copyable, movable, no sharing. Trees read from
// text are at most kMaxDepth deep, so destroying them recurses boundedly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "yaml/cursor.h"
#include "yaml/error.h"

namespace brelm::yaml {

class Value;
using Sequence = std::vector<Value>;

class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;

  // (Defined below Value, which must be complete first.)
  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  // The value under the string key `key`; null when absent. Keys of other
  // kinds never match.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value under a key of any kind (value equality of keys).
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // Text literals name string keys.
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  Value* find(const char* key) { return find(std::string_view(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces in place or appends. Returns the stored value and whether the
  // key was new.
  std::pair<Value*, bool> insert(Value key, Value value);
  std::pair<Value*, bool> insert(std::string_view key, Value value);
  std::pair<Value*, bool> insert(const char* key, Value value);

  // Swap removal; returns whether the key was there.
  bool remove(std::string_view key);
  bool remove(const Value& key);
  bool remove(const char* key) { return remove(std::string_view(key)); }

  // Same keys with equal values, in any order.
  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<Entry> entries_;
};

class Tagged;

class Value {
 public:
  enum class Kind : uint8_t {
    kNull, kBool, kUInt, kInt, kFloat, kString, kSequence, kMapping, kTagged
  };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Any integer type; a non-negative value is held as unsigned.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) { v_ = static_cast<int64_t>(i); return; }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Sequence s) : v_(std::move(s)) {}
  Value(Mapping m) : v_(std::move(m)) {}
  Value(Tagged t);

  Value(const Value& o);
  Value(Value&&) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value empty_mapping() { return Value(Mapping{}); }
  static Value empty_sequence() { return Value(Sequence{}); }
  static Value tagged(std::string tag, Value inner);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_uint() const { return kind() == Kind::kUInt; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_sequence() const { return kind() == Kind::kSequence; }
  bool is_mapping() const { return kind() == Kind::kMapping; }
  bool is_tagged() const { return kind() == Kind::kTagged; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Sequence& as_sequence() const { return std::get<Sequence>(v_); }
  Sequence& as_sequence() { return std::get<Sequence>(v_); }
  const Mapping& as_mapping() const { return std::get<Mapping>(v_); }
  Mapping& as_mapping() { return std::get<Mapping>(v_); }
  const Tagged& as_tagged() const;
  Tagged& as_tagged();

  // This value with every tag around it looked through.
  const Value& untagged() const;
  Value& untagged();

  // YAML value equality: same kind and value; mappings compare as sets of
  // entries; tags compare too. NaN equals NaN.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string,
               Sequence, Mapping, std::unique_ptr<Tagged>>
      v_;
};

class Tagged {
 public:
  Tagged(std::string tag, Value value) : tag_(std::move(tag)), value_(std::move(value)) {}

  // As written, with its '!': "!read-only".
  const std::string& tag() const { return tag_; }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  friend bool operator==(const Tagged& a, const Tagged& b) {
    return a.tag_ == b.tag_ && a.value_ == b.value_;
  }

 private:
  std::string tag_;
  Value value_;
};

inline size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.begin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.end(); }
inline std::vector<Mapping::Entry>::iterator Mapping::begin() { return entries_.begin(); }
inline std::vector<Mapping::Entry>::iterator Mapping::end() { return entries_.end(); }

inline std::pair<Value*, bool> Mapping::insert(const char* key, Value value) {
  return insert(std::string_view(key), std::move(value));
}

inline Value::Value(Tagged t) : v_(std::make_unique<Tagged>(std::move(t))) {}
inline const Tagged& Value::as_tagged() const { return *std::get<std::unique_ptr<Tagged>>(v_); }
inline Tagged& Value::as_tagged() { return *std::get<std::unique_ptr<Tagged>>(v_); }
inline Value Value::tagged(std::string tag, Value inner) {
  return Value(Tagged(std::move(tag), std::move(inner)));
}

// Reads the node at the cursor whole into a value: scalars typed by the
// core schema (scalar.h), local and other non-core tags kept as tagged
// values, aliases expanded (within the cursor's budget), nesting counted.
// A mapping that holds the same key twice fails with kDuplicateEntry
// ("duplicate entry with key \"name\""). The empty node reads as null.
Result<Value> read_value(Cursor& cursor);

// Parses `text` as exactly one document into a value: syntax errors and a
// second document fail; an empty text (or comments only) gives null.
Result<Value> load_value(std::string_view text);

}  // namespace brelm::yaml
