/*
 * Builds small logs record by record, derives the conversation from them and compares it with one
 * expected line of text per message. One table of cases drives two tests, a derivation of the
 * whole log and a cache asked after every prefix of it, so a case added to the table checks both
 * paths. The later tests cover what the text form leaves out or a single call can't show: ids,
 * source and model fields, lists kept while the cache moves on, a reset, and the cut at the last
 * ended turn. Rewinds and compaction spans name records by their place in the log, counted from 1,
 * so a record put into the middle of a case shifts the numbers after it.
 */
#include "derive/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "derive/test_log.h"

namespace brelm::derive {
namespace {

using namespace test;  // NOLINT

// One line per message: the role, then each block ("text", "call(id)",
// "result(id: rendered)", "error(id: rendered)"), the notice as "NOTICE"
// (a cut turn's as "CUT NOTICE").
std::vector<std::string> shapes(const std::vector<Message>& messages) {
  // Indexed by the numeric value of the role, so the order here must follow the enum's.
  static const char* kRoles[] = {"system", "user", "assistant", "tool"};
  std::vector<std::string> out;
  for (const Message& m : messages) {
    std::string s = kRoles[static_cast<int>(m.role)];
    s += ':';
    for (const ContentBlock& b : m.content) {
      // The space is added before the block's kind is known, so a block that prints nothing still
      // leaves one. That is why expected lines such as "assistant:  call(c1)" have two spaces
      // after the colon.
      s += ' ';
      if (const auto* t = std::get_if<protocol::message::TextData>(&b.value)) {
        s += t->text == kInterruptedTurnNotice ? "NOTICE" : t->text == kCutTurnNotice ? "CUT NOTICE" : t->text;
      } else if (const auto* c = std::get_if<protocol::message::ToolCall>(&b.value)) {
        s += "call(" + c->id + ")";
      } else if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
        // Reads `rendered` without a check: results put into these logs need it set.
        s += (r->is_error ? "error(" : "result(") + r->tool_call_id + ": " + *r->rendered + ")";
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A std::string rather than the string_view, so that the expected lines can be joined with +.
const std::string kCancelled(kInterruptedToolCallText);

// `build` fills an empty log and is run anew by each test that walks the table, so it must not
// depend on state left by an earlier run. `want` holds the lines shapes() gives for the finished
// log.
struct Case {
  const char* name;
  std::function<void(LogBuilder&)> build;
  std::vector<std::string> want;
};

// Rewinds, compactions, interrupted turns and the repair of unanswered
// calls, each on a small log.
const std::vector<Case>& small_logs() {
  // Built on the first call, which happens inside a running test, so the namespace-scope
  // kCancelled is already initialised when the expected lines are joined from it.
  static const std::vector<Case> kCases = {
      {"messages in seq order, other kinds ignored",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         b.add(user("hi"));
         b.add(sl::StepStart{1, 1});
         b.add(assistant("hello"));
         b.add(sl::TurnEnd{1, "completed"});
       },
       {"user: hi", "assistant: hello"}},
      {"rewind to 2 written at 5 hides 3 and 4; what follows lives",
       [](LogBuilder& b) {
         b.add(user("one"));
         b.add(assistant("two"));
         b.add(user("three"));
         b.add(assistant("four"));
         b.add(sl::Rewind{2});
         b.add(user("six"));
       },
       {"user: one", "assistant: two", "user: six"}},
      {"rewind to the record just before it hides nothing",
       [](LogBuilder& b) {
         b.add(user("one"));
         // This rewind is record 2 and goes back to 1; nothing lies strictly between the two, so
         // the range is empty.
         b.add(sl::Rewind{1});
         b.add(user("three"));
       },
       {"user: one", "user: three"}},
      {"a rewind inside a later rewind's range still counts",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(user("3"));
         b.add(sl::Rewind{1});  // kills 2 and 3
         b.add(user("5"));
         // Record 6, going back to 3, kills 4 and 5. If the dead rewind at 4 stopped counting, 2
         // and 3 would come back; the expected lines hold only 1 and 7.
         b.add(sl::Rewind{3});  // kills the rewind above and 5
         b.add(user("7"));
       },
       {"user: 1", "user: 7"}},
      {"summary between compaction_start and end replaces the span and sorts to its start",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(user("3"));
         b.add(user("4"));
         b.add(sl::CompactionStart{2, 3});
         // The summary brings no span of its own (0, 0), so it takes 2 to 3 from the
         // compaction_start still open before it. It is record 6 but sorts to 2, ahead of "4".
         b.add(summary(user("S"), 0, 0));
         b.add(sl::CompactionEnd{});
         b.add(user("8"));
       },
       {"user: 1", "user: S", "user: 4", "user: 8"}},
      {"summary after compaction_end has no span: kept at its own seq, hides nothing",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(sl::CompactionStart{1, 2});
         b.add(sl::CompactionEnd{});
         // Same summary without a span, but the compaction_end has already closed the start, so
         // there is no span to take: 1 and 2 stay visible.
         b.add(summary(user("S"), 0, 0));
       },
       {"user: 1", "user: 2", "user: S"}},
      {"summary killed by a rewind hides nothing and is skipped",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(summary(user("S"), 1, 2));
         b.add(user("4"));
         // Kills records 3 and 4, the summary among them, so the two messages it had replaced show
         // again.
         b.add(sl::Rewind{2});
       },
       {"user: 1", "user: 2"}},
      {"nested compactions: only the outer summary shows",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(summary(user("S1"), 1, 2));
         b.add(user("4"));
         // The span 1 to 4 covers the first summary too, which is record 3, so S1 is hidden along
         // with the messages.
         b.add(summary(user("S2"), 1, 4));
         b.add(user("6"));
       },
       {"user: S2", "user: 6"}},
      {"compactions side by side each sort to their own start; a spanless one stays put",
       [](LogBuilder& b) {
         b.add(user("1"));
         b.add(user("2"));
         b.add(user("3"));
         b.add(summary(user("S1"), 1, 2));  // 4
         b.add(user("5"));
         b.add(summary(user("S2"), 5, 5));  // 6
         // S1 sorts to 1 and S2 to 5, the starts of their spans, while S3 keeps its own place at
         // 7.
         b.add(summary(user("S3"), 0, 0));  // 7
         b.add(user("8"));
       },
       {"user: S1", "user: 3", "user: S2", "user: S3", "user: 8"}},
      {"interrupted turn with two unanswered calls: results, then the notice",
       [](LogBuilder& b) {
         b.add(user("go"));
         b.add(assistant("on it", {"c1", "c2"}));
         // The results must come before the notice: a call has to be answered by the very next
         // message, and the notice is a user message as well.
         b.add(sl::TurnEnd{1, "interrupted"});
       },
       {"user: go", "assistant: on it call(c1) call(c2)",
        "user: error(c1: " + kCancelled + ") error(c2: " + kCancelled + ")", "user: NOTICE"}},
      {"a turn a later process closed is told as stopped for a cause not known",
       [](LogBuilder& b) {
         b.add(user("go"));
         b.add(assistant("on it", {"c1"}));
         b.add(sl::TurnEnd{1, "interrupted", true});
         b.add(user("again"));
         // The cut flag alone gives no notice; the reason has to be "interrupted" too.
         b.add(sl::TurnEnd{2, "completed", true});
       },
       {"user: go", "assistant: on it call(c1)", "user: error(c1: " + kCancelled + ")", "user: CUT NOTICE",
        "user: again"}},
      {"only reason \"interrupted\" gives the notice",
       [](LogBuilder& b) {
         b.add(user("go"));
         // The reason is matched exactly, so a capital letter is enough to miss.
         b.add(sl::TurnEnd{1, "Interrupted"});
         b.add(sl::TurnEnd{1, "cancelled"});
       },
       {"user: go"}},
      {"a recorded result whose message was never written is used",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1", "c2"}));
         b.add(sl::ToolResult{1, 1, "c1", result("c1", "first")});
         // The message calls c1 once, so of two recorded results the last one counts. When a
         // message calls an id twice, its results are handed out in order instead (see the call_0,
         // call_0, c2 case).
         b.add(sl::ToolResult{1, 1, "c1", result("c1", "later wins")});
         b.add(user("next"));
       },
       {"assistant:  call(c1) call(c2)",
        "user: result(c1: later wins) error(c2: " + kCancelled + ")", "user: next"}},
      {"a partial answer gets the missing results after its own",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1", "c2"}));
         // c2's result keeps its place at the front although c1 was called first; the missing one
         // is added behind it.
         b.add(results({"c2"}));
       },
       {"assistant:  call(c1) call(c2)", "user: result(c2: done c2) error(c1: " + kCancelled + ")"}},
      {"a complete answer needs nothing",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1"}));
         b.add(results({"c1"}));
       },
       {"assistant:  call(c1)", "user: result(c1: done c1)"}},
      // A crash in the call, then a turn whose changed prompt is logged first.
      {"calls are answered before a system message that follows them",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         b.add(user("go"));
         b.add(assistant("", {"c1"}));
         b.add(sl::TurnStart{2});
         b.add(Message::create(Role::kSystem, {ContentBlock::text("new prompt")}));
         b.add(user("next"));
       },
       {"user: go", "assistant:  call(c1)", "user: error(c1: " + kCancelled + ")",
        "system: new prompt", "user: next"}},
      {"a result logged after a system message moves up to its call",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1"}));
         b.add(Message::create(Role::kSystem, {ContentBlock::text("S")}));
         // The result is taken from this later message and put right after the call. The message
         // then holds no block and disappears, so the result isn't shown twice.
         b.add(results({"c1"}));
         b.add(user("next"));
       },
       {"assistant:  call(c1)", "user: result(c1: done c1)", "system: S", "user: next"}},
      {"results that answer no open call are left out",
       [](LogBuilder& b) {
         b.add(user("hi"));
         b.add(results({"c9"}));
         b.add(assistant("", {"c1"}));
         // One call, two result blocks for it: the first closes the call and the second finds
         // nothing open, so only one is shown and the text stays.
         Message both = results({"c1", "c1"});
         both.content.push_back(ContentBlock::text("and text"));
         b.add(both);
         // c2 was never called, so its result goes, but the text keeps the message alive. The c9
         // message above had nothing else and vanishes whole.
         Message stray = results({"c2"});
         stray.content.push_back(ContentBlock::text("kept"));
         b.add(stray);
       },
       {"user: hi", "assistant:  call(c1)", "user: result(c1: done c1) and text", "user: kept"}},
      {"results lead the message that answers the calls",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1"}));
         Message late = user("text first");
         // The result block is moved ahead of the text that stood before it in the log.
         late.content.push_back(ContentBlock{result("c1", "r")});
         b.add(late);
       },
       {"assistant:  call(c1)", "user: result(c1: r) text first"}},
      {"each call is answered before the next assistant message",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1"}));
         b.add(assistant("", {"c2"}));
         b.add(assistant("thinking"));
         b.add(user("next"));
       },
       {"assistant:  call(c1)", "user: error(c1: " + kCancelled + ")", "assistant:  call(c2)",
        "user: error(c2: " + kCancelled + ")", "assistant: thinking", "user: next"}},
      {"calls still open at the end are answered after the last message",
       [](LogBuilder& b) {
         b.add(user("go"));
         b.add(assistant("", {"c1"}));
         // The two open calls are closed in different places: c1 before this turn's notice, c2 at
         // the end of the log, where no later message exists to trigger the repair.
         b.add(sl::TurnEnd{1, "interrupted"});
         b.add(sl::StepStart{2, 1});
         b.add(assistant("", {"c2"}));
       },
       {"user: go", "assistant:  call(c1)", "user: error(c1: " + kCancelled + ")", "user: NOTICE",
        "assistant:  call(c2)", "user: error(c2: " + kCancelled + ")"}},
      {"an interrupted cell lists its nested steps",
       [](LogBuilder& b) {
         b.add(assistant("", {"cell"}));
         sl::CodeCellDispatch d;
         d.cell_id = "cell";
         d.index = 0;
         d.tool_name = "read";
         d.outcome = sl::ToolOutcome::kOk;
         b.add(d);
         d.index = 1;
         d.tool_name = "bash";
         d.outcome = sl::ToolOutcome::kCancelled;
         b.add(d);
         // The steps are listed only because the cell has no result; each line gives the step's
         // index, tool name and outcome.
         b.add(sl::TurnEnd{1, "interrupted"});
       },
       {"assistant:  call(cell)",
        "user: error(cell: " + kCancelled +
            "\nNested steps already run before the interruption:\n#0 read: ok\n#1 bash: "
            "cancelled)",
        "user: NOTICE"}},
      // Models behind some routes number their calls per step: "call_0" in
      // every step. A call's result is the one that follows its own message.
      {"one id in every step, the last step's result never recorded",
       [](LogBuilder& b) {
         b.add(user("go"));
         b.add(assistant("", {"call_0"}));
         b.add(sl::ToolResult{1, 1, "call_0", result("call_0", "step 1")});
         b.add(results({"call_0"}));
         b.add(assistant("", {"call_0"}));
         b.add(sl::ToolResult{1, 2, "call_0", result("call_0", "step 2")});
         b.add(results({"call_0"}));
         b.add(assistant("", {"call_0"}));
         // The last call has no result after it. Matching by id alone would give it "step 1" or
         // "step 2" from the earlier calls, where an error result is wanted.
         b.add(sl::TurnEnd{1, "interrupted", true});
       },
       {"user: go", "assistant:  call(call_0)", "user: result(call_0: done call_0)",
        "assistant:  call(call_0)", "user: result(call_0: done call_0)", "assistant:  call(call_0)",
        "user: error(call_0: " + kCancelled + ")", "user: CUT NOTICE"}},
      {"one id in every step, the middle step's result never recorded",
       [](LogBuilder& b) {
         b.add(assistant("", {"call_0"}));
         b.add(sl::ToolResult{1, 1, "call_0", result("call_0", "step 1")});
         b.add(sl::TurnEnd{1, "interrupted", true});
         b.add(user("again"));
         b.add(assistant("", {"call_0"}));
         // The call just before has results of its id on both sides. "step 1" lies before its
         // message and "step 3" after the next message calling call_0, so neither is inside its
         // range and it gets the error.
         b.add(sl::TurnEnd{2, "interrupted", true});
         b.add(user("once more"));
         b.add(assistant("", {"call_0"}));
         b.add(sl::ToolResult{3, 1, "call_0", result("call_0", "step 3")});
       },
       {"assistant:  call(call_0)", "user: result(call_0: step 1)", "user: CUT NOTICE", "user: again",
        "assistant:  call(call_0)", "user: error(call_0: " + kCancelled + ")", "user: CUT NOTICE",
        "user: once more", "assistant:  call(call_0)", "user: result(call_0: step 3)"}},
      {"a cut cell lists only the steps it ran, not an earlier cell's of its id",
       [](LogBuilder& b) {
         sl::CodeCellDispatch d;
         d.cell_id = "call_0";
         d.tool_name = "read";
         d.outcome = sl::ToolOutcome::kOk;
         b.add(assistant("", {"call_0"}));
         b.add(d);
         b.add(results({"call_0"}));
         b.add(assistant("", {"call_0"}));
         // Only the tool name changes, so both steps print as #0 and the name tells which cell's
         // step was listed.
         d.tool_name = "grep";
         b.add(d);
         b.add(sl::TurnEnd{1, "interrupted"});
       },
       {"assistant:  call(call_0)", "user: result(call_0: done call_0)", "assistant:  call(call_0)",
        "user: error(call_0: " + kCancelled +
            "\nNested steps already run before the interruption:\n#0 grep: ok)",
        "user: NOTICE"}},
      {"one message calling an id twice: its calls take that id's results in order",
       [](LogBuilder& b) {
         // The results for call_0 are used up one per call: "first" goes to the first call and
         // "second" to the second, with c2 matched on its own.
         b.add(assistant("", {"call_0", "call_0", "c2"}));
         b.add(sl::ToolResult{1, 1, "call_0", result("call_0", "first")});
         b.add(sl::ToolResult{1, 1, "call_0", result("call_0", "second")});
         b.add(sl::ToolResult{1, 1, "c2", result("c2", "other")});
         b.add(user("next"));
       },
       {"assistant:  call(call_0) call(call_0) call(c2)",
        "user: result(call_0: first) result(call_0: second) result(c2: other)", "user: next"}},
      {"a result recorded after its call was given up on replaces the synthetic one",
       [](LogBuilder& b) {
         b.add(assistant("", {"c1"}));
         b.add(user("next"));
         // In the cache test this record changes a message that is no longer last: after two
         // records the answer to c1 is an error, after three it is "late", still ahead of "next".
         // Appending alone can't give that, so the cache has to derive again.
         b.add(sl::ToolResult{1, 1, "c1", result("c1", "late")});
       },
       {"assistant:  call(c1)", "user: result(c1: late)", "user: next"}},
  };
  return kCases;
}

