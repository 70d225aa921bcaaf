/*
 * Checks the value tree from both sides: mappings edited in memory, and trees loaded from short
 * YAML texts. The load tests go through load_value, so they cover scalar typing, tags, duplicate
 * detection and the wording and position of errors together. Failure cases compare the complete
 * display string, so a change in a path, a mark or a message shows up here.
 */
#include "yaml/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm::yaml {
namespace {

// Lists keys in stored order, which Mapping's operator== ignores. as_string throws on any other
// kind, so use this on string-keyed mappings only.
std::vector<std::string> keys(const Mapping& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k.as_string());
  return out;
}

Mapping five_servers() {
  Mapping m;
  // Each value equals its key, so the entries stay distinguishable after a move.
  for (const char* k : {"s1", "s2", "s3", "s4", "s5"}) m.insert(k, Value(std::string(k)));
  return m;
}

TEST(YamlValueTest, MappingEditsKeepOrderAndSwapRemove) {
  Mapping m = five_servers();
  // Replacing keeps the key's place; a new key goes last.
  auto [slot, added] = m.insert("s2", Value(true));
  EXPECT_FALSE(added);
  EXPECT_TRUE(slot->as_bool());
  EXPECT_TRUE(m.insert("s6", Value(nullptr)).second);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));

  Mapping r = five_servers();
  EXPECT_TRUE(r.remove("s2"));
  // The last entry, s5, takes the freed second place; the others keep theirs.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"s1", "s5", "s3", "s4"}));
  EXPECT_TRUE(r.remove("s4"));  // the last entry: nothing moves
  EXPECT_EQ(keys(r), (std::vector<std::string>{"s1", "s5", "s3"}));
  EXPECT_FALSE(r.remove("s9"));
}

TEST(YamlValueTest, StringLookupMatchesOnlyStringKeys) {
  // The plain 1 is an unsigned key and the quoted '1' a string key, so both fit in one mapping
  // without being duplicates. Likewise `true` is a boolean key that the text lookup "true" must
  // miss.
  auto v = load_value("1: number\n'1': text\ntrue: b\n");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const Mapping& m = v->as_mapping();
  ASSERT_NE(m.find("1"), nullptr);
  EXPECT_EQ(m.find("1")->as_string(), "text");
  EXPECT_EQ(m.find(Value(1))->as_string(), "number");
  EXPECT_EQ(m.find("true"), nullptr);
  EXPECT_EQ(m.find(Value(true))->as_string(), "b");
}

TEST(YamlValueTest, EqualityIgnoresMappingOrderButNotSequenceOrder) {
  auto a = load_value("x: 1\ny: [a, b]\n");
  auto b = load_value("y: [a, b]\nx: 1\n");
  auto c = load_value("y: [b, a]\nx: 1\n");
  // Differs from `a` only in the kind of x: the quoted '1' is a string, so the mappings must not
  // be equal.
  auto d = load_value("y: [a, b]\nx: '1'\n");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *d);
  EXPECT_EQ(Value(5), Value(uint64_t{5}));  // non-negative integers are unsigned
  EXPECT_TRUE(Value(-5).is_int());
  // A tag is part of the value: the wrapped 1 has kind tagged and the plain one unsigned.
  EXPECT_FALSE(Value::tagged("!x", Value(1)) == Value(1));
}

TEST(YamlValueTest, LoadTypesScalarsAndKeepsLocalTags) {
  // Pairs of near neighbours: 0x10 is the number 16 while 007 stays a string, and 5 is a number
  // under !json but a string when quoted or under !!str. An absent value and a tag with nothing
  // after it both hold null.
  auto v = load_value(
      "n: ~\ne:\nb: True\nu: 0x10\ni: -3\nf: 2.5\ns: 007\nq: \"5\"\nl: |\n  x\n"
      "mode: !read-only\nt: !json 5\nstr: !!str 5\nseq: !tags [a]\n");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const Mapping& m = v->as_mapping();
  EXPECT_TRUE(m.find("n")->is_null());
  EXPECT_TRUE(m.find("e")->is_null());
  EXPECT_TRUE(m.find("b")->as_bool());
  EXPECT_EQ(m.find("u")->as_uint(), 16u);
  EXPECT_EQ(m.find("i")->as_int(), -3);
  EXPECT_EQ(m.find("f")->as_float(), 2.5);
  EXPECT_EQ(m.find("s")->as_string(), "007");
  EXPECT_EQ(m.find("q")->as_string(), "5");
  EXPECT_EQ(m.find("l")->as_string(), "x\n");
  const Value& mode = *m.find("mode");
  ASSERT_TRUE(mode.is_tagged());
  EXPECT_EQ(mode.as_tagged().tag(), "!read-only");
  EXPECT_TRUE(mode.as_tagged().value().is_null());
  EXPECT_EQ(m.find("t")->untagged().as_uint(), 5u);
  EXPECT_EQ(m.find("str")->as_string(), "5");  // core tags type, they do not wrap
  EXPECT_EQ(m.find("seq")->as_tagged().tag(), "!tags");
  EXPECT_TRUE(m.find("seq")->untagged().is_sequence());
}

TEST(YamlValueTest, LoadFailures) {
  struct Case {
    std::string_view text;
    ErrorKind kind;
    std::string_view display;
  };
  // Number keys collide by value, not by spelling: 0x1 repeats 1, and 2.50 repeats 2.5, yet the
  // message quotes the second spelling. Boolean keys are shown normalized, so `True` is reported
  // as `true`. The mark is that of the second key.
  const Case cases[] = {
      {"a: 1\nb:\n  c: 1\n  c: 2\n", ErrorKind::kDuplicateEntry,
       "b: duplicate entry with key \"c\" at line 4 column 3"},
      {"? [1]\n: a\n? [1]\n: b\n", ErrorKind::kDuplicateEntry,
       "duplicate entry in YAML map at line 3 column 3"},
      {"1: a\n0x1: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with key 0x1 at line 2 column 1"},
      {"0x10: a\n16: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with key 16 at line 2 column 1"},
      {"-1: a\n-0x1: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with key -0x1 at line 2 column 1"},
      {"2.5: a\n2.50: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with key 2.50 at line 2 column 1"},
      {"true: a\nTrue: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with key `true` at line 2 column 1"},
      {"~: a\nnull: b\n", ErrorKind::kDuplicateEntry, "duplicate entry with null key at line 2 column 1"},
      {"'a': 1\n\"a\": 2\n", ErrorKind::kDuplicateEntry, "duplicate entry with key \"a\" at line 2 column 1"},
      {"a:\n  - !!int x\n", ErrorKind::kInvalidValue,
       "a[0]: invalid value: string \"x\", expected an integer at line 2 column 5"},
      {"a: 1\n---\nb: 2\n", ErrorKind::kMultipleDocuments,
       "deserializing from YAML containing more than one document is not supported"},
      {"a: [\n", ErrorKind::kSyntax,
       "while parsing a flow node, did not find expected node content at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = load_value(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, c.kind);
    // Kind and text are checked separately because the same kind is reached with different
    // messages and paths.
    EXPECT_EQ(v.error().display(), c.display);
  }
  // A tagged key is another key than the plain one.
  EXPECT_TRUE(load_value("a: 1\n!x a: 2\n").ok());
}

}  // namespace
}  // namespace brelm::yaml
