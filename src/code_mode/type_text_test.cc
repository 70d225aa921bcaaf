/*
 * Checks the rendering of JSON Schemas as TypeScript types by comparing exact output text, so
 * spacing, key order and quoting all count. Schemas are written as JSON text and go through
 * type_of, which parses them and renders from depth 0 with a new context; the helpers for
 * literals, unions, operands and doc comments are called directly. The node and reference limits
 * are checked on long generated schemas by searching the output for the properties on either side
 * of the cut.
 */
#include "code_mode/type_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brelm::code_mode {
namespace {

// The context is built anew on each call, so node and reference counts start at zero and no case
// uses up another's budget. It points into the local parsed value, which therefore has to be
// declared before it. With the default indent of 2, properties stand at four spaces and the
// closing brace at two, as the expected blocks show.
std::string type_of(std::string_view schema_json, uint32_t indent = 2) {
  auto schema = json::Value::parse(schema_json);
  EXPECT_TRUE(schema) << schema_json;
  TypeTextContext ctx(*schema);
  return schema_to_type_text(ctx, *schema, indent, 0);
}

TEST(TypeText, RendersEachConstruct) {
  struct Case {
    std::string_view schema;
    std::string_view type;
  };
  // Several rows pin a choice between rules. Integer and number both map to number and merge into
  // one part. A oneOf that is not a list is passed over for anyOf. Properties come out in key
  // order whatever the input order, a key that is not an identifier is quoted (the empty key too),
  // and the non-string 3 in a required list is ignored.
  const Case cases[] = {
      {R"(false)", "never"},
      {R"(true)", "unknown"},
      {R"({})", "unknown"},
      {R"(3)", "unknown"},
      {R"({"type":"string"})", "string"},
      {R"({"type":"integer"})", "number"},
      {R"({"type":"null"})", "null"},
      {R"({"type":"boolean"})", "boolean"},
      {R"({"type":"date"})", "unknown"},
      {R"({"type":["string","null"]})", "string | null"},
      {R"({"type":["string",3]})", "unknown"},
      {R"({"type":["integer","number"]})", "number"},
      {R"({"enum":[]})", "never"},
      {R"({"enum":["a","a",1,null,true]})", R"("a" | 1 | null | true)"},
      {R"({"enum":["a",{"b":1}]})", "unknown"},
      {R"({"enum":"a"})", "unknown"},
      {R"({"const":"x\"y"})", R"("x\"y")"},
      {R"({"const":[1]})", "unknown"},
      // "enum" wins over "type".
      {R"({"type":"string","enum":["a"]})", R"("a")"},
      {R"({"oneOf":[{"type":"string"},{"type":"number"}]})", "string | number"},
      {R"({"oneOf":{},"anyOf":[{"type":"string"}]})", "string"},
      {R"({"anyOf":[{"type":"string"},{}]})", "unknown"},
      {R"({"items":{"anyOf":[{"type":"string"},{"type":"number"}]}})", "(string | number)[]"},
      {R"({"type":"array"})", "unknown[]"},
      {R"({"type":"array","items":{"type":"string"}})", "string[]"},
      {R"({"type":"array","items":[{"type":"string"},{"type":"number"}]})", "[string, number]"},
      {R"({"type":"array","items":[]})", "[]"},
      {R"({"type":"array","prefixItems":[{"type":"boolean"}],"items":{"type":"string"}})",
       "[boolean]"},
      {R"({"allOf":[{"type":"string"},{}]})", "unknown"},
      {R"({"allOf":[]})", "unknown"},
      {R"({"allOf":[{"enum":["a","b"]},{"type":"string"}]})", R"(("a" | "b") & string)"},
      // Bars inside braces need no parentheses.
      {R"({"allOf":[{"properties":{"a":{"enum":[1,2]}}},{"properties":{"b":{"type":"null"}}}]})",
       "{\n    a?: 1 | 2;\n  } & {\n    b?: null;\n  }"},
      {R"({"type":"object"})", "{ [key: string]: unknown }"},
      {R"({"type":"object","properties":{}})", "{ [key: string]: unknown }"},
      {R"({"type":"object","additionalProperties":true})", "{\n    [key: string]: unknown;\n  }"},
      {R"({"type":"object","additionalProperties":false})", "{ [key: string]: unknown }"},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"number"}})",
       "{\n    a?: string;\n    [key: string]: number;\n  }"},
      {R"({"properties":{"content-type":{},"delete":{},"":{},"$a_1":{}},"required":["delete",3]})",
       "{\n    \"\"?: unknown;\n    $a_1?: unknown;\n    \"content-type\"?: unknown;\n"
       "    delete: unknown;\n  }"},
      {R"({"properties":{"a":{"description":"  x */ y\n z ","type":"string"}}})",
       "{\n    /** x *\\/ y z */\n    a?: string;\n  }"},
      {R"({"properties":{"a":{"description":" \n "}}})", "{\n    a?: unknown;\n  }"},
      // Nested blocks indent by two per level.
      {R"({"properties":{"o":{"properties":{"i":{"type":"string"}}}}})",
       "{\n    o?: {\n      i?: string;\n    };\n  }"},
      {R"({"$ref":"#/$defs/s","$defs":{"s":{"type":"string"}}})", "string"},
      {R"({"$ref":"#/$defs/a~1b/0","$defs":{"a/b":[{"type":"boolean"}]}})", "boolean"},
      {R"({"$ref":"#/$defs/missing"})", "unknown"},
      {R"({"$ref":"other.json#/a"})", "unknown"},
      {R"({"$ref":5})", "unknown"},
      // "#" is the whole schema: it expands twice, then reads unknown.
      {R"({"properties":{"next":{"$ref":"#"}}})",
       "{\n    next?: {\n      next?: {\n        next?: unknown;\n      };\n    };\n  }"},
      {R"({"not":{"type":"string"}})", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_of(c.schema), c.type) << c.schema;
}

TEST(TypeText, TheWorkedExampleIsByteExact) {
  // The input order is path, limit, mode, while the expected text has limit, mode, path. Only path
  // is listed as required, so it alone has no question mark.
  const char* schema = R"({"type":"object","properties":{
      "path":{"type":"string","description":"File path"},
      "limit":{"type":"integer"},
      "mode":{"enum":["text","bytes"]}},"required":["path"]})";
  EXPECT_EQ(type_of(schema),
            "{\n"
            "    limit?: number;\n"
            "    mode?: \"text\" | \"bytes\";\n"
            "    /** File path */\n"
            "    path: string;\n"
            "  }");
}

