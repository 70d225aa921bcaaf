/*
 * Turns a list of tools into a manifest of distinct identifiers and one block of TypeScript-style
 * declarations that keeps to a byte budget where it can. build_sdk drives the rest: it names the
 * tools, validates the manifest, renders each tool in a full and a compact form, picks one of the
 * two, and joins them in manifest order. Its entries, flags and identifiers run parallel to the
 * manifest, so one position means the same tool in all of them. Naming comes first because the
 * identifier is part of the bytes that the budget counts.
 */
#include "code_mode/sdk.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "code_mode/type_text.h"
#include "json/writer.h"

namespace brelm::code_mode {

namespace {

// Words that cannot stand as a bare name in the declarations, or that reach
// an object's machinery.
constexpr std::array<std::string_view, 54> kReservedWords = {
    "arguments", "await",    "break",      "case",       "catch",    "class",   "const",
    "constructor", "continue", "debugger", "default",    "delete",   "do",      "else",
    "enum",      "eval",     "export",     "extends",    "false",    "finally", "for",
    "function",  "if",       "implements", "import",     "in",       "instanceof", "interface",
    "let",       "new",      "null",       "package",    "private",  "protected", "prototype",
    "public",    "return",   "static",     "super",      "switch",   "then",    "this",
    "throw",     "toString", "true",       "try",        "typeof",   "valueOf", "var",
    "void",      "while",    "with",       "yield",      "__proto__"};

// Compared against the schema's serialised JSON; a schema of exactly 16000 bytes is still
// rendered.
constexpr std::size_t kMaxSchemaJsonBytes = 16000;

// An underscore is not listed because sanitize replaces it by an underscore anyway. Whatever is
// added here must stay ASCII, as sanitize narrows the scalar to one char.
bool is_kept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$';
}

bool has_required(const json::Value& parameters) {
  const json::Value* required = parameters.find("required");
  return required && required->is_array() && !required->as_array().empty();
}

}  // namespace

std::string sanitize(std::string_view tool_name) {
  std::string out;
  out.reserve(tool_name.size());
  for (std::size_t pos = 0; pos < tool_name.size();) {
    const base::Utf8Step step = base::utf8_decode_at(tool_name, pos);
    if (step.valid && is_kept(step.scalar)) {
      out.push_back(static_cast<char>(step.scalar));
    } else {
      out.push_back('_');
    }
    pos += step.length;
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  if (std::find(kReservedWords.begin(), kReservedWords.end(), out) != kReservedWords.end()) {
    out.push_back('_');
  }
  return out;
}

std::string render_sdk_entry(std::string_view ident, const SdkTool& tool, bool compact) {
  std::string doc;
  std::string type;
  const char* marker = "?";
  if (compact) {
    doc = doc_comment_text(tool.description, 120);
    type = "unknown";
  } else {
    doc = doc_comment_text(tool.description, 300);
    if (tool.returns) {
      // Cut separately from the description, so a doc can reach 300 + 10 + 300 characters. Text
      // that is only white space comes back empty and adds no label.
      const std::string result = doc_comment_text(*tool.returns, 300);
      if (!result.empty()) doc = doc.empty() ? "Returns: " + result : doc + " Returns: " + result;
    }
    // Measured before rendering: a huge schema costs one serialisation.
    if (json::to_string(tool.parameters).size() > kMaxSchemaJsonBytes) {
      type = "unknown";
    } else {
      // A fresh context for each tool: its root is what "#" references resolve against, and its
      // counts are not shared with other tools. The indent of 2 matches the spaces before the
      // identifier, so a closing brace lines up with it.
      TypeTextContext ctx(tool.parameters);
      type = schema_to_type_text(ctx, tool.parameters, 2, 0);
    }
    // Sits outside the size test, so a schema too large to render still makes its argument
    // mandatory. The compact form never gets here and keeps the "?".
    if (has_required(tool.parameters)) marker = "";
  }
  std::string out;
  if (!doc.empty()) out += "  /** " + doc + " */\n";
  out += "  ";
  out += ident;
  out += "(args";
  out += marker;
  out += ": " + type + "): Promise<unknown>;\n";
  return out;
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void sort_pairs(std::vector<code_protocol::ManifestEntry>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ident, a.tool) < std::tie(b.ident, b.tool);
  });
}

