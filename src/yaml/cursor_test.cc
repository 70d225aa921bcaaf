// The loader and the cursor: document rules, marks, aliases and their
// budget, the nesting limit and skipping.
#include "yaml/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "yaml/document.h"
#include "yaml/value.h"

namespace brelm::yaml {
namespace {

// A small record reader in the manner of the mapper: reads the root
// mapping, takes the keys named in `known` whole as values and skips the
// others. Returns the displayed error, or "" on success.
std::string read_with_known(std::string_view text, std::initializer_list<std::string_view> known) {
  Document doc = parse(text);
  Cursor c(doc);
  auto k = c.peek();
  if (!k) return k.error().display();
  if (*k == NodeKind::kEmpty || (*k == NodeKind::kScalar && c.event().is_plain() &&
                                 c.event().value.empty())) {
    c.next();
  } else if (*k == NodeKind::kMapping) {
    auto m = c.enter();
    if (!m) return m.error().display();
    for (;;) {
      auto key = c.peek();
      if (!key) return key.error().display();
      if (*key == NodeKind::kEnd) break;
      std::string name = c.event().value;
      c.next();
      PathGuard g(c, name);
      if (std::find(known.begin(), known.end(), name) != known.end()) {
        auto v = read_value(c);
        if (!v) return v.error().display();
      } else {
        c.skip();
      }
    }
    c.leave();
  } else {
    return "not a mapping";
  }
  auto st = doc.finish();
  if (!st) return st.error().display();
  return "";
}

std::string nested_sequences(int n) {
  return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

TEST(YamlDocumentTest, DocumentRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // "" for success
  };
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n# another\n", ""},
      {"---\n", ""},
      {"a: 1\n", ""},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"a: 1\n...\n---\na: 1\n",
       "deserializing from YAML containing more than one document is not supported"},
      // A syntax error behind the part that was read still fails the read.
      {"a: 1\nb: [1, 2\n",
       "while parsing a flow sequence, did not find expected ',' or ']' at line 3 column 1"},
      {"a: b\n  c: d\n", "mapping values are not allowed in this context at line 2 column 4"},
      {"a: 'open\n", "while scanning a quoted scalar, found unexpected end of stream at line 2 column 1"},
      {"a: *nowhere\n", "unknown anchor at line 1 column 4"},
      {"a: \xff\n", "invalid leading UTF-8 octet at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_with_known(c.text, {}), c.error);
  }
}

TEST(YamlDocumentTest, EmptyTextIsOneEmptyNode) {
  for (std::string_view text : {"", "# c\n"}) {
    Document doc = parse(text);
    ASSERT_EQ(doc.events().size(), 1u);
    EXPECT_EQ(doc.events()[0].kind, EventKind::kEmpty);
    auto v = load_value(text);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->is_null());
  }
  // "---" alone is a document holding an empty plain scalar.
  Document doc = parse("---\n");
  ASSERT_EQ(doc.events().size(), 1u);
  EXPECT_TRUE(doc.events()[0].is_plain());
  EXPECT_EQ(doc.events()[0].value, "");
}

TEST(YamlDocumentTest, EventsKeepStyleTagAndMarks) {
  Document doc = parse("k: !read-only\nq: 'x'\nb: |\n  t\nn: !!null ~\n");
  const auto& ev = doc.events();
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_EQ(ev[0].kind, EventKind::kMappingStart);
  EXPECT_EQ(ev[0].link, 9u);
  EXPECT_EQ(ev[2].tag, "!read-only");
  EXPECT_TRUE(ev[2].has_local_tag());
  EXPECT_EQ(ev[2].value, "");
  EXPECT_EQ(ev[4].style, ScalarStyle::kSingleQuoted);
  EXPECT_EQ(ev[4].mark, (Mark{2, 4}));
  EXPECT_EQ(ev[6].style, ScalarStyle::kLiteral);
  EXPECT_EQ(ev[6].value, "t\n");
  EXPECT_EQ(ev[8].tag, kTagNull);
  EXPECT_FALSE(ev[8].has_local_tag());
  EXPECT_EQ(ev[8].mark, (Mark{5, 4}));
}

TEST(YamlCursorTest, DepthLimitCountsOnlyReadCollections) {
  // The root mapping takes the first of 128 levels.
  std::string too_deep_path = "known";
  for (int i = 0; i < 127; ++i) too_deep_path += "[0]";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"known: " + nested_sequences(127) + "\n", ""},
      {"known: " + nested_sequences(128) + "\n",
       too_deep_path + ": recursion limit exceeded at line 1 column 135"},
      {"unknown: " + nested_sequences(1000) + "\n", ""},  // skipped, not counted
      // The parser's own bound, far beyond what is read.
      {"unknown: " + nested_sequences(1100) + "\n", "recursion limit exceeded at line 1 column 1033"},
      {"unknown: " + nested_sequences(200) + "\nknown: " + nested_sequences(127) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(read_with_known(c.text, {"known"}), c.error);
  }
  // The same limit on a plain value load, with mappings.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "{a: ";
  deep += "1" + std::string(129, '}');
  auto v = load_value(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, ErrorKind::kRecursionLimit);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