TEST(DeriveMessages, ConversationOfSmallLogs) {
  for (const Case& c : small_logs()) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    c.build(b);
    EXPECT_EQ(shapes(derive_messages(b.records())), c.want);
  }
}

// The cache, asked after every record of every small log (so each kind of
// record arrives at the end of a log it has seen), gives what a fresh
// derivation gives.
TEST(ConversationCache, AfterEveryAppendEqualsAFreshDerivation) {
  for (const Case& c : small_logs()) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    c.build(b);
    const Records all = b.records();
    ConversationCache cache;
    // Starts at 0, the empty log, and keeps one cache for all prefixes, so what it holds from n -
    // 1 records is what it extends, or gives up, at n.
    for (size_t n = 0; n <= all.size(); ++n) {
      SCOPED_TRACE("records: " + std::to_string(n));
      const auto cached = cache.messages(all.first(n)).to_vector();
      const auto fresh = derive_messages(all.first(n));
      EXPECT_EQ(shapes(cached), shapes(fresh));
      // Made messages get random ids, so the two lists can't be compared with ==.
      expect_same_conversation(cached, fresh, all.first(n));
    }
    // Asks once more with no record added, which must neither repeat nor lose the results at the
    // end.
    expect_same_conversation(cache.messages(all).to_vector(), derive_messages(all), all);
  }
}

