/*
 * Builds the text of a broadcast receive error, adding the skipped count only when the receiver
 * lagged.
 */
#include "async/channel_error.h"

namespace brelm::async {

std::string RecvError::message() const {
  switch (kind) {
    case Kind::kLagged:
      return "lagged by " + std::to_string(skipped);
    case Kind::kClosed:
      return "channel closed";
    case Kind::kEmpty:
      break;
  }
  return "channel empty";
}

}  // namespace brelm::async
