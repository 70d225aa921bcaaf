// The checks of a cell's messages, and their texts.
#include <gtest/gtest.h>

#include "code_runtime/validate.h"
#include "json/writer.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;

// Wraps the number 1 in `depth` arrays. The outermost is level 1, so the innermost array stands at
// level `depth`: 64 is the deepest accepted, 65 the first rejected.
json::Value nested_arrays(int depth) {
  json::Value v(uint64_t{1});
  for (int i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
  return v;
}

// The third limit is max_value_bytes, 100 by default, small enough for the tests to reach with
// short strings. Returning the state while `tools` goes away is fine, as CellState copies the
// names.
CellState state_with(std::vector<ManifestEntry> tools, Limits limits = {1 << 20, 1000, 100, 1000},
                     std::vector<OutputKind> kinds = {OutputKind::kText}) {
  return CellState(tools, limits, std::move(kinds));
}

// Reports "accepted" for a call with a refusal too, since that is no Violation; tests that care
// about size must look at `refusal` themselves.
std::string violation_of(const base::Result<AcceptedCall, Violation>& r) {
  return r ? "accepted" : r.error().text();
}

TEST(CellStateTest, ToolCallsFollowTheManifestOrderAndBounds) {
  CellState none = state_with({});
  EXPECT_EQ(violation_of(none.on_tool_call(0, "read", {})), "tool `read` is not in the cell's manifest");

  // Both entries name the same tool, which must not disturb the lookup.
  CellState s = state_with({{"r", "read"}, {"r2", "read"}});
  for (uint64_t id : {1, 2, 5}) EXPECT_EQ(violation_of(s.on_tool_call(id, "read", {})), "accepted");
  EXPECT_EQ(violation_of(s.on_tool_call(5, "read", {})), "call_id 5 not greater than previous 5");
  EXPECT_EQ(violation_of(s.on_tool_call(3, "read", {})), "call_id 3 not greater than previous 5");
  // A refused call leaves the state as it was.
  EXPECT_EQ(violation_of(s.on_tool_call(6, "write", {})), "tool `write` is not in the cell's manifest");
  // Id 6 is still free because the rejected call did not advance the last id from 5.
  EXPECT_EQ(violation_of(s.on_tool_call(6, "read", {})), "accepted");

  // These arguments take 64 + 1 + 64 = 129 bytes, over the limit of 100, so the call carries a
  // refusal; only the depth rule is under test here.
  EXPECT_EQ(violation_of(s.on_tool_call(7, "read", nested_arrays(64))), "accepted");
  EXPECT_EQ(violation_of(s.on_tool_call(8, "read", nested_arrays(65))), "tool args nested deeper than 64");
}

TEST(CellStateTest, AtMost256CallsWaitForResults) {
  CellState s = state_with({{"t", "t"}});
  for (uint64_t id = 0; id < 256; ++id) ASSERT_TRUE(s.on_tool_call(id, "t", {}));
  // Ids 0 to 255 fill all the places. The rejection does not use up id 256, so the same id can be
  // accepted below once finish_call has freed a place.
  EXPECT_EQ(violation_of(s.on_tool_call(256, "t", {})), "more than 256 tool calls in flight");
  EXPECT_TRUE(s.finish_call(17));
  EXPECT_FALSE(s.finish_call(17));  // answered already
  EXPECT_FALSE(s.finish_call(999));  // never asked
  EXPECT_EQ(violation_of(s.on_tool_call(256, "t", {})), "accepted");
}

TEST(CellStateTest, ArgumentsOverTheValueLimitAreRefusedNotAViolation) {
  CellState s = state_with({{"t", "t"}});  // max_value_bytes 100
  const json::Value fits(std::string(98, 'a'));    // 100 bytes with its quotes
  const json::Value over(std::string(99, 'a'));    // 101
  auto ok = s.on_tool_call(0, "t", fits);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->refusal);
  auto refused = s.on_tool_call(1, "t", over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refusal, "tool args of 101 bytes exceed max_value_bytes 100");
  // True shows that the refused call was entered among the waiting ones like any other.
  EXPECT_TRUE(s.finish_call(1));  // in flight until the refusal is sent
}

