// For tests of the client-facing records: a record read from JSON text (as
// a JSON value, the road of RPC arguments) and written back in its
// canonical form, or the reading error's text.
#pragma once

#include <string>
#include <string_view>

#include "protocol/records.h"

namespace brelm::protocol {

template <class T>
std::string reread(std::string_view text) {
  auto v = json::Value::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  auto r = parse_record<T>(*v);
  return r ? write_record(*r) : r.error().message;
}

}  // namespace brelm::protocol