TEST(TypeText, LimitsBoundDepthNodesAndReferences) {
  // Depth: 24 nested arrays still render, the 25th level is unknown.
  std::string deep = R"({"type":"string"})";
  // Counting the outermost array as depth 0, the 25 arrays take depths 0 to 24 and the string
  // lands at 25, past the limit. All 25 bracket pairs therefore stay and only the innermost type
  // turns into unknown.
  for (int i = 0; i < 25; ++i) deep = R"({"type":"array","items":)" + deep + "}";
  std::string expected = "unknown";
  for (int i = 0; i < 25; ++i) expected += "[]";
  EXPECT_EQ(type_of(deep), expected);

  // Nodes: the root is node 1, the properties 2..; the 4,096th renders,
  // everything after it is unknown.
  std::string wide = R"({"properties":{)";
  for (int i = 0; i < 4100; ++i) {
    char key[16];
    // Zero padding makes key order equal numeric order; without it p10 would sort before p2 and
    // the cut would fall elsewhere. Property i is node i + 2, so p04094 is node 4,096 and p04095
    // the first one past the limit.
    std::snprintf(key, sizeof key, "p%05d", i);
    wide += std::string(i ? "," : "") + "\"" + key + "\":{\"type\":\"string\"}";
  }
  wide += "}}";
  const std::string text = type_of(wide);
  EXPECT_NE(text.find("p04094?: string;"), std::string::npos);
  EXPECT_NE(text.find("p04095?: unknown;"), std::string::npos);
  EXPECT_NE(text.find("p04099?: unknown;"), std::string::npos);

  // References: at most 32 expansions per schema in all.
  std::string refs = R"({"$defs":{"s":{"type":"string"}},"properties":{)";
  for (int i = 0; i < 34; ++i) {
    // The references stand side by side, so the limit on one reference repeating within a chain
    // does not come into play, only the total. Names start at 100 to keep three digits and sort by
    // number: r100 to r131 use the 32 expansions.
    refs += std::string(i ? "," : "") + "\"r" + std::to_string(100 + i) + "\":{\"$ref\":\"#/$defs/s\"}";
  }
  refs += "}}";
  const std::string r = type_of(refs);
  EXPECT_NE(r.find("r131?: string;"), std::string::npos);
  EXPECT_NE(r.find("r132?: unknown;"), std::string::npos);
}

