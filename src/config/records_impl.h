// The bodies of records.h, for the sources of this component that
// instantiate them; nothing else includes this.
#pragma once

#include "config/records.h"
#include "serde/serde.h"

namespace brelm::config {

template <class T>
serde::Result<T> read_json_value(const json::Value& v) {
  return serde::from_value<T>(v);
}

template <class T>
serde::Result<T> read_json_text(std::string_view text) {
  return serde::from_json_text<T>(text);
}

template <class T>
serde::Result<T> read_yaml_text(std::string_view text) {
  return serde::from_yaml_text<T>(text);
}

template <class T>
std::string write_json(const T& v) {
  return serde::to_json(v);
}

}  // namespace brelm::config
