// The definitions behind records.h, for the sources that instantiate them.
#pragma once

#include <string>
#include <string_view>

#include "protocol/records.h"
#include "serde/serde.h"

namespace brelm::protocol {

template <class T>
serde::Result<T> parse_record(const json::Value& v) {
  return serde::from_value_located<T>(v);
}

template <class T>
serde::Result<T> parse_record_text(std::string_view text) {
  return serde::from_json_text<T>(text);
}

template <class T>
std::string write_record(const T& v) {
  return serde::to_json(v);
}

template <class T>
json::Value record_value(const T& v) {
  return serde::to_value(v);
}

}  // namespace brelm::protocol

// Instantiates the reader and the canonical writer of one request record
// (requests are read by the server and written by clients and tests, never
// carried inside result values).
#define BRELM_REQUEST_RECORD(...)                                                    \
  template serde::Result<__VA_ARGS__> parse_record<__VA_ARGS__>(const json::Value&); \
  template std::string write_record<__VA_ARGS__>(const __VA_ARGS__&)

// Instantiates the readers and writers of one record, its value form too.
#define BRELM_CLIENT_RECORD(...) \
  BRELM_REQUEST_RECORD(__VA_ARGS__); \
  template json::Value record_value<__VA_ARGS__>(const __VA_ARGS__&)
