/*
 * Checks the rendered declarations byte for byte, and the manifest, budget and sort orders that
 * build_sdk rests on. Expected texts are written out where the format itself is under test; the
 * budget cases build theirs from render_sdk_entry, so they check only which form each tool gets
 * and in what order. The small builders below make tools out of JSON text.
 */
#include "code_mode/sdk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm::code_mode {
namespace {

// Bad JSON marks the test as failed but does not stop it, so a default value is returned instead
// of dereferencing the empty result.
json::Value schema_value(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// `returns` starts unset and is assigned by the tests that need it. The default schema "{}"
// renders as the type unknown with an optional argument.
SdkTool sdk_tool(std::string name, std::string description = "", std::string_view params = "{}",
                 bool is_mcp = false) {
  return SdkTool{std::move(name), std::move(description), std::nullopt, schema_value(params), is_mcp};
}

// Lists path first, while the expected text has limit, mode, path: properties come out in key
// order. Only path is required, so the other two carry a "?".
const char* const kReadSchema = R"({"type":"object","properties":{
    "path":{"type":"string","description":"File path"},
    "limit":{"type":"integer"},
    "mode":{"enum":["text","bytes"]}},"required":["path"]})";

TEST(Sdk, TheWorkedExampleIsByteExact) {
  const SdkTool read = sdk_tool("fs.read", "Read a file.    \n", kReadSchema);
  EXPECT_EQ(render_sdk_entry("fs_read", read, false),
            "  /** Read a file. */\n"
            "  fs_read(args: {\n"
            "    limit?: number;\n"
            "    mode?: \"text\" | \"bytes\";\n"
            "    /** File path */\n"
            "    path: string;\n"
            "  }): Promise<unknown>;\n");
  // The compact form does not look at the schema, so the argument turns optional although path is
  // required.
  EXPECT_EQ(render_sdk_entry("fs_read", read, true),
            "  /** Read a file. */\n"
            "  fs_read(args?: unknown): Promise<unknown>;\n");

  const SdkTool tools[] = {read};
  auto sdk = build_sdk(tools, 65536);
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->manifest, (std::vector<code_protocol::ManifestEntry>{{"fs_read", "fs.read"}}));
  EXPECT_EQ(sdk->text, render_sdk_entry("fs_read", read, false));
  EXPECT_TRUE(sdk->warnings.empty());
}

TEST(Sdk, DeclarationForms) {
  struct Case {
    SdkTool tool;
    bool compact;
    std::string_view text;
  };
  SdkTool with_returns = sdk_tool("t", "", R"({"type":"object","required":[]})");
  with_returns.returns = "  The  lines. ";
  SdkTool both = sdk_tool("t", "Does it.");
  both.returns = "Text.";
  SdkTool blank_returns = sdk_tool("t", "Does it.");
  blank_returns.returns = " ";
  // The description alone is 16000 bytes, so the JSON around it takes the schema over the limit.
  std::string huge = R"({"type":"object","properties":{"a":{"description":")" +
                     std::string(16000, 'd') + R"("}},"required":["a"]})";
  const Case cases[] = {
      // No description: no doc line; an empty "required" leaves the argument optional.
      {with_returns, false, "  /** Returns: The lines. */\n  t(args?: { [key: string]: unknown }): Promise<unknown>;\n"},
      {both, false, "  /** Does it. Returns: Text. */\n  t(args?: unknown): Promise<unknown>;\n"},
      {blank_returns, false, "  /** Does it. */\n  t(args?: unknown): Promise<unknown>;\n"},
      {both, true, "  /** Does it. */\n  t(args?: unknown): Promise<unknown>;\n"},
      {sdk_tool("t", " \n "), false, "  t(args?: unknown): Promise<unknown>;\n"},
      // Over 16,000 bytes of schema: no type, but the argument stays required.
      {sdk_tool("t", "", huge), false, "  t(args: unknown): Promise<unknown>;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_sdk_entry("t", c.tool, c.compact), c.text);

  const std::string long_description(400, 'w');
  // The dots count towards the limit: 297 + 3 = 300 here, and 117 + 3 = 120 below.
  EXPECT_EQ(render_sdk_entry("t", sdk_tool("t", long_description), false),
            "  /** " + std::string(297, 'w') + "... */\n  t(args?: unknown): Promise<unknown>;\n");
  EXPECT_EQ(render_sdk_entry("t", sdk_tool("t", long_description), true),
            "  /** " + std::string(117, 'w') + "... */\n  t(args?: unknown): Promise<unknown>;\n");
}

TEST(Sdk, IdentifiersAreSafeAndDistinct) {
  struct Case {
    std::string_view name, ident;
  };
  // Reserved words match by case, so "Delete" stays as it is. The two bytes after "caf" are one
  // character and give one underscore.
  const Case cases[] = {
      {"read-file", "read_file"}, {"2fa", "_2fa"},       {"new", "new_"},
      {"", "_"},                  {"delete", "delete_"}, {"toString", "toString_"},
      {"Delete", "Delete"},       {"caf\xc3\xa9", "caf_"}, {"$x", "$x"},
      {"mcp__s__t", "mcp__s__t"}, {"__proto__", "__proto___"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.name), c.ident) << c.name;

  // Three names fall on fs_read and two on _9, and the empty name must vanish from the manifest
  // even though sanitize would make it "_".
  const SdkTool tools[] = {sdk_tool("fs_read"), sdk_tool("fs.read"), sdk_tool("fs-read"),
                           sdk_tool("9"), sdk_tool("_9"), sdk_tool("")};
  auto sdk = build_sdk(tools, 65536);
  ASSERT_TRUE(sdk);
  // Byte order of the names hands out the counters: "fs-read" < "fs.read" < "fs_read".
  EXPECT_EQ(sdk->manifest, (std::vector<code_protocol::ManifestEntry>{
                               {"_9", "9"}, {"_9_2", "_9"}, {"fs_read", "fs-read"},
                               {"fs_read_2", "fs.read"}, {"fs_read_3", "fs_read"}}));
}

TEST(Sdk, OneToolPerNameNonMcpFirstThenDescription) {
  // Sorted by flag and then description, the order is alpha, zeta, from mcp, so the tool listed
  // last wins.
  const SdkTool tools[] = {sdk_tool("dup", "from mcp", "{}", true), sdk_tool("dup", "zeta"),
                           sdk_tool("dup", "alpha")};
  auto sdk = build_sdk(tools, 65536);
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->manifest.size(), 1u);
  EXPECT_EQ(sdk->text, "  /** alpha */\n  dup(args?: unknown): Promise<unknown>;\n");
}

