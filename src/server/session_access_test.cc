/*
 * Builds small logs in memory, record by record, and checks what the log visitors derive from
 * them. The order of the add calls is the order of the log, so each case reads as a history, and
 * some logs are extended after a first check to show how further records change the answer. The
 * number add returns identifies its record, and a rewind takes it as its target.
 */
#include "server/session_access.h"

#include <gtest/gtest.h>

#include "derive/test_log.h"

namespace brelm::server {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;
using derive::test::user;

// The cases vary the id and the started rounds; the rest is fixed, with a limit of 10 that the
// expected counts stay below.
sl::GoalEntry goal_record(const base::Uuid& id, uint64_t rounds) {
  sl::GoalEntry g;
  g.id = id;
  g.revision = 1;
  g.objective = "ship";
  g.phase = "active";
  g.rounds_started = rounds;
  g.max_rounds = 10;
  return g;
}

// A user message marked as a goal's round. The source names the goal by the text of its id, so
// rounds of two goals can share one log.
protocol::Message goal_round(const base::Uuid& id, uint64_t round) {
  return derive::test::with_source(user("go on"), protocol::source::Goal{id.to_string(), 1, round});
}

TEST(SessionAccess, SummaryPiecesSkipRewoundRecords) {
  {
    LogBuilder empty;
    // With no record to take a time from, the fallback 42 comes back.
    const SummaryPieces pieces = summary_pieces(empty.records(), 42);
    EXPECT_EQ(pieces.updated_at, 42);
    EXPECT_TRUE(pieces.blank);
    EXPECT_FALSE(pieces.last_turn_end.has_value());
  }
  LogBuilder log;
  log.add(sl::SessionInit{});
  log.add(sl::TurnEnd{1, "completed"});
  // Kept as the target of the rewind below, which makes the message and the turn end added after
  // this record dead.
  const uint64_t kept = log.add(sl::TurnStart{2});
  log.add(user("hidden"));
  log.add(sl::TurnEnd{2, "interrupted"});
  log.add(sl::Rewind{kept}, 5'000);
  const SummaryPieces rewound = summary_pieces(log.records(), 0);
  EXPECT_TRUE(rewound.blank);  // its only message was rewound
  // The scan passes over the interrupted end of turn 2 and reaches the end of turn 1.
  EXPECT_EQ(rewound.last_turn_end, "completed");
  EXPECT_EQ(rewound.updated_at, 5'000);
  // Added after the rewind, so it lies outside the dead range and clears blank although the
  // message stays hidden.
  log.add(sl::QueuePush{"q-1", {}});
  EXPECT_FALSE(summary_pieces(log.records(), 0).blank);  // a queued prompt counts
}

TEST(SessionAccess, RequestSeenMatchesWholeIds) {
  LogBuilder log;
  protocol::Message m = user("hi");
  m.rpc_id = "req-12";
  log.add(std::move(m));
  log.add(user("no id"));
  EXPECT_TRUE(request_seen(log.records(), "req-12"));
  // Neither a prefix of the stored id nor a longer id that starts with it may match.
  EXPECT_FALSE(request_seen(log.records(), "req-1"));
  EXPECT_FALSE(request_seen(log.records(), "req-123"));
  // The second message has no id at all, which must not count as an empty one.
  EXPECT_FALSE(request_seen(log.records(), ""));
}

TEST(SessionAccess, GoalRoundsAndStandingTodos) {
  const base::Uuid id = base::Uuid::new_v4();
  const base::Uuid other = base::Uuid::new_v4();
  struct Case {
    const char* name;
    uint64_t stored;
    uint64_t own_round;
    uint64_t expected;
  };
  // The larger of the stored count and the goal's own round wins: 2 and 5 give 5, 7 and 5 give 7.
  // If rounds were not matched by goal id, the other goal's 9 would show in both cases.
  for (const Case c : {Case{"raised", 2, 5, 5}, Case{"kept", 7, 5, 7}}) {
    LogBuilder log;
    log.add(sl::GoalCreate{goal_record(id, c.stored)});
    log.add(goal_round(id, c.own_round));
    log.add(goal_round(other, 9));  // another goal's rounds do not count
    const GoalAndTodos found = goal_and_todos(log.records());
    ASSERT_TRUE(found.goal.has_value()) << c.name;
    EXPECT_EQ(found.goal->rounds_started, c.expected) << c.name;
    EXPECT_EQ(found.goal->id, id);
  }

  const std::vector<sl::TodoEntry> a{{"a", "pending"}};
  const std::vector<sl::TodoEntry> b{{"b", "completed"}};
  LogBuilder stale;
  stale.add(sl::TodoUpdate{a});
  stale.add(sl::TurnStart{2});
  stale.add(user("next"));
  // The list was written before turn 2 and its user message, so it no longer stands.
  EXPECT_FALSE(standing_todos(stale.records()).has_value());
  stale.add(sl::TodoUpdate{a});
  stale.add(sl::TodoUpdate{b});
  // The later update replaces the list whole; a is not merged with b.
  EXPECT_EQ(standing_todos(stale.records()), (std::vector<tools::TodoItem>{{"b", "completed"}}));
  EXPECT_FALSE(goal_and_todos(stale.records()).goal.has_value());
}

TEST(SessionAccess, MetadataFromTheNewestSessionInit) {
  LogBuilder none;
  none.add(user("hi"));
  // Holds because the default arguments, ask and workspace-write, equal the policies of a
  // default-constructed SessionMetadata.
  EXPECT_EQ(recover_metadata_from_entries(none.records()), actor::SessionMetadata{});

  LogBuilder log;
  sl::SessionInit first;
  first.cwd = "/old";
  // A value other than the default, so that merging the two records would show as read-only in the
  // sandbox check below.
  first.sandbox_mode = protocol::SandboxMode::kReadOnly;
  log.add(first);
  sl::SessionInit second;
  second.cwd = "/new";
  second.parent_session = "parent";
  second.origin = protocol::SessionOrigin::kSubagent;
  second.continuable = true;
  second.delegation_depth = 2;
  log.add(second);
  const actor::SessionMetadata m = recover_metadata_from_entries(log.records());
  EXPECT_EQ(m.cwd, "/new");
  EXPECT_EQ(m.parent_session, "parent");
  EXPECT_EQ(m.origin, protocol::SessionOrigin::kSubagent);
  EXPECT_TRUE(m.continuable);
  EXPECT_EQ(m.delegation_depth, 2u);
  // Absent policies read as the defaults, not as the older record's.
  EXPECT_EQ(m.sandbox_mode, protocol::SandboxMode::kWorkspaceWrite);
  EXPECT_EQ(m.approval_policy, protocol::ApprovalPolicy::kAsk);
}

}  // namespace
}  // namespace brelm::server
