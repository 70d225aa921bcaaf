// The ralph round report: finding it in a worker's answer, the order in
// which its rules refuse it, its three renderings and the cut of the text
// the ralph tool returns.
#include "agent_tools/round_report.h"

#include <gtest/gtest.h>

#include "agent_tools/ralph.h"

namespace brelm::agent_tools {
namespace {

// The JSON twin of complete_report(): the parse cases expect this text to read as exactly that
// value, so the two have to change together.
constexpr std::string_view kComplete =
    R"({"status":"complete","summary":"done","evidence":["tests pass"],"nextSteps":[],"blocker":""})";

// Next steps and blocker stay empty, as a complete report requires, so this value passes validate
// unchanged. The status must be set because a new RoundReport starts as "continue".
RoundReport complete_report() {
  RoundReport r;
  r.status = RoundStatus::kComplete;
  r.summary = "done";
  r.evidence = {"tests pass"};
  return r;
}

TEST(RoundReport, ParseFindsTheReportWholeOnTheLastLineOrFromTheLastBrace) {
  struct Case {
    const char* name;
    std::string answer;
    bool reads;
  };
  const std::string report(kComplete);
  // The accepted rows cover each attempt of parse_report. The padded, positional and extra-key
  // rows read as a whole, the prose row through its last line, and the labelled row only from its
  // last brace.
  const Case cases[] = {
      {"whole, padded", "\n  " + report + "  \n", true},
      {"positional array", R"(["complete","done",["tests pass"],[],""])", true},
      {"prose, then the object alone on the last line", "I fixed it.\r\n" + report + "\r\n\n", true},
      {"a label before the object on the last line", "I fixed it.\nReport: " + report, true},
      {"extra key skipped", R"({"status":"complete","note":1,"summary":"done","evidence":["tests pass"],"nextSteps":[],"blocker":""})",
       true},
      // Step 3 reads the remark, step 4 the object with the remark after it.
      {"a closing remark after the object", report + "\nHope that helps.", false},
      // The last "{" is inside a string: only steps 2 and 3 could read it.
      {"a brace inside a string after a label",
       R"(Report: {"status":"complete","summary":"fix {x}","evidence":["e"],"nextSteps":[],"blocker":""})",
       false},
      {"status in other letter case",
       R"({"status":"Complete","summary":"done","evidence":["e"],"nextSteps":[],"blocker":""})", false},
  };
  for (const Case& c : cases) {
    auto r = parse_report(c.answer);
    // The message can be needed when a case reads against expectation as well as when it fails to,
    // so error() is asked for only on a failed result.
    EXPECT_EQ(r.ok(), c.reads) << c.name << ": " << (r.ok() ? "" : r.error());
    if (r.ok()) {
      EXPECT_EQ(*r, complete_report()) << c.name;
    }
  }
}

TEST(RoundReport, AnUnreadableAnswerGivesTheErrorOfReadingTheWholeOfIt) {
  // The last line and the last brace fail too, with other messages.
  const std::string answer =
      R"({"status":"complete","summary":"a","summary":"b","evidence":[],"nextSteps":[],"blocker":""})"
      "\nthe end {";
  // The whole answer, the last line "the end {" and the lone "{" from the last brace all fail to
  // read. Finding the duplicate field in the message shows that the first attempt's error is the
  // one returned.
  auto r = parse_report(answer);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("duplicate field `summary`"), std::string::npos) << r.error();
  auto missing = parse_report(R"({"status":"blocked","summary":"s","evidence":[],"nextSteps":[]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `blocker`"), std::string::npos) << missing.error();
}

