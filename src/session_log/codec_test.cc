/*
 * Checks the session-log codec by running lines through it in both directions: fixture lines and
 * inline strings are read, written again and compared as records and as text. A table pairs
 * malformed lines with the exact error text the reader must give. Further tests build records in
 * memory to pin down clock rounding, lossy UTF-8 output, null payloads and text bytes shared
 * between values. The last test reads the same lines whole and skimmed and compares the two
 * through a text view of what a summary needs, so the whole read serves as the reference for the
 * skimmed one.
 */
#include "session_log/codec.h"

#include <gtest/gtest.h>

#include "json/content.h"
#include "json/writer.h"
#include "brelm_test_paths.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::session_log {
namespace {

// Loads a fixture from the source tree and returns its lines in file order. A file that does not
// open is recorded as a failure, but the function still returns, with an empty list; the calling
// loops then have nothing to run over, and it is this recorded failure that keeps such a test from
// passing.
std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::string(BRELM_SOURCE_DIR) + "/src/session_log/testdata/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with '#' are dropped here, so a fixture may be spaced out and
    // annotated without upsetting callers that rely on position, such as the one that takes its
    // lines two by two. As a result, neither an empty line nor one starting with '#' can serve as
    // test input in a fixture.
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

// Every canonical line reads and is written back byte for byte; together
// the lines hold every kind, the tombstone included.
TEST(SessionLogGolden, CanonicalLinesRoundTripByteForByte) {
  // One bit for each variant position, set from the records that were actually read and not from
  // the tags in the text. A new kind enlarges kKindCount, so this test fails until the fixture
  // gains a line of that kind.
  std::bitset<kKindCount> kinds;
  for (const std::string& line : read_lines("canonical.jsonl")) {
    auto e = read_log_entry(line);
    // Stops the test at the first line that does not read, since there would be no record to take
    // the kind from or to write again.
    ASSERT_TRUE(e) << line << "\n" << e.error().display();
    kinds.set(e->kind.index());
    EXPECT_EQ(write_log_entry(*e), line);
  }
  // The inverted set is printed with the highest variant position leftmost, so kind 0 is the last
  // character. A printed 1 marks a kind that no fixture line produced.
  EXPECT_TRUE(kinds.all()) << "kinds missing from the fixture: " << (~kinds).to_string();
}

// Each accepted form reads to the record of its canonical line, which is
// what gets written back.
TEST(SessionLogGolden, AlternativeFormsReadAsTheirCanonicalLine) {
  auto lines = read_lines("alternatives.txt");
  // The fixture alternates an accepted form with its canonical line. An odd count means a pair is
  // incomplete, and lines[i + 1] would then run past the end on the last round.
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    const std::string& input = lines[i];
    const std::string& canonical = lines[i + 1];
    auto got = read_log_entry(input);
    ASSERT_TRUE(got) << input << "\n" << got.error().display();
    auto want = read_log_entry(canonical);
    ASSERT_TRUE(want) << canonical << "\n" << want.error().display();
    // Two separate checks: the records must be equal, and the text written from the alternative
    // form must be the canonical line itself. The second also catches a canonical line in the
    // fixture that is not what the writer produces.
    EXPECT_EQ(*got, *want) << input;
    EXPECT_EQ(write_log_entry(*got), canonical) << input;
  }
}

// The same lines with "type" moved to the end: a kind's members read alike
// whether the kind is known before them or only after them.
TEST(SessionLogGolden, TypeLastReadsTheSameRecord) {
  for (const std::string& line : read_lines("canonical.jsonl")) {
    // The line is parsed to a generic tree that keeps its members in order as key and value pairs.
    // That allows one member to be moved while the rest stay in their sequence.
    auto c = json::Content::parse(line);
    ASSERT_TRUE(c) << line;
    auto& pairs = c->as_map();
    // The search covers the top-level pairs alone, so a "type" inside a nested object, such as a
    // message's content block, is neither found nor moved.
    auto type = std::find_if(pairs.begin(), pairs.end(),
                             [](const auto& kv) { return kv.first.as_string() == "type"; });
    ASSERT_NE(type, pairs.end());
    // Rotating by one puts the "type" pair last and shifts the later ones forward: seq, type,
    // turn, at becomes seq, turn, at, type. If "type" were already last, type + 1 would equal
    // end() and nothing would change.
    std::rotate(type, type + 1, pairs.end());
    const std::string moved = json::to_string(*c);
    auto want = read_log_entry(line);
    auto got = read_log_entry(moved);
    ASSERT_TRUE(got) << moved << "\n" << got.error().display();
    EXPECT_EQ(*got, *want) << moved;
  }
}

// One table row. Both members are views of string literals, which live as long as the program, so
// the table can be constexpr and own nothing.
struct Malformed {
  std::string_view line;
  std::string_view error;
};

