/*
 * Checks manifest entries one by one and turns the first broken rule into a `ManifestError` whose
 * text quotes the identifier. `validate_manifest` asks the two predicates about the identifier,
 * then looks at the tool, and last enters the identifier in a set that lives for one call.
 */
#include "code_protocol/manifest.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace brelm::code_protocol {

namespace {

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Bytes from 0x80 up (any non-ASCII character) fail both tests.
bool is_valid_identifier(std::string_view s) {
  // The empty test must come first: `s[0]` needs a character to read.
  if (s.empty() || !is_ident_start(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!is_ident_start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Compares whole names with case, so "Constructor" passes.
bool is_forbidden(std::string_view s) {
  return s == "constructor" || s == "__proto__" || s == "prototype";
}

}  // namespace

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::kInvalidIdentifier: return fmt::format("invalid identifier `{}`", ident);
    case Kind::kForbiddenIdentifier: return fmt::format("forbidden identifier `{}`", ident);
    case Kind::kDuplicateIdentifier: return fmt::format("duplicate identifier `{}`", ident);
    case Kind::kEmptyToolName: return fmt::format("empty tool name for `{}`", ident);
  }
  return {};
}

base::Result<void, ManifestError> validate_manifest(std::span<const ManifestEntry> entries) {
  // Holds views into the entries' own strings, so the entries must stay unchanged during the call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const ManifestEntry& e : entries) {
    ManifestError::Kind failed;
    if (!is_valid_identifier(e.ident)) {
      failed = ManifestError::Kind::kInvalidIdentifier;
    } else if (is_forbidden(e.ident)) {
      failed = ManifestError::Kind::kForbiddenIdentifier;
    } else if (e.tool.empty()) {
      // Tested before the set is touched, since `insert` both looks up and records.
      failed = ManifestError::Kind::kEmptyToolName;
    } else if (!seen.insert(e.ident).second) {
      failed = ManifestError::Kind::kDuplicateIdentifier;
    } else {
      continue;
    }
    // The identifier is copied, so the error may outlive the entries.
    return base::Fail(ManifestError{failed, e.ident});
  }
  return {};
}

}  // namespace brelm::code_protocol
