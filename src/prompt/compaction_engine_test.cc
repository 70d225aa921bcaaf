// The compaction engine over an in-memory session log, summarising through
// the scripted provider on loopback: the records each kind of run leaves,
// the conversation derived afterwards, and what the model was asked.
#include "prompt/compaction.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "derive/messages.h"
#include "derive/test_log.h"
#include "log/capture.h"
#include "prompt/estimates.h"
#include "prompt/pruner.h"
#include "prompt/summarizer.h"
#include "tests/support/scripted_provider.h"

namespace brelm::prompt {
namespace {

using brelm::testing::ScriptedProvider;
using brelm::testing::ScriptedReply;
using brelm::testing::WireApi;
using derive::test::assistant;
using derive::test::user;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
namespace sl = session_log;

config::ModelInfo model_info(std::string id) {
  config::ModelInfo m;
  m.id = id;
  m.name = id;
  return m;
}

// A long tool result whose head and tail can be told apart.
std::string long_output() {
  // The blocks are sized to the pruner's cut: "HEAD" and the h's make 4,096 characters, the t's
  // and "TAIL" make 1,024, and the 5,000 m's between them are what a cut drops. At 10,120
  // characters the result is over the 8,192 limit. Changing a length moves the markers away from
  // the edges of the kept parts.
  return "HEAD" + std::string(4092, 'h') + std::string(5000, 'm') + std::string(1020, 't') + "TAIL";
}

// Gives a test one runtime, a loopback provider, a registry that routes "scripted" to it, and a
// log that tests may replace between runs. A test fills the log, queues the model's replies, calls
// run and then reads back both the log and the request bodies the provider received. Replies must
// be queued before the run that consumes them.
class Engine : public ::testing::Test {
 protected:
  explicit Engine(WireApi api = WireApi::kChatCompletions) : provider_(api) {}

  void SetUp() override {
    // The adapter works on the runtime's executor, and the names given here must match the
    // provider and model that run() puts into its request, or the engine would find no route.
    auto adapter = provider_.make_adapter(rt_.executor(),
                                          provider_.adapter_config("scripted", {model_info("m-1")}));
    ASSERT_TRUE(adapter);
    auto handle = registry_->register_adapter(adapter, false);
    ASSERT_TRUE(handle);
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  }

  // Appends one record and waits for it, so records get their seqs in call order. The assertion is
  // fatal only inside this helper: after a failed append the calling test still goes on.
  void add(sl::LogEntryType kind) {
    auto seq = async::testing::block_on(rt_, log_->append(std::move(kind)));
    ASSERT_TRUE(seq) << seq.error().message;
  }
  void add(Message m) { add(sl::Message{0, 0, std::move(m)}); }

  // system, then `turns` exchanges: a prompt, a call of "read" with a long
  // result, an answer.
  void fill(int turns) {
    // Seqs start at 1 and the system message takes the first. Turn i then holds its prompt at
    // 2+4i, call at 3+4i, result at 4+4i and answer at 5+4i, so fill(4) leaves 17 records, with
    // the last prompt at 14 and the last call at 15. The seqs expected in the tests rest on this
    // layout.
    add(Message::create(Role::kSystem, {ContentBlock::text("You are a test agent.")}));
    for (int i = 0; i < turns; ++i) {
      const std::string id = "c" + std::to_string(i);
      add(user("question " + std::to_string(i)));
      add(assistant("reading", {id}));
      const std::string out = long_output();
      add(Message::create(Role::kUser,
                          {ContentBlock{protocol::ToolResultData{id, nullptr, out, false}}}));
      add(assistant("answer " + std::to_string(i)));
    }
  }