// Nine levels of ten aliases each: 10^8 nodes if expanded.
std::string billion_laughs() {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) s += (j ? ", " : "") + prev;
    s += "]\n";
  }
  return s;
}

TEST(YamlCursorTest, AliasBombFailsWithRepetitionLimit) {
  std::string text = billion_laughs();
  auto v = load_value(text);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, ErrorKind::kRepetitionLimit);
  EXPECT_EQ(v.error().message, "repetition limit exceeded");
  ASSERT_TRUE(v.error().mark.has_value());
  // Skipping the bomb costs nothing: its aliases are not followed.
  EXPECT_EQ(read_with_known(text + "ok: 1\n", {"ok"}), "");
}

TEST(YamlCursorTest, AliasBudgetIsHundredExpansionsPerEvent) {
  // [&s x, &l [*s x100], *l x m]: 105 + m events; reading costs 100 for l
  // and 101 for each *l, so the budget 100 * (105 + m) holds up to m = 10400.
  auto text = [](int m) {
    std::string s = "[&s x, &l [";
    for (int i = 0; i < 100; ++i) s += i ? ", *s" : "*s";
    s += "]";
    for (int i = 0; i < m; ++i) s += ", *l";
    return s + "]\n";
  };
  auto fits = load_value(text(10400));
  ASSERT_TRUE(fits.ok()) << fits.error().display();
  EXPECT_EQ(fits->as_sequence().size(), 10402u);
  auto over = load_value(text(10401));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::kRepetitionLimit);

  // A recursive anchor stops at the nesting limit.
  auto r = load_value("&a [*a]\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kRecursionLimit);
}

TEST(YamlCursorTest, AliasIsReadInPlaceAndReturnsAfterIt) {
  // The anchor sits under a key a reader skips; the alias still works.
  const char* text =
      "defaults: &d {auto: true, n: [1, 2]}\n"
      "context:\n"
      "  compaction: *d\n"
      "  after: 3\n"
      "tail: *d\n";
  auto v = load_value(text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  const Mapping& root = v->as_mapping();
  const Value* ctx = root.find("context");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(*ctx->as_mapping().find("compaction"), *root.find("defaults"));
  EXPECT_EQ(ctx->as_mapping().find("after")->as_uint(), 3u);
  EXPECT_EQ(*root.find("tail"), *root.find("defaults"));
  EXPECT_EQ(read_with_known(text, {"context", "tail"}), "");

  // peek_raw shows the alias; peek follows it; the cursor comes back.
  Document doc = parse("a: &x [1]\nb: *x\nc: 2\n");
  Cursor c(doc);
  ASSERT_TRUE(c.enter().ok());
  c.next();  // a
  c.skip();  // [1]
  c.next();  // b
  EXPECT_EQ(*c.peek_raw(), NodeKind::kAlias);
  EXPECT_EQ(*c.peek(), NodeKind::kSequence);
  EXPECT_EQ(c.expansions(), 1u);
  EXPECT_EQ(*c.peek(), NodeKind::kSequence);  // already followed: no second cost
  EXPECT_EQ(c.expansions(), 1u);
  ASSERT_TRUE(c.enter().ok());
  EXPECT_EQ(c.remaining_depth(), kMaxDepth - 2);
  EXPECT_EQ(c.event().value, "1");
  c.next();
  EXPECT_EQ(*c.peek(), NodeKind::kEnd);
  c.leave();
  EXPECT_EQ(*c.peek(), NodeKind::kScalar);
  EXPECT_EQ(c.event().value, "c");
  EXPECT_EQ(c.remaining_depth(), kMaxDepth - 1);
}

TEST(YamlCursorTest, ReaderRunningIntoSyntaxErrorGetsIt) {
  Document doc = parse("a: 1\nb: [x, : y\n");
  ASSERT_TRUE(doc.stop_error().has_value());
  Cursor c(doc);
  ASSERT_TRUE(c.enter().ok());
  c.next();
  c.next();
  c.next();  // b
  auto k = c.peek();
  ASSERT_TRUE(k.ok());
  ASSERT_EQ(*k, NodeKind::kSequence);
  ASSERT_TRUE(c.enter().ok());
  c.next();  // x
  auto end = c.peek();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, ErrorKind::kSyntax);
  EXPECT_EQ(end.error().display(), doc.stop_error()->display());
}

TEST(YamlCursorTest, PathsAndErrorDisplay) {
  Document doc = parse("a: 1\n");
  Cursor c(doc);
  EXPECT_EQ(c.path(), ".");
  EXPECT_EQ(c.error("invalid type: map, expected struct X", Mark{1, 1}).display(),
            "invalid type: map, expected struct X at line 1 column 1");
  {
    PathGuard g1(c, "llm");
    PathGuard g2(c, "providers");
    PathGuard g3(c, size_t{2});
    PathGuard g4(c, "id");
    EXPECT_EQ(c.path(), "llm.providers[2].id");
    EXPECT_EQ(c.error("bad", Mark{4, 9}).display(), "llm.providers[2].id: bad at line 4 column 9");
  }
  {
    PathGuard g1(c, "mcp");
    PathGuard g2(c);
    EXPECT_EQ(c.path(), "mcp.?");
  }
  EXPECT_EQ(c.path(), ".");
}

}  // namespace
}  // namespace brelm::yaml
