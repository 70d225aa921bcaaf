/*
 * Builds YAML value trees and gives them deep copying, comparison and keyed editing. load_value
 * parses the text, has ValueReader walk a cursor over the document, and asks the document to
 * finish only after the tree is built. ValueReader calls itself for sequence items, mapping keys
 * and mapping values, and each successful read consumes exactly one node. Mapping edits look the
 * key up first, which keeps keys unique; the reader appends straight to the entry list and so
 * carries its own duplicate check.
 */
#include "yaml/value.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/escape.h"
#include "yaml/scalar.h"

namespace brelm::yaml {

// ---- Value -----------------------------------------------------------------

Value::Value(const Value& o) { *this = o; }

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  if (o.is_tagged()) {
    // The tagged payload is owned through a unique_ptr, so a copy needs a Tagged of its own.
    // Copying it copies the inner Value through this operator again, so nested tags are cloned all
    // the way down.
    v_ = std::make_unique<Tagged>(o.as_tagged());
  } else {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // std::visit instantiates the lambda for each alternative, and a unique_ptr has no copy
          // assignment. Without this test the line would not compile; at run time the tagged case
          // was handled above.
          if constexpr (!std::is_same_v<T, std::unique_ptr<Tagged>>) v_ = x;
        },
        o.v_);
  }
  return *this;
}

// Defaulted here because destroying the unique_ptr needs a complete Tagged, which the class body
// of Value does not have. A moved-from tagged value keeps its kind but holds a null pointer:
// assign or destroy it, do not read it through as_tagged.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Value& Value::untagged() const {
  const Value* v = this;
  while (v->is_tagged()) v = &v->as_tagged().value();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->is_tagged()) v = &v->as_tagged().value();
  return *v;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared before contents, so the unsigned 1, the float 1.0 and the string "1" are
  // three different values and can be three different keys.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kUInt: return a.as_uint() == b.as_uint();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kFloat: {
      double x = a.as_float(), y = b.as_float();
      // Plain == is false for NaN, which would make a tree holding one unequal to its own copy and
      // let a NaN key be entered twice.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kSequence: return a.as_sequence() == b.as_sequence();
    case Value::Kind::kMapping: return a.as_mapping() == b.as_mapping();
    case Value::Kind::kTagged: return a.as_tagged() == b.as_tagged();
  }
  return false;
}

// ---- Mapping ---------------------------------------------------------------

const Value* Mapping::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k.is_string() && k.as_string() == key) return &v;
  }
  return nullptr;
}

Value* Mapping::find(std::string_view key) {
  // as_const selects the const overload; without it this method would call itself forever. Casting
  // the const away is fine because *this is not const here.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value* Mapping::find(const Value& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Mapping::find(const Value& key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

std::pair<Value*, bool> Mapping::insert(Value key, Value value) {
  // On a match the stored key stays and the passed one is dropped. The returned pointer leads into
  // entries_, so a later append or removal can invalidate it.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return {v, false};
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return {&entries_.back().second, true};
}

std::pair<Value*, bool> Mapping::insert(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return {v, false};
  }
  entries_.emplace_back(Value(key), std::move(value));
  return {&entries_.back().second, true};
}

namespace {

template <class Pred>
bool swap_remove(std::vector<Mapping::Entry>& entries, Pred matches) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!matches(entries[i].first)) continue;
    // Filling the gap with the last entry avoids shifting the rest: removing s2 from s1..s5 leaves
    // s1, s5, s3, s4. The test keeps the last entry from being moved onto itself.
    if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
    entries.pop_back();
    return true;
  }
  return false;
}

}  // namespace

bool Mapping::remove(std::string_view key) {
  return swap_remove(entries_,
                     [&](const Value& k) { return k.is_string() && k.as_string() == key; });
}

bool Mapping::remove(const Value& key) {
  return swap_remove(entries_, [&](const Value& k) { return k == key; });
}