TEST(Sdk, TheBudgetGivesFullFormsToNativeToolsFirst) {
  // One schema and descriptions of equal length make the full form longer than the compact one by
  // the same number of bytes for all three tools. The budgets below depend on that.
  const char* params = R"({"type":"object","properties":{"x":{"type":"string"}}})";
  const SdkTool tools[] = {sdk_tool("a", "A.", params, false), sdk_tool("mcp__s__b", "B.", params, true),
                           sdk_tool("c", "C.", params, false)};
  const std::string a_full = render_sdk_entry("a", tools[0], false);
  const std::string a_compact = render_sdk_entry("a", tools[0], true);
  const std::string b_compact = render_sdk_entry("mcp__s__b", tools[1], true);
  const std::string b_full = render_sdk_entry("mcp__s__b", tools[1], false);
  const std::string c_full = render_sdk_entry("c", tools[2], false);
  const std::string c_compact = render_sdk_entry("c", tools[2], true);

  // Room for both native tools in full, the MCP tool compact.
  {
    // The MCP tool comes last in priority, when both full forms are already spent; its own full
    // form would exceed what is left.
    const std::size_t budget = a_full.size() + c_full.size() + b_compact.size();
    auto sdk = build_sdk(tools, budget);
    ASSERT_TRUE(sdk);
    EXPECT_EQ(sdk->text, a_full + c_full + b_compact);
    EXPECT_EQ(sdk->warnings, (std::vector<SdkWarning>{SdkCompacted{"mcp__s__b"}}));
  }
  // One byte less: "c" no longer fits in full once the MCP tool is counted.
  {
    // With "a" full, "c" misses by this one byte. Its compact form then frees one byte less than
    // the full MCP declaration needs, so that one stays compact too.
    const std::size_t budget = a_full.size() + c_full.size() + b_compact.size() - 1;
    auto sdk = build_sdk(tools, budget);
    ASSERT_TRUE(sdk);
    EXPECT_EQ(sdk->text, a_full + c_compact + b_compact);
    EXPECT_EQ(sdk->warnings,
              (std::vector<SdkWarning>{SdkCompacted{"c"}, SdkCompacted{"mcp__s__b"}}));
  }
  // Nothing fits: all compact, each named once, and the overrun last.
  {
    auto sdk = build_sdk(tools, 10);
    ASSERT_TRUE(sdk);
    const std::string text = a_compact + c_compact + b_compact;
    EXPECT_EQ(sdk->text, text);
    EXPECT_EQ(sdk->warnings, (std::vector<SdkWarning>{SdkCompacted{"a"}, SdkCompacted{"c"},
                                                      SdkCompacted{"mcp__s__b"},
                                                      SdkOverBudget{text.size(), 10}}));
  }
  // Order of the input does not matter.
  {
    const SdkTool shuffled[] = {tools[2], tools[1], tools[0]};
    auto x = build_sdk(tools, 65536);
    auto y = build_sdk(shuffled, 65536);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->text, y->text);
    EXPECT_EQ(x->text, a_full + c_full + b_full);
  }
}

TEST(SdkOrder, NamesPairsToolsAndPriorities) {
  EXPECT_EQ(sorted_names({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // Capitals come before small letters in byte order, and a prefix before the longer name.
  EXPECT_EQ(sorted_names({"ab", "a", "B"}), (std::vector<std::string>{"B", "a", "ab"}));

  std::vector<code_protocol::ManifestEntry> pairs = {{"a", "z"}, {"a", "b"}, {"A", "x"}};
  sort_pairs(pairs);
  EXPECT_EQ(pairs, (std::vector<code_protocol::ManifestEntry>{{"A", "x"}, {"a", "b"}, {"a", "z"}}));

  // Among the tools named "a" the flag outranks the description: the non-MCP "9" at position 2
  // beats the MCP "1" at position 3.
  const SdkTool tools[] = {sdk_tool("b"), sdk_tool("a", "2", "{}", true), sdk_tool("a", "9"),
                           sdk_tool("a", "1", "{}", true)};
  EXPECT_EQ(tool_order(tools), (std::vector<std::size_t>{2, 0}));

  // Positions 2 and 1 are not MCP and go first, as b and c. Positions 0 and 3 tie on both keys, so
  // the stable sort leaves them in input order.
  const std::vector<bool> mcp = {true, false, false, true};
  const std::string idents[] = {"a", "c", "b", "a"};
  EXPECT_EQ(priority_order(mcp, idents), (std::vector<std::size_t>{2, 1, 0, 3}));
}

}  // namespace
}  // namespace brelm::code_mode
