#include "json/value.h"

#include <algorithm>
#include <iterator>

#include "json/writer.h"

namespace brelm::json {

namespace {

bool key_less(const Object::value_type& a, const Object::value_type& b) { return a.first < b.first; }

// Sorts pairs by key and keeps the last of each run of equal keys.
void sort_last_wins(std::vector<Object::value_type>& pairs) {
  bool sorted_unique = true;
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (!(pairs[i - 1].first < pairs[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return;
  if (pairs.size() <= 16) {
    // Insertion sort: stable, and no buffer to allocate for the small
    // objects that make up most input.
    for (size_t i = 1; i < pairs.size(); ++i) {
      if (!key_less(pairs[i], pairs[i - 1])) continue;
      Object::value_type item = std::move(pairs[i]);
      size_t j = i;
      for (; j > 0 && key_less(item, pairs[j - 1]); --j) pairs[j] = std::move(pairs[j - 1]);
      pairs[j] = std::move(item);
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), key_less);
  }
  size_t out = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i].first == pairs[i + 1].first) continue;
    if (out != i) pairs[out] = std::move(pairs[i]);
    ++out;
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(out), pairs.end());
}

// Moves the pairs of members[start..] into `out`, sorted by key, the last
// of repeated keys kept, and drops them from `members`. Each pair moves once.
void take_members(std::vector<Object::value_type>& members, size_t start,
                  std::vector<Object::value_type>& out) {
  const size_t n = members.size() - start;
  Object::value_type* m = members.data() + start;
  bool sorted_unique = true;
  for (size_t i = 1; i < n; ++i) {
    if (!(m[i - 1].first < m[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  out.reserve(n);
  if (sorted_unique) {
    for (size_t i = 0; i < n; ++i) out.push_back(std::move(m[i]));
  } else {
    // The order of the pairs by key (stable), then the last of each run of
    // equal keys. Small objects, most of them, sort on the stack.
    uint32_t small[16];
    std::vector<uint32_t> large;
    uint32_t* order = small;
    if (n > 16) {
      large.resize(n);
      order = large.data();
    }
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto less = [m](uint32_t a, uint32_t b) { return m[a].first < m[b].first; };
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {
        const uint32_t item = order[i];
        size_t j = i;
        for (; j > 0 && less(item, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = item;
      }
    } else {
      std::stable_sort(order, order + n, less);
    }
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && m[order[i]].first == m[order[i + 1]].first) continue;
      out.push_back(std::move(m[order[i]]));
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(start), members.end());
}

bool has_children(const Value& v) {
  if (const Array* a = v.if_array()) return !a->empty();
  if (const Object* o = v.if_object()) return !o->empty();
  return false;
}

}  // namespace

// ---- Object

Object::Object(std::initializer_list<value_type> pairs) : items_(pairs) { sort_last_wins(items_); }

Object Object::from_pairs(std::vector<value_type> pairs) {
  Object o;
  o.items_ = std::move(pairs);
  sort_last_wins(o.items_);
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& p, std::string_view k) { return std::string_view(p.first) < k; });
  if (it != items_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& p, std::string_view k) { return std::string_view(p.first) < k; });
  if (it != items_.end() && it->first == key) return it->second;
  return items_.insert(it, value_type(std::string(key), Value()))->second;
}

bool Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& p, const std::string& k) { return p.first < k; });
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
    return false;
  }
  items_.insert(it, value_type(std::move(key), std::move(value)));
  return true;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& p, std::string_view k) { return std::string_view(p.first) < k; });
  if (it == items_.end() || it->first != key) return false;
  items_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.items_ == b.items_; }

// ---- Value

