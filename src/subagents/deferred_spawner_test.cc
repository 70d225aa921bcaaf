// The deferred front: its answers before a spawner is installed, and
// every operation forwarded unchanged afterwards (also one made before
// and first awaited after the installation).
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "protocol/message.h"
#include "subagents/deferred_spawner.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
using Texts = std::vector<std::string>;

// Answers every operation with what it was asked, so forwarding shows.
class EchoSpawner final : public tools::SubagentSpawner {
 public:
  bool fresh = false;
  std::vector<std::string> noted;
  bool is_fresh() const override { return fresh; }
  bool supports_structured_output() const override { return false; }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> spawn(
      std::string prompt, std::optional<std::string>, bool, std::optional<std::string>) override {
    co_return tools::SubagentOutcome{"spawned " + prompt, "id-1",
                                     tools::SubagentStopReason::kMaxTokens};
  }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> fork(
      std::string prompt, std::optional<std::string>, bool, std::vector<protocol::Message> seeds,
      std::optional<std::string>) override {
    co_return tools::SubagentOutcome{"forked " + prompt + " " + std::to_string(seeds.size()),
                                     std::nullopt, tools::SubagentStopReason::kCompleted};
  }
  asio::awaitable<tools::SpawnerResult<void>> send_message(std::optional<std::string>,
                                                           std::string id, std::string) override {
    co_return base::Fail("agent " + id + " not found");
  }
  asio::awaitable<tools::SpawnerResult<void>> interrupt(std::optional<std::string>,
                                                        std::string) override {
    co_return tools::SpawnerResult<void>();
  }
  asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> list(
      tools::AgentListScope, std::optional<std::string> caller) override {
    tools::AgentInfo row;
    row.id = caller.value_or("-");
    co_return std::vector<tools::AgentInfo>{row};
  }
  asio::awaitable<void> cancel_children_of(std::string id) override {
    noted.push_back("cancel " + id);
    co_return;
  }
  asio::awaitable<void> cancel_foreground_children_of(std::string id) override {
    noted.push_back("cancel-fg " + id);
    co_return;
  }
  asio::awaitable<std::size_t> interrupt_background_children_of(std::string id) override {
    noted.push_back("interrupt-bg " + id);
    co_return 1;
  }
  void note_job(std::string_view id, const base::Uuid&) override {
    noted.push_back("job " + std::string(id));
  }
  asio::awaitable<tools::SpawnerResult<void>> ensure_child_live(std::string,
                                                                std::string id) override {
    co_return base::Fail("agent " + id + " not found");
  }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> await_child(
      std::string id) override {
    co_return tools::SubagentOutcome{"awaited " + id, std::nullopt,
                                     tools::SubagentStopReason::kAborted};
  }
};

TEST(DeferredSpawner, DefaultsUntilInstalledThenForwardsUnchanged) {
  async::Runtime rt;
  DeferredSpawner deferred;
  const std::string not_yet = "subagent spawner not yet initialized";
  EXPECT_TRUE(deferred.is_fresh());
  EXPECT_TRUE(deferred.supports_structured_output());
  deferred.note_job("a", base::Uuid::new_v4());
  auto spawned =
      async::testing::block_on(rt, deferred.spawn("p", std::nullopt, false, std::nullopt));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), not_yet);
  auto listed =
      async::testing::block_on(rt, deferred.list(tools::AgentListScope::kChildren, std::nullopt));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), not_yet);
  auto ensured = async::testing::block_on(rt, deferred.ensure_child_live("p", "c"));
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), not_yet);
  async::testing::block_on(rt, deferred.cancel_children_of("p"));  // nothing to do, no error

  // An operation made before installation forwards when first awaited.
  asio::awaitable<tools::SpawnerResult<void>> early = deferred.send_message("p", "c", "m");
  auto echo = std::make_shared<EchoSpawner>();
  deferred.set_machine(echo);
  auto sent = async::testing::block_on(rt, std::move(early));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "agent c not found");

  EXPECT_FALSE(deferred.is_fresh());
  EXPECT_FALSE(deferred.supports_structured_output());
  auto again = async::testing::block_on(rt, deferred.spawn("p", std::nullopt, false, std::nullopt));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again,
            (tools::SubagentOutcome{"spawned p", "id-1", tools::SubagentStopReason::kMaxTokens}));
  std::vector<protocol::Message> seeds(2);
  auto forked = async::testing::block_on(
      rt, deferred.fork("q", std::nullopt, true, std::move(seeds), std::nullopt));
  ASSERT_TRUE(forked.ok());
  EXPECT_EQ(forked->result, "forked q 2");
  auto awaited = async::testing::block_on(rt, deferred.await_child("c"));
  ASSERT_TRUE(awaited.ok());
  EXPECT_EQ(awaited->stop_reason, tools::SubagentStopReason::kAborted);
  auto rows =
      async::testing::block_on(rt, deferred.list(tools::AgentListScope::kDescendants, "me"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->at(0).id, "me");
  deferred.note_job("a", base::Uuid::new_v4());
  async::testing::block_on(rt, deferred.cancel_foreground_children_of("p"));
  EXPECT_EQ(async::testing::block_on(rt, deferred.interrupt_background_children_of("p")), 1u);
  EXPECT_EQ(echo->noted, (Texts{"job a", "cancel-fg p", "interrupt-bg p"}));
}

}  // namespace
}  // namespace brelm::subagents
