/*
 * Checks the rendered text and the budget cuts through the public functions. Where a test needs an
 * exact room, it derives it from the rendered length of an almost empty record, so the expected
 * cut follows changes to the fixed text. build_canonical takes its argument by value, so one `r`
 * is adjusted and reused through a test. `record` is overwritten instead, and a reference into it
 * must not be used after the next assignment.
 */
#include "code_mode/result.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_mode {
namespace {

// Name and duration both carry the index, so a test can tell which steps were kept.
std::vector<StepInfo> make_steps(std::size_t n) {
  std::vector<StepInfo> steps;
  for (std::size_t i = 0; i < n; ++i) steps.push_back({"t" + std::to_string(i), "ok", i});
  return steps;
}

TEST(CellRecord, RenderJoinsItsParts) {
  struct Case {
    std::string_view record;
    std::string_view text;
  };
  // Covers absent members, wrong types and records that are not objects, besides the normal joins.
  // Warnings are preceded by three line feeds: two from the join and one from the heading.
  const Case cases[] = {
      {R"({"output":"found 3 files\n","value":3,"steps":[{"tool":"read","outcome":"ok","duration_ms":12}]})",
       "found 3 files\n\nResult:\n3\n\nTool calls made before the failure (their effects are not "
       "undone):\n- read -> ok (12 ms)"},
      {R"({"value":"plain","output":""})", "Result:\nplain"},
      {R"({"value":{"b":[1,2],"a":null}})", "Result:\n{\"a\":null,\"b\":[1,2]}"},
      {R"({"value":null,"output":"","warnings":[]})", "(no output)"},
      {R"({"steps":[{"tool":"x","outcome":"denied","duration_ms":1}]})",
       "(no output)\n\nTool calls made before the failure (their effects are not undone):\n- x -> "
       "denied (1 ms)"},
      {R"({"steps":[],"steps_omitted":3})",
       "(no output)\n\nTool calls made before the failure (their effects are not undone):\n- ... 3 "
       "earlier call(s) not shown"},
      {R"({"steps":[{"duration_ms":-4}],"steps_omitted":-1})",
       "(no output)\n\nTool calls made before the failure (their effects are not undone):\n- ? -> ? "
       "(0 ms)"},
      {R"({"error":{"message":"boom"}})", "Error (error): boom"},
      {R"({"error":{"kind":"runtime_error","message":"x","stack":"at f"}})",
       "Error (runtime_error): x\nat f"},
      {R"({"error":{"kind":"k","message":"m","stack":""}})", "Error (k): m"},
      {R"({"output":"\n\n","warnings":["a",1,"b"]})", "\n\n\nWarnings:\n- a\n- b"},
      {R"({"output":"x","warnings":["w"]})", "x\n\n\nWarnings:\n- w"},
      {R"([1])", "(no output)"},
      {R"("text")", "(no output)"},
  };
  for (const Case& c : cases) {
    auto record = json::Value::parse(c.record);
    // ASSERT stops the test here, as a failed parse must not be dereferenced below.
    ASSERT_TRUE(record) << c.record;
    EXPECT_EQ(render(*record), c.text) << c.record;
  }
}

TEST(CellRecord, FittingTheValue) {
  // A 1,000-byte value and a room of 300 bytes keeps 260 bytes and counts
  // the rest in tokens.
  CellResult base;
  base.status = CellStatus::kCompleted;
  const std::size_t record_text = render(build_canonical(base, 1000)).size();
  const uint32_t budget_tokens = static_cast<uint32_t>((record_text + 300) / 4);
  // Division to whole tokens drops up to 3 bytes, so the room is worked out again: 311 / 4 gives
  // 77 tokens, a room of 297 and a cut at 257.
  const std::size_t room = budget_tokens * 4 - record_text;

  CellResult r = base;
  r.value = json::Value(std::string(1000, 'v'));
  json::Value record = build_canonical(r, budget_tokens);
  const std::string& kept = record.find("value")->as_string();
  const std::size_t cut = room - 40;
  EXPECT_EQ(kept, std::string(cut, 'v') + "[... value truncated: " +
                      std::to_string((1000 - cut + 3) / 4) + " tokens omitted ...]");
  EXPECT_EQ(*record.find("value_truncated"), json::Value(true));

  // Numbers and objects are cut as their JSON text, into a string.
  json::Array big;
  for (int i = 0; i < 400; ++i) big.emplace_back(i);
  r.value = json::Value(big);
  // 240 bytes leave a room of 229, far below the array's 1,491 bytes of JSON, so 189 bytes are
  // kept and the value turns from array to string.
  record = build_canonical(r, 60);
  EXPECT_TRUE(record.find("value")->is_string());
  EXPECT_EQ(record.find("value")->as_string().rfind("[0,1,2", 0), 0u);

  // A value that fits stays as it is.
  r.value = json::Value(big);
  record = build_canonical(r, 100000);
  EXPECT_EQ(*record.find("value"), json::Value(big));
  EXPECT_EQ(record.find("value_truncated"), nullptr);

  // A room under 40 bytes keeps nothing but the marker.
  r.value = json::Value(std::string(100, 'q'));
  // The 4-byte budget is less than the 11 bytes already used, so the room is 0.
  record = build_canonical(r, 1);
  EXPECT_EQ(record.find("value")->as_string(), "[... value truncated: 25 tokens omitted ...]");

  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\xc3\xa9";
  r.value = json::Value(accents);
  // The cut is planned at 4 * tokens - 51, an odd number, so each round lands inside a two-byte
  // character and has to move back.
  for (uint32_t tokens = 20; tokens < 60; ++tokens) {
    record = build_canonical(r, tokens);
    EXPECT_TRUE(base::is_valid_utf8(record.find("value")->as_string()));
  }
}

TEST(CellRecord, FittingTheSteps) {
  CellResult r;
  r.status = CellStatus::kFailed;
  r.error = CellError{"runtime_error", "x", std::nullopt};
  r.steps = make_steps(120);
  json::Value record = build_canonical(r, 100000);
  const json::Array& steps = record.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 50u);
  // 120 steps less the limit of 50 puts the window's start at t70.
  EXPECT_EQ(*steps.front().find("tool"), json::Value("t70"));
  EXPECT_EQ(*steps.back().find("duration_ms"), json::Value(uint64_t{119}));
  EXPECT_EQ(*record.find("steps_omitted"), json::Value(uint64_t{70}));

