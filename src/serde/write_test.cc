// Writers: write policies in declared order, sorted value trees, YAML trees
// for the emitter, and reading back what was written on every input.
#include <gtest/gtest.h>

#include <string>

#include "json/tokenizer.h"
#include "serde/serde.h"
#include "serde/test_types.h"
#include "yaml/emitter.h"

namespace brelm::serde {
namespace {

using namespace testing;  // NOLINT: the test-only declarations

Written full() {
  Written w;
  w.seq = 7;
  w.at_ms = 5;
  w.name = "n\"\x01";
  w.continuable = true;
  w.prunes = {"a"};
  w.arguments = json::Value(json::Object{{"b", 1}, {"a", -2}});
  w.result = json::Value(1.5);
  w.delta = -3;
  w.ratio = 0.5;
  return w;
}

TEST(SerdeWriters, PoliciesInDeclaredOrder) {
  Written empty;
  EXPECT_EQ(to_json(empty), R"({"seq":0,"at_ms":null,"arguments":null,"ratio":0.0})");
  EXPECT_EQ(to_json(full()),
            R"({"seq":7,"at_ms":5,"name":"n\"\u0001","continuable":true,"prunes":["a"],)"
            R"("arguments":{"a":-2,"b":1},"result":1.5,"delta":-3,"ratio":0.5})");
  // A value tree holds the same members in byte order.
  EXPECT_EQ(to_value(full()).dump(),
            R"({"arguments":{"a":-2,"b":1},"at_ms":5,"continuable":true,"delta":-3,)"
            R"("name":"n\"\u0001","prunes":["a"],"ratio":0.5,"result":1.5,"seq":7})");
}

TEST(SerdeWriters, RoundTripOnEveryInput) {
  const Written w = full();
  std::string text = to_json(w);
  auto from_text = from_json_text<Written>(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(to_json(*from_text), text);
  json::Value tree = to_value(w);
  auto from_tree = from_value<Written>(tree);
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(to_json(*from_tree), text);
  from_tree = from_value<Written>(std::move(tree));
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(to_json(*from_tree), text);
  auto content = json::Content::parse(text);
  ASSERT_TRUE(content);
  auto from_buf = from_content<Written>(std::move(*content));
  ASSERT_TRUE(from_buf) << from_buf.error().display();
  EXPECT_EQ(to_json(*from_buf), text);
}

TEST(SerdeWriters, YamlTreeKeepsDeclaredOrder) {
  Settings s;
  s.server = Server{};
  s.server->port = 8080;
  s.server->host = "true";
  s.server->cors_allowed_origins = std::vector<std::string>{};
  s.format = LogFormat::kCompact;
  s.retry_policy = Retry{RetryMode::kAlways, 3};
  s.headers = std::map<std::string, std::string>{{"b", "1"}, {"a", ""}};
  auto text = yaml::emit(to_yaml(s));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text,
            "server:\n"
            "  host: 'true'\n"
            "  port: 8080\n"
            "  cors_allowed_origins: []\n"
            "format: compact\n"
            "retry_policy:\n"
            "  mode: always\n"
            "  max_retries: 3\n"
            "headers:\n"
            "  a: ''\n"
            "  b: '1'\n");
  // And it reads back as the same record.
  auto back = from_yaml_text<Settings>(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_json(*back), to_json(s));
}

// The value tree a sink builds from `text`'s tokens, members in the order
// they stand there (repeats too).
json::Value sunk(std::string_view text) {
  ValueSink sink;
  json::Tokenizer t(text);
  for (json::Token k = t.next(); k != json::Token::kEnd && k != json::Token::kError; k = t.next()) {
    switch (k) {
      case json::Token::kBeginObject: sink.begin_object(); break;
      case json::Token::kEndObject: sink.end_object(); break;
      case json::Token::kBeginArray: sink.begin_array(); break;
      case json::Token::kEndArray: sink.end_array(); break;
      case json::Token::kKey: sink.key(t.string()); break;
      case json::Token::kString: sink.string(t.string()); break;
      case json::Token::kU64: sink.uint64(t.u64()); break;
      case json::Token::kI64: sink.int64(t.i64()); break;
      case json::Token::kF64: sink.float64(t.f64()); break;
      case json::Token::kBool: sink.boolean(t.boolean()); break;
      default: sink.null(); break;
    }
  }
  return sink.take();
}

// A value tree's objects hold their members in byte order, the last of a
// repeated key, at every depth, small and large.
TEST(SerdeWriters, ValueTreesSortEachObjectsMembers) {
  std::string many = "{";
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  many += "\"k5\":{\"z\":[],\"a\":{}}}";
  struct Case {
    std::string text;
    std::string tree;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[{},[],{\"b\":1,\"a\":2}]", "[{},[],{\"a\":2,\"b\":1}]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"{\"z\":{\"y\":[{\"d\":1,\"c\":{\"f\":0,\"e\":null}}],\"x\":true},\"m\":\"s\",\"a\":-1}",
       "{\"a\":-1,\"m\":\"s\",\"z\":{\"x\":true,\"y\":[{\"c\":{\"e\":null,\"f\":0},\"d\":1}]}}"},
      {many, ""},  // as the reader makes it: 37 keys, of k1..k3 and k5 the later
  };
  for (const Case& c : cases) {
    auto parsed = json::Value::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    const json::Value tree = sunk(c.text);
    EXPECT_EQ(tree, *parsed) << c.text;
    if (!c.tree.empty()) {
      EXPECT_EQ(tree.dump(), c.tree);
    }
  }
}

TEST(SerdeWriters, PrettyLayout) {
  TokenUsage u{1, 2, std::nullopt, 4};
  EXPECT_EQ(to_json(u, json::Layout::kPretty),
            "{\n  \"input_tokens\": 1,\n  \"output_tokens\": 2,\n  \"cache_read_tokens\": 4\n}");
}

}  // namespace
}  // namespace brelm::serde
