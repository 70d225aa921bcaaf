// The TypeScript type text of a tool's JSON Schema, as the code-mode SDK
// declares each tool's argument (sdk.h), and the one-line doc comments of
// its descriptions.
//
// Rendering never fails: every construct that cannot be written as a type
// reads "unknown" ("unknown[]" for an array without items, "never" for the
// schema false and an empty enum), and a part that is "unknown" makes its
// whole union or intersection "unknown". Fixed limits bound the work for
// any schema: 4,096 visited nodes per context, nesting depth 24, 32
// reference expansions per context, and one "$ref" at most twice on the
// chain being expanded (so a self-reference expands twice, then reads
// "unknown").
//
// Pure functions; a TypeTextContext belongs to one rendering at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace brelm::code_mode {

inline constexpr uint32_t kMaxSchemaNodes = 4096;
inline constexpr uint32_t kMaxSchemaDepth = 24;
inline constexpr uint32_t kMaxRefExpansions = 32;

// The state of rendering one tool's schema. `root` is what "#..."
// references resolve against; it must outlive the context.
struct TypeTextContext {
  explicit TypeTextContext(const json::Value& root) : root(&root) {}

  std::vector<std::string> ref_stack;  // the "$ref" texts being expanded, innermost last
  const json::Value* root;
  uint32_t refs_followed = 0;  // never decreases
  uint32_t nodes = 0;          // schema nodes visited
};

// The type expression of `schema`. `indent` is the number of spaces before
// the closing brace of an object block rendered at this level; `depth`
// counts nesting. The SDK renders a tool's parameters with indent 2 and
// depth 0.
std::string schema_to_type_text(TypeTextContext& ctx, const json::Value& schema, uint32_t indent,
                                uint32_t depth);

// The type of `schema` read as JSON type `type_name` ("string", "object",
// ...; an unknown name gives "unknown").
std::string object_schema_to_type_text(TypeTextContext& ctx, const json::Value& schema,
                                       std::string_view type_name, uint32_t indent,
                                       uint32_t depth);

// A union of literal types: nullopt (an enum that is not a list) gives
// "unknown", an empty list "never", a list holding an array or object
// "unknown"; otherwise each value's compact JSON text, joined as a union.
std::string literal_union_type_text(std::optional<std::span<const json::Value>> values);

// The parts joined with " | ", the first of equal parts kept; no parts, or
// any part exactly "unknown", gives "unknown". Parts are never
// parenthesised.
std::string union_type_text(std::span<const std::string> parts);

// `text` in parentheses when it holds "|" or "&" at top level (outside
// double-quoted literals, where a backslash escapes the next character, and
// outside "()", "[]" and "{}"), so that it keeps its grouping as one member
// of a composite type; otherwise unchanged.
std::string wrap_type_operand(std::string_view text);

// `text` as one line of a doc comment: white-space runs collapsed to one
// space (ends trimmed), every "*/" written "*\/", and, beyond `max_chars`
// characters, its first max_chars - 3 characters with trailing white space
// removed and "..." appended.
std::string doc_comment_text(std::string_view text, std::size_t max_chars);
// The same, appended to `out`.
void append_doc_comment_text(std::string& out, std::string_view text, std::size_t max_chars);

}  // namespace brelm::code_mode