// Lists handed out earlier read the same after the cache appended past
// them and moved to larger blocks (64 messages, then 128, ...).
TEST(ConversationCache, EarlierListsStayUnchangedAsTheLogGrows) {
  LogBuilder b;
  ConversationCache cache;
  std::vector<protocol::MessageList> lists;
  std::vector<std::vector<std::string>> wanted;
  // 150 messages pass both 64 and 128, so the cache changes blocks at least twice on the way.
  for (int i = 0; i < 150; ++i) {
    b.add(i % 2 == 0 ? user("q" + std::to_string(i)) : assistant("a" + std::to_string(i), {}));
    lists.push_back(cache.messages(b.records()));
    // Kept as text made from a separate derivation, so the expected value shares no memory with
    // the list it is later compared to.
    wanted.push_back(shapes(derive_messages(b.records())));
  }
  // Compared only after the loop, when the cache has gone on past every list but the last.
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shapes(lists[i].to_vector()), wanted[i]);
  }
}

// A shorter log than the one seen, and records changed in place after
// reset(), are derived again.
TEST(ConversationCache, ShorterLogAndResetDeriveAgain) {
  LogBuilder b;
  b.add(user("one"));
  b.add(assistant("two", {"c1"}));
  b.add(user("three"));
  std::vector<sl::LogEntry> records = b.records();
  ConversationCache cache;
  (void)cache.messages(records);
  // Two records after three were seen. The cut falls right after the call to c1, so the shorter
  // conversation ends in a made result and "three" must be gone.
  expect_same_conversation(cache.messages(Records(records).first(2)).to_vector(),
                           derive_messages(Records(records).first(2)), records);

  (void)cache.messages(records);
  // The number of records stays the same, so the length gives the cache no hint of this change;
  // reset() has to tell it.
  std::get<sl::Message>(records[0].kind).message = user("changed");
  cache.reset();
  expect_same_conversation(cache.messages(records).to_vector(), derive_messages(records), records);
}

