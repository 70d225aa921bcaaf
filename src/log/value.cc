/*
 * Turns a field value into bare text according to the alternative its variant holds.
 */
#include "log/value.h"

namespace brelm::log {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
bool operator==(const Value&, const Value&) = default;

std::string Value::text() const {
  switch (kind()) {
    case Kind::boolean: return as_bool() ? "true" : "false";
    case Kind::signed_int: return fmt::format("{}", as_int());
    case Kind::unsigned_int: return fmt::format("{}", as_uint());
    case Kind::floating: return fmt::format("{}", as_double());
    case Kind::string:
    case Kind::display: return as_text();
  }
  // Reached when `kind()` matches no case, as for a variant left valueless by an exception.
  return {};
}

}  // namespace brelm::log
