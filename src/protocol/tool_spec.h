// ToolSpec: how a tool presents itself to the model: its name, the text the
// model reads about it and a JSON Schema of its arguments. The tool
// framework builds them; the wire layer sends them unchanged.
//
// A plain value: a copy is a deep copy. JSON: an object with "name",
// "description" and "parameters" in this order; unknown keys are skipped.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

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

// The tools one model call offers: an immutable list that copies share
// rather than duplicate (a turn offers the same list at every step, and a
// request's copies hold it too). Reads like a const vector.
class ToolList {
 public:
  ToolList() = default;
  ToolList(std::vector<ToolSpec> specs)  // NOLINT(google-explicit-constructor): a list of specs is one
      : specs_(specs.empty() ? nullptr
                             : std::make_shared<const std::vector<ToolSpec>>(std::move(specs))) {}
  ToolList(std::initializer_list<ToolSpec> specs) : ToolList(std::vector<ToolSpec>(specs)) {}

  const std::vector<ToolSpec>& specs() const { return specs_ ? *specs_ : empty_list(); }
  auto begin() const { return specs().begin(); }
  auto end() const { return specs().end(); }
  bool empty() const { return specs().empty(); }
  std::size_t size() const { return specs().size(); }
  const ToolSpec& operator[](std::size_t i) const { return specs()[i]; }

  // Equal specs, found at once when both share one list.
  friend bool operator==(const ToolList& a, const ToolList& b) {
    return a.specs_ == b.specs_ || a.specs() == b.specs();
  }

 private:
  static const std::vector<ToolSpec>& empty_list() {
    static const std::vector<ToolSpec> none;
    return none;
  }
  std::shared_ptr<const std::vector<ToolSpec>> specs_;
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