// The line's envelope and kind dispatch, then each kind's own rules.
constexpr Malformed kMalformed[] = {
    // envelope
    {R"([1])", "invalid type: sequence, expected struct LogEntry"},
    {R"("turn_start")", R"(invalid type: string "turn_start", expected struct LogEntry)"},
    {R"({"type":"turn_start","turn":1,"at":0})", "missing field `seq`"},
    {R"({"seq":1,"turn":1,"at":0})", "missing field `type`"},
    {R"({"seq":1,"type":"turn_start","turn":1})", "missing field `at`"},
    {R"({"seq":1,"seq":2,"type":"turn_start","turn":1,"at":0})", "duplicate field `seq`"},
    {R"({"seq":1,"type":"turn_start","type":"turn_end","turn":1,"at":0})",
     "duplicate field `type`"},
    {R"({"seq":-1,"type":"turn_start","turn":1,"at":0})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"seq":"1","type":"turn_start","turn":1,"at":0})",
     R"(invalid type: string "1", expected u64)"},
    {R"({"seq":1,"type":true,"at":0})",
     "invalid type: boolean `true`, expected variant identifier"},
    {R"({"seq":1,"type":-3,"at":0})", "invalid type: integer `-3`, expected variant identifier"},
    {R"({"seq":1,"type":"turn_start","turn":1,"at":1.5})",
     "invalid type: floating point `1.5`, expected i64"},
    {R"({"seq":1,"type":"turn_start","turn":1,"at":0,"ignorable":null})",
     "invalid type: null, expected a boolean"},
    {R"({"seq":1,"type":"turn_start","turn":1,"at":0} x)", "trailing characters"},
    {R"({"seq":1,"type":"turn_start","turn":1,"at":0)", "EOF while parsing an object"},
    // turn, step and model-call records
    {R"({"seq":1,"type":"turn_start","at":0})", "missing field `turn`"},
    {R"({"seq":1,"type":"turn_start","turn":-1,"at":0})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"seq":1,"type":"turn_start","turn":1.0,"at":0})",
     "invalid type: floating point `1.0`, expected u64"},
    {R"({"seq":1,"type":"turn_start","turn":18446744073709551616,"at":0})",
     "invalid type: floating point `18446744073709552000.0`, expected u64"},
    {R"({"seq":1,"type":"turn_start","Turn":1,"at":0})", "missing field `turn`"},
    {R"({"turn":"x","seq":1,"type":"turn_start","at":0})",
     R"(invalid type: string "x", expected u64)"},
    {R"({"seq":1,"type":"turn_start","turn":null,"at":0})", "invalid type: null, expected u64"},
    {R"({"seq":1,"type":"step_end","turn":1,"step":1,"turn_completing":"yes","at":0})",
     R"(invalid type: string "yes", expected a boolean)"},
    {R"({"seq":1,"type":"stream_end","turn":1,"step":1,"at":0})", "missing field `at_ms`"},
    {R"({"seq":1,"type":"stream_end","turn":1,"step":1,"at_ms":null,"at":0})",
     "invalid type: null, expected i64"},
    {R"({"seq":1,"type":"stream_end","turn":1,"step":1,"at_ms":9223372036854775808,"at":0})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":"Always","retry":1,"delay_ms":5,"failure":"f","at":0})",
     "unknown variant `Always`, expected `normal` or `always`"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":{},"retry":1,"delay_ms":5,"failure":"f","at":0})",
     "invalid value: map, expected map with a single key"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":{"always":null,"normal":null},"retry":1,"delay_ms":5,"failure":"f","at":0})",
     "invalid value: map, expected map with a single key"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":1,"retry":1,"delay_ms":5,"failure":"f","at":0})",
     "invalid type: integer `1`, expected string or map"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":{"always":5},"retry":1,"delay_ms":5,"failure":"f","at":0})",
     "invalid type: integer `5`, expected unit"},
    {R"({"seq":1,"type":"llm_retry","turn":1,"step":1,"provider":"p","retry_id":"r","mode":"normal","retry":1,"max_retries":4294967296,"delay_ms":5,"failure":"f","at":0})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"seq":1,"type":"usage","turn":1,"step":1,"usage":{"input_tokens":5,"output_tokens":7},"at":0})",
     "missing field `input_tokens`"},
    {R"({"seq":1,"type":"step_error","turn":1,"step":1,"code":"c","message":"m","http_status":70000,"at":0})",
     "invalid value: integer `70000`, expected u16"},
    {R"({"seq":1,"type":"step_error","code":"c","at":0})", "missing field `turn`"},
    // tool, code-cell, approval and question records
    {R"({"seq":1,"type":"tool_call","turn":1,"step":1,"call_id":"c","name":"n","at":0})",
     "missing field `arguments`"},
    {R"({"seq":1,"type":"tool_result","turn":1,"step":1,"call_id":"c","result":{"tool_call_id":"c","canonical":1},"at":0})",
     "missing field `rendered`"},
    {R"({"seq":1,"type":"tool_result","turn":1,"step":1,"call_id":"c","result":{"tool_call_id":"c","canonical":1,"rendered":"r","is_error":null},"at":0})",
     "invalid type: null, expected a boolean"},
    {R"({"seq":1,"type":"tool_result","turn":1,"step":1,"call_id":"c","result":["c",1],"at":0})",
     "invalid length 2, expected struct ToolResultData with 4 elements"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":4294967296,"call_id":"k","tool_name":"t","outcome":"ok","at":0})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","call_id":"k","tool_name":"t","outcome":"ok","at":0})",
     "missing field `index`"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":0,"call_id":"k","tool_name":"t","at":0})",
     "missing field `outcome`"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":0,"call_id":"k","tool_name":"t","outcome":3,"at":0})",
     "invalid type: integer `3`, expected string or map"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":0,"call_id":"k","tool_name":"t","outcome":"ok","args_truncated":1,"at":0})",
     "invalid type: integer `1`, expected a boolean"},
    {R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":0,"call_id":"k","tool_name":"t","outcome":"ok","result_bytes":null,"at":0})",
     "invalid type: null, expected u64"},
    {R"({"seq":1,"type":"user_question","question_id":"q","at":0})", "missing field `questions`"},
    {R"({"seq":1,"type":"user_question_settled","question_id":"q","outcome":5,"at":0})",
     "invalid type: integer `5`, expected a string"},
    {R"({"seq":1,"type":"approval_request","approval_id":"a","tool_name":"t","arguments":1,"source":["code_cell"],"at":0})",
     "invalid length 1, expected struct ApprovalSource with 5 elements"},
    {R"({"seq":1,"type":"approval_request","approval_id":"a","tool_name":"t","arguments":1,"source":{"kind":"code_cell"},"at":0})",
     "missing field `cell_id`"},
    {R"({"seq":1,"type":"approval_request","approval_id":"a","tool_name":"t","arguments":1,"source":{"kind":"k","cell_id":"c","label":null},"at":0})",
     "invalid type: null, expected a string"},
    // compaction and rewind records
    {R"({"seq":1,"type":"compaction_start","span_start_seq":5,"at":0})",
     "missing field `span_end_seq`"},
    {R"({"seq":1,"type":"compaction_start","span_start_seq":5,"span_end_seq":6,"span_end_seq":6,"at":0})",
     "duplicate field `span_end_seq`"},
    {R"({"seq":1,"type":"compaction_summary","summary":null,"at":0})",
     "invalid type: null, expected struct Message"},
    {R"({"seq":1,"type":"compaction_summary","span_start_seq":1,"at":0})",
     "missing field `summary`"},
    {R"({"seq":1,"type":"compaction_prune","chars_removed":0,"pruned_count":0,"prunes":null,"at":0})",
     "invalid type: null, expected a sequence"},
    {R"({"seq":1,"type":"compaction_prune","chars_removed":0,"pruned_count":0,"prunes":[[7,"c1"]],"at":0})",
     "invalid length 2, expected struct PruneRecord with 3 elements"},
    {R"({"seq":1,"type":"compaction_prune","chars_removed":0,"pruned_count":0,"prunes":[[7,"c1","t","x"]],"at":0})",
     "invalid length 4, expected 3 elements in sequence"},
    {R"({"seq":1,"type":"compaction_prune","chars_removed":0,"pruned_count":0,"prunes":["p"],"at":0})",
     R"(invalid type: string "p", expected struct PruneRecord)"},
    {R"({"seq":1,"type":"compaction_prune","chars_removed":-1,"pruned_count":0,"at":0})",
     "invalid value: integer `-1`, expected usize"},
    {R"({"seq":1,"type":"rewind","at":0})", "missing field `at_seq`"},
    // session state records
    {R"({"seq":1,"type":"session_init","continuable":null,"at":0})",
     "invalid type: null, expected a boolean"},
    {R"({"seq":1,"type":"session_init","sandbox_mode":"Read-Only","at":0})",
     "unknown variant `Read-Only`, expected one of `read-only`, `workspace-write`, "
     "`danger-full-access`"},
    {R"({"seq":1,"type":"session_init","approval_policy":"always","at":0})",
     "unknown variant `always`, expected `ask` or `never`"},
    {R"({"seq":1,"type":"session_init","delegation_depth":-1,"at":0})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"seq":1,"type":"session_init","origin":1,"at":0})",
     "invalid type: integer `1`, expected string or map"},
    {R"({"seq":1,"type":"session_init","origin":true,"at":0})",
     "invalid type: boolean `true`, expected string or map"},
    {R"({"seq":1,"type":"session_init","sandbox_mode":{"read-only":1},"at":0})",
     "invalid type: integer `1`, expected unit"},
    {R"({"seq":1,"type":"model_selection","selection":{},"llm_api":"openai_responses","at":0})",
     "unknown variant `openai_responses`, expected one of `openai-completions`, "
     "`openai-responses`, `anthropic-messages`"},
    {R"({"seq":1,"type":"session_rename","title":"t","source":null,"at":0})",
     "invalid type: null, expected string or map"},
    {R"({"seq":1,"type":"session_rename","source":"user","at":0})", "missing field `title`"},
    {R"({"seq":1,"type":"model_selection","selection":null,"at":0})",
     "invalid type: null, expected struct ModelSelection"},
    {R"({"seq":1,"type":"model_selection","selection":["p","m",null,1],"at":0})",
     "invalid length 4, expected 3 elements in sequence"},
    {R"({"seq":1,"type":"read_grants","paths":null,"at":0})",
     "invalid type: null, expected a sequence"},
    {R"({"seq":1,"type":"read_grants","paths":["a",1],"at":0})",
     "invalid type: integer `1`, expected a string"},
    {R"({"seq":1,"type":"tool_mode","mode":"code-only","at":0})",
     "unknown variant `code-only`, expected `native` or `code_only`"},
    {R"({"seq":1,"type":"plan_mode","active":1,"at":0})",
     "invalid type: integer `1`, expected a boolean"},
    {R"({"seq":1,"type":"seed_boundary","at":0})", "missing field `inherited`"},
    // queue, todo and goal records
    {R"({"seq":1,"type":"queue_remove","item_id":"a","item_id":"a","at":0})",
     "duplicate field `item_id`"},
    {R"({"seq":1,"type":"queue_push","item_id":"q","at":0})", "missing field `content`"},
    {R"({"seq":1,"type":"queue_push","item_id":"q","content":[{"type":9,"text":"x"}],"at":0})",
     "invalid value: integer `9`, expected variant index 0 <= i < 8"},
    {R"({"seq":1,"type":"queue_push","item_id":"q","content":[{"type":"bogus"}],"at":0})",
     "unknown variant `bogus`, expected one of `text`, `reasoning`, `image`, `file`, "
     "`tool-call`, `tool-result`, `server-tool-call`, `server-tool-result`"},
    {R"({"seq":1,"type":"todo_update","items":null,"at":0})",
     "invalid type: null, expected a sequence"},
    {R"({"seq":1,"type":"todo_update","items":[{"content":"x"}],"at":0})",
     "missing field `status`"},
    {R"({"seq":1,"type":"todo_update","items":[["x"]],"at":0})",
     "invalid length 1, expected struct TodoEntry with 2 elements"},
    {R"({"seq":1,"type":"goal_create","goal":{"id":"5acd8e7f-6192-43a4-9f01-5b6c7d8e9fa0","revision":-1,"objective":"o","phase":"p","rounds_started":0,"max_rounds":1},"at":0})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"seq":1,"type":"goal_create","goal":{"id":"5acd8e7f-6192-43a4-9f01-5b6c7d8e9fa0","revision":1,"objective":"o","phase":"p","max_rounds":1},"at":0})",
     "missing field `rounds_started`"},
    {R"({"seq":1,"type":"goal_create","goal":["5acd8e7f-6192-43a4-9f01-5b6c7d8e9fa0",1,"o","p",0,1],"at":0})",
     "invalid length 6, expected struct GoalEntry with 7 elements"},
    {R"({"seq":1,"type":"goal_create","goal":{"id":"nope","revision":1,"objective":"o","phase":"p","rounds_started":0,"max_rounds":1},"at":0})",
     "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
    // job and subagent records
    {R"({"seq":1,"type":"job_started","job_id":"j","kind":"bash","at":0})",
     "missing field `label`"},
    {R"({"seq":1,"type":"job_finished","job_id":"j","status":"Failed","at":0})",
     "unknown variant `Failed`, expected one of `queued`, `running`, `completed`, `failed`, "
     "`cancelled`"},
    {R"({"seq":1,"type":"job_finished","job_id":"j","status":2,"at":0})",
     "invalid type: integer `2`, expected string or map"},
    {R"({"seq":1,"type":"subagent_catalog","child_id":"c","label":null,"mode":"m","at":0})",
     "invalid type: null, expected a string"},
    // messages
    {R"({"seq":1,"type":"message","turn":1,"step":1,"message":{"id":"0b7e3f2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b","role":"user","content":[{"type":"text","content":{"text":"a","note":1}}]},"at":0})",
     "unknown field `note`, expected `text` or `citations`"},
    {R"({"seq":1,"type":"message","turn":1,"step":1,"message":{"id":"0b7e3f2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b","role":"robot","content":[]},"at":0})",
     "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`"},
    {R"({"seq":1,"type":"message","turn":1,"step":1,"message":{"role":"user","content":[]},"at":0})",
     "missing field `id`"},
    // Enumeration values are never positions, also inside buffered unions.
    {R"({"seq":1,"type":"message","turn":1,"step":1,"message":{"id":"0b7e3f2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b","role":2,"content":[]},"at":0})",
     "invalid type: integer `2`, expected string or map"},
    {R"({"seq":1,"type":"message","turn":1,"step":1,"message":{"id":"0b7e3f2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b","role":"user","content":[],"source":{"changes":[{"action":1,"scope":"s","path":"p"}],"kind":0}},"at":0})",
     "invalid type: integer `1`, expected string or map"},
};

