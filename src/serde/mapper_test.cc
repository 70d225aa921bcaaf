// Golden tables of the mapper over the three JSON inputs: text (streamed),
// a parsed value (sorted keys, last duplicate wins) and buffered content
// (input order, duplicates kept). Each case reads one declared type from one
// input and shows either the value written back as compact JSON or the
// error's display text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serde/serde.h"
#include "serde/test_types.h"

namespace brelm::serde {
namespace {

using namespace testing;  // NOLINT: the test-only declarations

// A custom codec: a cache lifetime given as text, trimmed, with a message of
// its own. Any source; the error is placed where the value stood.
struct TtlCodec {
  // Handed to read_string as the expectation, so a value that is not text is described against "a
  // string" before the duration check is reached.
  static constexpr std::string_view expected = "a string";
  template <class S>
  static Status read(S& s, std::string& out) {
    // The mark has to be taken before read_string consumes the value, because the check below
    // fails only after the source has moved on. For {"id":"p","prompt_cache_ttl":"60m"} the table
    // further down expects column 34, the closing quote of "60m".
    auto mark = s.mark();
    std::string text;
    if (auto st = s.read_string(text, expected); !st) return st;
    size_t b = text.find_first_not_of(" \t\n");
    size_t e = text.find_last_not_of(" \t\n");
    // The npos test covers empty and all-blank text: substr with a start of npos would throw, so
    // such input becomes "" and is refused below like any other unsupported value. For " 1h ", b
    // is 1 and e is 2, which gives the two characters "1h".
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    // The comparison is exact and case-sensitive, so "5M" and "60m" both fail. The message quotes
    // the trimmed text, not the text as it stood in the input.
    if (text != "5m" && text != "1h") {
      return Fail(s.fail(mark, Error("invalid prompt_cache_ttl '" + text +
                                     "' \u2014 supported durations are exactly \"5m\" and \"1h\"")));
    }
    // Assigned after the check has passed, so a refused value leaves `out` as it was.
    out = std::move(text);
    return {};
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    // Writes the stored text without checking it again. Since read stores the trimmed form, " 1h "
    // comes back as "1h" in a round trip.
    w.string(v);
  }
};

// A positional form whose exhausted array leaves the rest absent.
struct Profile {
  std::string id;
  std::optional<std::string> prompt_cache_ttl;
  std::optional<uint32_t> max_tokens;
};

// A positional form whose exhausted array reads as the keys a map left out.
struct Call {
  std::string name;
  // The initial value is part of the test: the field is declared defaulted(), so a missing `tries`
  // keeps this 3, and ["e"] is written back with "tries":3.
  uint32_t tries = 3;
  std::optional<std::string> tag;
};

}  // namespace

// The unnamed namespace is closed before this and opened again after it because a specialization
// must stand in a namespace that encloses its primary template. It also has to come before the
// first use that would instantiate Describe for the type.
template <>
struct Describe<Call> {
  // When the array runs out, read_record_array passes over defaulted and optional slots and
  // reports a required one as a missing field. So ["e"] is complete, while [] fails on slot 0 with
  // "missing field `name`" and not with a length error.
  static constexpr RecordOpts record{.name = "Call", .short_array_as_keys = true};
  static constexpr auto fields = std::tuple{
      field("name", &Call::name),
      field("tries", &Call::tries).defaulted(),
      field("tag", &Call::tag),
  };
};

template <>
struct Describe<Profile> {
  // With this option an exhausted array passes over even required slots, so [] reads as a profile
  // with an empty id. It affects the positional form alone: a map without `id` still goes through
  // the required-field check. The name given here, not the C++ type's, is what expectation texts
  // use.
  static constexpr RecordOpts record{.name = "ProviderProfile", .short_array_absent = true};
  // The order of the fields is both the array position and the written order. TtlCodec works on
  // the optional's inner std::string: read_member handles null first and resets the member, so the
  // codec does not have to know about absence.
  static constexpr auto fields = std::tuple{
      field("id", &Profile::id),
      field<TtlCodec>("prompt_cache_ttl", &Profile::prompt_cache_ttl),
      field("max_tokens", &Profile::max_tokens),
  };
};

namespace {

// Single bits, so that a table row can name several inputs at once: kValue | kContent is 6 and
// kAll is 1 + 2 + 4. run compares for equality and expects exactly one bit; a combination would
// fall into its last branch.
enum Road : uint8_t { kText = 1, kValue = 2, kContent = 4, kAll = 7 };

// Folds each outcome into one string so that a table can compare it. Success starts with "ok ", a
// mapper error is its display text, and "parse: " marks input refused while the tree or the buffer
// was built, before the mapper saw it. The text input has no such separate step, so its syntax
// errors arrive as mapper errors.
template <class T>
std::string run(Road road, std::string_view input) {
  // A placeholder failure; every branch below either replaces it or returns early.
  Result<T> r = Fail(Error("not run"));
  if (road == kText) {
    r = from_json_text<T>(input);
  } else if (road == kValue) {
    auto v = json::Value::parse(input);
    if (!v) return "parse: " + v.error().to_string();
    r = from_value<T>(*v);
  } else {
    auto c = json::Content::parse(input);
    if (!c) return "parse: " + c.error().to_string();
    r = from_content<T>(std::move(*c));
  }
  if (!r) return r.error().display();
  return "ok " + to_json(*r);
}

struct Case {
  // An int and not a Road, because joining two unscoped enumerators with | gives an int.
  int roads;
  std::string_view input;
  std::string_view want;
};

// Runs every row once for each input whose bit is set, with the same wanted text for all of them.
// Rows that fail on text usually need an entry of their own, since the text input adds "at line L
// column C" to the message.
template <class T>
void check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    for (Road road : {kText, kValue, kContent}) {
      if (!(c.roads & road)) continue;
      // EXPECT and not ASSERT, so one wrong row does not hide the rest. The road is printed as its
      // bit: 1 for text, 2 for value, 4 for content.
      EXPECT_EQ(run<T>(road, c.input), c.want)
          << "input " << c.input << " on road " << int(road);
    }
  }
}

