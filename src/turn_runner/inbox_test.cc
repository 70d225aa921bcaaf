// The inbox keeps steering and queued prompts apart, finds queued prompts
// by id and hands every message out exactly once, also under concurrency.
#include "turn_runner/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "turn_runner/turn_runner.h"  // the header compiles on its own

namespace brelm::turn_runner {
namespace {

Message msg(std::string text, std::optional<std::string> rpc_id = std::nullopt) {
  Message m = Message::create(protocol::Role::kUser,
                              {protocol::message::ContentBlock::text(std::move(text))});
  m.rpc_id = std::move(rpc_id);
  return m;
}

std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.text());
  return out;
}

using Texts = std::vector<std::string>;

// Groups [a1, a2] and [b1], with a shared id "dup" in both groups and an id
// only a next-step message carries.
Inbox two_groups() {
  Inbox in;
  in.push_next_turn_group({msg("a1", "a"), msg("a2", "dup")});
  in.push_next_turn_group({});  // dropped
  in.push_next_turn_group({msg("b1", "dup"), msg("b2", "b")});
  in.push_next_step(msg("s1", "step-only"));
  return in;
}

// Held groups wait for the user: a ready claim leaves them, in order, and
// takes what was queued after them; a take by id and a whole claim move
// them.
TEST(Inbox, HeldGroupsStayThroughAReadyClaim) {
  Inbox in;
  EXPECT_FALSE(in.hold_all());
  in.push_next_turn_group({msg("a", "a")});
  in.push_next_turn_group({msg("b", "b")});
  EXPECT_TRUE(in.hold_all());
  in.push_next_turn_group({msg("c", "c")});
  in.push_next_turn_group({msg("d", "d")}, true);
  EXPECT_EQ(texts(in.claim_ready_turn()), (Texts{"c"}));
  EXPECT_TRUE(in.claim_ready_turn().empty());
  EXPECT_EQ(texts(*in.take_next_turn("b")), (Texts{"b"}));
  EXPECT_EQ(texts(in.claim_next_turn()), (Texts{"a", "d"}));
  EXPECT_TRUE(in.is_empty());

  // A release lets one held group go, where it stands; once only.
  for (const char* id : {"e", "f", "g"}) in.push_next_turn_group({msg(id, id)}, true);
  in.push_next_turn_group({msg("h", "h")});
  EXPECT_EQ(in.release("f"), Inbox::Release::kReleased);
  EXPECT_EQ(in.release("f"), Inbox::Release::kNotHeld);
  EXPECT_EQ(in.release("h"), Inbox::Release::kNotHeld);
  EXPECT_EQ(in.release("x"), Inbox::Release::kNotQueued);
  EXPECT_EQ(texts(in.claim_ready_turn()), (Texts{"f", "h"}));
  EXPECT_EQ(texts(in.claim_next_turn()), (Texts{"e", "g"}));
}

TEST(Inbox, ClaimFlattensGroupsInOrderOnceAndLeavesTheSteps) {
  Inbox in = two_groups();
  Inbox shared = in;  // copies share one state
  EXPECT_EQ(texts(shared.claim_next_turn()), (Texts{"a1", "a2", "b1", "b2"}));
  EXPECT_TRUE(in.claim_next_turn().empty());
  EXPECT_FALSE(in.is_empty());
  EXPECT_EQ(texts(in.take_next_steps()), (Texts{"s1"}));
  EXPECT_TRUE(in.take_next_steps().empty());
  EXPECT_TRUE(in.is_empty());
}

