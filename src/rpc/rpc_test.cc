#include <gtest/gtest.h>

#include "derive/test_log.h"
#include "rpc/dispatch.h"
#include "rpc/live.h"
#include "rpc/summaries.h"

namespace brelm::rpc {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;

sl::QueuePush push(std::string id, std::string text) {
  return sl::QueuePush{std::move(id), {protocol::content::ContentBlock::text(std::move(text))}};
}

std::vector<std::string> ids_of(const std::vector<protocol::SessionQueuedItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.item_id);
  return out;
}

TEST(ReconstructQueue, DeliveredEditedAndRemovedItems) {
  LogBuilder delivered;
  delivered.add(push("A", "a"));
  delivered.add(push("B", "b"));
  protocol::Message taken = derive::test::user("a");
  taken.rpc_id = "A";
  delivered.add(std::move(taken));
  EXPECT_EQ(ids_of(reconstruct_queue(delivered.records())), std::vector<std::string>{"B"});

  LogBuilder edited;
  edited.add(push("A", "old"));
  edited.add(sl::QueueEdit{"A", {protocol::content::ContentBlock::text("new")}});
  edited.add(sl::QueueRemove{"B"});
  edited.add(push("C", "c"));
  edited.add(sl::QueueRemove{"C"});
  const auto queue = reconstruct_queue(edited.records());
  ASSERT_EQ(ids_of(queue), std::vector<std::string>{"A"});
  EXPECT_EQ(queue[0].content, (std::vector{protocol::content::ContentBlock::text("new")}));
  EXPECT_FALSE(queue[0].is_steer);
}

TEST(SessionSummaries, NewestFirstThenIdBytes) {
  auto summary = [](std::string id, int64_t created, std::optional<int64_t> updated) {
    protocol::SessionSummary s;
    s.session_id = std::move(id);
    s.created_at = created;
    s.updated_at = updated;
    return s;
  };
  std::vector<protocol::SessionSummary> list{summary("b", 1, 50), summary("ab", 1, 50),
                                             summary("a", 1, 50), summary("old", 10, std::nullopt),
                                             summary("new", 1, 90)};
  sort_session_summaries(list);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "a", "ab", "b", "old"}));
}

TEST(Dispatch, MethodNamesAreExact) {
  EXPECT_TRUE(is_method_name("session/prompt"));
  EXPECT_TRUE(is_method_name("mcp/auth/complete"));
  for (const char* name : {"Session/prompt", "session/prompt ", "session/prompt/", "",
                           "session/follow", "session/state"}) {
    EXPECT_FALSE(is_method_name(name)) << name;
  }
}

TEST(SessionCwd, AbsoluteBlankAndLinked) {
  EXPECT_EQ(*normalize_session_cwd(std::nullopt), std::nullopt);
  EXPECT_EQ(*normalize_session_cwd(" \t"), std::nullopt);
  EXPECT_EQ(*normalize_session_cwd("/no/such/dir/x"), "/no/such/dir/x");
  EXPECT_EQ(normalize_session_cwd("rel").error(),
            "cwd must be an absolute path: rel (relative paths anchor unpredictably to the "
            "server's launch directory)");
}

}  // namespace
}  // namespace brelm::rpc
