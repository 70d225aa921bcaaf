#include "log/value.h"

namespace brelm::log {

std::string Value::text() const {
  switch (kind()) {
    case Kind::boolean: return as_bool() ? "true" : "false";
    case Kind::signed_int: return fmt::format("{}", as_int());
    case Kind::unsigned_int: return fmt::format("{}", as_uint());
    case Kind::floating: return fmt::format("{}", as_double());
    case Kind::string:
    case Kind::display: return as_text();
  }
  return {};
}

}  // namespace brelm::log
