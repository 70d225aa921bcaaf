#include "json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/content.h"
#include "json/writer.h"

namespace brelm::json {
namespace {

TEST(ValueTest, ObjectsSortByKeyBytesAndTheLastDuplicateWins) {
  auto v = Value::parse(R"({"b":1,"é":2,"a":3,"B":4,"_":5,"":6,"ab":7,"b":8})");
  ASSERT_TRUE(v.ok());
  // Byte order: a prefix first, upper case < '_' < lower case < non-ASCII.
  EXPECT_EQ(v->dump(), R"({"":6,"B":4,"_":5,"a":3,"ab":7,"b":8,"é":2})");
  EXPECT_EQ(v->find("b")->as_u64(), 8u);
  EXPECT_EQ(v->find("zz"), nullptr);

  Object o;
  EXPECT_TRUE(o.insert_or_assign("z", 1));
  EXPECT_TRUE(o.insert_or_assign("a", 2));
  EXPECT_FALSE(o.insert_or_assign("z", 3));
  o["m"] = "x";
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(Value(o).dump(), R"({"m":"x","z":3})");
  EXPECT_EQ(Value(Object{{"b", 1}, {"a", 2}, {"b", 3}}).dump(), R"({"a":2,"b":3})");
}

TEST(ValueTest, NumberKindsAreKeptAndNormalised) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::kU64);
  EXPECT_EQ(Value(int64_t{5}).kind(), Value::Kind::kU64);  // non-negative signed reads as unsigned
  EXPECT_EQ(Value(-5).kind(), Value::Kind::kI64);
  EXPECT_EQ(Value(5.0).kind(), Value::Kind::kF64);
  EXPECT_EQ(*Value::parse("5"), Value(5u));
  EXPECT_EQ(*Value::parse("-5"), Value(-5));
  EXPECT_FALSE(*Value::parse("5") == Value(5.0));  // kinds differ
  EXPECT_EQ(Value::parse("[1,-1,1.0,-0,1e21]")->dump(), "[1,-1,1.0,-0.0,1e+21]");
}

// A string sharing bytes held elsewhere is, to every reader and writer,
// the string it holds; it holds no copy until asked for a std::string, and
// a change through a writable reference never reaches the shared bytes.
TEST(ValueTest, ASharedStringIsTheStringItHoldsEverywhere) {
  auto owner = std::make_shared<const std::string>("a \"quoted\"\n\u00e9 line\n[exit code: 0]");
  const std::string_view part = std::string_view(*owner).substr(0, owner->find("\n["));
  const Value shared = Value::shared_text(owner, part);
  const Value owned(part);
  EXPECT_TRUE(shared.is_shared_text());
  EXPECT_FALSE(owned.is_shared_text());
  EXPECT_EQ(shared.kind(), Value::Kind::kString);
  EXPECT_EQ(shared.as_text().data(), owner->data());
  EXPECT_EQ(shared, owned);
  EXPECT_EQ(owned, shared);
  EXPECT_FALSE(shared == Value(std::string(part) + "!"));
  EXPECT_FALSE(shared == Value(Array{}));

  const Value tree(Object{{"out", shared}, {"list", Array{shared, 1}}});
  const Value plain(Object{{"out", owned}, {"list", Array{owned, 1}}});
  EXPECT_EQ(tree, plain);
  EXPECT_EQ(tree.dump(), plain.dump());
  EXPECT_EQ(tree.pretty(), plain.pretty());
  EXPECT_EQ(compact_size(tree), compact_size(plain));
  EXPECT_EQ(Content::from_value(tree).dump(), plain.dump());
  EXPECT_TRUE(tree.find("out")->is_shared_text());  // copies share too

  EXPECT_EQ(shared.as_string(), part);
  EXPECT_EQ(shared.if_string(), &shared.as_string());  // one copy, kept
  Value changed = shared;
  changed.as_string() += "!";
  EXPECT_FALSE(changed.is_shared_text());
  EXPECT_EQ(changed.as_text(), std::string(part) + "!");
  EXPECT_EQ(shared.as_text(), part);
  EXPECT_TRUE(owner->starts_with(part));

  // The whole of the owner needs no copy of its own.
  const Value whole = Value::shared_text(owner, *owner);
  EXPECT_EQ(&whole.as_string(), owner.get());
  // Bytes from elsewhere (or no owner) are copied into an owned string.
  const std::string elsewhere(part);
  for (const Value& v : {Value::shared_text(owner, elsewhere), Value::shared_text(nullptr, part)}) {
    EXPECT_FALSE(v.is_shared_text());
    EXPECT_EQ(v, owned);
  }
}

