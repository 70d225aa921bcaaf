/*
 * Builds the one-line text of a web failure from its kind and message.
 */
#include "tools/web_error.h"

namespace brelm::tools {

std::string WebError::display() const {
  // This initial value covers a kind outside the enumerators, which no case matches.
  const char* prefix = "backend error: ";
  switch (kind) {
    case Kind::kHttp: prefix = "http error: "; break;
    case Kind::kUnavailable: prefix = "web backend unavailable: "; break;
    case Kind::kUnsupported: prefix = "operation not supported by this backend: "; break;
    case Kind::kBackend: prefix = "backend error: "; break;
    case Kind::kAborted: prefix = "aborted: "; break;
  }
  return prefix + message;
}

}  // namespace brelm::tools
