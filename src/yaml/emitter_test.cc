/*
 * Checks the YAML emitter against exact bytes and against the loader. Most tests build or load a
 * Value, emit it, compare the text, then load that text again and compare values, so a wrong style
 * shows up even where the text looks plausible. Golden files under testdata hold the longer
 * documents, and tables inside the tests hold single scalars. The last test covers the failing
 * path, where emit returns an error instead of text.
 */
#include "yaml/emitter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "yaml/value.h"
#include "brelm_test_paths.h"

namespace brelm::yaml {
namespace {

// Opened in binary mode so that no platform translates line breaks before the byte comparison. A
// file that cannot be opened records a failure but does not stop the test, which goes on with an
// empty string.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(BRELM_SOURCE_DIR) + "/src/yaml/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses EXPECT because ASSERT macros work only in functions returning void. A refused value is
// therefore reported here and the caller goes on comparing with an empty string.
std::string emit_ok(const Value& v) {
  auto s = emit(v);
  EXPECT_TRUE(s.ok()) << s.error().display();
  return s.ok() ? *s : std::string();
}

// An MCP stdio entry node as the entry writer builds it.
Value stdio_entry(uint64_t timeout, uint64_t initial, uint64_t max_delay, uint32_t attempts,
                  std::initializer_list<const char*> args) {
  // Built first, but its place in the output is set by the later insert into the outer mapping.
  Mapping reconnect;
  reconnect.insert("enabled", Value(true));
  reconnect.insert("initial_delay_ms", Value(initial));
  reconnect.insert("max_delay_ms", Value(max_delay));
  reconnect.insert("max_attempts", Value(attempts));
  Sequence a;
  for (const char* s : args) a.emplace_back(s);
  // Keys are written in insertion order, so the order of these inserts is the order of the lines
  // in the golden files. Moving one breaks the byte comparison.
  Mapping m;
  m.insert("transport", Value("stdio"));
  m.insert("enabled", Value(true));
  m.insert("tool_call_timeout_ms", Value(timeout));
  m.insert("fail_on_startup_error", Value(false));
  m.insert("reconnect", Value(std::move(reconnect)));
  m.insert("command", Value("node"));
  m.insert("args", Value(std::move(a)));
  return Value(std::move(m));
}

TEST(YamlEmitterTest, CanonicalEntryTextsByteForByte) {
  struct Case {
    const char* golden;
    Value entry;
  };
  const Case cases[] = {
      {"mcp_entry_stdio_default.yaml", stdio_entry(120000, 500, 30000, 10, {"server.js"})},
      {"mcp_entry_project.yaml", stdio_entry(500, 250, 800, 3, {"serve", "docs"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    std::string golden = read_testdata(c.golden);
    EXPECT_EQ(emit_ok(c.entry), golden);
    // Reading the golden text and writing it again gives the same bytes.
    auto back = load_value(golden);
    ASSERT_TRUE(back.ok());
    // Holds only if integers compare equal whatever type they were built from: max_attempts starts
    // as a uint32_t, while the loaded one comes from text.
    EXPECT_EQ(*back, c.entry);
    EXPECT_EQ(emit_ok(*back), golden);
  }
}

TEST(YamlEmitterTest, SettingsRewrittenInOwnLayout) {
  // Comments, flow style, quoting and indentation of the input are not
  // kept; keys, values, order and tags are.
  std::string input = read_testdata("settings_input.yaml");
  auto v = load_value(input);
  ASSERT_TRUE(v.ok()) << v.error().display();
  std::string expected = read_testdata("settings_expected.yaml");
  // The expected file must also be a fixed point: loading it gives the same tree as the input, and
  // emitting that tree gives the file again.
  EXPECT_EQ(emit_ok(*v), expected);
  auto again = load_value(expected);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(emit_ok(*again), expected);
}

TEST(YamlEmitterTest, ScalarStyles) {
  struct Case {
    Value value;
    std::string text;  // the line(s) after "k: "
  };
  // Strings are quoted when plain text would change type: "10" would come back as an integer,
  // while "yes" stays plain because it is no boolean here. The block header records the final
  // breaks: "|-" for none, as in "line\nbreak", and "|" for exactly one, as in "ends\n". The float
  // 1.0 keeps its point, since a bare 1 would read back as an integer.
  const Case cases[] = {
      {Value(nullptr), "null\n"},
      {Value(true), "true\n"},
      {Value(18446744073709551615ull), "18446744073709551615\n"},
      {Value(-5), "-5\n"},
      {Value(1.0), "1.0\n"},
      {Value(0.5), "0.5\n"},
      {Value(1e20), "1e+20\n"},
      {Value(-std::numeric_limits<double>::infinity()), "-.inf\n"},
      {Value(std::numeric_limits<double>::quiet_NaN()), ".nan\n"},
      {Value("plain text"), "plain text\n"},
      {Value("héllo wörld ✓"), "héllo wörld ✓\n"},  // non-ASCII as is
      {Value(""), "''\n"},
      {Value("~"), "'~'\n"},
      {Value("null"), "'null'\n"},
      {Value("NULL"), "'NULL'\n"},
      {Value("true"), "'true'\n"},
      {Value("False"), "'False'\n"},
      {Value("10"), "'10'\n"},
      {Value("-0x1F"), "'-0x1F'\n"},
      {Value("1.5"), "'1.5'\n"},
      {Value(".inf"), "'.inf'\n"},
      {Value("1e3"), "'1e3'\n"},
      {Value("007"), "'007'\n"},  // other YAML 1.2 readers take plain 007 for 7
      {Value("yes"), "yes\n"},
      {Value("a: b"), "'a: b'\n"},
      {Value("- x"), "'- x'\n"},
      {Value("#x"), "'#x'\n"},
      {Value("it's"), "it's\n"},
      {Value(" lead"), "' lead'\n"},
      {Value("tab\there"), "\"tab\\there\"\n"},
      {Value("line\nbreak"), "|-\n  line\n  break\n"},
      {Value("ends\n"), "|\n  ends\n"},
      {Value("trailing \nspace"), "\"trailing \\nspace\"\n"},  // no literal block possible
      {Value(std::string(300, 'x')), std::string(300, 'x') + "\n"},  // never folded
      {Value::empty_mapping(), "{}\n"},
      {Value::empty_sequence(), "[]\n"},
      {Value::tagged("!read-only", Value(nullptr)), "!read-only null\n"},
  };
  for (const auto& c : cases) {
    // Each value sits under a key, so the block cases also show the two-space indentation below
    // it.
    Mapping m;
    m.insert("k", c.value);
    std::string got = emit_ok(Value(std::move(m)));
    EXPECT_EQ(got, "k: " + c.text);
    auto back = load_value(got);
    ASSERT_TRUE(back.ok()) << got;
    // The .nan row passes only if Value equality treats two NaNs as equal, which a plain double
    // comparison does not.
    EXPECT_EQ(*back->as_mapping().find("k"), c.value) << got;
  }
}

TEST(YamlEmitterTest, StringsReadBackUnchanged) {
  // Texts that collide with YAML indicators, markers, line breaks or number forms; plain 0o17
  // would read back as the integer 15. The space after an escape such as \x01 matters: without it,
  // the "c" of "ctrl" would count as a further hex digit.
  const char* strings[] = {
      "",        "\n",          "\n\n",    "a\n\n",  " x\ny",  "x\n ", "\"q\"", "'s'",
      "a\\b",    "\x01 ctrl",   "{a: 1}",  "[1]",    "&anchor", "*alias", "!tag", "%dir",
      "@at",     "`bt",         "---",     "...",    "? k",    "key:",   "a #b", "\r\n",
      "\xc2\x85 next line",      "\xe2\x80\xa8 ls", "\xef\xbb\xbf bom", "0o17", "+1",
  };
  for (const char* s : strings) {
    // As a value at the root, in a sequence and as a mapping key.
    Mapping m;
    m.insert(Value(s), Value(Sequence{Value(s)}));
    Value v(std::move(m));
    // The first probe is the whole mapping, the second its key alone, which makes the string the
    // root of a document.
    for (const Value* probe : {&v, &v.as_mapping().entries()[0].first}) {
      std::string text = emit_ok(*probe);
      auto back = load_value(text);
      ASSERT_TRUE(back.ok()) << text << back.error().display();
      EXPECT_EQ(*back, *probe) << "text: [" << text << "]";
    }
  }
}

TEST(YamlEmitterTest, Layout) {
  // Flow input covers collections nested in each other, empty ones, a sequence as a key and a
  // tagged mapping. The sequence key needs the explicit "? " form in the output, and the tag stays
  // on the key's line with the content below it.
  auto v = load_value(
      "list: [[a, b], {c: d}, [], {}]\n"
      "maps:\n  - x: 1\n    y: [p]\n"
      "? [k]\n: complex key\n"
      "tagged: !t {a: 1}\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(emit_ok(*v),
            "list:\n"
            "- - a\n"
            "  - b\n"
            "- c: d\n"
            "- []\n"
            "- {}\n"
            "maps:\n"
            "- x: 1\n"
            "  y:\n"
            "  - p\n"
            "? - k\n"
            ": complex key\n"
            "tagged: !t\n"
            "  a: 1\n");
  // One document, no markers, even for a scalar root or a kept break.
  EXPECT_EQ(emit_ok(Value("x")), "x\n");
  EXPECT_EQ(emit_ok(Value::empty_mapping()), "{}\n");
  // Two final breaks need "|+", because a bare "|" would keep only one of them on reading.
  std::string kept = emit_ok(Value("keep\n\n"));
  EXPECT_EQ(kept, "|+\n  keep\n\n");
  EXPECT_EQ(load_value(kept)->as_string(), "keep\n\n");
}

TEST(YamlEmitterTest, TwoTagsOnOneValueFail) {
  // A YAML node can carry only one tag, so a tagged value directly inside another has no written
  // form.
  auto r = emit(Value::tagged("!a", Value::tagged("!b", Value(1))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kEmit);
}

}  // namespace
}  // namespace brelm::yaml