// Compares whole messages, so a reworded error fails here even when the line is still refused. The
// rows separate cases that look alike. A turn of -1 is an invalid value, while
// 18446744073709551616, one past the largest u64, is reported as an invalid type because it is
// read as a floating point number. A prune given as an array of 2 items is measured against the
// struct, and one of 4 items against "3 elements in sequence".
TEST(SessionLogRead, MalformedLinesFailWithTheirText) {
  for (const Malformed& c : kMalformed) {
    auto e = read_log_entry(c.line);
    // A line that unexpectedly reads has no error to compare, so the test stops here and names it.
    ASSERT_FALSE(e) << c.line;
    EXPECT_EQ(e.error().message, c.error) << c.line;
  }
}

TEST(SessionLogRead, SyntaxErrorsCarryTheirPosition) {
  auto e = read_log_entry(R"({"seq":1,"type":"turn_start","turn":1,"at":0} x)");
  ASSERT_FALSE(e);
  // The column counts from 1 and points at the offending character: the object's closing brace is
  // column 45, the space after it is 46 and the x is 47.
  EXPECT_EQ(e.error().display(), "trailing characters at line 1 column 47");
}

TEST(SessionLogTags, MatchIsExactAndEverythingElseIsUnknown) {
  // The loop index serves both as the position in kEntryTags and as the expected result, so the
  // tag table must stay in the order of the variant's alternatives. A tag entered out of order or
  // twice would fail here.
  for (size_t i = 0; i < kUnknownKind; ++i) EXPECT_EQ(match_entry_type_tag(kEntryTags[i]), i);
  // None of these may match: the word "unknown" itself, the empty string, and turn_start with a
  // capital, a trailing space or a hyphen. There is no trimming, case folding or prefix matching
  // to lean on.
  for (std::string_view tag : {"unknown", "", "Turn_start", "turn_start ", "turn-start"}) {
    EXPECT_EQ(match_entry_type_tag(tag), kUnknownKind) << tag;
  }
}

