// A compaction's checkpoint as `run` writes it, against a provider strict
// about the summarising request: the request lets the model call no tool,
// and an answer that is no checkpoint (a tool call, a sentence) never
// stands for the span it was asked to condense.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_files.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"

namespace brelm::cmd {
namespace {

using testing::checkpoint_answer;
using testing::kCheckpointRequest;
using testing::Ran;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::WireApi;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A home whose model has a 25,000-token window (threshold 20,000) and a
// turn of three reads whose last reported prompt passes it, so that the
// step after them compacts the first results; `summary` answers the
// summarising request; the turn then ends with "done".
void script_compacting_turn(ScriptedHome& h, ScriptedReply summary) {
  ASSERT_TRUE(testing::write_model_window(h.home, 25'000));
  testing::answer_titles(h, 1);
  for (int i = 1; i <= 3; ++i) {
    std::string text = "fact-" + std::to_string(i) + "\n";
    for (int line = 0; line < 70; ++line) text += std::string(90, static_cast<char>('a' + line % 26)) + "\n";
    base::test::write_file(h.workspace / ("big" + std::to_string(i) + ".txt"), text);
    h.provider.enqueue(ScriptedReply()
                           .tool_call("call-" + std::to_string(i), "read",
                                      {R"({"file_path":"big)" + std::to_string(i) + R"(.txt"})"})
                           .usage(i < 3 ? 3'000 : 21'000, 20));
  }
  h.provider.when_body_contains(kCheckpointRequest, std::move(summary));
  h.provider.enqueue(ScriptedReply().text("done"));
}

// The last request of the turn (after the summarising one).
std::string last_turn_request(const ScriptedHome& h) {
  std::string last;
  for (const std::string& b : h.turn_bodies()) {
    if (b.find(kCheckpointRequest) == std::string::npos) last = b;
  }
  return last;
}

TEST(Checkpoint, OnlyACheckpointReplacesTheSpanOnEveryApi) {
  struct Answer {
    std::string name;
    ScriptedReply reply;
    bool accepted;
    std::string refusal;  // what the failed end-marker says
  };
  const std::vector<Answer> answers = {
      {"a sentence and a tool call",
       ScriptedReply()
           .text("Let me look at notes.txt first.")
           .tool_call("s1", "read", {R"({"file_path":"notes.txt"})"}),
       false, "summarization answered with a tool call instead of a checkpoint"},
      {"a sentence alone", ScriptedReply().text("Let me look at notes.txt first."), false,
       "summarization answer is not a checkpoint (no \\\"## Primary Request and Intent\\\" section)"},
      {"a checkpoint cut before its last section",
       ScriptedReply().text(checkpoint_answer("read the files").substr(
           0, checkpoint_answer("read the files").find("## Critical Context"))),
       false, "(no \\\"## Critical Context\\\" section)"},
      // The control: a real checkpoint stands for the span.
      {"a checkpoint", ScriptedReply().text(checkpoint_answer("read the three files")), true, ""},
  };
  for (const WireApi api : {WireApi::kChatCompletions, WireApi::kResponses, WireApi::kAnthropicMessages}) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.name + " on API " + std::to_string(static_cast<int>(api)));
      ScriptedHome h(api);
      h.provider.refuse_tool_calls_in_summaries();
      script_compacting_turn(h, a.reply);
      const Ran r = h.run({"run", "read the three files"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
      // The summarising request was made, and let the model call no tool.
      EXPECT_TRUE(h.provider.order_faults().empty()) << h.provider.order_faults().front();
      std::size_t summarising = 0;
      for (const std::string& b : h.turn_bodies()) summarising += b.find(kCheckpointRequest) != std::string::npos;
      ASSERT_EQ(summarising, 1u);

      const auto logs = h.session_logs();
      ASSERT_EQ(logs.size(), 1u);
      const std::string log = testing::slurp(logs[0]);
      const std::string after = last_turn_request(h);
      EXPECT_EQ(count(log, "\"type\":\"compaction_summary\""), a.accepted ? 1u : 0u) << r.err;
      if (a.accepted) {
        EXPECT_NE(after.find("<compacted-summary>"), std::string::npos);
        EXPECT_NE(after.find("read the three files"), std::string::npos);
        EXPECT_EQ(after.find("fact-1"), std::string::npos);
      } else {
        // The span stands as it was: the first result still reaches the
        // model, no checkpoint does, and the failure is in the log.
        EXPECT_EQ(after.find("<compacted-summary>"), std::string::npos);
        EXPECT_NE(after.find("fact-1"), std::string::npos);
        EXPECT_EQ(after.find("Let me look at notes.txt"), std::string::npos);
        EXPECT_NE(log.find(a.refusal), std::string::npos) << log.substr(log.rfind("compaction_end") - 200);
        EXPECT_NE(r.err.find("compaction failed: "), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
}  // namespace brelm::cmd