TEST(RoundReport, ValidateChecksInOrderAndCountsTheCompactTextInBytes) {
  struct Case {
    const char* name;
    RoundReport report;
    std::string_view error;  // empty: accepted
  };
  // Each row starts from a fresh valid report and changes only what it names, so rows do not
  // affect one another.
  auto with = [](auto change) {
    RoundReport r = complete_report();
    change(r);
    return r;
  };
  // These repeat the messages of validate word for word and are compared for equality, so
  // rewording one there breaks the rows that use it.
  constexpr std::string_view kSummary = "Ralph round report summary must be non-empty and normalized";
  constexpr std::string_view kEvidence =
      "Ralph round report evidence must contain only non-empty normalized strings";
  constexpr std::string_view kNext =
      "Ralph round report nextSteps must contain only non-empty normalized strings";
  constexpr std::string_view kBlocker = "Ralph round report blocker must be a normalized string";
  constexpr std::string_view kContinue =
      "a continuing Ralph report needs nextSteps and an empty blocker";
  constexpr std::string_view kCompleteMsg =
      "a complete Ralph report needs evidence, no nextSteps, and an empty blocker";
  constexpr std::string_view kBlocked = "a blocked Ralph report needs a concrete blocker";
  // Some rows break two rules at once to fix the order of the checks. An empty summary with bad
  // evidence must give the summary message, and "x " as a next step of a complete report must give
  // kNext, not kCompleteMsg, because the texts are checked before the status.
  const Case cases[] = {
      {"complete", complete_report(), ""},
      {"empty summary, bad evidence too", with([](RoundReport& r) {
         r.summary = "";
         r.evidence = {""};
       }),
       kSummary},
      {"summary with a trailing line feed", with([](RoundReport& r) { r.summary = "done\n"; }), kSummary},
      {"blank evidence, bad next step too", with([](RoundReport& r) {
         r.evidence = {"ok", " "};
         r.next_steps = {" x"};
       }),
       kEvidence},
      {"next step not normalized", with([](RoundReport& r) { r.next_steps = {"x "}; }), kNext},
      {"blocker not normalized", with([](RoundReport& r) { r.blocker = " b"; }), kBlocker},
      {"continue without next steps", with([](RoundReport& r) { r.status = RoundStatus::kContinue; }),
       kContinue},
      {"continue with a blocker", with([](RoundReport& r) {
         r.status = RoundStatus::kContinue;
         r.next_steps = {"more"};
         r.blocker = "b";
       }),
       kContinue},
      {"continue, empty evidence", with([](RoundReport& r) {
         r.status = RoundStatus::kContinue;
         r.evidence = {};
         r.next_steps = {"more"};
       }),
       ""},
      {"complete with a next step", with([](RoundReport& r) { r.next_steps = {"more"}; }), kCompleteMsg},
      {"complete without evidence", with([](RoundReport& r) { r.evidence = {}; }), kCompleteMsg},
      {"complete with a blocker", with([](RoundReport& r) { r.blocker = "b"; }), kCompleteMsg},
      {"blocked without a blocker", with([](RoundReport& r) { r.status = RoundStatus::kBlocked; }), kBlocked},
      {"blocked may carry next steps", with([](RoundReport& r) {
         r.status = RoundStatus::kBlocked;
         r.next_steps = {"ask"};
         r.blocker = "no access";
       }),
       ""},
  };
  for (const Case& c : cases) {
    // Far above the compact size of these small reports, so the length rule cannot decide any row.
    auto r = c.report.validate(16384);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, that is, when there is an
      // error to print.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
      // A non-fatal expectation with this guard lets the remaining rows run after a wrong
      // acceptance, without asking a successful result for its error.
      if (!r.ok()) {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
    }
  }

  // "é" is two bytes: the limit counts bytes.
  RoundReport big = complete_report();
  big.summary = "r\u00e9sum\u00e9";
  // The compact text here is 96 bytes but 94 characters, as each "é" takes two bytes. The limit of
  // 95 tried below would therefore pass if characters were counted, and must fail because bytes
  // are.
  const std::size_t bytes = compact_text(big).size();
  EXPECT_TRUE(big.validate(bytes).ok());
  auto over = big.validate(bytes - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Ralph round report exceeds maxHandoffChars (" + std::to_string(bytes) +
                              " > " + std::to_string(bytes - 1) + ")");
}

TEST(RoundReport, RenderingsKeepFieldOrderAndTextAsItIs) {
  RoundReport r;
  r.status = RoundStatus::kContinue;
  // Covers both sides of escaping: the "é" must come out as it is, while the quotes must gain
  // backslashes. Evidence stays empty to show how an empty list is written in each layout.
  r.summary = "caf\u00e9 \"ok\"";
  r.next_steps = {"a", "b"};
  EXPECT_EQ(compact_text(r),
            "{\"status\":\"continue\",\"summary\":\"caf\u00e9 \\\"ok\\\"\",\"evidence\":[],"
            "\"nextSteps\":[\"a\",\"b\"],\"blocker\":\"\"}");
  EXPECT_EQ(indented_text(r),
            "{\n"
            "  \"status\": \"continue\",\n"
            "  \"summary\": \"caf\u00e9 \\\"ok\\\"\",\n"
            "  \"evidence\": [],\n"
            "  \"nextSteps\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"blocker\": \"\"\n"
            "}");
  // Dumping the JSON value gives the keys in alphabetical order, unlike the two text renderings,
  // which follow the field order of the Describe specialization.
  EXPECT_EQ(report_value(r).dump(),
            "{\"blocker\":\"\",\"evidence\":[],\"nextSteps\":[\"a\",\"b\"],\"status\":\"continue\","
            "\"summary\":\"caf\u00e9 \\\"ok\\\"\"}");
  EXPECT_EQ(handoff_note(nullptr), "No previous handoff was available.");
  EXPECT_EQ(handoff_note(&r), "Last successful handoff:\n" + compact_text(r));
}

TEST(RalphText, CutKeepsAtMostTheLimitInCharactersWithTheMarker) {
  // The text takes 25 bytes for its 20 characters, so counting bytes would wrongly cut it at a
  // limit of 20. The two-byte letters stand at the front, where the shortest cuts fall.
  const std::string text = "\u00e9\u00e9\u00e9\u00e9\u00e9abcdefghijklmno";  // 20 characters
  struct Case {
    std::uint64_t limit;
    std::string want;
  };
  // A limit of 16 leaves 16 - 14 = 2 characters before the marker, and 15 leaves one. At 14 only
  // the marker remains, and below that the marker itself is cut, down to nothing at 0.
  const Case cases[] = {
      {20, text},
      {16, "\u00e9\u00e9\n\u2026 [truncated]"},
      {15, "\u00e9\n\u2026 [truncated]"},
      {14, "\n\u2026 [truncated]"},
      {3, "\n\u2026 "},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_chars(text, c.limit), c.want) << c.limit;
}

}  // namespace
}  // namespace brelm::agent_tools