bool operator==(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.entries_) {
    // Looking up a's keys in b is enough only because the sizes match and keys are unique. Each
    // lookup is a linear scan, so the cost grows with the square of the size.
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---- Reading ---------------------------------------------------------------

namespace {

bool is_core_tag(std::string_view tag) {
  return tag.starts_with("tag:yaml.org,2002:");
}

// A text key in double quotes, a number as it was written (`0x10`, not
// 16), a boolean in backticks.
std::string format_key_for_duplicate(const Value& k, std::string_view written) {
  const std::string with = "duplicate entry with key ";
  switch (k.kind()) {
    case Value::Kind::kString: return with + base::quote_debug(k.as_string());
    case Value::Kind::kNull: return "duplicate entry with null key";
    case Value::Kind::kBool: return with + (k.as_bool() ? "`true`" : "`false`");
    case Value::Kind::kUInt:
    case Value::Kind::kInt:
    case Value::Kind::kFloat: return with + std::string(written);
    default: return "duplicate entry in YAML map";
  }
}

// Reads one node; recursion is bounded by the cursor's depth limit.
class ValueReader {
 public:
  explicit ValueReader(Cursor& c) : c_(c) {}

  Result<Value> read() {
    auto kind = c_.peek();
    if (!kind) return base::Fail(std::move(kind).error());
    switch (*kind) {
      case NodeKind::kEmpty:
        c_.next();
        return Value();
      case NodeKind::kScalar: return read_scalar();
      case NodeKind::kSequence: return read_sequence();
      case NodeKind::kMapping: return read_mapping();
      default:
        return base::Fail(c_.error_here("unexpected end of a collection", ErrorKind::kSyntax));
    }
  }

 private:
  Value wrap(const std::string& tag, Value v) {
    // Core tags had their effect when the scalar was resolved, so `!!str 5` is a plain string,
    // while `!json 5` becomes a tagged value around the unsigned 5.
    if (tag.empty() || tag == "!" || is_core_tag(tag)) return v;
    return Value::tagged(tag, std::move(v));
  }

  Result<Value> read_scalar() {
    const Event& e = c_.event();
    auto r = resolve_scalar(e);
    if (!r) {
      Error err = std::move(r).error();
      // resolve_scalar is given the event and not the cursor, so the place in the tree is added
      // here, such as `a[0]`; at the root the path stays empty.
      err.path = c_.at_root() ? std::string() : c_.path();
      return base::Fail(std::move(err));
    }
    Value v;
    switch (r->kind) {
      case ScalarKind::kNull: break;
      case ScalarKind::kBool: v = Value(r->boolean); break;
      case ScalarKind::kUInt: v = Value(r->uint); break;
      case ScalarKind::kInt: v = Value(r->sint); break;
      case ScalarKind::kFloat: v = Value(r->real); break;
      case ScalarKind::kString: v = Value(e.value); break;
    }
    v = wrap(e.tag, std::move(v));
    // Advance last: `e` is a reference obtained from the cursor, and its value and tag are still
    // needed above.
    c_.next();
    return v;
  }

  Result<Value> read_sequence() {
    // The tag is copied before enter() moves past the event that carries it; wrap needs it once
    // all items are read.
    std::string tag = c_.event().tag;
    auto m = c_.enter();
    if (!m) return base::Fail(std::move(m).error());
    Sequence items;
    for (size_t i = 0;; ++i) {
      auto k = c_.peek();
      if (!k) return base::Fail(std::move(k).error());
      if (*k == NodeKind::kEnd) break;
      PathGuard g(c_, i);
      auto item = read();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    c_.leave();
    return wrap(tag, Value(std::move(items)));
  }

  Result<Value> read_mapping() {
    std::string tag = c_.event().tag;
    auto at = c_.enter();
    if (!at) return base::Fail(std::move(at).error());
    Mapping map;
    // Past a handful of keys, look string keys up in a set; the linear
    // scan of Mapping::find would make large mappings quadratic.
    std::unordered_set<std::string> seen;
    for (;;) {
      auto k = c_.peek_raw();
      if (!k) return base::Fail(std::move(k).error());
      if (*k == NodeKind::kEnd) break;
      bool text_key = *k == NodeKind::kScalar;
      std::string key_text = text_key ? c_.event().value : std::string();
      // The key's text and mark are taken before read() consumes it, so a duplicate is reported at
      // the second key and in its own spelling: `0x10` then `16` complains about 16.
      Mark key_mark = c_.mark();
      auto key = read();
      if (!key) return key;
      bool duplicate;
      if (key->is_string()) {
        duplicate = !seen.insert(key->as_string()).second;
      } else {
        // Keys that are not strings take the slower scan. A tagged string key lands here too, so
        // `a` and `!x a` do not collide.
        duplicate = map.find(*key) != nullptr;
      }
      if (duplicate) {
        return base::Fail(c_.error(format_key_for_duplicate(*key, key_text), key_mark,
                                   ErrorKind::kDuplicateEntry));
      }
      // The key joins the path only after the duplicate check, so that error names the enclosing
      // mapping (`b: duplicate entry...`) while errors in the value name the key.
      if (text_key) {
        c_.push_key(key_text);
      } else {
        c_.push_unknown();
      }
      auto value = read();
      // Popped before the result is examined, so the push is undone on the failure return as well.
      c_.pop_path();
      if (!value) return value;
      // Appends directly, since insert would repeat the scan that `seen` is there to avoid.
      map.entries().emplace_back(std::move(*key), std::move(*value));
    }
    c_.leave();
    return wrap(tag, Value(std::move(map)));
  }

  Cursor& c_;
};

}  // namespace

Result<Value> read_value(Cursor& cursor) { return ValueReader(cursor).read(); }

Result<Value> load_value(std::string_view text) {
  Document doc = parse(text);
  Cursor cursor(doc);
  auto v = read_value(cursor);
  if (!v) return v;
  auto st = doc.finish();
  if (!st) return base::Fail(std::move(st).error());
  return v;
}

}  // namespace brelm::yaml
