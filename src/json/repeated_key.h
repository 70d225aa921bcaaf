// The first object member whose name repeats an earlier member of the same
// object, anywhere in a JSON text: for requests whose every object must say
// each thing once (a repeated key would otherwise keep its last value
// silently, and the reader of the request acts on a value the sender may
// not have meant).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"

namespace brelm::json {

struct RepeatedKey {
  std::string key;
  Error place;  // "duplicate field `key`" at the repeated name
};

// None when every object's names are distinct or the text is not JSON (the
// caller's reader reports that).
std::optional<RepeatedKey> first_repeated_key(std::string_view text);

}  // namespace brelm::json