// Copies of a shared string read, written and dropped on many threads (as
// a tool result is by the session, the log writer and the job's own
// thread) read the same bytes; asking for its std::string on each gets the
// one copy, made once; the last copy dropped, wherever, lets the bytes go.
TEST(ValueTest, ASharedStringIsReadAndDroppedFromManyThreads) {
  const std::string text(4096, 'x');
  const std::string written = Value(text).dump();
  for (int round = 0; round < 50; ++round) {
    auto owner = std::make_shared<const std::string>(text + "tail");
    std::vector<Value> copies(8, Value::shared_text(owner, std::string_view(*owner).substr(0, text.size())));
    owner.reset();  // the copies keep the bytes now
    std::vector<std::uintptr_t> seen(copies.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      readers.emplace_back([&, i] {
        Value mine = std::move(copies[i]);
        const std::string* s = mine.if_string();
        seen[i] = reinterpret_cast<std::uintptr_t>(s);
        EXPECT_EQ(*s, text);
        EXPECT_EQ(mine.dump(), written);
        EXPECT_EQ(mine.as_text(), text);
      });
    }
    for (std::thread& t : readers) t.join();
    for (std::uintptr_t s : seen) ASSERT_EQ(s, seen[0]);
  }
}

TEST(ContentTest, KeepsInputOrderAndDuplicates) {
  const std::string text = R"({"b":1,"a":[true,null,"x"],"b":{"z":-2,"y":0.5}})";
  auto c = Content::parse(text);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->is_map());
  ASSERT_EQ(c->as_map().size(), 3u);
  EXPECT_EQ(c->as_map()[0].first.as_string(), "b");
  EXPECT_EQ(c->as_map()[2].first.as_string(), "b");
  EXPECT_EQ(c->dump(), text);

  // To a Value: sorted, last wins; and back: in the Value's order.
  auto v = c->to_value();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"a":[true,null,"x"],"b":{"y":0.5,"z":-2}})");
  EXPECT_EQ(Content::from_value(*v).dump(), v->dump());
  EXPECT_EQ(Content::from_value(Value(*v)).dump(), v->dump());
  EXPECT_EQ(std::move(*c).to_value()->dump(), v->dump());

  // Keys of other kinds come only from YAML; they cannot become a Value.
  Content::Map m;
  m.emplace_back(Content(1), Content("one"));
  Content yaml_like(std::move(m));
  EXPECT_EQ(yaml_like.dump(), R"({"1":"one"})");
  EXPECT_EQ(yaml_like.to_value().error().to_string(), "key must be a string");
}

TEST(ValueTest, DeepTreesAreBuiltWrittenAndDestroyedWithoutRecursion) {
  constexpr int kLevels = 1'000'000;
  std::string text(kLevels, '[');
  text.append(kLevels, ']');
  {
    auto v = Value::parse(text, {.max_depth = kLevels});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->dump(), text);
  }
  {
    auto c = Content::parse(text, {.max_depth = kLevels});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->dump(), text);
  }
  {
    Value v;
    for (int i = 0; i < kLevels; ++i) {
      Object o;
      o.insert_or_assign("k", std::move(v));
      v = Value(std::move(o));
    }
    std::string out;
    Writer(out).write_value(v);
    EXPECT_EQ(out.size(), static_cast<size_t>(kLevels) * 6 + 4);
  }
}