TEST(SessionLogEntry, CreateTakesTheClockAndTheKindsIgnorableFlag) {
  using std::chrono::milliseconds;
  // A fixed instant whose milliseconds do not divide evenly, so the two stored times can be told
  // apart: at keeps the 1765843200 whole seconds, and ts_ms keeps the remaining 123 milliseconds
  // as well.
  const base::WallTime now{milliseconds(1765843200123)};
  LogEntry e = LogEntry::create(7, TurnStart{3}, now);
  EXPECT_EQ(e.at, 1765843200);
  EXPECT_EQ(e.ts_ms, 1765843200123);
  EXPECT_FALSE(e.ignorable);
  // The false ignorable flag leaves no member in the line, whereas ts_ms appears because create
  // has set it.
  EXPECT_EQ(write_log_entry(e),
            R"({"seq":7,"type":"turn_start","turn":3,"at":1765843200,"ts_ms":1765843200123})");

  // Before 1970 both round down, to the earlier second.
  LogEntry old = LogEntry::create(1, Unknown{}, base::WallTime{milliseconds(-4999)});
  // -4999 ms is -4.999 s, which floors to -5; plain integer division would cut it to -4 and place
  // the record a second too late. ts_ms keeps the exact value.
  EXPECT_EQ(old.at, -5);
  EXPECT_EQ(old.ts_ms, -4999);

  // Kinds whose records create marks as ignorable without the caller asking. The flag ends up in
  // the written line, where a reader that does not know the tag can use it to decide whether the
  // record may be kept, so changing this set changes what gets written.
  const LogEntryType ignorable[] = {UserQuestion{},    UserQuestionSettled{},
                                    ApprovalRequest{}, ApprovalRequestSettled{},
                                    ToolMode{},        CodeCellDispatch{}};
  for (const LogEntryType& kind : ignorable) {
    EXPECT_TRUE(LogEntry::create(1, kind, now).ignorable) << entry_tag(kind);
  }
  // A tombstone made through create does not get the flag from its kind, unlike the kinds above.
  EXPECT_FALSE(LogEntry::create(1, Unknown{}, now).ignorable);
}