// std::size needs the array itself, so the table must be passed by its own name; a pointer to it
// does not compile.
#define CHECK_TABLE(T, table) check<T>(table, std::size(table))

TEST(SerdeRecords, ObjectShape) {
  // Columns are 1-based and point at the last byte of the token concerned. A missing field is
  // placed at the closing brace, byte 19 of {"output_tokens":2}. A null of the wrong type ends at
  // byte 20, and a repeated key is placed at the closing quote of the second key, byte 32, not at
  // its value.
  static constexpr Case kCases[] = {
      {kAll, R"({"input_tokens":1,"output_tokens":2})",
       R"(ok {"input_tokens":1,"output_tokens":2})"},
      // Any order; unknown keys skipped whatever they hold; null = absent.
      {kAll, R"({"x":{"deep":[1,{"a":null}]},"output_tokens":2,"total_tokens":null,"input_tokens":1})",
       R"(ok {"input_tokens":1,"output_tokens":2})"},
      {kText, R"({"output_tokens":2})", "missing field `input_tokens` at line 1 column 19"},
      {kValue | kContent, R"({"output_tokens":2})", "missing field `input_tokens`"},
      {kValue | kContent, "{}", "missing field `input_tokens`"},
      // A required field given null is a type error, not a missing one.
      {kText, R"({"input_tokens":null})",
       "invalid type: null, expected u64 at line 1 column 20"},
      {kValue | kContent, R"({"input_tokens":null})", "invalid type: null, expected u64"},
      // The same known key twice: text and buffered input keep both.
      {kText, R"({"input_tokens":1,"input_tokens":1})",
       "duplicate field `input_tokens` at line 1 column 32"},
      {kContent, R"({"input_tokens":1,"input_tokens":1})", "duplicate field `input_tokens`"},
      {kValue, R"({"input_tokens":1,"input_tokens":3,"output_tokens":0})",
       R"(ok {"input_tokens":3,"output_tokens":0})"},
      // Keys are exact: "Input_tokens" is unknown.
      {kValue, R"({"Input_tokens":1,"output_tokens":2})", "missing field `input_tokens`"},
      {kText, "5", "invalid type: integer `5`, expected struct TokenUsage at line 1 column 1"},
      {kValue | kContent, "null", "invalid type: null, expected struct TokenUsage"},
      {kValue | kContent, R"("x")", "invalid type: string \"x\", expected struct TokenUsage"},
  };
  CHECK_TABLE(TokenUsage, kCases);
}