TEST(WriterTest, StreamsInTheCallersOrder) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.write_string("2.0");
  w.key("id");
  w.write_u64(7);
  w.key("result");
  w.write_value(Object{{"b", 1}, {"a", 2}});
  w.key("list");
  w.begin_array();
  w.write_i64(-1);
  w.write_f64(0.5);
  w.write_f64(std::numeric_limits<double>::infinity());
  w.write_bool(false);
  w.write_null();
  w.begin_array();
  w.end_array();
  w.write_raw("{\"r\":1}");
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"result":{"a":2,"b":1},"list":[-1,0.5,null,false,null,[],{"r":1}],"empty":{}})");
}

TEST(WriterTest, PrettyLayout) {
  auto v = Value::parse(R"({"b":{"x":[1,{"y":null}],"e":[],"o":{}},"a":"s"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pretty(),
            "{\n"
            "  \"a\": \"s\",\n"
            "  \"b\": {\n"
            "    \"e\": [],\n"
            "    \"o\": {},\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(Value(Array{}).pretty(), "[]");
  EXPECT_EQ(Value(7).pretty(), "7");
  auto c = Content::parse(R"({"z":1,"a":[2]})");
  EXPECT_EQ(to_string(*c, Layout::kPretty), "{\n  \"z\": 1,\n  \"a\": [\n    2\n  ]\n}");
}

struct EscapeCase {
  std::string_view raw;
  std::string_view json;
};

const EscapeCase kEscapeCases[] = {
    {"plain", R"("plain")"},
    {"q\"b\\s/", R"("q\"b\\s/")"},
    {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"\x7f", "\"\x7f\""},
    {"é€😀", "\"é€😀\""},
    {"a long enough string to take the wide path \n with a line feed", R"("a long enough string to take the wide path \n with a line feed")"},
};

TEST(WriterTest, StringsAreEscapedOnlyWhereJsonRequires) {
  for (const auto& c : kEscapeCases) {
    std::string out;
    append_quoted(out, c.raw);
    EXPECT_EQ(out, c.json);
    // And they read back to the same bytes.
    auto v = Value::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(v->as_string(), c.raw);
  }
}

TEST(WriterTest, CompactRewritesOneValueAsItsTreeWould) {
  const std::string_view same_as_the_tree[] = {
      " { \"z\" : [1, -2, 3.50, 1e3, -0, 18446744073709551616 ], \"a\":{}, \"a\":null}\r\n",
      R"("\u0041\t\/\ud83d\ude00")",
      "[true,false,[],[[{}]]]",
      "7",
  };
  for (std::string_view text : same_as_the_tree) {
    auto tree = Content::parse(text);
    ASSERT_TRUE(tree.ok()) << text;
    auto out = compact(text);
    ASSERT_TRUE(out.ok()) << text;
    EXPECT_EQ(*out, to_string(*tree)) << text;
  }
  EXPECT_EQ(*compact(" [1, 2 ] "), "[1,2]");
  // Errors as the tree's reader reports them.
  for (std::string_view bad : {"", "  ", "{\"a\":1", "[1] x", "\"\xff\"", "[1,]", "{1:2}"}) {
    auto out = compact(bad);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error(), Content::parse(bad).error()) << bad;
  }
}

// The counted size is the written text's to the byte: every escape form,
// every number kind, empty and nested containers.
TEST(WriterTest, CompactSizeIsTheWrittenSize) {
  std::vector<Value> values;
  for (const auto& c : kEscapeCases) values.emplace_back(std::string(c.raw));
  for (const char* text : {"null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808",
                           "1.5", "-0.0", "1e300", "2.2250738585072014e-308", "[]", "{}", "[[],{},[{}]]",
                           R"({"a\u0001":[1,"x\"y",{"":null}],"é":-2.5})"}) {
    auto v = Value::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    values.push_back(std::move(*v));
  }
  for (const Value& v : values) {
    const std::string text = to_string(v);
    EXPECT_EQ(compact_size(v), text.size()) << text;
    EXPECT_EQ(to_string_exact(v), text);
  }
}

}  // namespace
}  // namespace brelm::json
