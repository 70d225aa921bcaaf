// Compaction's pure rules: estimates and thresholds, region selection,
// prior checkpoints, system preservation, the checkpoint message.
#include <gtest/gtest.h>

#include "derive/test_log.h"
#include "prompt/estimates.h"
#include "prompt/pruner.h"
#include "prompt/region.h"
#include "base/utf8.h"
#include "prompt/summarizer.h"

namespace brelm::prompt {
namespace {

using derive::test::assistant;
using derive::test::LogBuilder;
using derive::test::results;
using derive::test::summary;
using derive::test::user;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

Message system(std::string text) {
  return Message::create(Role::kSystem, {ContentBlock::text(std::move(text))});
}

// Fixes the token arithmetic that decides when compaction runs and how much it reports as freed.
// Text counts one token for four bytes, rounded up, and a message or tool adds 4.
TEST(Estimates, ThresholdsAndLimits) {
  // A window of 0 gives the largest uint32, so no baseline short of that reaches it. The largest
  // window shows that the arithmetic is in 32-bit floats: the window rounds to 2^32 and 0.8 of it
  // lands on 3,435,973,888, where doubles would give 3,435,973,836.
  struct Case {
    uint32_t window, cap, threshold;
  };
  const Case cases[] = {
      {200'000, 8'192, 160'000},
      {32'000, 32'000, 25'600},
      {0, 8'192, 4'294'967'295u},
      {100, 0, 80},                 // reserve 0: min(80, 100 - 0 - 5)
      {10, 100, 8},                 // reserve 1: min(8, 10 - 1 - 0)
      {4'294'967'295u, 1, 3'435'973'888u},  // 0.8 of the float 2^32
      {1, 1, 0},                    // min(0, 1 - 0 - 0)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_threshold(c.window, c.cap), c.threshold) << c.window << " " << c.cap;
  }
  // A cap of 0 yields the 65,536 ceiling and not a limit of zero tokens; a cap above the ceiling
  // is lowered to it, and smaller ones pass unchanged.
  EXPECT_EQ(summary_output_limit(0), 65536u);
  EXPECT_EQ(summary_output_limit(100'000), 65536u);
  EXPECT_EQ(summary_output_limit(65'535), 65535u);
  EXPECT_EQ(summary_output_limit(1), 1u);

  // A message without content still costs the fixed 4 tokens.
  EXPECT_EQ(message_token_estimate(Message::create(Role::kUser, {})), 4u);
  const Message m = user("12345");  // 2 tokens + 4
  EXPECT_EQ(message_token_estimate(m), 6u);
  const std::vector<Message> two{m, m};
  EXPECT_EQ(messages_token_estimate(two), 12u);
  // name 5 bytes -> 2, description 4 -> 1, {"a":1} (7 bytes) -> 2; plus 4.
  const protocol::ToolSpec spec{"write", "desc", json::Object{{"a", 1}}};
  EXPECT_EQ(tool_spec_token_estimate(spec), 9u);
  const std::vector<protocol::ToolSpec> tools{spec, spec};
  // Two messages at 6 and two tools at 9 give 12 + 18.
  EXPECT_EQ(prompt_token_estimate(two, tools), 30u);
  // Of the system prompts only the one in force is sent, and counted.
  const Message old_prompt = Message::create(Role::kSystem, {ContentBlock::text(std::string(400, 'o'))});
  const Message new_prompt = Message::create(Role::kSystem, {ContentBlock::text("12345")});
  const std::vector<Message> switched{old_prompt, m, new_prompt, m};
  // The later prompt and the two user messages count 6 each. The replaced prompt would have added
  // 104: 400 bytes make 100 tokens, plus 4.
  EXPECT_EQ(prompt_token_estimate(switched, {}), 18u);
  // The overload for a message list must agree with the one for a vector.
  EXPECT_EQ(prompt_token_estimate(protocol::MessageList(switched), {}), 18u);
}

// The expected counts agree with 16 percent rounded down and a minimum of 2: 18 gives 2.88 and
// stays at 2, 19 gives 3.04 and so 3, and 100 gives 16.
TEST(Region, KeepRecentCount) {
  for (auto [n, keep] : std::vector<std::pair<int, uint64_t>>{
           {0, 2}, {18, 2}, {19, 3}, {100, 16}}) {
    LogBuilder log;
    // Were this record counted, the case of 18 messages would be seen as 19 and give 3.
    log.add(session_log::TurnStart{1});  // not a message: not counted
    for (int i = 0; i < n; ++i) log.add(user("m"));
    EXPECT_EQ(keep_recent_count(log.records()), keep) << n;
  }
}

// Maps a region's messages back to their log seqs by message id, so a test can check which
// messages were chosen and not just the bounds. A message with no plain message record is left out
// of the result.
std::vector<uint64_t> seqs(const CompactionRegion& r, const LogBuilder& log) {
  std::vector<uint64_t> out;
  for (const Message& m : r.messages) {
    for (const auto& e : log.records()) {
      const auto* lm = std::get_if<session_log::Message>(&e.kind);
      if (lm != nullptr && lm->message.id == m.id) out.push_back(e.seq);
    }
  }
  return out;
}

// Seqs are counted from 1 in the order of the add calls. Each block builds a small log in which
// one rule decides the bounds.
TEST(Region, Selection) {
  {  // Two leading system messages, keep 2, six live messages.
    // Seqs 5 and 6 are the kept tail and the two system messages are skipped, which leaves 3 and
    // 4.
    LogBuilder log;
    log.add(system("s1"));
    log.add(system("s2"));
    log.add(user("u1"));     // 3
    log.add(assistant("a1"));  // 4
    log.add(user("u2"));
    log.add(assistant("a2"));
    auto r = select_region(log.records(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(seqs(*r, log), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(r->start_seq, 3u);
    EXPECT_EQ(r->end_seq, 4u);
  }
  {  // The first message stays even when it is a user's; orphaned results
     // at the start and a dangling call at the end are left out.
    LogBuilder log;
    // Keeping 6 and 7 leaves 2 to 5 as candidates. The result at 2 has no call before it, and the
    // call at 5 has its result in the kept tail, so both ends shrink and 3 to 4 remains.
    log.add(user("first"));
    log.add(results({"c0"}));        // 2: orphaned result
    log.add(user("u"));              // 3
    log.add(assistant("a"));         // 4
    log.add(assistant("call", {"c1"}));  // 5: dangling
    log.add(results({"c1"}));
    log.add(assistant("done"));
    auto r = select_region(log.records(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start_seq, 3u);
    EXPECT_EQ(r->end_seq, 4u);
  }
  {  // Nothing but calls before the kept tail: no region.
    // The first message stays and the last two are kept. The one candidate is the call at 2, whose
    // result is in the tail, so trimming leaves nothing.
    LogBuilder log;
    log.add(user("first"));
    log.add(assistant("call", {"c1"}));
    log.add(results({"c1"}));
    log.add(assistant("done"));
    EXPECT_FALSE(select_region(log.records(), 2));
  }
  {  // A system message inside ends the region before it; too few messages.
    // The candidates are 2 to 4, but the system message at 3 cuts them short and leaves seq 2
    // alone. With five of the six messages kept, just the first is left, and that one is not
    // taken.
    LogBuilder log;
    log.add(user("first"));
    log.add(user("u"));
    log.add(system("mid"));
    log.add(user("v"));
    log.add(assistant("w"));
    log.add(user("x"));
    auto r = select_region(log.records(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start_seq, 2u);
    EXPECT_EQ(r->end_seq, 2u);
    EXPECT_FALSE(select_region(log.records(), 5));
  }
  {  // Compacted messages are not live.
    // The checkpoint at 4 covers 2 and 3, so the live messages are 1, 5, 6 and 7. The first stays
    // and 6 and 7 are kept, which leaves 5.
    LogBuilder log;
    log.add(user("first"));
    log.add(user("a"));
    log.add(user("b"));
    log.add(summary(user("cp"), 2, 3));
    log.add(user("c"));
    log.add(assistant("d"));
    log.add(user("e"));
    auto r = select_region(log.records(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start_seq, 5u);
    EXPECT_EQ(r->end_seq, 5u);
  }
  {  // What came after the last answer the model has not read: it stays,
     // however much of it there is.
    LogBuilder log;
    // Keeping two would let the region run up to seq 9, but it must stop at the last answer, seq
    // 3, or the model would lose prompts it has yet to read.
    log.add(system("s"));
    log.add(user("u1"));       // 2
    log.add(assistant("a1"));  // 3
    for (int i = 0; i < 8; ++i) log.add(user("unread " + std::to_string(i)));
    auto r = select_region(log.records(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start_seq, 2u);
    EXPECT_EQ(r->end_seq, 3u);
    LogBuilder first;  // a first prompt: nothing answered yet
    first.add(system("s"));
    for (int i = 0; i < 8; ++i) first.add(user("unread " + std::to_string(i)));
    EXPECT_FALSE(select_region(first.records(), 2));
    // The user's own compaction may take them.
    auto asked = select_region(first.records(), 2, /*read_only=*/false);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->start_seq, 2u);
  }
}

// Checks when an older checkpoint is folded into a new one. Merging widens the range to replace,
// so the old checkpoint does not survive next to the new.
TEST(Region, PriorSummaries) {
  LogBuilder log;
  log.add(user("first"));
  log.add(user("a"));                                  // 2
  log.add(user("b"));                                  // 3
  log.add(summary(frame_summary(" old facts "), 2, 3));  // 4
  log.add(user("c"));                                  // 5
  log.add(user("d"));                                  // 6
  log.add(user("e"));
  // The new span (5, 6) absorbs the checkpoint at 4.
  auto scan = prior_summary_scan(log.records(), {5, 6});
  EXPECT_TRUE(scan.merge);
  // The text comes back trimmed. Its 9 bytes make the 3 tokens below; the 4 tokens of a message
  // are not added.
  EXPECT_EQ(scan.texts, (std::vector<std::string>{"old facts"}));
  EXPECT_EQ(scan.prior_tokens, 3u);
  // The start moves back to that of the old checkpoint's span, while the end stays with the new
  // span.
  EXPECT_EQ(scan.start, 2u);
  EXPECT_EQ(scan.end, 6u);

  // A checkpoint recorded after a live message that follows the span is
  // not merged.
  LogBuilder late;
  late.add(user("first"));
  late.add(user("a"));  // 2
  late.add(user("b"));  // 3
  late.add(user("c"));  // 4
  // This checkpoint covers seq 1, so "first" is no longer live. It was written after "c" at 4,
  // which stays outside the span.
  late.add(summary(frame_summary("x"), 1, 1));  // 5: starts before the span
  auto kept = prior_summary_scan(late.records(), {2, 3});
  EXPECT_FALSE(kept.merge);
  EXPECT_EQ(kept.start, 2u);
  EXPECT_EQ(kept.end, 3u);

  // Surface: the live messages outside the span ("first" is compacted).
  EXPECT_EQ(surface_estimate(late.records(), {2, 3}), message_token_estimate(user("c")));
}

// The second value is the seq of the first message that is not a system message. The flag is set
// when the range starts before that message and also reaches it, as 1 to 3 does. The range 3 to 5
// starts too late, 1 to 2 ends too early, and the later system message at 4 changes neither
// result.
TEST(Region, SystemPreservation) {
  LogBuilder log;
  log.add(system("s"));   // 1
  log.add(system("s2"));  // 2
  log.add(user("u"));     // 3
  log.add(system("late"));  // 4
  log.add(user("v"));     // 5
  EXPECT_EQ(system_preservation_check(log.records(), {1, 3}), (SystemPreservation{true, 3}));
  EXPECT_EQ(system_preservation_check(log.records(), {3, 5}), (SystemPreservation{false, 3}));
  EXPECT_EQ(system_preservation_check(log.records(), {1, 2}), (SystemPreservation{false, 3}));
  LogBuilder none;
  none.add(user("a"));
  none.add(user("b"));
  // Without any system message the first seq, 1, is the boundary, and a range starting at 0 still
  // lies before it.
  EXPECT_EQ(system_preservation_check(none.records(), {0, 2}), (SystemPreservation{true, 1}));
}

TEST(Summarizer, PromptAndCheckpoint) {
  // Byte counts pin the prompt's wording, so any edit to the text has to update the numbers here.
  // With a prior summary the fixed text grows by 124 bytes, apart from the tagged block itself.
  EXPECT_EQ(checkpoint_prompt(std::nullopt).size(), 1804u);
  const std::string prior = checkpoint_prompt("P");
  EXPECT_EQ(prior.size(), 1928u + std::string_view("\n\n<prior-summary>\nP\n</prior-summary>").size());
  EXPECT_TRUE(prior.ends_with("\n\n<prior-summary>\nP\n</prior-summary>"));

  // Framing keeps the summary's own whitespace, and extraction trims it. The pair therefore
  // returns the trimmed text and not the exact input.
  const Message cp = frame_summary("  x \n");
  EXPECT_EQ(cp.role, Role::kUser);
  EXPECT_TRUE(cp.text().ends_with("\n\n<compacted-summary>\n  x \n\n</compacted-summary>"));
  EXPECT_TRUE(cp.text().starts_with("This is an automatically generated checkpoint"));
  EXPECT_EQ(cp.source, (protocol::source::MessageSource{
                           protocol::source::RuntimeContext{"compact-checkpoint", std::nullopt}}));
  EXPECT_EQ(extract_prior_summary(cp), "x");
  // A blank block gives an empty string, while a missing or unclosed one gives nullopt, so a
  // caller can tell an empty checkpoint from a message that is none.
  EXPECT_EQ(extract_prior_summary(user("<compacted-summary>\n \n</compacted-summary>")), "");
  EXPECT_EQ(extract_prior_summary(user("<compacted-summary> open only")), std::nullopt);
  EXPECT_EQ(extract_prior_summary(user("none")), std::nullopt);
}

TEST(Pruner, HeadAndTailByCharacters) {
  // The limit is inclusive: 8,192 characters stay whole and one more triggers the cut.
  EXPECT_EQ(head_tail_cut(std::string(8192, 'a')), std::nullopt);
  auto cut = head_tail_cut(std::string(4096, 'h') + std::string(4096, 'm') + "t");
  ASSERT_TRUE(cut);
  // The cut keeps 4,096 characters from the head and 1,024 from the tail, and the marker adds 39.
  // Being well under 8,192, the result is left alone by later runs.
  EXPECT_EQ(base::count_scalars(*cut), 5159u);
  EXPECT_EQ(*cut, std::string(4096, 'h') + std::string(kPruneMarker) + std::string(1023, 'm') + "t");
  EXPECT_EQ(head_tail_cut(*cut), std::nullopt);  // never long again

  // Three-byte characters tell counting by character from counting by byte: 8,192 of them are
  // 24,576 bytes and still are not cut. The checks after the cut show that it falls between
  // characters, never inside one.
  std::string wide;
  for (int i = 0; i < 9000; ++i) wide += "\xe2\x82\xac";  // 3 bytes each
  EXPECT_EQ(head_tail_cut(wide.substr(0, 8192 * 3)), std::nullopt);
  cut = head_tail_cut(wide);
  ASSERT_TRUE(cut);
  EXPECT_EQ(base::count_scalars(*cut), 5159u);
  EXPECT_TRUE(base::is_valid_utf8(*cut));
  EXPECT_EQ(cut->size(), (4096 + 1024) * 3 + kPruneMarker.size());
}

// Each message carries a long and a short result, so the single expected record also shows that
// results are judged one by one and short ones are passed over.
TEST(Pruner, CollectsLongVisibleUserResultsOnly) {
  const std::string long_text(9000, 'x');
  auto result_message = [&](Role role, std::string id) {
    return Message::create(role, {ContentBlock{protocol::ToolResultData{id, nullptr, long_text, false}},
                                  ContentBlock{derive::test::result("short", "ok")}});
  };
  LogBuilder log;
  log.add(user("first"));
  log.add(result_message(Role::kUser, "hidden"));     // 2, compacted below
  log.add(result_message(Role::kUser, "c1"));         // 3
  log.add(result_message(Role::kAssistant, "c2"));    // 4: not a user message
  // Covering seq 2 makes the "hidden" result invisible to the model, so pruning it would save
  // nothing.
  log.add(summary(user("cp"), 2, 2));
  auto records = collect_prune_records(log.records());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg_seq, 3u);
  EXPECT_EQ(records[0].tool_call_id, "c1");
  // The record already holds the finished replacement text, not a length or an offset to cut at
  // later.
  EXPECT_EQ(records[0].pruned_text, *head_tail_cut(long_text));
}

}  // namespace
}  // namespace brelm::prompt