TEST(TypeText, LiteralsUnionsAndOperands) {
  EXPECT_EQ(literal_union_type_text(std::nullopt), "unknown");
  const json::Value numbers[] = {json::Value(1.5), json::Value(int64_t{-2}), json::Value(1.5)};
  EXPECT_EQ(literal_union_type_text(numbers), "1.5 | -2");

  const std::string parts[] = {"a", "unknown[]", "a"};
  // Only a part that is exactly unknown absorbs the union, so unknown[] survives as an ordinary
  // member.
  EXPECT_EQ(union_type_text(parts), "a | unknown[]");
  EXPECT_EQ(union_type_text({}), "unknown");

  struct Case {
    std::string_view in, out;
  };
  // The two escape rows differ in where the literal ends. In the first the backslash escapes the
  // quote, so the bar is still inside the literal; in the second it escapes another backslash, the
  // next quote closes the literal and the bar is at top level.
  const Case operands[] = {
      {"string | number", "(string | number)"},
      {"{ a: 1 | 2 }", "{ a: 1 | 2 }"},
      {R"("a|b")", R"("a|b")"},
      {R"("a\"|b")", R"("a\"|b")"},
      {R"("a\\" | b)", R"(("a\\" | b))"},
      {"A & B", "(A & B)"},
      {"[a | b]", "[a | b]"},
      // A stray closer goes below zero: a bar there is not at top level.
      {"] | a", "] | a"},
      {"string", "string"},
  };
  for (const Case& c : operands) EXPECT_EQ(wrap_type_operand(c.in), c.out) << c.in;
}

TEST(TypeText, DocCommentsAreOneSafeLineCutByCharacters) {
  EXPECT_EQ(doc_comment_text("  Read a file.   \n", 300), "Read a file.");
  // U+3000, the ideographic space, counts as white space just like the tab.
  EXPECT_EQ(doc_comment_text("a\u3000b\tc", 300), "a b c");
  EXPECT_EQ(doc_comment_text("end */ here", 300), "end *\\/ here");
  EXPECT_EQ(doc_comment_text(" \n\t ", 300), "");

  const std::string long_text(250, 'x');
  EXPECT_EQ(doc_comment_text(long_text, 200), std::string(197, 'x') + "...");
  // Trailing white space of the kept part goes before the marker.
  std::string spaced = std::string(196, 'y') + " " + std::string(60, 'z');
  // The cut keeps 197 characters, 196 letters and the space; the space is then dropped, so the
  // result is 199 characters long, one under the limit.
  EXPECT_EQ(doc_comment_text(spaced, 200), std::string(196, 'y') + "...");
  // Multi-byte characters count once each.
  std::string wide;
  // Each character takes two bytes. Cutting at 117 bytes instead of 117 characters would split one
  // in half and leave invalid UTF-8.
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  std::string expected;
  for (int i = 0; i < 117; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(doc_comment_text(wide, 120), expected + "...");
}

}  // namespace
}  // namespace brelm::code_mode