// Messages the derivation makes carry fresh version-4 ids and nothing but
// their role, content and (for the notice) source; copied messages keep
// every field.
TEST(DeriveMessages, MadeMessagesAreFreshAndBare) {
  LogBuilder b;
  Message answer = assistant("x", {"c1"});
  // Model and usage are filled in so that the comparison with the derived copy has more to check
  // than role and content.
  answer.model = "m";
  answer.usage.emplace();
  answer.usage->output_tokens = 2;
  b.add(answer);
  b.add(sl::TurnEnd{1, "interrupted"});
  const auto first = derive_messages(b.records());
  const auto second = derive_messages(b.records());
  // Three messages: the answer, the made result for c1 and the notice. An ASSERT, because the
  // lines below index up to 2.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], answer);
  std::set<std::string> ids;
  for (size_t i = 1; i < 3; ++i) {
    const Message& m = first[i];
    EXPECT_EQ(m.role, Role::kUser);
    EXPECT_EQ(m.id.version(), 4);
    EXPECT_FALSE(m.model || m.rpc_id || m.provider || m.reasoning_effort || m.usage);
    ids.insert(m.id.to_string());
    ids.insert(second[i].id.to_string());
  }
  // Two made messages in each of two derivations give four ids; a smaller set would mean that one
  // was reused.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(first[1].source);
  // Stops the test if the source is missing, since the next line dereferences it.
  ASSERT_TRUE(first[2].source);
  EXPECT_TRUE(std::holds_alternative<protocol::source::TurnInterrupted>(first[2].source->value));
  EXPECT_EQ(kInterruptedTurnNotice.size(), 111u);
  // Sizes count bytes, not characters: the dash in this text takes three bytes in UTF-8, so 53
  // characters make 55.
  EXPECT_EQ(kInterruptedToolCallText.size(), 55u);
}

