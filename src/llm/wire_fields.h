// Small readers and writers of the JSON fields the provider translators share.
// Each translator reads a provider's events loosely: a field of the wrong
// kind reads as absent rather than failing the stream.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "llm/http_error.h"

namespace brelm::llm::wire_fields {

// A sampling setting as sent: null when it is not a finite number.
inline json::Value sampling_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// A non-negative JSON integer, narrowed to its low 32 bits; 0 otherwise.
inline std::uint32_t count(const json::Value* v) {
  if (v == nullptr || !v->is_u64()) return 0;
  return static_cast<std::uint32_t>(v->as_u64());
}

// The string at a pointer like "/delta/text", or nullptr.
inline const std::string* string_at(const json::Value& v, std::string_view pointer) {
  const json::Value* at = json_pointer(v, pointer);
  return at != nullptr ? at->if_string() : nullptr;
}

// The string member `key` of `object`; nothing when `object` is not an
// object or the member is absent or not a string.
inline std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace brelm::llm::wire_fields
