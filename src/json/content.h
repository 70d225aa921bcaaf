// Content: a buffered JSON (or YAML) value that keeps what a reader may need
// to look at twice: every map's pairs in input order, repeated keys included,
// and every number with its kind (a kI64 is always negative, as in Value).
// Readers use it where a tag must be found before the rest can be read, or
// where several variants are tried in turn; they take its strings over with
// std::move instead of copying them again.
//
// Map keys are Content too: JSON text gives string keys only, but a YAML
// mapping may have keys of any kind, and the readers over Content report
// them as such.
//
// Depth: parse() is bounded by the tokenizer's nesting limit and builds with
// an explicit stack; destruction and writing never recurse. Comparison and
// the conversions recurse once per level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/tokenizer.h"
#include "json/value.h"

namespace brelm::json {

class Content {
 public:
  enum class Kind : uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kSeq, kMap };
  using Seq = std::vector<Content>;
  using Map = std::vector<std::pair<Content, Content>>;

  Content() = default;
  Content(std::nullptr_t) {}
  Content(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Content(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Content(double d) : v_(d) {}
  Content(std::string s) : v_(std::move(s)) {}
  Content(std::string_view s) : v_(std::string(s)) {}
  Content(const char* s) : v_(std::string(s)) {}
  Content(Seq s) : v_(std::move(s)) {}
  Content(Map m) : v_(std::move(m)) {}

  Content(const Content&) = default;
  Content(Content&&) noexcept = default;
  Content& operator=(const Content&) = default;
  Content& operator=(Content&&) noexcept = default;
  ~Content();

  // Reads exactly one JSON text.
  static base::Result<Content, Error> parse(std::string_view text, TokenizerOptions options = {});
  // Reads the value that `t` is about to begin (including one whose first
  // token was peeked); on failure the tokenizer holds the same error.
  static base::Result<Content, Error> read(Tokenizer& t);

  // A Value's objects become maps in the Value's (sorted) order.
  static Content from_value(const Value& v);
  static Content from_value(Value&& v);
  // Maps become objects; of repeated keys the last wins. Fails with "key must
  // be a string" (no position) when a map key is not a string.
  base::Result<Value, Error> to_value() const&;
  base::Result<Value, Error> to_value() &&;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_seq() const { return kind() == Kind::kSeq; }
  bool is_map() const { return kind() == Kind::kMap; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Seq& as_seq() const { return std::get<Seq>(v_); }
  Seq& as_seq() { return std::get<Seq>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Seq* if_seq() const { return std::get_if<Seq>(&v_); }
  const Map* if_map() const { return std::get_if<Map>(&v_); }

  // Compact JSON text in input order, repeated keys included. A key that is
  // not a string (YAML only) is written as a string holding its compact text.
  std::string dump() const;

  // Deep, order-sensitive equality; numbers equal only within the same kind.
  friend bool operator==(const Content& a, const Content& b);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Seq, Map> v_;
};

}  // namespace brelm::json
