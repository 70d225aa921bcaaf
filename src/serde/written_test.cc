// The written-form reader: what it takes, it takes as the general reader
// does; what this program writes, it takes; anything else it leaves to the
// general reader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serde/serde.h"
#include "serde/test_types.h"
#include "serde/written.h"

namespace brelm::serde {
namespace {

using namespace testing;  // NOLINT: the test-only declarations

// A text, and whether it is laid out as the writer lays it out.
struct FormCase {
  std::string_view text;
  bool written;
};

// Reads `text` whole in its written form with policy P.
template <class T, class P = ReadAll>
bool read_whole_written(std::string_view text, T& out) {
  json::Tokenizer t(text);
  return read_written<P>(t, out) && t.next() == json::Token::kEnd;
}

template <class T>
void check_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    T fast{};
    const bool taken = read_whole_written(c.text, fast);
    EXPECT_EQ(taken, c.written) << c.text;
    if (!taken) continue;
    auto general = from_json_text<T>(c.text);
    ASSERT_TRUE(general) << c.text << "\n" << general.error().display();
    EXPECT_EQ(to_json(fast), to_json(*general)) << c.text;
  }
}

TEST(SerdeWritten, TakesWhatTheWriterWritesAsTheGeneralReaderDoesAndNothingElse) {
  check_forms<Written>({
      {R"({"seq":0,"at_ms":null,"arguments":null,"ratio":0.0})", true},
      {R"({"seq":7,"at_ms":5,"name":"n\"\u0001","continuable":true,"prunes":["a"],)"
       R"("arguments":{"a":-2,"b":1},"result":1.5,"delta":-3,"ratio":0.5})", true},
      // Members the policies leave out may be missing; a required one may not.
      {R"({"seq":1,"arguments":[1]})", true},
      {R"({"at_ms":null,"arguments":null})", false},
      // Out of declared order, repeated, unknown or in another form: the
      // general reader decides.
      {R"({"at_ms":null,"seq":0,"arguments":null})", false},
      {R"({"seq":0,"seq":1,"arguments":null})", false},
      {R"({"seq":0,"arguments":null,"other":1})", false},
      {R"([0,null,"n",false,[],null,null,null,0.0])", false},
      // Faults of the text itself are the tokenizer's, for both readers.
      {R"({"seq":01,"arguments":null})", false},
      {R"({"seq":0,"name":"bad \x escape","arguments":null})", false},
      {R"({"seq":-1,"arguments":null})", false},
      {R"({"seq":1.0,"arguments":null})", false},
      {R"({"seq":0,"continuable":1,"arguments":null})", false},
  });
  check_forms<Envelope>({
      {R"({"seq":1,"text":"flat","tries":2,"ignorable":true})", true},
      {R"({"seq":1,"text":"flat"})", true},
      {R"({"seq":1,"tries":2,"text":"flat"})", false},
  });
  check_forms<Settings>({
      {R"({"server":{"host":"h","port":8080,"cors_allowed_origins":["a"],"extra":[]},)"
       R"("format":"json","retry_policy":{"mode":"always"},"headers":{"a":"1","b":"2"}})", true},
      {R"({"server":{"port":70000,"extra":[]}})", false},      // out of range
      {R"({"format":{"json":null}})", false},                   // an enumeration's object form
      {R"({"format":"xml"})", false},
  });
  check_forms<ContentBlock>({
      {R"({"type":"text","text":"hi"})", true},
      {R"({"type":"reasoning"})", true},
      {R"({"type":"file","receipt_id":"r","name":"n"})", true},
      {R"({"text":"hi","type":"text"})", false},  // the tag later
      {R"({"type":2,"receipt_id":"r"})", false},  // the tag by position
      {R"({"type":"other"})", false},
  });
  check_forms<QueueAction>({
      {R"({"kind":"remove"})", true},
      {R"({"kind":"edit","content":{"item_id":"i","text":"t"}})", true},
      {R"({"content":{"item_id":"i","text":"t"},"kind":"edit"})", false},
      {R"(["edit",{"item_id":"i","text":"t"}])", false},
  });
  check_forms<ApiKeyFormat>({
      {R"("raw")", true},
      {R"({"prefix":{"prefix":"sk-"}})", true},
      {R"("prefix")", false},
  });
  check_forms<ReasoningEfforts>({{R"(true)", false}});  // untagged: never this way
}

// Every value the writer writes is taken back whole.
TEST(SerdeWritten, ReadsBackEveryValueTheWriterWrites) {
  Written w;
  w.seq = 7;
  w.at_ms = 5;
  w.name = "quote \" and \\ and \u00e9";
  w.continuable = true;
  w.prunes = {"a", "b"};
  w.arguments = json::Value(json::Object{{"b", json::Array{1, "x", nullptr}}, {"a", -2}});
  w.result = json::Value(1.5);
  w.delta = -3;
  w.ratio = 0.25;
  Settings s;
  s.server = Server{"h", 1, 2, true, std::vector<std::string>{"o"}, {"e"}};
  s.limits = Limits{1, std::nullopt, 3, std::nullopt};
  s.headers = std::map<std::string, std::string>{{"k", "v"}};
  s.format = LogFormat::kCompact;
  ContentBlock file;
  file.value = FilePart{"r", std::nullopt};
  auto round_trip = [](const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    const std::string text = to_json(value);
    T back{};
    ASSERT_TRUE(read_whole_written(text, back)) << text;
    EXPECT_EQ(to_json(back), text);
  };
  round_trip(w);
  round_trip(Written{});
  round_trip(s);
  round_trip(file);
  round_trip(TokenUsage{1, 2, 3, std::nullopt});
}

// What a policy passes over is checked as JSON but not built; a variant it
// passes over reads as its stand-in.
struct PassOver {
  template <class R>
  static constexpr bool passes_over(std::string_view key) {
    return std::is_same_v<R, Written> && key == "name";
  }
  template <class U>
  static constexpr bool passes_over_variant(size_t i) {
    return std::is_same_v<U, ContentBlock> && i == 2;
  }
  static void stand_in(ContentBlock& block) { block.value = TextPart{"passed over"}; }
};

TEST(SerdeWritten, APolicyPassesOverWhatItNamesStillCheckingIt) {
  Written w;
  ASSERT_TRUE((read_whole_written<Written, PassOver>(R"({"seq":3,"name":"not built","arguments":{"a":[1]}})", w)));
  EXPECT_EQ(w.seq, 3u);
  EXPECT_FALSE(w.name);
  EXPECT_EQ(w.arguments, json::Value(json::Object{{"a", json::Array{1}}}));
  Written bad;
  EXPECT_FALSE((read_whole_written<Written, PassOver>(R"({"seq":3,"name":"bad \x","arguments":null})", bad)));
  EXPECT_FALSE((read_whole_written<Written, PassOver>(R"({"seq":3,"name":{"a":},"arguments":null})", bad)));

  ContentBlock block;
  ASSERT_TRUE((read_whole_written<ContentBlock, PassOver>(R"({"type":"file","receipt_id":5,"other":[true]})", block)));
  EXPECT_EQ(std::get<TextPart>(block.value).text, "passed over");
  ASSERT_TRUE((read_whole_written<ContentBlock, PassOver>(R"({"type":"text","text":"kept"})", block)));
  EXPECT_EQ(std::get<TextPart>(block.value).text, "kept");
}

}  // namespace
}  // namespace brelm::serde
