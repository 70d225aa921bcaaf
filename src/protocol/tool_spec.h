// ToolSpec: how a tool presents itself to the model: its name, the text the
// model reads about it and a JSON Schema of its arguments. The tool
// framework builds them; the wire layer sends them unchanged.
//
// A plain value: a copy is a deep copy. JSON: an object with "name",
// "description" and "parameters" in this order; unknown keys are skipped.
#pragma once

#include <string>
#include <tuple>

#include "json/value.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol {

struct ToolSpec {
  std::string name;
  std::string description;
  json::Value parameters;  // a JSON Schema object
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::ToolSpec> {
  using T = protocol::ToolSpec;
  static constexpr RecordOpts record{.name = "ToolSpec"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("name", &T::name),
      protocol::text_field("description", &T::description),
      field<protocol::JsonValueCodec>("parameters", &T::parameters),
  };
};

}  // namespace brelm::serde