// Text that is not UTF-8 must not produce a line that no reader accepts.
TEST(SessionLogWrite, InvalidUtf8IsWrittenLossily) {
  // A default-made record has at 0, no ts_ms and no ignorable flag, which is why the expected
  // lines below end in "at":0 with nothing after it.
  LogEntry e;
  e.seq = 1;
  // The byte FF never occurs in UTF-8. The writer puts the replacement character U+FFFD, the bytes
  // EF BF BD, in its place and keeps the text on both sides.
  e.kind = SessionRename{"bad \xff byte", RenameSource::kUser};
  std::string line = write_log_entry(e);
  EXPECT_EQ(line, "{\"seq\":1,\"type\":\"session_rename\",\"title\":\"bad \xEF\xBF\xBD byte\","
                  "\"source\":\"user\",\"at\":0}");
  EXPECT_TRUE(read_log_entry(line));

  json::Object args;
  // Covers object keys as well as values inside free JSON. C3 opens a two-byte sequence that the
  // end of the key cuts short, and it becomes a single replacement character, as the lone FF in
  // the value does.
  args.insert_or_assign("k\xC3", json::Value(std::string("v\xFF")));
  e.kind = ToolCall{1, 1, "c", "n", json::Value(std::move(args)), std::nullopt};
  line = write_log_entry(e);
  EXPECT_EQ(line, "{\"seq\":1,\"type\":\"tool_call\",\"turn\":1,\"step\":1,\"call_id\":\"c\","
                  "\"name\":\"n\",\"arguments\":{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"},\"at\":0}");
  EXPECT_TRUE(read_log_entry(line));

  // Arguments that were not JSON are kept as the model sent them.
  e.kind = ToolCall{1, 1, "c", "n", json::Object(), std::string("{\"file_path\": \"a")};
  // The unfinished text travels as an ordinary JSON string with its quotes escaped, next to an
  // empty arguments object, so the line stays valid JSON although the text inside it is not.
  line = write_log_entry(e);
  EXPECT_EQ(line, R"({"seq":1,"type":"tool_call","turn":1,"step":1,"call_id":"c","name":"n",)"
                  R"("arguments":{},"arguments_text":"{\"file_path\": \"a","at":0})");
  auto back = read_log_entry(line);
  ASSERT_TRUE(back);
  // Unlike the two records above, this one holds valid UTF-8, so nothing is replaced in writing
  // and the kind must come back equal.
  EXPECT_EQ(back->kind, e.kind);
}

// A code cell's payload that holds null is written as one never kept: left
// out of the line, as reading such a line gives an absent payload.
TEST(SessionLogWrite, ANullCellPayloadIsLeftOutAsAnAbsentOne) {
  // Sets the fields that a dispatch needs and leaves arguments and result without a value. The
  // index is left at its default as well, and it still appears in the line as 0 because it is not
  // optional.
  CodeCellDispatch absent;
  absent.turn = 1;
  absent.step = 1;
  absent.cell_id = "c";
  absent.call_id = "k";
  absent.tool_name = "t";
  absent.outcome = ToolOutcome::kOk;
  // Differs from absent in one respect: both payloads are present and hold JSON null. Without
  // special treatment they would be written as "arguments":null and "result":null.
  CodeCellDispatch null_held = absent;
  null_held.arguments = json::Value();
  null_held.result = json::Value();
  const std::string want =
      R"({"seq":1,"type":"code_cell_dispatch","turn":1,"step":1,"cell_id":"c","index":0,)"
      R"("call_id":"k","tool_name":"t","outcome":"ok","result_bytes":0,"duration_ms":0,"at":0})";
  for (const CodeCellDispatch& d : {absent, null_held}) {
    LogEntry e;
    e.seq = 1;
    e.kind = d;
    EXPECT_EQ(write_log_entry(e), want);
  }
  auto back = read_log_entry(want);
  ASSERT_TRUE(back);
  // Reading yields the absent form, so a payload that held null before writing comes back without
  // a value. Code that runs on reopened sessions cannot tell the two apart.
  EXPECT_EQ(back->kind, LogEntryType(absent));
}

