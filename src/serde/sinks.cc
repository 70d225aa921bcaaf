/*
 * Builds JSON and YAML value trees from written values and converts between the two models.
 * Finished values pass through put(), which stores them as the root when no container is open and
 * otherwise adds them to the innermost frame on the stack. Fields of open JSON objects wait in one
 * shared vector, and close() cuts off the innermost object's run before handing the result to its
 * parent.
 */
#include "serde/sinks.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace brelm::serde {

namespace {

// The members from `start` on, taken out of `members` as one object: in
// key order, of repeated keys the last. Their places are sorted, not the
// pairs, so each pair moves once.
json::Object take_members(std::vector<json::Object::value_type>& members, std::size_t start) {
  const auto first = members.begin() + static_cast<std::ptrdiff_t>(start);
  const std::size_t n = members.size() - start;
  constexpr std::size_t kSmall = 32;
  std::array<uint32_t, kSmall> small_order;
  std::vector<uint32_t> large_order;
  // Sorting works through this pointer, to the stack array for up to 32 members and to the heap
  // vector beyond that. The vector must not be resized once the pointer is taken.
  uint32_t* order = small_order.data();
  if (n > kSmall) {
    large_order.resize(n);
    order = large_order.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  const auto less = [&](uint32_t a, uint32_t b) { return first[a].first < first[b].first; };
  if (n <= kSmall) {
    // Insertion sort: stable, and records have few fields.
    for (std::size_t i = 1; i < n; ++i) {
      const uint32_t item = order[i];
      std::size_t j = i;
      // The strict comparison stops at an equal key, so duplicates stay in arrival order; the
      // duplicate check below depends on that.
      for (; j > 0 && less(item, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = item;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  std::vector<json::Object::value_type> items;
  items.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Keys b, a, b sort to places 1, 0, 2. Place 0 is skipped because place 2 has the same key,
    // leaving a and the second b.
    if (k + 1 < n && first[order[k]].first == first[order[k + 1]].first) continue;  // a later one wins
    items.push_back(std::move(first[order[k]]));
  }
  // Only this object's moved-from tail goes; fields of enclosing objects sit before it and stay.
  members.erase(first, members.end());
  return json::Object::from_pairs(std::move(items));
}

}  // namespace

template <>
void ValueSink::close() {
  Frame& f = stack_.back();
  // An object frame's value only marks its kind; its fields start at f.members in members_. Arrays
  // hold their items directly.
  json::Value done = f.value.is_object() ? json::Value(take_members(members_, f.members)) : std::move(f.value);
  // The frame is popped before put(), so the result lands in the parent, or in root_ if this was
  // the outermost. f dangles from here on.
  stack_.pop_back();
  put(std::move(done));
}

template <>
void ValueSink::put(json::Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.value.is_object()) {
    // The pending key is moved out, so a new one must be set before the next value.
    members_.emplace_back(std::move(f.key), std::move(v));
  } else {
    f.value.as_array().push_back(std::move(v));
  }
}

template <>
void YamlSink::put(yaml::Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.value.is_mapping()) {
    // Unlike the JSON sink, fields go straight into the frame's mapping, with no sorting at close.
    f.value.as_mapping().insert(yaml::Value(std::move(f.key)), std::move(v));
  } else {
    f.value.as_sequence().push_back(std::move(v));
  }
}

template <>
void ValueSink::json(const json::Value& v) {
  put(v);
}

namespace {

yaml::Value to_yaml(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull: return yaml::Value();
    case json::Value::Kind::kBool: return yaml::Value(v.as_bool());
    case json::Value::Kind::kU64: return yaml::Value(v.as_u64());
    case json::Value::Kind::kI64: return yaml::Value(v.as_i64());
    case json::Value::Kind::kF64: return yaml::Value(v.as_f64());
    case json::Value::Kind::kString: return yaml::Value(std::string(v.as_text()));
    case json::Value::Kind::kArray: {
      yaml::Sequence seq;
      seq.reserve(v.as_array().size());
      for (const json::Value& item : v.as_array()) seq.push_back(to_yaml(item));
      return yaml::Value(std::move(seq));
    }
    case json::Value::Kind::kObject: {
      yaml::Mapping map;
      for (const auto& [k, item] : v.as_object()) map.insert(yaml::Value(k), to_yaml(item));
      return yaml::Value(std::move(map));
    }
  }
  return yaml::Value();
}

}  // namespace

template <>
void YamlSink::json(const json::Value& v) {
  put(to_yaml(v));
}

json::Value json_from_yaml(const yaml::Value& v) {
  // Tags are dropped at every level, since the recursion passes through here for items, keys and
  // values.
  const yaml::Value& u = v.untagged();
  switch (u.kind()) {
    case yaml::Value::Kind::kNull: return json::Value();
    case yaml::Value::Kind::kBool: return json::Value(u.as_bool());
    case yaml::Value::Kind::kUInt: return json::Value(u.as_uint());
    case yaml::Value::Kind::kInt: return json::Value(u.as_int());
    case yaml::Value::Kind::kFloat: return json::Value(u.as_float());
    case yaml::Value::Kind::kString: return json::Value(u.as_string());
    case yaml::Value::Kind::kSequence: {
      json::Array out;
      out.reserve(u.as_sequence().size());
      for (const yaml::Value& item : u.as_sequence()) out.push_back(json_from_yaml(item));
      return json::Value(std::move(out));
    }
    case yaml::Value::Kind::kMapping: {
      json::Object out;
      for (const auto& [k, item] : u.as_mapping()) {
        const yaml::Value& key = k.untagged();
        // A non-string key becomes its JSON text, so the integer key 1 and the string key "1" meet
        // in one member, and the later entry wins.
        std::string name = key.is_string() ? key.as_string() : json_from_yaml(key).dump();
        out.insert_or_assign(std::move(name), json_from_yaml(item));
      }
      return json::Value(std::move(out));
    }
    case yaml::Value::Kind::kTagged: break;
  }
  return json::Value();
}

template <>
void ValueSink::yaml(const yaml::Value& v) {
  put(json_from_yaml(v));
}

template <>
void YamlSink::yaml(const yaml::Value& v) {
  put(v);
}

// Writes straight to the writer, after the same conversion ValueSink uses, so tags and keys come
// out alike in both.
void JsonSink::yaml(const yaml::Value& v) { w_.write_value(json_from_yaml(v)); }

}  // namespace brelm::serde