namespace {
// How many containers deep a destruction may recurse before it switches to
// the heap stack below; the usual shallow tree then costs no allocation.
constexpr int kRecursiveDestroyDepth = 64;
thread_local int destroy_depth = 0;
}  // namespace

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  Array* array = std::get_if<Array>(&v_);
  Object* object = array ? nullptr : std::get_if<Object>(&v_);
  if ((array == nullptr || array->empty()) && (object == nullptr || object->empty())) return;
  if (destroy_depth < kRecursiveDestroyDepth) {
    ++destroy_depth;
    v_.emplace<std::monostate>();  // the children go here, one level deeper
    --destroy_depth;
    return;
  }
  // Deeper down, children that have children of their own are moved onto a
  // heap stack and taken apart there, so that a deep tree never recurses
  // further.
  std::vector<Value> stack;
  auto collect = [&stack](Value& v) {
    if (Array* a = std::get_if<Array>(&v.v_)) {
      for (Value& c : *a)
        if (has_children(c)) stack.push_back(std::move(c));
    } else if (Object* o = std::get_if<Object>(&v.v_)) {
      for (auto& kv : o->items_)
        if (has_children(kv.second)) stack.push_back(std::move(kv.second));
    }
  };
  collect(*this);
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    collect(v);
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value Value::shared_text(std::shared_ptr<const std::string> owner, std::string_view text) {
  const bool within = owner && text.data() >= owner->data() &&
                      text.data() + text.size() <= owner->data() + owner->size();
  if (!within) return Value(text);
  Value v;
  auto s = std::make_shared<SharedString>();
  s->owner = std::move(owner);
  s->text = text;
  v.v_.emplace<std::shared_ptr<const SharedString>>(std::move(s));
  return v;
}

const std::string& Value::SharedString::string() const {
  // The whole of the owner is the string already.
  if (text.data() == owner->data() && text.size() == owner->size()) return *owner;
  std::call_once(once, [this] { copy.assign(text); });
  return copy;
}

std::string& Value::as_string() {
  if (is_shared_text()) {
    std::string own(as_text());  // before the shared bytes' keeper is let go
    v_.emplace<std::string>(std::move(own));
  }
  return std::get<std::string>(v_);
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) return a.as_text() == b.as_text();
  return a.v_ == b.v_;
}

std::string Value::dump() const { return to_string(*this, Layout::kCompact); }
std::string Value::pretty() const { return to_string(*this, Layout::kPretty); }

base::Result<Value, Error> Value::parse(std::string_view text, TokenizerOptions options) {
  Tokenizer t(text, options);
  auto v = read(t);
  if (!v) return v;
  if (t.next() != Token::kEnd) return base::Fail(t.error());
  return v;
}

base::Result<Value, Error> Value::read(Tokenizer& t) {
  // The open containers, innermost last. An array is filled in place; the
  // members of the open objects (each key with its value once read) wait on
  // one stack, and a closing brace moves them into an object of the exact
  // size, so a small object costs one allocation.
  struct Frame {
    size_t start;  // an object's first member on `members`
    bool object;
  };
  std::vector<Object::value_type> members;
  std::vector<Array> arrays;
  std::vector<Frame> frames;
  // The slot the next value goes to.
  auto slot = [&]() -> Value& {
    if (frames.back().object) return members.back().second;
    return arrays.back().emplace_back();
  };
  for (;;) {
    Value* v;
    switch (t.next()) {
      case Token::kBeginObject:
        frames.push_back({members.size(), true});
        continue;
      case Token::kBeginArray:
        frames.push_back({0, false});
        arrays.emplace_back();
        continue;
      case Token::kKey:
        members.emplace_back(t.take_string(), Value());
        continue;
      case Token::kString:
        if (frames.empty()) return Value(t.take_string());
        slot().v_.emplace<std::string>(t.take_string());
        continue;
      case Token::kU64:
        if (frames.empty()) return Value(t.u64());
        slot().v_.emplace<uint64_t>(t.u64());
        continue;
      case Token::kI64:
        if (frames.empty()) return Value(t.i64());
        slot().v_.emplace<int64_t>(t.i64());
        continue;
      case Token::kF64:
        if (frames.empty()) return Value(t.f64());
        slot().v_.emplace<double>(t.f64());
        continue;
      case Token::kBool:
        if (frames.empty()) return Value(t.boolean());
        slot().v_.emplace<bool>(t.boolean());
        continue;
      case Token::kNull:
        if (frames.empty()) return Value();
        slot();
        continue;
      case Token::kEndArray: {
        frames.pop_back();
        Array a = std::move(arrays.back());
        arrays.pop_back();
        if (frames.empty()) return Value(std::move(a));
        v = &slot();
        v->v_.emplace<Array>(std::move(a));
        continue;
      }
      case Token::kEndObject: {
        const Frame f = frames.back();
        frames.pop_back();
        Object o;
        take_members(members, f.start, o.items_);
        if (frames.empty()) return Value(std::move(o));
        v = &slot();
        v->v_.emplace<Object>(std::move(o));
        continue;
      }
      case Token::kEnd:  // called after the value was complete
        t.fail(t.error_here(msg::kEofWhileParsingValue));
        return base::Fail(t.error());
      case Token::kError:
        return base::Fail(t.error());
    }
  }
}

}  // namespace brelm::json