TEST(CellStateTest, OutputChecks) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> chunks;  // all but the last accepted
    OutputKind last_kind;
    std::vector<OutputKind> host_kinds;
    std::string error;
  };
  // Two of these make 2524 bytes, exactly the cap, and must both be accepted; the single byte
  // after them is the first too many.
  const std::string big(1262, 'x');
  const std::vector<Case> cases = {
      {"seq gap", {{0, "a"}, {1, "b"}, {3, "c"}}, OutputKind::kText, {OutputKind::kText}, "output seq 3, expected 2"},
      {"empty", {{0, ""}}, OutputKind::kText, {OutputKind::kText}, "empty Output data"},
      {"kind", {{0, "a"}}, OutputKind::kUnrecognized, {OutputKind::kText}, "output kind not allowed for this host"},
      {"text not announced", {{0, "a"}}, OutputKind::kText, {OutputKind::kUnrecognized},
       "output kind not allowed for this host"},
      // max_output_bytes 1000: the cap is 1000 + 500 + 1024 = 2524.
      {"one byte over the cap", {{0, big}, {1, big}, {2, "z"}}, OutputKind::kText, {OutputKind::kText},
       "total output of 2525 bytes exceeds the cap of 2524"},
  };
  for (const Case& c : cases) {
    CellState s = state_with({}, {1 << 20, 1000, 100, 1000}, c.host_kinds);
    // Stops one short of the end: the chunks before the last go in as text and must pass, so the
    // expected error can come only from the last one.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      ASSERT_TRUE(s.on_output(c.chunks[i].first, OutputKind::kText, c.chunks[i].second)) << c.name;
    }
    auto last = s.on_output(c.chunks.back().first, c.last_kind, c.chunks.back().second);
    ASSERT_FALSE(last) << c.name;
    EXPECT_EQ(last.error().text(), c.error) << c.name;
  }
}

TEST(CellStateTest, DoneChecksCountsValuesAndTexts) {
  CellState s = state_with({});
  for (uint64_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(s.on_output(seq, OutputKind::kText, "a"));
  // The value itself would be fine; the count alone, 2 against 3 accepted chunks, must fail the
  // report.
  auto mismatch = s.on_done(2, DoneOutcome{DoneOk{json::RawJson::from_value(json::Value(uint64_t{1}))}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "done.output_count 2, but 3 outputs were received");

  auto crash = state_with({}).on_done(0, DoneOutcome{DoneErr{CellErrorKind::kHostCrash, "x", std::nullopt}});
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().text(), "host sent core-only error kind host_crash");

  // Works only on a successful result that holds a DoneErr; std::get throws
  // std::bad_variant_access if the value was let through as DoneOk.
  auto message_of = [](const base::Result<DoneOutcome, Violation>& r) {
    const auto& err = std::get<DoneErr>(r->value);
    return std::pair(err.kind, err.message);
  };
  // 99 letters and two quotes make 101 bytes, one over the limit.
  auto large = state_with({}).on_done(0, DoneOutcome{DoneOk{json::RawJson::from_value(json::Value(std::string(99, 'v')))}});
  ASSERT_TRUE(large);
  EXPECT_EQ(message_of(large), std::pair(CellErrorKind::kMarshalingError,
                                         std::string("returned value rejected by the core: value of 101 "
                                                     "bytes exceeds max_value_bytes 100")));
  // The value limit is raised to 1 MiB here so that size cannot be the cause: 65 arrays around one
  // digit take 131 bytes, which the default of 100 would refuse as well.
  auto deep = state_with({}, {1 << 20, 1000, 1 << 20, 1000}).on_done(0, DoneOutcome{DoneOk{json::RawJson::from_value(nested_arrays(65))}});
  EXPECT_EQ(message_of(deep), std::pair(CellErrorKind::kMarshalingError,
                                        std::string("returned value rejected by the core: tool args nested "
                                                    "deeper than 64")));
  // 98 letters and two quotes make exactly 100 bytes, which still fits.
  auto fits = state_with({}).on_done(0, DoneOutcome{DoneOk{json::RawJson::from_value(json::Value(std::string(98, 'v')))}});
  EXPECT_TRUE(std::holds_alternative<DoneOk>(fits->value));
  // Measured as the value's compact text, not as the host spaced it.
  auto spaced = state_with({}).on_done(
      0, DoneOutcome{DoneOk{json::RawJson::from_text("[  \"" + std::string(96, 'v') + "\"  ]").value()}});
  // As written the text has 104 bytes, over the limit; without its four spaces it has 100 and
  // passes.
  EXPECT_TRUE(std::holds_alternative<DoneOk>(spaced->value));

  // 4094 ASCII bytes, then a 3-byte character across the 4096 mark.
  const std::string long_message = std::string(4094, 'm') + "\u20ac" + std::string(900, 'n');
  auto cut = state_with({}).on_done(
      0, DoneOutcome{DoneErr{CellErrorKind::kRuntimeError, long_message, long_message}});
  const auto& err = std::get<DoneErr>(cut->value);
  EXPECT_EQ(err.kind, CellErrorKind::kRuntimeError);
  // The character covers bytes 4095 to 4097, so a cut at 4096 would split it. The cut moves back
  // to 4094 and the whole character goes.
  EXPECT_EQ(err.message, std::string(4094, 'm') + "\u2026[truncated]");
  EXPECT_EQ(err.stack, err.message);
}

}  // namespace
}  // namespace brelm::code_runtime
