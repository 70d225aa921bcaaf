// The SDK of a code-mode turn: the identifiers under which cells call the
// turn's script tools (the manifest sent with every cell) and the typed
// declarations the model reads in the exec tool's description.
//
// Deterministic: the same tools give the same bytes, whatever order the
// registry lists them in. Every list is sorted bytewise (a prefix first);
// the helpers below are those orders. The only failure is a manifest that
// breaks the protocol's rules, which identifiers made by `sanitize` and
// the counter never do.
//
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "code_protocol/manifest.h"
#include "code_protocol/message.h"
#include "json/value.h"

namespace brelm::code_mode {

// One tool scripts may call.
struct SdkTool {
  std::string name;  // the registry name; any characters
  std::string description;
  std::optional<std::string> returns;  // what the tool's result holds, when it says
  json::Value parameters;              // its argument schema
  bool is_mcp = false;                 // a name of 5 bytes or more beginning "mcp__"
  friend bool operator==(const SdkTool&, const SdkTool&) = default;
};

// A tool declared in compact form (argument type "unknown") to fit the
// budget.
struct SdkCompacted {
  std::string tool;
  friend bool operator==(const SdkCompacted&, const SdkCompacted&) = default;
};
// Even the chosen mix is longer than the budget; the text is whole anyway.
struct SdkOverBudget {
  std::size_t rendered = 0;
  std::size_t budget = 0;
  friend bool operator==(const SdkOverBudget&, const SdkOverBudget&) = default;
};
using SdkWarning = std::variant<SdkCompacted, SdkOverBudget>;

struct Sdk {
  // (identifier, tool name), sorted by identifier, then name.
  std::vector<code_protocol::ManifestEntry> manifest;
  std::string text;  // the declarations, in manifest order
  std::vector<SdkWarning> warnings;
};

// Builds the manifest and the declarations. Tools with an empty name are
// left out; of tools with one name, the first by (is_mcp false first,
// description) is kept. Full declarations go to non-MCP tools first, then
// by identifier, each only while every still-undecided tool fits in
// compact form after it; the others are compact, each named by a
// Compacted warning (manifest order), and OverBudget comes last when the
// text is still longer than `budget` bytes.
base::Result<Sdk, code_protocol::ManifestError> build_sdk(std::span<const SdkTool> tools,
                                                          std::size_t budget);

// A JavaScript identifier for a tool name: each character other than an
// ASCII letter, digit or "$" becomes one "_"; "_" is put in front of an
// empty result or one that begins with a digit; "_" is appended to a
// reserved word ("delete" -> "delete_", "2fa" -> "_2fa", "read-file" ->
// "read_file").
std::string sanitize(std::string_view tool_name);

// One declaration: an optional "  /** doc */" line, then
// "  <ident>(args<?>: <type>): Promise<unknown>;". The compact form has the
// description cut to 120 characters and the type "unknown"; the full form
// 300 characters plus " Returns: ..." and the schema's type (or "unknown"
// for a schema whose compact JSON exceeds 16,000 bytes). The argument is
// optional ("?") unless the schema lists required properties.
std::string render_sdk_entry(std::string_view ident, const SdkTool& tool, bool compact);

// ---- the orders ----------------------------------------------------------------

// Sorted, each name once.
std::vector<std::string> sorted_names(std::vector<std::string> names);
// Sorted by first text, then second; stable.
void sort_pairs(std::vector<code_protocol::ManifestEntry>& pairs);
// Positions of `tools` sorted by (name, is_mcp, description), stable, and
// of each run of equal names only the first.
std::vector<std::size_t> tool_order(std::span<const SdkTool> tools);
// Positions of entries sorted by (is_mcp, identifier), stable: the order in
// which the budget hands out full declarations.
std::vector<std::size_t> priority_order(const std::vector<bool>& is_mcp,
                                        std::span<const std::string> idents);

}  // namespace brelm::code_mode