TEST(DeriveMessages, CompletedTurnsOnly) {
  LogBuilder b;
  EXPECT_TRUE(derive_completed_turn_messages(b.records()).empty());
  b.add(user("one"));
  b.add(assistant("two", {"c1"}));
  b.add(results({"c1"}));
  // Messages alone don't count: without a turn_end the result is empty even though c1 is answered.
  EXPECT_TRUE(derive_completed_turn_messages(b.records()).empty());
  b.add(sl::TurnEnd{1, "completed"});
  b.add(user("unfinished"));
  // Lies after the turn_end, so it is cut off before the repair and c2 gets no made result.
  b.add(assistant("", {"c2"}));
  EXPECT_EQ(shapes(derive_completed_turn_messages(b.records())),
            (std::vector<std::string>{"user: one", "assistant: two call(c1)",
                                      "user: result(c1: done c1)"}));
  // A rewind written after the last completed turn still hides what it
  // killed inside that turn.
  b.add(sl::Rewind{1});
  // The rewind, record 7, kills 2 to 6, and with them the turn_end at 4. That record still marks
  // where the prefix ends, otherwise the result would be empty instead of "one".
  EXPECT_EQ(shapes(derive_completed_turn_messages(b.records())),
            (std::vector<std::string>{"user: one"}));
}

}  // namespace
}  // namespace brelm::derive