// A tool result whose structured output shares the rendered text's bytes
// is written byte for byte as the same result holding copies, valid text
// or not (bytes that are not UTF-8 replaced alike), and so are copies and
// moves of its tree, which keep sharing; what is read back writes the same.
TEST(SessionLogWrite, ASharedOutputIsWrittenAsACopiedOne) {
  // Long enough for the output to be shared. The "short" case below shows that a two-byte text is
  // not, even though its rendered text starts with it.
  const std::string lines(300, 'l');
  // One output and its rendered text. The field shared says whether the stdout text is expected to
  // use the rendered text's bytes, which in these cases takes a long output standing at the very
  // start of the rendered text. Behind the "[cut] " prefix the same 300 characters stay a copy.
  struct Case {
    const char* what;
    std::string stdout_text;
    std::string rendered;
    bool shared;
  };
  const Case cases[] = {
      {"output then exit code", "a \"b\"\t\u00e9\n" + lines, "a \"b\"\t\u00e9\n" + lines + "\n[exit code: 0]", true},
      {"the whole text", lines, lines, true},
      {"not UTF-8", "bad \xff " + lines, "bad \xff " + lines + "\n[exit code: 1]", true},
      {"not its start", lines, "[cut] " + lines, false},
      {"short", "hi", "hi\n[exit code: 0]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::ToolResultData copied{"c1", json::Value(json::Object{{"exit_code", 0}, {"stdout", c.stdout_text}}),
                                    c.rendered, false};
    protocol::ToolResultData shared = copied;
    // The tree is built anew from the copied value before share_output_text works on it, so that
    // copied remains the plain version to compare with.
    shared.canonical = json::Value(*copied.canonical);
    protocol::share_output_text(shared);
    // Checks how the text is held, while the next line checks that equality looks at content
    // alone. Both are needed: without this one the test would pass even if nothing were ever
    // shared.
    EXPECT_EQ(shared.canonical->find("stdout")->is_shared_text(), c.shared);
    EXPECT_EQ(shared, copied);
    LogEntry plain;
    plain.seq = 3;
    plain.kind = ToolResult{1, 1, "c1", copied};
    LogEntry sharing = plain;
    sharing.kind = ToolResult{1, 1, "c1", shared};
    const std::string line = write_log_entry(plain);
    // FF cannot be part of valid UTF-8, so finding it anywhere in the line would mean that a byte
    // got through without being replaced.
    EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
    EXPECT_EQ(write_log_entry(sharing), line);

    // Walks the tree through a copy, a move and an assignment to the moved-from object. Afterwards
    // both objects must hold the full text in the same way as the original, which guards the
    // special member functions of the value type against losing or wrongly releasing shared bytes.
    json::Value tree = *shared.canonical;  // a copy of the tree
    json::Value moved = std::move(tree);   // a move of it
    tree = moved;                          // the moved-from one, assigned again
    for (const json::Value* v : {&tree, &moved}) {
      EXPECT_EQ(v->find("stdout")->is_shared_text(), c.shared);
      protocol::ToolResultData held{"c1", *v, c.rendered, false};
      EXPECT_EQ(held, copied);
      // The comparison above has to come first, since held is moved into the record here.
      sharing.kind = ToolResult{1, 1, "c1", std::move(held)};
      EXPECT_EQ(write_log_entry(sharing), line);
    }

    auto back = read_log_entry(line);
    ASSERT_TRUE(back) << line;
    // Compares text and not records: in the "not UTF-8" case the line carries U+FFFD where the
    // original had FF, so the record read back differs from the first one. Writing it again
    // changes nothing more, as the text is valid by then.
    EXPECT_EQ(write_log_entry(*back), line);
  }
}

// A system prompt read back shares its bytes with an equal one read or
// logged elsewhere (sessions of one workspace reopened), and reads and
// writes as the line it came from; other messages own their text.
TEST(SessionLogRead, ASystemPromptReadBackSharesItsBytes) {
  // The system line and the user line carry this same prompt, so a difference in sharing between
  // them can come from the role alone and not from the length or the content.
  const std::string prompt = "You are brelm, reading back.\n" + std::string(2000, 'p');
  auto line_of = [&](protocol::Role role, uint64_t seq) {
    LogEntry e;
    e.seq = seq;
    e.kind = Message{1, 0, protocol::Message::create(role, {protocol::message::ContentBlock::text(prompt)})};
    return write_log_entry(e);
  };
  auto text_of = [](const LogEntry& e) {
    return std::get<protocol::message::TextData>(std::get<Message>(e.kind).message.content.at(0).value).text;
  };
  // Stands for a prompt logged by a running session. It is made before any line is read and stays
  // alive until the test ends, so the reads have existing bytes to join.
  const protocol::message::ContentBlock logged = protocol::message::ContentBlock::shared_text(prompt);
  const std::string system = line_of(protocol::Role::kSystem, 1);
  const std::string user = line_of(protocol::Role::kUser, 2);
  auto a = read_log_entry(system);
  auto b = read_log_entry(system);
  auto u = read_log_entry(user);
  ASSERT_TRUE(a && b && u);
  // Two independent reads of one line must end up with the same bytes, and the next check ties
  // them to the block made in memory as well. Equal content would not be enough here; text_of(*a)
  // is compared with the prompt separately.
  EXPECT_TRUE(text_of(*a).shares_with(text_of(*b)));
  EXPECT_TRUE(text_of(*a).shares_with(std::get<protocol::message::TextData>(logged.value).text));
  EXPECT_FALSE(text_of(*u).is_shared());
  EXPECT_EQ(text_of(*a), prompt);
  EXPECT_EQ(write_log_entry(*a), system);
  EXPECT_EQ(*read_log_entry(write_log_entry(*a)), *a);
}