std::vector<std::size_t> tool_order(std::span<const SdkTool> tools) {
  std::vector<std::size_t> order(tools.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const SdkTool& x = tools[a];
    const SdkTool& y = tools[b];
    return std::tie(x.name, x.is_mcp, x.description) < std::tie(y.name, y.is_mcp, y.description);
  });
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) {
    // Sorting has put equal names side by side, so a look at the last kept position is enough to
    // spot a repeat.
    if (kept.empty() || tools[kept.back()].name != tools[i].name) kept.push_back(i);
  }
  return kept;
}

std::vector<std::size_t> priority_order(const std::vector<bool>& is_mcp,
                                        std::span<const std::string> idents) {
  std::vector<std::size_t> order(idents.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::tie binds references, so the flags read from the vector<bool> need named copies.
    const bool x = is_mcp[a];
    const bool y = is_mcp[b];
    return std::tie(x, idents[a]) < std::tie(y, idents[b]);
  });
  return order;
}

base::Result<Sdk, code_protocol::ManifestError> build_sdk(std::span<const SdkTool> tools,
                                                          std::size_t budget) {
  // Identifiers, handed out in byte order of the names.
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const SdkTool& t : tools) {
    if (!t.name.empty()) names.push_back(t.name);
  }
  names = sorted_names(std::move(names));
  Sdk sdk;
  sdk.manifest.reserve(names.size());
  std::set<std::string, std::less<>> used;
  for (std::string& name : names) {
    const std::string base = sanitize(name);
    std::string candidate = base;
    // A counted name can be taken too, so each candidate is looked up. With "a-b", "a-b-2" and
    // "a.b", the first two take a_b and a_b_2, and the third ends as a_b_3.
    for (uint64_t counter = 2; used.contains(candidate); ++counter) {
      candidate = base + "_" + std::to_string(counter);
    }
    used.insert(candidate);
    sdk.manifest.push_back(code_protocol::ManifestEntry{std::move(candidate), std::move(name)});
  }
  sort_pairs(sdk.manifest);
  if (auto valid = code_protocol::validate_manifest(sdk.manifest); !valid) {
    return base::Fail(valid.error());
  }

  // One tool per name.
  std::map<std::string_view, const SdkTool*> by_name;
  // The map borrows both the names and the tools from the span. Tools with an empty name get in as
  // well, but no manifest entry asks for them.
  for (std::size_t i : tool_order(tools)) by_name.emplace(tools[i].name, &tools[i]);

  struct Entry {
    std::string full;
    std::string compact;
    const SdkTool* tool;
  };
  std::vector<Entry> entries;
  std::vector<bool> mcp_flags;
  std::vector<std::string> idents;
  entries.reserve(sdk.manifest.size());
  for (const code_protocol::ManifestEntry& pair : sdk.manifest) {
    const SdkTool* tool = by_name.at(pair.tool);
    entries.push_back(Entry{render_sdk_entry(pair.ident, *tool, false),
                            render_sdk_entry(pair.ident, *tool, true), tool});
    mcp_flags.push_back(tool->is_mcp);
    idents.push_back(pair.ident);
  }

  // A full declaration only while everything still undecided fits compact.
  std::size_t remaining = 0;
  for (const Entry& e : entries) remaining += e.compact.size();
  std::size_t used_bytes = 0;
  std::vector<bool> full(entries.size(), false);
  for (std::size_t i : priority_order(mcp_flags, idents)) {
    // Taken off first, so `remaining` covers only tools decided later. With three tools of 50
    // bytes compact and 100 full and a budget of 200, the first needs 100 + 0 + 100 and is full;
    // the second needs 50 + 100 + 100 and is compact; the third needs 0 + 150 + 100 and is
    // compact. The total is 200.
    remaining -= entries[i].compact.size();
    if (remaining + used_bytes + entries[i].full.size() <= budget) {
      full[i] = true;
      used_bytes += entries[i].full.size();
    } else {
      used_bytes += entries[i].compact.size();
    }
  }

  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    total += full[i] ? entries[i].full.size() : entries[i].compact.size();
  }
  sdk.text.reserve(total);
  // Back in manifest order: priority decided the forms but not the places.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (full[i]) {
      sdk.text += entries[i].full;
    } else {
      sdk.text += entries[i].compact;
      sdk.warnings.push_back(SdkCompacted{entries[i].tool->name});
    }
  }
  if (sdk.text.size() > budget) sdk.warnings.push_back(SdkOverBudget{sdk.text.size(), budget});
  return sdk;
}

}  // namespace brelm::code_mode
