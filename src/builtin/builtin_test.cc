/*
 * Checks register_all from two sides: which names appear, in which order, as services are added
 * step by step, and whether a registered tool is held back by the sandbox policy when called
 * through the pipeline. The first test reuses one registry and empties it between steps by
 * clearing the returned Disposers. The second gives the pipeline and the tool context the same
 * policy object and runs a single write call.
 */
#include "builtin/builtin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent_tools/goals.h"
#include "agent_tools/questions.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "async/runtime.h"
#include "base/test_files.h"
#include "file_tools/local_fs.h"
#include "shell/local_shell.h"
#include "subagents/deferred_spawner.h"
#include "tools/in_memory_job_registry.h"
#include "web_tools/http_fetch.h"
#include "web_tools/tavily.h"

namespace brelm::builtin {
namespace {

using Names = std::vector<std::string>;

// The composition's attachment store is the server's; read_image only
// needs one to exist here.
class NoAttachments final : public tools::AttachmentStore {
 public:
  boost::asio::awaitable<base::Result<std::string, std::string>> put(std::string,
                                                                     std::string_view) override {
    // The co_return makes this a coroutine, so the failure reaches a caller through the awaitable.
    // The tests here register read_image but don't run it.
    co_return base::Fail(std::string("no attachments here"));
  }
  std::uint64_t max_bytes() const override { return 0; }
};

// A tool exists only when its service does, and the model is offered the
// tools in one fixed order whatever the composition.
TEST(RegisterAll, RegistersWhatItsServicesAllowInTheFixedOrder) {
  // Declared first, so destroyed last: the search service's HTTP client
  // holds I/O objects of this context and must die before it.
  boost::asio::io_context io;
  // The pool and the registry are declared before the services and the Disposer vectors, so they
  // are destroyed after them.
  async::BlockingPool pool(async::BlockingPoolOptions{.threads = 1});
  ToolRegistry reg;
  // With no services nothing is registered, even though plan_mode is true by default.
  EXPECT_TRUE(register_all(reg, {}).empty());
  EXPECT_EQ(reg.size(), 0u);

  base::test::TempDir tmp;
  BuiltinServices services;
  services.jobs = tools::InMemoryJobRegistry::arc();
  std::vector<Disposer> jobs_only = register_all(reg, services);
  EXPECT_EQ(reg.names(), (Names{"job_list", "job_output", "job_kill"}));
  // Dropping the handles unregisters the tools. The next step registers the job tools again, and
  // its exact list of names holds only if the registry starts out empty.
  jobs_only.clear();
  EXPECT_EQ(reg.size(), 0u);

  services.fs = std::make_shared<file_tools::LocalFs>(tmp.path().string(), pool);
  services.shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), tmp.path(),
                                                       protocol::SandboxMode::kDangerFullAccess,
                                                       std::nullopt);
  services.web_search =
      web_tools::TavilySearch::create(io.get_executor(), web_tools::TavilySearch::Options{}).value();
  // fs is present but attachments is not, so present appears and read_image does not: five file
  // tools, present, bash, web_search and three job tools make 11.
  std::vector<Disposer> fs_shell_search = register_all(reg, services);
  EXPECT_EQ(reg.names(), (Names{"read", "write", "edit", "glob", "grep", "present", "bash",
                                "web_search", "job_list", "job_output", "job_kill"}));
  fs_shell_search.clear();

  // create returns a tuple of which just the sink is kept; no question is asked in this test.
  services.questions = std::get<0>(agent_tools::HubQuestionSink::create());
  services.skills = std::make_shared<agent_tools::DiskSkillCatalog>(tmp.path(),
                                                                    std::vector<std::filesystem::path>{});
  services.todos = std::make_shared<agent_tools::InMemoryTodoStore>(false);
  services.goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  // The four new services add seven tools to the 11, and these land between web_search and the job
  // tools although jobs was set first: the order comes from register_all, not from when a service
  // was filled in.
  std::vector<Disposer> all = register_all(reg, services);
  EXPECT_EQ(reg.names(),
            (Names{"read", "write", "edit", "glob", "grep", "present", "bash", "web_search",
                   "ask_user_question", "exit_plan_mode", "skill", "todo_write", "get_goal",
                   "create_goal", "update_goal", "job_list", "job_output", "job_kill"}));
  all.clear();

  // With every service present: the 26 tools. The subagent tools' entries
  // follow the continuable-background flag.
  services.web_fetch = web_tools::HttpFetch::create(io.get_executor()).value();
  services.attachments = std::make_shared<NoAttachments>();
  services.subagents = std::make_shared<subagents::DeferredSpawner>();
  for (const bool continuable : {true, false}) {
    services.delegation = tools::DelegationModes{continuable, continuable};
    // The vector dies at the end of each pass, so the second pass starts with an empty registry
    // and builds the subagent tools anew with the other flags.
    std::vector<Disposer> every = register_all(reg, services);
    EXPECT_EQ(reg.names(),
              (Names{"read", "write", "edit", "glob", "grep", "present", "read_image", "bash",
                     "web_fetch", "web_search", "ask_user_question", "exit_plan_mode", "skill",
                     "todo_write", "get_goal", "create_goal", "update_goal", "job_list",
                     "job_output", "job_kill", "subagent", "subagent_fork", "list_agents",
                     "send_message", "interrupt_agent", "ralph"}));
    for (const char* name : {"subagent", "subagent_fork"}) {
      const std::string description = reg.get(name)->spec().description;
      // Compares two booleans: the phrase must be present when the flag is false and absent when
      // it is true, so text that ignores the flag fails in one of the passes.
      EXPECT_EQ(description.find("waits for the result by default") != std::string::npos,
                !continuable)
          << name << ": " << description;
    }
  }
}

}  // namespace
}  // namespace brelm::builtin

#include "security/rule.h"
#include "tools/pipeline.h"
#include "tools/test_support.h"

namespace brelm::builtin {
namespace {

// A write outside the workspace is refused by the policy before the tool
// runs, with the two sandbox marker lines the model acts on.
TEST(RegisterAll, WriteOutsideTheWorkspaceGetsTheSandboxMarkers) {
  base::test::TempDir tmp;
  // Outside the workspace and every temporary directory.
  const std::string outside = "/usr/brelm-builtin-test-outside.txt";
  async::BlockingPool pool(async::BlockingPoolOptions{.threads = 1});
  BuiltinServices services;
  services.fs = std::make_shared<file_tools::LocalFs>(tmp.path().string(), pool);
  tools::Pipeline pipeline;
  // Held to the end of the test; dropping the handles earlier would remove the write tool before
  // the call.
  auto disposers = register_all(pipeline.registry, services);
  pipeline.security = std::make_shared<security::RuleSecurity>(security::RuleSecurity::with_workspace_root(
      protocol::SandboxMode::kWorkspaceWrite, false, tmp.path()));
  tools::ToolContext ctx;
  ctx.cwd = tmp.path().string();
  ctx.security = pipeline.security;
  tools::ToolCall call{"c1", "write",
                       json::Value(json::Object{{"file_path", json::Value(outside)},
                                                {"content", json::Value("x")}})};
  auto r = tools::testing::run(pipeline.run(call, ctx));
  // A refusal is still a value: the pipeline returns a result with is_error set. An error in r
  // itself would mean that the call produced no result to show the model.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->rendered, security::sandbox_denial(protocol::SandboxMode::kWorkspaceWrite, "operation"));
  // The file could also be missing because the system denied the write, so the rendered text above
  // is what ties the refusal to the policy.
  EXPECT_FALSE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace brelm::builtin