// The kinds a session summary reads.
KindSet summary_kinds() {
  // Bit i stands for variant position i, so the set is filled through the tag lookup and does not
  // depend on the order in which the kinds are declared.
  KindSet k;
  for (std::string_view tag : {"message", "queue_push", "turn_start", "turn_end", "rewind",
                               "session_rename", "session_init", "plan_mode", "job_started",
                               "job_finished"}) {
    // A misspelt tag would come back as kUnknownKind and leave the intended kind out of the set,
    // whose fields the skimmed read would then pass over.
    k.set(match_entry_type_tag(tag));
  }
  return k;
}

// What a summary reads of a record, as text: the envelope and the kind;
// of a message its turn, step and role, and of a user's or an assistant's
// whether it has a source and its text blocks; of the other kinds it
// reads, the whole record.
std::string summary_view(const LogEntry& e, const KindSet& kinds) {
  // Example: a turn_start with seq 2, at 3, ts_ms -4 and the flag set gives "2 3 -4 ignorable
  // turn_start", followed by its written line. A missing ts_ms shows as "-", so it cannot be
  // mistaken for a time of 0.
  std::string out = std::to_string(e.seq) + " " + std::to_string(e.at) + " " +
                    (e.ts_ms ? std::to_string(*e.ts_ms) : "-") + (e.ignorable ? " ignorable " : " ") +
                    std::string(entry_tag(e.kind));
  // Messages are described piece by piece and never written out, because a skimmed one lacks
  // members such as model and usage and its line would differ from that of the whole read.
  if (const auto* m = std::get_if<Message>(&e.kind)) {
    out += " " + std::to_string(m->turn) + "/" + std::to_string(m->step) + " role " +
           std::to_string(static_cast<int>(m->message.role));
    // For system and tool messages the view ends at the role, since a skimmed read does not bring
    // their blocks.
    if (m->message.role == protocol::Role::kUser || m->message.role == protocol::Role::kAssistant) {
      if (m->message.source) out += " sourced";
      for (const auto& block : m->message.content) {
        // Other block types are left out of the view: the skimmed read puts an empty reasoning
        // block in their place, which the whole read would not match. The order of the text blocks
        // still counts.
        if (const auto* t = std::get_if<protocol::message::TextData>(&block.value)) out += " [" + t->text + "]";
      }
    }
  } else if (kinds.test(e.kind.index())) {
    // Limited to kinds in the set. A kind outside it comes back default-made from a skimmed read,
    // so its tag and envelope are all that can be compared.
    out += " " + write_log_entry(e);
  }
  return out;
}

// The id member as ready JSON text, holding a well-formed UUID. A message whose id does not parse
// is refused, and the line would then fail for a reason other than the one under test.
constexpr std::string_view kId = R"("id":"0b7e3f2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b")";

// Wraps the given text in a message line laid out as the writer does it, with seq 7, at 5 and
// ts_ms 5001. Both arguments are pasted in unchecked, so a caller can add members after the
// content or break the JSON on purpose.
std::string message_line(std::string_view role_and_content, std::string_view fields = R"("turn":1,"step":0)") {
  return R"({"seq":7,"type":"message",)" + std::string(fields) + R"(,"message":{)" + std::string(kId) + "," +
         std::string(role_and_content) + R"(},"at":5,"ts_ms":5001})";
}