TEST(Inbox, EditsByIdActOnTheFirstMatchOfTheQueueOnly) {
  struct Case {
    const char* name;
    std::string id;
    enum Op { kTake, kRemove, kReplace } op;
    bool found;
    Texts taken;  // kTake: the group handed out
    Texts left;   // what a claim returns afterwards
  };
  const Case cases[] = {
      {"take second of group", "dup", Case::kTake, true, {"a1", "a2"}, {"b1", "b2"}},
      {"take later group", "b", Case::kTake, true, {"b1", "b2"}, {"a1", "a2"}},
      {"take unknown", "zz", Case::kTake, false, {}, {"a1", "a2", "b1", "b2"}},
      {"take step-only id", "step-only", Case::kTake, false, {}, {"a1", "a2", "b1", "b2"}},
      {"take prefix is no match", "du", Case::kTake, false, {}, {"a1", "a2", "b1", "b2"}},
      {"remove earlier dup", "dup", Case::kRemove, true, {}, {"b1", "b2"}},
      {"remove step-only id", "step-only", Case::kRemove, false, {}, {"a1", "a2", "b1", "b2"}},
      {"replace earlier dup in place", "dup", Case::kReplace, true, {}, {"a1", "new", "b1", "b2"}},
      {"replace unknown", "zz", Case::kReplace, false, {}, {"a1", "a2", "b1", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox in = two_groups();
    switch (c.op) {
      case Case::kTake: {
        auto g = in.take_next_turn(c.id);
        EXPECT_EQ(g.has_value(), c.found);
        if (g) {
          EXPECT_EQ(texts(*g), c.taken);
        }
        break;
      }
      case Case::kRemove:
        EXPECT_EQ(in.remove_next_turn(c.id), c.found);
        break;
      case Case::kReplace:
        EXPECT_EQ(in.replace_next_turn(c.id, msg("new", "new-id")), c.found);
        break;
    }
    EXPECT_EQ(texts(in.claim_next_turn()), c.left);
    EXPECT_EQ(texts(in.take_next_steps()), (Texts{"s1"}));
  }
}

TEST(Inbox, MessagesWithoutIdAreNeverFound) {
  Inbox in;
  in.push_next_turn_group({msg("x")});
  EXPECT_FALSE(in.take_next_turn(""));
  EXPECT_FALSE(in.replace_next_turn("", msg("y")));
  EXPECT_EQ(texts(in.claim_next_turn()), (Texts{"x"}));
}

// Producers push groups and steps while a consumer holds, claims the
// ready groups or all of them, and takes: every message comes out exactly
// once, and no group is ever split between two claims.
TEST(Inbox, ConcurrentPushesAndClaimsLoseAndSplitNothing) {
  constexpr int kProducers = 4;
  constexpr int kGroups = 500;
  Inbox in;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int g = 0; g < kGroups; ++g) {
        std::string id = std::to_string(p) + "-" + std::to_string(g);
        in.push_next_turn_group({msg(id + "/0", id), msg(id + "/1"), msg(id + "/2")});
        in.push_next_step(msg("step " + id));
        if (g % 7 == 0) in.remove_next_turn(id);  // may or may not find it
      }
      done.fetch_add(1);
    });
  }
  std::set<std::string> seen_groups;
  size_t steps = 0;
  size_t claimed_groups = 0;
  int round = 0;
  auto drain = [&](bool all) {
    ++round;
    if (round % 3 == 0) (void)in.hold_all();
    std::vector<Message> claimed = all || round % 2 == 0 ? in.claim_next_turn() : in.claim_ready_turn();
    ASSERT_EQ(claimed.size() % 3, 0u);
    for (size_t i = 0; i < claimed.size(); i += 3) {
      std::string id = *claimed[i].rpc_id;
      EXPECT_EQ(claimed[i + 1].text(), id + "/1");
      EXPECT_EQ(claimed[i + 2].text(), id + "/2");
      EXPECT_TRUE(seen_groups.insert(id).second) << id;
      ++claimed_groups;
    }
    steps += in.take_next_steps().size();
  };
  while (done.load() < kProducers) drain(false);
  for (auto& t : producers) t.join();
  drain(true);
  EXPECT_EQ(steps, size_t{kProducers * kGroups});
  EXPECT_LE(claimed_groups, size_t{kProducers * kGroups});
  EXPECT_TRUE(in.is_empty());
}

}  // namespace
}  // namespace brelm::turn_runner