  r.steps = make_steps(3);
  record = build_canonical(r, 100000);
  EXPECT_EQ(record.find("steps")->as_array().size(), 3u);
  EXPECT_EQ(record.find("steps_omitted"), nullptr);

  // A tight budget keeps the newest that fit.
  r.steps = make_steps(120);
  record = build_canonical(r, 60);
  const json::Array& few = record.find("steps")->as_array();
  ASSERT_FALSE(few.empty());
  EXPECT_LT(few.size(), 50u);
  EXPECT_EQ(*few.back().find("tool"), json::Value("t119"));
  EXPECT_EQ(record.find("steps_omitted")->as_u64(), 120 - few.size());
  EXPECT_LE(render(record).size(), 240u);

  // Not even an empty window fits: empty steps, all of them omitted.
  r.error->message = std::string(500, 'm');
  // The message alone exceeds 40 bytes, so the window shrinks from 50 steps to none and the record
  // stays over budget.
  record = build_canonical(r, 10);
  EXPECT_TRUE(record.find("steps")->as_array().empty());
  EXPECT_EQ(*record.find("steps_omitted"), json::Value(uint64_t{120}));
}

TEST(CellRecord, FittingTheOutput) {
  CellResult r;
  r.output = "short";
  json::Value record = build_canonical(r, 1000);
  EXPECT_EQ(*record.find("output"), json::Value("short"));
  EXPECT_EQ(record.find("truncated"), nullptr);

  // Head seven tenths, tail the rest, the gap counted in tokens.
  std::string big;
  // The cycling letters make a cut that is off by one byte show in the comparison.
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  r.output = big;
  record = build_canonical(r, 500);
  // An empty result costs 11 bytes; with the 4 for separators the room is 1,985, usable 1,937,
  // head 1,355 and tail 582, which leaves 766 tokens omitted.
  const std::size_t others = render(build_canonical(CellResult{}, 500)).size();
  const std::size_t room = 2000 - (others + 4);
  const std::size_t usable = room - 48;
  const std::size_t head = usable * 7 / 10;
  const std::size_t tail = usable - head;
  const std::string expected = big.substr(0, head) + "\n[... " +
                               std::to_string((5000 - head - tail + 3) / 4) +
                               " tokens omitted ...]\n" + big.substr(5000 - tail);
  EXPECT_EQ(record.find("output")->as_string(), expected);
  // Kept tokens count head and tail without the marker: 1,937 bytes are 485 tokens.
  EXPECT_EQ(*record.find("truncated"),
            json::Value(json::Object{{"kept_tokens", json::Value(uint64_t{(head + tail + 3) / 4})},
                                     {"original_tokens", json::Value(uint64_t{1250})}}));

  // Character boundaries: the head moves back, the tail forward.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xe2\x82\xac";
  r.output = accents;
  // At 101 tokens the head plan of 238 falls back to 237, and the tail start of 8,897 moves on to
  // 8,898; both are multiples of 3, the character's size.
  for (uint32_t tokens = 100; tokens < 110; ++tokens) {
    record = build_canonical(r, tokens);
    EXPECT_TRUE(base::is_valid_utf8(record.find("output")->as_string()));
  }
}

TEST(CellRecord, CapsAndFailedResults) {
  EXPECT_EQ(cap_text("short"), "short");
  std::string at_limit(4096, 'x');
  EXPECT_EQ(cap_text(at_limit), at_limit);
  // 4,097 bytes, with the limit falling inside the last character, so both its bytes go.
  std::string over = std::string(4095, 'x') + "\xc3\xa9";
  EXPECT_EQ(cap_text(over), std::string(4095, 'x') + "... [truncated]");

  auto [record, is_error] = failed_cell_result("c1", "killed", "the script was killed", 10000);
  EXPECT_TRUE(is_error);
  // Fixes the exact JSON: empty output, null value and the empty warnings list keep their keys,
  // while steps and job_id are absent.
  EXPECT_EQ(json::to_string(record),
            R"({"cell_id":"c1","error":{"kind":"killed","message":"the script was killed"},)"
            R"("output":"","status":"failed","value":null,"warnings":[]})");
  EXPECT_EQ(render(record), "Error (killed): the script was killed");

  CellResult promoted;
  promoted.status = CellStatus::kPromoted;
  promoted.job_id = "j";
  // Even capped, this warning is far above the 40-byte budget; it stays because the budget cuts
  // only value, steps and output.
  promoted.warnings = {std::string(5000, 'w')};
  json::Value p = build_canonical(promoted, 10);
  EXPECT_EQ(*p.find("status"), json::Value("promoted"));
  EXPECT_EQ(*p.find("job_id"), json::Value("j"));
  EXPECT_EQ(p.find("warnings")->as_array()[0].as_string().size(), 4096 + 15u);
}

}  // namespace
}  // namespace brelm::code_mode