// A skimmed read takes the fields of the records a summary reads in their
// written form, from the envelope on; whatever it takes, it takes as the
// whole read does, and a line the whole read refuses for what the summary
// reads, or for its envelope, is refused too.
TEST(SessionLogSkim, ReadsWhatASummaryReadsAsTheWholeReadDoes) {
  const KindSet kinds = summary_kinds();
  std::vector<std::string> reads = read_lines("canonical.jsonl");
  for (const std::string& line : read_lines("alternatives.txt")) reads.push_back(line);
  for (const Malformed& c : kMalformed) reads.emplace_back(c.line);
  // Lines that must read whole and look the same when skimmed. In the first, the text contains an
  // escaped "at":99 and the start of another record, yet the time must come out as 5. Others put
  // "content" before "type", add a member named later that the kind does not declare, or leave out
  // an optional source, so a reader tied to the exact written form has to cope or fall back.
  const std::string edges[] = {
      // A text that holds a record's envelope, escaped quotes and \u escapes.
      message_line(R"("role":"user","content":[{"type":"text","content":"x\",\"at\":99} {\"seq\":1,\"type\":\"turn_start\"} \"q\" \u00e9 \ud83d\ude00"}])"),
      // Other blocks passed over, a text-shaped object inside a call's arguments among them.
      message_line(R"("role":"assistant","content":[{"type":"reasoning","content":{"text":"hm"}},{"type":"tool_call","content":{"id":"c","name":"bash","arguments":{"type":"text","content":"not a block"}}},{"type":"text","content":"done"}],"model":"m","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3})", R"("turn":3,"step":2)"),
      message_line(R"("role":"user","content":[{"type":"text","content":"injected"}],"source":{"kind":"goal","goal_id":"g","revision":1,"round":1})"),
      message_line(R"("role":"user","content":[{"type":"text","content":{"text":"cited","citations":[]}},{"content":"type second","type":"text"}],"rpc_id":"r")"),
      message_line(R"("role":"tool","content":[{"type":"text","content":"out"}])"),
      message_line(R"("role":"user","content":[])"),
      R"({"seq":2,"type":"turn_end","turn":1,"reason":"said \"no\"","at":3})",
      R"({"seq":2,"type":"turn_end","turn":1,"reason":"x","later":[1],"at":3})",
      R"({"seq":2,"type":"turn_start","turn":0,"at":3,"ts_ms":-4,"ignorable":true})",
      R"({"seq":2,"type":"session_rename","title":"no source","at":3})",
      R"({"seq":2,"type":"plan_mode","active":false,"at":3})",
      R"({"seq":9,"type":"rewind","at_seq":4,"at":3})",
      R"({"seq":9,"type":"job_started","job_id":"j\"1","kind":"bash","label":"npm test","at":3})",
      R"({"seq":9,"type":"job_finished","job_id":"j1","status":"cancelled","at":3})",
  };
  // Lines that both reads must refuse. They mark how much of a wanted message is checked even
  // where its content is not kept: a broken id, malformed arguments in a tool call that is passed
  // over, and a cut-off "model":tru all count. Leading zeros such as 01, a raw tab inside a string
  // and a stray character after the message object are refused as well.
  const std::string refused[] = {
      R"({"seq":7,"type":"message","turn":1,"step":0,"message":{"id":"not-an-id","role":"user","content":[]},"at":5})",
      message_line(R"("role":"user","content":[])", R"("turn":01,"step":0)"),
      message_line("\"role\":\"user\",\"content\":[{\"type\":\"text\",\"content\":\"raw\ttab\"}]"),
      message_line(R"("role":"user","content":[{"type":"text","content":"bad \x escape"}]})"),
      message_line(R"("role":"assistant","content":[{"type":"tool_call","content":{"id":"c","name":"b","arguments":{]}}])"),
      message_line(R"("role":"assistant","content":[],"model":tru)"),
      message_line(R"("role":"user","content":[{"type":"text","content":"x"}]}x)"),
      R"({"seq":2,"type":"plan_mode","active":1,"at":3})",
      R"({"seq":2,"type":"turn_end","turn":1,"reason":5,"at":3})",
      R"({"seq":2,"type":"turn_start","turn":1e0,"at":3})",
      R"({"seq":2,"type":"session_rename","title":"t","source":"nobody","at":3})",
      R"({"seq":9,"type":"rewind","at_seq":-1,"at":3})",
      R"({"seq":9,"type":"job_started","job_id":"j1","kind":"bash","at":3})",
      R"({"seq":9,"type":"job_finished","job_id":"j1","status":"done","at":3})",
      // Envelope numbers a JSON reader refuses.
      R"({"seq":02,"type":"turn_start","turn":1,"at":3})",
      R"({"seq":2,"type":"rewind","at_seq":1,"at":-0})",
      R"({"seq":2,"type":"turn_start","turn":1,"at":3,"ts_ms":007})",
  };
  for (const std::string& line : edges) reads.push_back(line);
  for (const std::string& line : refused) reads.push_back(line);
  for (const std::string& line : reads) {
    auto whole = read_log_entry(line);
    auto skim = read_log_entry_skimmed(line, kinds);
    // Where the whole read fails, the skimmed one may still succeed, because a fault can sit in
    // fields it passes over, such as a code_cell_dispatch without its index. Most malformed lines
    // therefore make no demand here; the refused list is checked on its own below.
    if (!whole) continue;
    ASSERT_TRUE(skim) << line << "\n" << skim.error().display();
    EXPECT_EQ(summary_view(*skim, kinds), summary_view(*whole, kinds)) << line;
  }
  // Keeps the skip in the loop above from hiding an edge case: if one of these lines stopped
  // reading whole, it would drop out of the comparison without a failure.
  for (const std::string& line : edges) EXPECT_TRUE(read_log_entry(line)) << line;
  // Every record a summary reads, as this program writes it, is taken the
  // fast way (a codec without a written form would send it through).
  for (const std::string& line : read_lines("canonical.jsonl")) {
    auto whole = read_log_entry(line);
    ASSERT_TRUE(whole) << line;
    if (kinds.test(whole->kind.index())) {
      // Guards speed and not correctness. A kind that lost its written form would still read
      // properly through the slower path, and the comparisons above would go on passing.
      EXPECT_TRUE(reads_in_written_form(write_log_entry(*whole))) << line;
    }
  }
  for (const std::string& line : refused) {
    // The whole read is checked too, so a line cannot stay in this list after the full reader has
    // come to accept it.
    EXPECT_FALSE(read_log_entry(line)) << line;
    EXPECT_FALSE(read_log_entry_skimmed(line, kinds)) << line;
  }
}

}  // namespace
}  // namespace brelm::session_log