// Both members are wrong, and reading stops at the first failure, so the text shows which one was
// read first: "y" under input_tokens in key order, "x" under output_tokens in input order.
TEST(SerdeRecords, ValueOrderDecidesWhichErrorComesFirst) {
  // A parsed value presents keys in byte order: "a..." before "z...".
  static constexpr Case kCases[] = {
      {kValue, R"({"output_tokens":"x","input_tokens":"y"})",
       "invalid type: string \"y\", expected u64"},
      {kContent, R"({"output_tokens":"x","input_tokens":"y"})",
       "invalid type: string \"x\", expected u64"},
  };
  CHECK_TABLE(TokenUsage, kCases);
}

TEST(SerdeRecords, ArrayShapeAndLengthTexts) {
  // A null fills its position, so [1,2,null,4] reaches all four slots, while [1,2] ends at slot 2
  // and that index is the reported length. With five elements all slots are read and finish_seq
  // reports the surplus, which is why the wording differs by input. On text the place is column
  // 10, the fifth element itself.
  static constexpr Case kUsage[] = {
      {kAll, "[1,2,null,4]", R"(ok {"input_tokens":1,"output_tokens":2,"cache_read_tokens":4})"},
      // Optional fields without a default must be present in the array.
      {kValue | kContent, "[1,2]", "invalid length 2, expected struct TokenUsage with 4 elements"},
      {kText, "[1,2]", "invalid length 2, expected struct TokenUsage with 4 elements at line 1 column 5"},
      {kValue, "[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {kContent, "[1,2,3,4,5]", "invalid length 5, expected 4 elements in sequence"},
      {kText, "[1,2,3,4,5]", "trailing characters at line 1 column 10"},
  };
  CHECK_TABLE(TokenUsage, kUsage);

  // The count is the index of the first required field not reached.
  static constexpr Case kSource[] = {
      {kAll, R"(["code","c1"])", R"(ok {"kind":"code","cell_id":"c1","label":"","index":0})"},
      {kAll, R"(["code","c1",null,"l",3])",
       R"(ok {"kind":"code","cell_id":"c1","label":"l","index":3})"},
      {kValue | kContent, R"(["code"])",
       "invalid length 1, expected struct ApprovalSource with 5 elements"},
  };
  CHECK_TABLE(ApprovalSource, kSource);

  // The same lack of data gives different errors by shape: [] is a wrong length, while {} names
  // the first required field in declared order that was not seen.
  static constexpr Case kIssuer[] = {
      {kValue | kContent, R"(["u"])", "invalid length 1, expected struct IssuerSnapshot with 2 elements"},
      {kValue | kContent, "[]", "invalid length 0, expected struct IssuerSnapshot with 2 elements"},
      {kValue, R"(["u","c","x"])", "invalid length 3, expected fewer elements in array"},
      {kValue | kContent, "{}", "missing field `token_url`"},
      {kValue | kContent, R"({"token_url":"u"})", "missing field `client_id`"},
  };
  CHECK_TABLE(Issuer, kIssuer);

  // A record with a single slot, which pins the singular "1 element" in both length messages.
  static constexpr Case kSingle[] = {
      {kValue | kContent, "[]", "invalid length 0, expected struct Single with 1 element"},
      {kContent, R"(["a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  CHECK_TABLE(Single, kSingle);
}

TEST(SerdeRecords, UnknownKeysDenied) {
  // Two known names are joined with "or"; longer lists switch to "one of". On text the error
  // stands at the closing quote of the unknown key, column 31, since the key is refused before its
  // value is read.
  static constexpr Case kTwo[] = {
      {kValue | kContent, R"({"compress":true})",
       "unknown field `compress`, expected `session_log_format` or `crash_repair`"},
      {kText, R"({"crash_repair":true,"compress":1})",
       "unknown field `compress`, expected `session_log_format` or `crash_repair` at line 1 column 31"},
  };
  CHECK_TABLE(Persistence, kTwo);
  static constexpr Case kFour[] = {
      {kAll, R"({"heap":1})",
       "unknown field `heap`, expected one of `heap_mb`, `cpu_secs`, `wall_secs`, "
       "`max_nested_calls`"},
  };
  for (const Case& c : kFour) {
    EXPECT_EQ(run<Limits>(kValue, c.input), c.want);
  }
}

TEST(SerdeRecords, DuplicatesLastWinsAndAliases) {
  // A repeated key is read again over the first value instead of failing. An alias resolves to the
  // same slot as the key, and the writer uses the declared key, so "title" comes back as "name".
  static constexpr Case kCases[] = {
      {kAll, R"({"name":"a","name":"b"})", R"(ok {"name":"b"})"},
      {kAll, R"({"title":"t"})", R"(ok {"name":"t"})"},
  };
  CHECK_TABLE(Lenient, kCases);
}

TEST(SerdeRecords, Flatten) {
  // The slots of a flattened record sit among the outer record's own, in declared order, and share
  // its seen set. That is why a missing or repeated inner key such as `text` is reported as if it
  // were the envelope's own.
  static constexpr Case kCases[] = {
      {kAll, R"({"text":"hi","seq":3,"tries":2})", R"(ok {"seq":3,"text":"hi","tries":2})"},
      {kValue | kContent, R"({"seq":3})", "missing field `text`"},
      {kContent, R"({"seq":3,"text":"a","text":"b"})", "duplicate field `text`"},
  };
  CHECK_TABLE(Envelope, kCases);
}

// Keys that match no slot are buffered as pairs and given to the union after the record's own
// required fields are checked, so {"type":"turn_end"} fails on `seq` first. A union failure is
// placed at the mark of the whole map: column 15, the closing brace, for {"seq":1,"n":2}.
TEST(SerdeRecords, FlattenedUnion) {
  // The kind's tag and fields stand among the envelope's members, anywhere.
  static constexpr Case kCases[] = {
      {kAll, R"({"seq":1,"type":"turn_end","n":2,"at":5})",
       R"(ok {"seq":1,"type":"turn_end","n":2,"at":5})"},
      {kAll, R"({"at":5,"n":2,"ignorable":true,"type":"turn_end","seq":1})",
       R"(ok {"seq":1,"type":"turn_end","n":2,"at":5,"ignorable":true})"},
      {kAll, R"({"seq":1,"type":"brand_new","n":"x"})", R"(ok {"seq":1,"type":"unknown"})"},
      {kValue | kContent, R"({"seq":1,"n":2})", "missing field `type`"},
      {kText, R"({"seq":1,"n":2})", "missing field `type` at line 1 column 15"},
      {kValue | kContent, R"({"type":"turn_end"})", "missing field `seq`"},
      {kContent, R"({"seq":1,"type":"turn_end","type":"turn_end"})", "duplicate field `type`"},
      {kValue | kContent, R"({"seq":1,"type":"turn_end","n":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  CHECK_TABLE(LogLine, kCases);
}

TEST(SerdeScalars, FoundTextsAndRanges) {
  // u32: range of either sign is a value error; floats never become integers.
  struct Row {
    std::string_view input;
    std::string_view want;
  };
  // The first two rows stand on either side of the limit, 2^32 - 1 and 2^32. Even 1.0 is refused,
  // because the kind of number decides and not whether its value is whole; a quoted "5" is not
  // converted either.
  static constexpr Row kU32[] = {
      {"4294967295", "ok 4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"1e21", "invalid type: floating point `1000000000000000000000.0`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const Row& r : kU32) {
    EXPECT_EQ(run<uint32_t>(kValue, r.input), r.want) << r.input;
    EXPECT_EQ(run<uint32_t>(kContent, r.input), r.want) << r.input;
  }
  // 2^64 - 1 is the largest integer kept as one. 2^64 no longer fits and is parsed as floating
  // point, so the error is about the type and not the range, and it shows the shortest digits of
  // the double.
  static constexpr Row kOthers[] = {
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-3", "invalid value: integer `-3`, expected u64"},
  };
  for (const Row& r : kOthers) EXPECT_EQ(run<uint64_t>(kValue, r.input), r.want) << r.input;
  EXPECT_EQ(run<uint16_t>(kValue, "65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(run<int64_t>(kValue, "-9223372036854775808"), "ok -9223372036854775808");
  // 2^63 is one past the i64 range but still fits an unsigned 64-bit integer, so this is a range
  // error, unlike 2^64 above.
  EXPECT_EQ(run<int64_t>(kValue, "9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(run<bool>(kValue, "1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(run<std::string>(kValue, R"("a\"b\\c\n\u0001")"), R"(ok "a\"b\\c\n\u0001")");
  EXPECT_EQ(run<uint32_t>(kValue, R"("q\"\\\n\u0001")"),
            R"(invalid type: string "q\"\\\n\u{1}", expected u32)");
  // The conversion goes one way: an integer is accepted for a double and is written with a
  // fraction.
  EXPECT_EQ(run<double>(kValue, "5"), "ok 5.0");
  // Text road: the position is where the tokenizer stood (after the token).
  EXPECT_EQ(run<uint32_t>(kText, "  \"abc\""),
            "invalid type: string \"abc\", expected u32 at line 1 column 7");
}

TEST(SerdeScalars, ListsAndStringMaps) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(run<Strings>(kValue, R"(["a","b"])"), R"(ok ["a","b"])");
  EXPECT_EQ(run<Strings>(kValue, R"(["a",1])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(run<Strings>(kValue, R"("a")"), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(run<Strings>(kValue, "null"), "invalid type: null, expected a sequence");
  using Map = std::map<std::string, std::string>;
  // A string map lets the last duplicate win even on text, where a record would by default fail,
  // and std::map writes its keys sorted.
  EXPECT_EQ(run<Map>(kText, R"({"b":"1","a":"2","b":"3"})"), R"(ok {"a":"2","b":"3"})");
  EXPECT_EQ(run<Map>(kValue, R"({"a":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(run<Map>(kValue, "[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(run<json::Value>(kText, R"({"b":[1,-2,1.5],"a":null})"),
            R"(ok {"a":null,"b":[1,-2,1.5]})");
}

// A free value kept as text: from text it is the text as it came, written
// back as it is; from a tree, the tree's compact text. It fails wherever a
// json::Value would.
TEST(SerdeScalars, RawJsonKeepsTheTextItWasRead) {
  const std::string_view spaced = R"({ "b" : [1, "\u0041", 1.0], "a":null })";
  EXPECT_EQ(run<json::RawJson>(kText, spaced), "ok " + std::string(spaced));
  EXPECT_EQ(run<json::RawJson>(kValue, spaced), R"(ok {"a":null,"b":[1,"A",1.0]})");
  EXPECT_EQ(run<json::RawJson>(kContent, spaced), R"(ok {"a":null,"b":[1,"A",1.0]})");
  // Keeping the text must not change its meaning: turned into a tree, it equals the tree parsed
  // directly.
  EXPECT_EQ(to_value(*from_json_text<json::RawJson>(spaced)), *json::Value::parse(spaced));

  // A trailing comma, a second value, a lone surrogate, a number beyond the range of a double and
  // a cut-off object. The wanted text is whatever json::Value gives, so the two readers are held
  // to each other and not to fixed wording.
  for (std::string_view bad : {"[1,]", "1 2", R"(["\ud800"])", "[1e999]", R"({"a":)"}) {
    EXPECT_EQ(run<json::RawJson>(kText, bad), run<json::Value>(kText, bad)) << bad;
  }
}

TEST(SerdeEnumerations, PerRoad) {
  // Three steps decide these rows: begin_enum takes the head, resolve_variant turns the name into
  // an index, and end_enum checks what stands beside the name. An earlier step's error hides a
  // later one's.
  static constexpr Case kCases[] = {
      {kAll, R"("always")", R"(ok "always")"},
      {kAll, R"({"always":null})", R"(ok "always")"},
      // The unit companion `{}` is accepted on buffered input only.
      {kContent, R"({"always":{}})", R"(ok "always")"},
      {kValue, R"({"always":{}})", "invalid type: map, expected unit"},
      {kValue | kContent, R"({"always":1})", "invalid type: integer `1`, expected unit"},
      // The spelling is judged before the companion.
      {kValue | kContent, R"({"Always":1})",
       "unknown variant `Always`, expected `normal` or `always`"},
      {kValue | kContent, "{}", "invalid value: map, expected map with a single key"},
      {kValue | kContent, R"({"always":null,"normal":null})",
       "invalid value: map, expected map with a single key"},
      {kValue | kContent, R"(["always"])", "invalid type: sequence, expected string or map"},
      {kValue | kContent, "null", "invalid type: null, expected string or map"},
      // A position is never an enumeration value, buffered or not.
      {kValue | kContent, "1", "invalid type: integer `1`, expected string or map"},
      {kValue | kContent, "5", "invalid type: integer `5`, expected string or map"},
      {kValue | kContent, R"("")", "unknown variant ``, expected `normal` or `always`"},
  };
  CHECK_TABLE(RetryMode, kCases);
  EXPECT_EQ(run<RetryMode>(kText, R"({"always":null})"), R"(ok "always")");
  // Text: other shapes are syntax errors at the offending byte.
  EXPECT_EQ(run<RetryMode>(kText, " 5"), "expected value at line 1 column 2");
  EXPECT_EQ(run<RetryMode>(kText, "{ }"), "expected value at line 1 column 3");
  // Column 15 is the comma after the first null, where the closing brace had to stand.
  EXPECT_EQ(run<RetryMode>(kText, R"({"always":null,"normal":null})"),
            "expected value at line 1 column 15");
  EXPECT_EQ(run<RetryMode>(kText, R"({"always":{}})"),
            "invalid type: map, expected unit at line 1 column 11");
  EXPECT_EQ(run<RetryMode>(kText, R"("never")"),
            "unknown variant `never`, expected `normal` or `always` at line 1 column 7");
  EXPECT_EQ(run<LogFormat>(kValue, R"("JSON")"),
            "unknown variant `JSON`, expected one of `pretty`, `json`, `compact`");
  EXPECT_EQ(run<BackendKind>(kValue, R"("docker")"),
            "unknown variant `docker`, expected `process`");
  // Every read name of a variant is listed in declared order; the writer
  // writes the one written name.
  EXPECT_EQ(run<Transport>(kValue, R"("sse")"),
            "unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`, "
            "`streamable_http`");
  EXPECT_EQ(run<Transport>(kValue, R"("streamable_http")"), R"(ok "streamable-http")");
  // A catch-all variant takes every unknown name, also inside the object form.
  EXPECT_EQ(run<Outcome>(kValue, R"("exploded")"), R"(ok "unknown")");
  // The catch-all replaces the unknown name for good: "exploded" is not kept, and the written form
  // is "unknown".
  EXPECT_EQ(run<Outcome>(kContent, R"({"exploded":null})"), R"(ok "unknown")");
}

TEST(SerdeUnions, InternallyTagged) {
  // Buffered input also takes the tag as a 0-based variant index, so 2 means `file` and 9 is out
  // of range; a parsed value refuses the same integers. In the array form the first element is the
  // tag and the rest are the variant's fields, so ["reasoning",1] has length 1, not 2.
  static constexpr Case kCases[] = {
      {kAll, R"({"text":"hi","type":"text"})", R"(ok {"type":"text","text":"hi"})"},
      {kAll, R"({"type":"file","receipt_id":"r","x":[1]})", R"(ok {"type":"file","receipt_id":"r"})"},
      // A variant without fields ignores every other key.
      {kAll, R"({"type":"reasoning","anything":1})", R"(ok {"type":"reasoning"})"},
      {kValue | kContent, R"({"type":"tool_call"})",
       "unknown variant `tool_call`, expected one of `text`, `reasoning`, `file`"},
      {kValue | kContent, R"({"text":"x"})", "missing field `type`"},
      {kText, R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {kText, R"({"type":"text","type":"text"})", "duplicate field `type` at line 1 column 21"},
      {kContent, R"({"type":"text","type":"text"})", "duplicate field `type`"},
      {kContent, R"({"type":2,"receipt_id":"r"})", R"(ok {"type":"file","receipt_id":"r"})"},
      {kContent, R"({"type":9})", "invalid value: integer `9`, expected variant index 0 <= i < 3"},
      {kContent, R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {kValue, R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {kValue | kContent, R"({"type":"file"})", "missing field `receipt_id`"},
      {kValue | kContent, R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {kAll, R"(["file","r","n"])", R"(ok {"type":"file","receipt_id":"r","name":"n"})"},
      {kValue | kContent, "[]", "missing field `type`"},
      {kValue | kContent, R"(["reasoning",1])", "invalid length 1, expected 0 elements in sequence"},
      {kValue | kContent, "5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
  };
  CHECK_TABLE(ContentBlock, kCases);

  // A catch-all kind reads any unknown tag and ignores the other members.
  EXPECT_EQ(run<Entry>(kContent, R"({"type":"brand_new","n":"x"})"), R"(ok {"type":"unknown"})");
  EXPECT_EQ(run<Entry>(kContent, R"({"type":45})"), R"(ok {"type":"unknown"})");
  EXPECT_EQ(run<Entry>(kContent, R"({"n":1,"type":"turn_end"})"), R"(ok {"type":"turn_end","n":1})");
}

// From text, an object whose tag comes first is read without buffering;
// whatever that reading cannot take must fail exactly as the buffered
// reading does (same text, same place), and what it skips must be held to
// the same limits.
TEST(SerdeUnions, InternallyTaggedTagFirstFromText) {
  // The prefix is 24 bytes long, so the expected column 151 is the 127th bracket. Counting the
  // object itself, that is the 128th open level, and 200 brackets are enough to reach it even
  // though the value is only skipped.
  std::string deep = R"({"type":"reasoning","x":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  const std::string cases[][2] = {
      {R"({"type":"file","x":{"y":[1,{"z":null}]},"receipt_id":"r","name":"n"})",
       R"(ok {"type":"file","receipt_id":"r","name":"n"})"},
      {R"({"type":"file"})", "missing field `receipt_id` at line 1 column 15"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
      {R"({"type":"tool_call","text":"x"})",
       "unknown variant `tool_call`, expected one of `text`, `reasoning`, `file` at line 1 column 19"},
      {R"({"type":"file","receipt_id":"r","name":"n")", "EOF while parsing an object at line 1 column 42"},
      {R"({"type":"reasoning","x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {deep, "recursion limit exceeded at line 1 column 151"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(run<ContentBlock>(kText, input), want) << input;
}

TEST(SerdeUnions, AdjacentlyTagged) {
  // `remove` carries no content, while `edit` must have some. With the tag first, a failure inside
  // the content keeps its exact place: column 37 is the 1 given for item_id, not the end of the
  // object.
  static constexpr Case kCases[] = {
      {kAll, R"({"kind":"remove"})", R"(ok {"kind":"remove"})"},
      {kAll, R"({"kind":"edit","content":{"item_id":"i","text":"t"}})",
       R"(ok {"kind":"edit","content":{"item_id":"i","text":"t"}})"},
      // Content before the tag is buffered until the tag is known.
      {kAll, R"({"content":{"item_id":"i","text":"t"},"kind":"edit"})",
       R"(ok {"kind":"edit","content":{"item_id":"i","text":"t"}})"},
      {kValue | kContent, R"({"kind":"edit"})", "missing field `content`"},
      {kValue | kContent, R"({"content":1})", "missing field `kind`"},
      {kValue | kContent, R"({"content":{"item_id":"i"},"kind":"edit"})", "missing field `text`"},
      {kText, R"({"kind":"edit","content":{"item_id":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {kValue | kContent, R"({"kind":"drop"})", "unknown variant `drop`, expected `remove` or `edit`"},
  };
  CHECK_TABLE(QueueAction, kCases);
}

TEST(SerdeUnions, ExternallyTagged) {
  // A variant without fields may be a bare string or the single key of an object holding null. One
  // with fields needs the object form, so "prefix" alone names a known variant but has the wrong
  // shape. Its fields follow the record rules, hence the positional ["Token "].
  static constexpr Case kCases[] = {
      {kAll, R"("bearer")", R"(ok "bearer")"},
      {kAll, R"({"raw":null})", R"(ok "raw")"},
      {kContent, R"({"raw":{}})", R"(ok "raw")"},
      {kAll, R"({"prefix":{"prefix":"Token "}})", R"(ok {"prefix":{"prefix":"Token "}})"},
      {kValue | kContent, R"({"prefix":["Token "]})", R"(ok {"prefix":{"prefix":"Token "}})"},
      {kValue | kContent, R"("prefix")",
       "invalid type: unit variant, expected struct variant ApiKeyFormat::Prefix"},
      {kValue | kContent, R"({"prefix":{}})", "missing field `prefix`"},
      {kValue | kContent, R"("basic")", "unknown variant `basic`, expected one of `bearer`, `raw`, `prefix`"},
      {kValue | kContent, "2", "invalid type: integer `2`, expected string or map"},
  };
  CHECK_TABLE(ApiKeyFormat, kCases);
}

TEST(SerdeUnions, Untagged) {
  // The error for a failed alternative is not passed on, so {"low":1} gets the same general text
  // as "high". On text it stands at column 3, the end of [1], after the whole value.
  static constexpr Case kCases[] = {
      {kAll, "false", "ok false"},
      {kAll, R"({"off":null,"low":"low"})", R"(ok {"low":"low","off":null})"},
      {kAll, "{}", "ok {}"},
      {kValue | kContent, R"("high")", "data did not match any variant of untagged enum ReasoningEfforts"},
      {kValue | kContent, R"({"low":1})", "data did not match any variant of untagged enum ReasoningEfforts"},
      {kText, "[1]", "data did not match any variant of untagged enum ReasoningEfforts at line 1 column 3"},
  };
  CHECK_TABLE(ReasoningEfforts, kCases);
}

TEST(SerdeRecords, CustomCodecAndShortArrays) {
  static constexpr Case kCases[] = {
      {kAll, R"({"id":"p","prompt_cache_ttl":" 1h "})", R"(ok {"id":"p","prompt_cache_ttl":"1h"})"},
      {kValue | kContent, R"({"id":"p","prompt_cache_ttl":"60m"})",
       "invalid prompt_cache_ttl '60m' \u2014 supported durations are exactly \"5m\" and \"1h\""},
      {kText, R"({"id":"p","prompt_cache_ttl":"60m"})",
       "invalid prompt_cache_ttl '60m' \u2014 supported durations are exactly \"5m\" and \"1h\" "
       "at line 1 column 34"},
      {kAll, R"({"id":"p","prompt_cache_ttl":null})", R"(ok {"id":"p"})"},
      {kAll, "[]", R"(ok {"id":""})"},
      {kAll, R"(["p","5m"])", R"(ok {"id":"p","prompt_cache_ttl":"5m"})"},
  };
  CHECK_TABLE(Profile, kCases);
  // The same short arrays under the other rule: [] was accepted for Profile above but fails here,
  // because `name` is required.
  static constexpr Case kKeyCases[] = {
      {kAll, R"(["e"])", R"(ok {"name":"e","tries":3})"},
      {kAll, R"(["e",4])", R"(ok {"name":"e","tries":4})"},
      {kAll, R"(["e",4,"t"])", R"(ok {"name":"e","tries":4,"tag":"t"})"},
      {kText, "[]", "missing field `name` at line 1 column 2"},
      {kValue | kContent, "[]", "missing field `name`"},
  };
  CHECK_TABLE(Call, kKeyCases);
  // YAML errors carry the path of the field in front. Column 19 is the first character of 5M,
  // after the 18 characters of "prompt_cache_ttl: ", whereas the JSON case above points at the end
  // of its value.
  EXPECT_EQ(from_yaml_text<Profile>("id: p\nprompt_cache_ttl: 5M\n").error().display(),
            "prompt_cache_ttl: invalid prompt_cache_ttl '5M' \u2014 supported durations are "
            "exactly \"5m\" and \"1h\" at line 2 column 19");
}

TEST(SerdeDepth, DeepInputIsRefusedNotOverflowed) {
  // Unknown keys holding deep values: the tokenizer's limit applies.
  std::string deep = R"({"input_tokens":1,"output_tokens":2,"x":)";
  deep += std::string(100000, '[');
  deep += std::string(100000, ']');
  deep += "}";
  std::string got = run<TokenUsage>(kText, deep);
  // The record reader skips the value of an unknown key without building it, so 100000 levels
  // neither fail nor change the result.
  EXPECT_EQ(got, R"(ok {"input_tokens":1,"output_tokens":2})");
  // The brackets are left open on purpose: the depth limit has to stop the reading before the end
  // of the input is noticed, or the message would be a different one.
  std::string nested(100000, '[');
  // Looks for the phrase alone, so the test does not depend on the column where the limit is met.
  EXPECT_NE(run<ReasoningEfforts>(kText, nested).find("recursion limit exceeded"),
            std::string::npos);
  EXPECT_NE(run<json::Value>(kText, nested).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace brelm::serde