  // The defaults put the baseline of 190,000 above the threshold of 160,000 for a 200,000 window,
  // so a pressure run goes ahead unless a test lowers one of them. The engine is local to the
  // call, which works because block_on returns after the coroutine has finished.
  CompactionResult run(CompactionTrigger trigger, uint32_t window = 200'000,
                       uint32_t baseline = 190'000, bool auto_compact = true,
                       bool with_pruner = true) {
    BasicCompactionEngine engine(registry_,
                                 with_pruner ? std::make_shared<HeadTailPruner>() : nullptr,
                                 auto_compact);
    CompactionRequest req{log_, "scripted", "m-1", {}, window, baseline, 8192, trigger};
    return async::testing::block_on(rt_, engine.compact_if_needed(std::move(req)));
  }

  // Turns the records from first_seq on into their tags, in log order, so a test can compare the
  // exact sequence a run appended. Callers take len() + 1 before the run, which is the seq the
  // next append gets.
  std::vector<std::string> kinds_from(uint64_t first_seq) {
    std::vector<std::string> out;
    for (const auto& e : log_->entries()) {
      if (e.seq >= first_seq) out.emplace_back(sl::kEntryTags[e.kind.index()]);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the provider,
  // the registry with its adapter, and the log that were used on it. Keep it first.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedProvider provider_;
  std::shared_ptr<routes::LlmRegistry> registry_ = routes::LlmRegistry::create();
  std::shared_ptr<persistence::SessionLog> log_;
};

TEST_F(Engine, ManualRunPrunesThenReplacesTheSpanWithACheckpoint) {
  fill(4);  // 17 messages: keep 2
  const std::string written = testing::checkpoint_answer("fix it");
  // The answer comes in two chunks split at byte 30, so the checkpoint matches only if the chunks
  // are joined without loss or added separators.
  provider_.enqueue(ScriptedReply().text(written.substr(0, 30)).text(written.substr(30)).usage(900, 12));
  log::ScopedCapture capture;
  // Taken after fill and before the run: 17 records exist, so the run's own records begin at seq
  // 18.
  const uint64_t first_new = log_->len() + 1;
  auto result = run(CompactionTrigger::kManual);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(result->has_value());
  const CompactionOutcome& o = **result;

  // One prune record covers the four cut results. It comes before the start marker because pruning
  // is a stage of its own, done before the span is summarised.
  EXPECT_EQ(kinds_from(first_new), (std::vector<std::string>{"compaction_prune", "compaction_start",
                                                             "compaction_summary", "compaction_end"}));
  // Head and tail survive in every visible long result.
  for (const auto& e : log_->entries()) {
    // The log's own message entries already show the cut text once the prune record is appended,
    // including those inside the span that was summarised.
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (m == nullptr) continue;
    for (const auto& b : m->message.content) {
      if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
        EXPECT_EQ(r->rendered, *head_tail_cut(long_output()));
        EXPECT_TRUE(r->rendered->starts_with("HEAD") && r->rendered->ends_with("TAIL"));
      }
    }
  }
  // The span: after the system message, before the last call (the kept
  // tail would otherwise start with its orphaned result).
  EXPECT_EQ(o.start_seq, 2u);
  // With 17 messages the last two, seqs 16 and 17, are kept. Seq 15 is the call whose result is at
  // 16, so the span stops at 14 and the call stays with its result. Seqs 2 to 14 are the 13
  // messages counted below.
  EXPECT_EQ(o.span_end_seq, 14u);
  EXPECT_EQ(o.replaced_count, 13u);
  // The end marker is the last record written: 17 records from fill and four from the run give 21.
  EXPECT_EQ(o.end_seq, log_->len());
  ASSERT_TRUE(o.checkpoint);
  EXPECT_EQ(extract_prior_summary(*o.checkpoint), written);

  const auto entries = log_->entries();
  // The end marker is last, so the summary record is the one before it.
  const auto& summary = std::get<sl::CompactionSummary>(entries[entries.size() - 2].kind);
  EXPECT_EQ(summary.span_start_seq, 2u);
  EXPECT_EQ(summary.span_end_seq, 14u);
  // The model's cap of 8,192 is below the 65,536 ceiling of the summary limit and is therefore
  // used as it is.
  EXPECT_EQ(summary.max_tokens, 8192u);
  EXPECT_EQ(summary.provider, "scripted");
  EXPECT_EQ(summary.summary, *o.checkpoint);
  const auto& end = std::get<sl::CompactionEnd>(entries.back().kind);
  EXPECT_EQ(end.freed_tokens, o.freed_tokens);
  EXPECT_GT(o.freed_tokens, 0u);
  EXPECT_EQ(end.error, std::nullopt);

  // The model now sees the system message, the checkpoint and the kept tail.
  auto messages = derive::derive_messages(entries);
  // One system message, one checkpoint and seqs 15 to 17 (call, result, answer) make five.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].role, Role::kSystem);
  EXPECT_EQ(messages[1], *o.checkpoint);
  EXPECT_EQ(messages[4].text(), "answer 3");

  // What the model was asked: the span, then the checkpoint prompt.
  const auto bodies = provider_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The last prompt, seq 14, closes the span and is sent; the last answer, seq 17, is in the kept
  // tail and must not be.
  EXPECT_NE(bodies[0].find("question 3"), std::string::npos);
  EXPECT_EQ(bodies[0].find("answer 3"), std::string::npos);
  EXPECT_NE(bodies[0].find("Condense the conversation ABOVE"), std::string::npos);
  EXPECT_NE(bodies[0].find("sess-" + log_->session_id().to_string()), std::string::npos);

  // The flags are gathered with |= because other events may be logged before, between or after the
  // two looked for.
  bool usage_logged = false, prune_logged = false;
  for (const auto& ev : capture.events()) {
    usage_logged |= ev.message == "compaction summarization usage" &&
                    ev.field("input_tokens") == "900" && ev.field("output_tokens") == "12";
    prune_logged |= ev.message == "tool-result pruner applied" && ev.field("pruned") == "4";
  }
  EXPECT_TRUE(usage_logged);
  EXPECT_TRUE(prune_logged);

  // A second compaction absorbs the first checkpoint.
  for (int i = 0; i < 12; ++i) add(user("more " + std::to_string(i)));
  provider_.enqueue(ScriptedReply().text(testing::checkpoint_answer("merged")));
  auto again = run(CompactionTrigger::kManual);
  ASSERT_TRUE(again && again->has_value()) << (again ? "nothing done" : again.error().display());
  // The live messages start again at seq 15, but the new span reaches back to 2, where the
  // absorbed checkpoint's span began. Otherwise the old checkpoint would stay visible beside the
  // new one.
  EXPECT_EQ((*again)->start_seq, 2u);
  // The second request must carry the first checkpoint's text, since the messages behind it are no
  // longer sent and their facts would be lost.
  const auto second = provider_.bodies().at(1);
  EXPECT_NE(second.find("<prior-summary>"), std::string::npos);
  EXPECT_NE(second.find("- fix it"), std::string::npos);
  messages = derive::derive_messages(log_->entries());
  EXPECT_EQ(messages[1], *(*again)->checkpoint);
}

TEST_F(Engine, PressureStopsWhenPruningIsEnough) {
  fill(4);
  const uint64_t first_new = log_->len() + 1;
  // Window 20,000: threshold 16,000; the pruned transcript is below it.
  auto result = run(CompactionTrigger::kPressure, 20'000, 17'000);
  ASSERT_TRUE(result && result->has_value());
  // No checkpoint and a zero start_seq are how an outcome says that pruning alone was done. The
  // optional itself is still set, unlike a run that did nothing.
  EXPECT_FALSE((*result)->checkpoint);
  EXPECT_EQ((*result)->start_seq, 0u);
  const uint32_t total = messages_token_estimate(derive::derive_messages(log_->entries()));
  // Freed tokens are counted from the caller's baseline down to a fresh estimate of the pruned
  // log, not from the bytes the pruner removed.
  EXPECT_EQ((*result)->freed_tokens, 17'000 - total);
  EXPECT_EQ(kinds_from(first_new), (std::vector<std::string>{"compaction_prune"}));
  EXPECT_TRUE(provider_.bodies().empty());
}

TEST_F(Engine, GatesLeaveTheLogAlone) {
  fill(4);
  const size_t len = log_->len();
  // The cases share one log, and its length is compared once after the loop, so a write by any of
  // them fails the test. The third baseline is one token under the threshold of 160,000. In the
  // fourth, window 0 gives a threshold of 4,294,967,295, which a baseline of 4,000,000,000 does
  // not reach.
  struct Case {
    CompactionTrigger trigger;
    uint32_t window, baseline;
    bool auto_compact;
  };
  const Case cases[] = {
      {CompactionTrigger::kPressure, 200'000, 190'000, false},  // auto off
      {CompactionTrigger::kRecovery, 200'000, 190'000, false},
      {CompactionTrigger::kPressure, 200'000, 159'999, true},  // below the threshold
      {CompactionTrigger::kPressure, 0, 4'000'000'000u, true},  // window 0 never compacts
  };
  for (const Case& c : cases) {
    auto result = run(c.trigger, c.window, c.baseline, c.auto_compact);
    // Being gated is a success with an empty optional, not an error, so callers can tell it from a
    // failed compaction.
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
  }
  EXPECT_EQ(log_->len(), len);

  // Too few live messages for a region: nothing done, nothing written.
  log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  // A manual run passes the gates, so here it is the region selection that stops it: two of the
  // three messages are kept as recent and the first is never taken.
  add(user("a"));
  add(assistant("b"));
  add(user("c"));
  auto result = run(CompactionTrigger::kManual);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(log_->len(), 3u);
}

TEST_F(Engine, FailedSummariesLeaveAnErrorEndMarker) {
  // Pairs a reply with the start of the error text it must lead to. Only the start is compared
  // because some messages go on with token counts or the provider's own text. For the oversized
  // case, 200,000 characters are about 50,000 tokens, while the span's three uncut results come to
  // roughly 7,600.
  struct Case {
    ScriptedReply reply;
    std::string_view error;
  };
  const Case cases[] = {
      {ScriptedReply().text("  \n ").reasoning("thinking"),
       "summarization produced no text summary content"},
      {ScriptedReply().text(testing::checkpoint_answer(std::string(200'000, 's'))),
       "summary is not smaller than the compacted span ("},
      {ScriptedReply::http_error(400, "{\"error\":{\"message\":\"bad request\"}}"),
       "summarization LLM call failed: "},
      // What a model offered tools does instead of a checkpoint.
      {ScriptedReply().text("Let me look at notes.txt first.").tool_call("c9", "read", {"{}"}),
       "summarization answered with a tool call instead of a checkpoint"},
      {ScriptedReply().text("Let me look at notes.txt first."),
       "summarization answer is not a checkpoint (no \"## Primary Request and Intent\" section)"},
      {ScriptedReply().text(testing::checkpoint_answer("x").substr(0, testing::checkpoint_answer("x").find("## Next"))),
       "summarization answer is not a checkpoint (no \"## Next Step\" section)"},
  };
  for (const Case& c : cases) {
    // A new log for each case keeps the records of one failure out of the next; the provider is
    // shared and takes one queued reply per case.
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    fill(4);
    provider_.enqueue(c.reply);
    const uint64_t first_new = log_->len() + 1;
    // The baseline is 0, far below the threshold, and the run still reaches the model: recovery
    // does not wait for the estimate. Without the pruner the markers are the sole records to
    // expect.
    auto result = run(CompactionTrigger::kRecovery, 200'000, 0, true, /*with_pruner=*/false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CompactionError::Kind::kSummarization);
    EXPECT_TRUE(result.error().display().starts_with("summarization failed: " +
                                                     std::string(c.error)))
        << result.error().display();
    // The start marker is written before the model is asked, so a failure must still append the
    // end marker to close the bracket. No summary record may appear, since that is what hides the
    // span.
    EXPECT_EQ(kinds_from(first_new), (std::vector<std::string>{"compaction_start", "compaction_end"}));
    const auto entries = log_->entries();
    const auto& end = std::get<sl::CompactionEnd>(entries.back().kind);
    EXPECT_EQ(end.freed_tokens, 0u);
    // The marker stores the inner error's text, without the "summarization failed: " prefix that
    // the outer display adds.
    EXPECT_EQ(end.error, result.error().summarization.display());
    // Nothing is hidden: the model still sees every message.
    EXPECT_EQ(derive::derive_messages(log_->entries()).size(), 17u);
  }
}

class EngineOnEveryApi : public Engine, public ::testing::WithParamInterface<WireApi> {
 protected:
  // The parameter can be read before the base classes are built because GetParam is static and the
  // framework sets the value before it creates the fixture.
  EngineOnEveryApi() : Engine(GetParam()) {}
};

// The second compaction of a long turn summarises a span that begins with
// an answer and its calls (the first took the prompt): the summarising
// request tells the model so, and every API takes it (the provider refuses
// what its API refuses).
TEST_P(EngineOnEveryApi, ALongTurnCompactsTwice) {
  fill(4);
  provider_.enqueue(ScriptedReply().text(testing::checkpoint_answer("first")));
  auto first = run(CompactionTrigger::kManual);
  ASSERT_TRUE(first && first->has_value()) << (first ? "nothing done" : first.error().display());
  // The first run leaves seqs 15 to 17 live and ends at record 21. The six pairs take 22 to 33 and
  // "done" takes 34. Keeping the last two leaves the call at 32 without its result, so the second
  // span runs from the call at 15 to the result at 31 and opens with an assistant message.
  for (int i = 4; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    add(assistant("reading", {id}));
    add(Message::create(Role::kUser, {ContentBlock{protocol::ToolResultData{id, nullptr, "out", false}}}));
  }
  add(assistant("done"));
  provider_.enqueue(ScriptedReply().text(testing::checkpoint_answer("second")));
  auto second = run(CompactionTrigger::kManual);
  ASSERT_TRUE(second && second->has_value()) << (second ? "nothing done" : second.error().display());
  EXPECT_EQ(provider_.order_faults(), std::vector<std::string>{});
  const std::vector<std::string> bodies = provider_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find(kSpanLeadText), std::string::npos);  // that span began with the prompt
  EXPECT_NE(bodies[1].find(kSpanLeadText), std::string::npos);
  // The raw string holds a backslash and an n, not a line break, because the body is JSON text in
  // which newlines are escaped.
  EXPECT_NE(bodies[1].find(R"(<prior-summary>\n## Primary Request and Intent\n- first\n)"), std::string::npos);
  // Index 1 follows the system message. Finding the second answer there shows that the first
  // checkpoint was replaced and not left in front.
  EXPECT_EQ(extract_prior_summary(derive::derive_messages(log_->entries())[1]), testing::checkpoint_answer("second"));
}

INSTANTIATE_TEST_SUITE_P(Apis, EngineOnEveryApi,
                         ::testing::Values(WireApi::kChatCompletions, WireApi::kResponses,
                                           WireApi::kAnthropicMessages),
                         [](const ::testing::TestParamInfo<WireApi>& info) {
                           // The returned text becomes the suffix of the test's name, so it has to
                           // be unique among the parameters and made of characters the framework
                           // accepts in names.
                           return info.param == WireApi::kChatCompletions ? "completions"
                                  : info.param == WireApi::kResponses     ? "responses"
                                                                          : "anthropic";
                         });

}  // namespace
}  // namespace brelm::prompt
