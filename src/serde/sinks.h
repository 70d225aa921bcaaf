// Sinks for the writers of write.h.
//
// JsonSink   JSON text through json::Writer (compact by default), members in
//            the order written: declared order for records.
// ValueSink  a json::Value; objects keep their keys in byte order.
// YamlSink   a yaml::Value with mappings in insertion order, for the YAML
//            emitter; free JSON values are converted kind by kind.
//
// None of them checks pairing: the writers of write.h call them correctly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/raw.h"
#include "json/value.h"
#include "json/writer.h"
#include "yaml/value.h"

namespace brelm::serde {

class JsonSink {
 public:
  explicit JsonSink(json::Writer& w) : w_(w) {}
  void begin_object() { w_.begin_object(); }
  void end_object() { w_.end_object(); }
  void begin_array() { w_.begin_array(); }
  void end_array() { w_.end_array(); }
  void key(std::string_view k) { w_.key(k); }
  void null() { w_.write_null(); }
  void boolean(bool b) { w_.write_bool(b); }
  void uint64(uint64_t v) { w_.write_u64(v); }
  void int64(int64_t v) { w_.write_i64(v); }
  void float64(double v) { w_.write_f64(v); }
  void string(std::string_view s) { w_.write_string(s); }
  void json(const json::Value& v) { w_.write_value(v); }
  void raw_json(const json::RawJson& r) { w_.write_raw_json(r); }
  // Tags are dropped; non-text keys are written as their compact text.
  void yaml(const yaml::Value& v);

 private:
  json::Writer& w_;
};

// Builds one value; take() hands it over once the top-level value is done.
template <class V, class Seq, class Map>
class TreeSink {
 public:
  void begin_object() { stack_.push_back(Frame{V(Map{}), {}, members_.size()}); }
  void begin_array() { stack_.push_back(Frame{V(Seq{}), {}, members_.size()}); }
  void end_object() { close(); }
  void end_array() { close(); }
  void key(std::string_view k) { stack_.back().key = std::string(k); }
  void null() { put(V()); }
  void boolean(bool b) { put(V(b)); }
  void uint64(uint64_t v) { put(V(v)); }
  void int64(int64_t v) { put(V(v)); }
  void float64(double v) { put(V(v)); }
  void string(std::string_view s) { put(V(std::string(s))); }
  void json(const json::Value& v);
  // Parsed first; text nested too deep for that is a null.
  void raw_json(const json::RawJson& r) {
    auto v = r.to_value();
    if (v) {
      json(*v);
    } else {
      null();
    }
  }
  void yaml(const yaml::Value& v);

  V take() { return std::move(root_); }

 protected:
  struct Frame {
    V value;
    std::string key;
    std::size_t members = 0;  // where its members start in members_ (ValueSink)
  };
  void close() {
    V done = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(done));
  }
  void put(V v);

  std::vector<Frame> stack_;
  // ValueSink: the members of the objects being built, the innermost's
  // last. An object is made of its members once, when it closes: a sorted
  // object taking each member as it comes would shift and regrow its
  // pairs for every one.
  std::vector<std::pair<std::string, V>> members_;
  V root_;
};

using ValueSink = TreeSink<json::Value, json::Array, json::Object>;
using YamlSink = TreeSink<yaml::Value, yaml::Sequence, yaml::Mapping>;

template <>
void ValueSink::close();
template <>
void ValueSink::put(json::Value v);
template <>
void YamlSink::put(yaml::Value v);
template <>
void ValueSink::json(const json::Value& v);
template <>
void YamlSink::json(const json::Value& v);
template <>
void ValueSink::yaml(const yaml::Value& v);
template <>
void YamlSink::yaml(const yaml::Value& v);

// A YAML value as JSON: tags dropped, mapping keys that are not text turned
// into their compact JSON text, of repeated keys the last kept.
json::Value json_from_yaml(const yaml::Value& v);

}  // namespace brelm::serde
