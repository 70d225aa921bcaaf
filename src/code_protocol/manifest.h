// The rules a cell's manifest meets before the cell may start.
//
// Each entry's `ident` becomes a member of the cell's `tools` object, so it
// must be a plain JavaScript identifier made of ASCII letters, digits, "_"
// and "$", not starting with a digit, and not one of the three names that
// reach an object's prototype machinery ("constructor", "__proto__",
// "prototype"; reserved words such as `class` are fine as member names).
// Each must name a tool (a non-empty `tool`) and appear once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "code_protocol/message.h"

namespace brelm::code_protocol {

// The first broken rule, with the offending entry's `ident`.
struct ManifestError {
  enum class Kind : uint8_t {
    kInvalidIdentifier,    // "invalid identifier `{}`"
    kForbiddenIdentifier,  // "forbidden identifier `{}`"
    kDuplicateIdentifier,  // "duplicate identifier `{}`"
    kEmptyToolName,        // "empty tool name for `{}`"
  };
  Kind kind = Kind::kInvalidIdentifier;
  std::string ident;

  std::string text() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// Checks the entries in order, each for its identifier's syntax, then the
// forbidden names, then an empty tool, then a repeated identifier (reported
// at its second occurrence); the first failure ends the check. An empty
// manifest is valid. Pure; keeps nothing between calls.
base::Result<void, ManifestError> validate_manifest(std::span<const ManifestEntry> entries);

}  // namespace brelm::code_protocol
