#include "serde/sinks.h"

namespace brelm::serde {

template <>
void ValueSink::put(json::Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (auto* obj = f.value.if_object()) {
    obj->insert_or_assign(std::move(f.key), std::move(v));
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
    case json::Value::Kind::kString: return yaml::Value(v.as_string());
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

}  // namespace brelm::serde
