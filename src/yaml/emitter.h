// Writes a value tree as YAML text, byte for byte the same for the same
// tree (the MCP entry hash is taken over this text).
//
// Layout:
//   - one document, no "---" or "..." markers, ending with a line break;
//   - block style; nested mappings indented by two spaces; the items of a
//     sequence under a mapping key start with "- " level with the key;
//   - empty mappings "{}" and empty sequences "[]";
//   - lines are never folded; non-ASCII text is written as is;
//   - null "null", booleans "true"/"false", integers in decimal, floats in
//     their shortest form that reads back (".inf", "-.inf", ".nan");
//   - a string with a line break is a literal block ("|") where YAML allows
//     one, else double-quoted; a string that would read back as null, a
//     boolean or a number (the empty string included) is single-quoted;
//     any other string is plain where YAML allows, else quoted;
//   - mapping keys in insertion order; tagged values with their tag.
// Every scalar style is chosen here; libyaml only lays the text out.
#pragma once

#include <string>

#include "yaml/error.h"
#include "yaml/value.h"

namespace brelm::yaml {

// Fails with kEmit only when libyaml refuses the value (for instance a tag
// it cannot write).
Result<std::string> emit(const Value& value);

}  // namespace brelm::yaml
