/*
 * Two tests check what a control request reports or refuses. The first builds a session log in
 * memory and counts the conversation entries a rewind to a given point would discard. The second
 * sends requests through the real dispatcher against a hand-built server state, with a fake model
 * adapter and no live actor, and checks the error replies and that nothing was stored.
 */
#include <gtest/gtest.h>

#include <memory>

#include "actor/registry.h"
#include "async/runtime.h"
#include "derive/test_log.h"
#include "llm/error.h"
#include "routes/registry.h"
#include "routes/test_adapter.h"
#include "rpc/dispatch.h"
#include "rpc/rewind.h"
#include "server/state.h"

namespace brelm::rpc {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;

// Dead ranges left by earlier rewinds are computed from the same records, and the count runs up to
// the last record's seq, or 0 for an empty log. The lower bound is exclusive: the record at at_seq
// itself is kept.
uint64_t rewound(const LogBuilder& log, uint64_t at_seq) {
  const derive::Records records(log.records());
  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  return count_rewound_entries(records, at_seq, records.empty() ? 0 : records.back().seq, dead);
}

// A turn's records weigh 5 of 8; a second rewind to an earlier point does
// not count what the first one cut, nor the first rewind record.
TEST(RewindCount, ConversationRecordsOnlyAndNeverTwice) {
  LogBuilder log;
  log.add(derive::test::user("before"));
  const uint64_t kept = log.add(sl::SessionRename{"t", sl::RenameSource::kUser});
  log.add(sl::TurnStart{1});
  log.add(derive::test::user("hello"));
  sl::Usage usage;
  usage.turn = 1;
  usage.step = 1;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  log.add(usage);
  log.add(sl::FirstToken{1, 1, std::nullopt});
  log.add(sl::ToolCall{.turn = 1, .step = 1, .call_id = "c1", .name = "bash", .arguments = {}, .arguments_text = std::nullopt});
  log.add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "ok")});
  log.add(sl::StreamEnd{1, 1, 0, 0});
  const uint64_t head = log.add(sl::TurnEnd{1, "completed"});
  // Eight records follow the rename, from turn_start to turn_end, and five of them count. Nothing
  // follows the head, so rewinding there discards nothing.
  EXPECT_EQ(rewound(log, kept), 5u);
  EXPECT_EQ(rewound(log, head), 0u);

  log.add(sl::Rewind{kept});
  log.add(sl::TurnStart{2});
  EXPECT_EQ(rewound(log, 1), 1u);  // only the new turn_start: the rename weighs 0
  EXPECT_EQ(rewound(log, 0), 2u);  // and the first message
}

// What a served binary cannot show: its build profile allows every mode,
// and no route it builds checks a credential when a model is chosen. A
// session registered without an actor stands for a live one.
TEST(ControlRefusals, BuildProfileAndExpiredSignIn) {
  async::Runtime rt({.worker_threads = 1});
  server::AppState state;
  state.registry = std::make_shared<actor::ActorRegistry>();
  ASSERT_TRUE(state.registry->insert_if_absent("s", std::make_shared<actor::AgentEntry>()));
  state.llm = routes::LlmRegistry::create();
  auto signed_in = std::make_shared<routes::testing::FakeAdapter>(
      "signed-in", llm::ModelList{routes::testing::model("m")});
  signed_in->prepare_error = llm::LlmError::oauth_session_expired("acme-login");
  ASSERT_TRUE(state.llm->register_adapter(signed_in, false));
  // Bound by reference, so the limits set below land in the state that dispatch reads.
  config::BuildProfile& profile = state.config.build_profile;
  profile.allowed_sandbox_modes = {protocol::SandboxMode::kReadOnly};
  profile.allowed_approval_policies = {protocol::ApprovalPolicy::kAsk};
  profile.allowed_agent_modes = {protocol::AgentMode::kStandard};
  // Takes its arguments by value, so adding the session id leaves the case table untouched.
  // block_on finishes each request before the next assertion reads the state.
  auto call = [&](const std::string& method, json::Object args) {
    args.insert_or_assign("session_id", "s");
    return rt.block_on(dispatch(method, std::nullopt, json::Value(std::move(args)), state));
  };

  struct Case {
    json::Object args;
    const char* message;
  };
  // The first two cases each break two limits, and the expected message pins which is reported:
  // sandbox before approval, approval before agent mode. The third passes an allowed sandbox mode,
  // so only the agent mode can be refused.
  const Case kCases[] = {
      {{{"sandbox_mode", "danger-full-access"}, {"approval_policy", "never"}},
       "sandbox mode denied by build profile"},
      {{{"approval_policy", "never"}, {"agent_preset", "minimal"}},
       "approval policy denied by build profile"},
      {{{"sandbox_mode", "read-only"}, {"agent_preset", "minimal"}},
       "agent mode denied by build profile"},
  };
  for (const Case& c : kCases) {
    const protocol::RemoteResult reply = call("session/update-config", c.args);
    ASSERT_FALSE(reply.is_ok()) << c.message;
    EXPECT_EQ(reply.error().code, "gateway/bad-request");
    EXPECT_EQ(reply.error().message, c.message);
  }
  // Refused before any change.
  EXPECT_EQ(state.registry->get_metadata("s")->sandbox_mode, actor::SessionMetadata{}.sandbox_mode);

  // The adapter does list model "m", so the refusal comes from its prepare error and not from an
  // unknown model.
  const protocol::RemoteResult expired =
      call("session/select-model", {{"provider", "signed-in"}, {"model", "m"}});
  ASSERT_FALSE(expired.is_ok());
  EXPECT_EQ(expired.error().code, "credentials/oauth-session-expired");
  EXPECT_EQ(expired.error().message, "oauth session expired for 'acme-login' -- re-login required");
  // Must stop the test on failure, since the next line dereferences the details.
  ASSERT_TRUE(expired.error().details);
  EXPECT_EQ(json::to_string(*expired.error().details), R"({"source_id":"acme-login"})");
  EXPECT_FALSE(state.registry->get_model_selection("s"));
}

}  // namespace
}  // namespace brelm::rpc
