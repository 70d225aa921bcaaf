/*
 * Builds errors from system codes, taking the text from strerror or from the error_code's own
 * category.
 */
#include "base/error.h"

#include <cstring>

namespace brelm::base {

Error errno_error(std::string_view context, int err) {
  return Error(std::string(context) + ": " + std::strerror(err));
}

Error system_error(std::string_view context, std::error_code ec) {
  return Error(std::string(context) + ": " + ec.message());
}

}  // namespace brelm::base
