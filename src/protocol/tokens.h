// Token estimates: how many tokens a piece of content costs when sent to a
// model, without asking the model. Used to size prompts and to decide when
// to compact; the numbers are approximations that every part of the system
// must compute identically.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/value.h"

namespace brelm::protocol {

// 0 for empty text, else the byte length (as a 32-bit count) divided by 4,
// rounded up: 1 to 4 bytes give 1, 5 give 2.
uint32_t text_token_estimate(std::string_view text);

// The compact JSON text of `v` (object keys in byte order), estimated as
// text.
uint32_t json_value_token_estimate(const json::Value& v);

}  // namespace brelm::protocol
