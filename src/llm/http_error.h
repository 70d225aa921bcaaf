// Classification of a failed provider response.
//
// Providers report an overflowing prompt in free text with many wordings;
// recognising it lets the turn loop compact the conversation and try again
// instead of failing the turn. Everything else becomes LlmError::http with
// the status and at most 500 bytes of the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "llm/error.h"

namespace brelm::llm {

// `body` is the response text, invalid UTF-8 already replaced (the empty
// text when it could not be read). Only 400 and 413 are examined for an
// overflow. Never fails.
LlmError classify_http_error(std::uint16_t status, std::string_view body);

// The number right after the first occurrence of `phrase` (white space
// skipped), or nothing. Later occurrences are not tried.
std::optional<std::uint32_t> number_after_phrase(std::string_view text, std::string_view phrase);
// The leading run of ASCII digits as a 32-bit number; nothing when there is
// no digit or the value does not fit. "128,000" reads as 128.
std::optional<std::uint32_t> leading_number(std::string_view text);

// The JSON value at a pointer like "/error/message" (no escapes: member
// names only, or array indices), or nullptr.
const json::Value* json_pointer(const json::Value& root, std::string_view pointer);

}  // namespace brelm::llm
