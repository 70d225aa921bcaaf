/*
 * Wires the built-in tools and a turn harness to one set of stores over a temporary directory,
 * then lets a test play the client that answers questions. The constructor hands the same service
 * objects to the tool registration and to the harness, so what a tool writes is what the turns
 * see. answer() takes questions from the notices channel in order, and results() reads the outcome
 * back from the session log.
 */
#include "tests/agent_tools/harness.h"

#include <filesystem>

#include "agent_tools/goals.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "builtin/builtin.h"
#include "file_tools/local_fs.h"

namespace brelm::agent_tools {

namespace fs = std::filesystem;

AgentToolsHarness::AgentToolsHarness() : goals(std::make_shared<InMemoryGoalStore>(3)) {
  std::tie(sink, notices, hub) = HubQuestionSink::create();
  // The skill catalog is built on this directory, so it is created first.
  fs::create_directories(tmp / "home");
  auto skills = std::make_shared<DiskSkillCatalog>(tmp / "home", std::vector<fs::path>{});
  builtin::BuiltinServices services;
  services.fs = std::make_shared<file_tools::LocalFs>(tmp.path().string(), h.rt.blocking());
  services.questions = sink;
  services.skills = skills;
  services.todos = std::make_shared<InMemoryTodoStore>(false);
  services.goals = goals;
  services.blocking = &h.rt.blocking();
  // The disposers are stored in the harness so that they last as long as it does.
  disposers = builtin::register_all(h.tools, services);
  h.services.fs = services.fs;
  h.services.questions = sink;
  h.services.skills = skills;
  h.services.todo_store = services.todos;
  h.services.goal_store = goals;
  h.config.session.cwd = tmp.path().string();
}

AgentToolsHarness::~AgentToolsHarness() = default;

base::Uuid AgentToolsHarness::session() const { return h.log->session_id(); }

// The coroutine refers to this harness's `notices` and writes through `asked`, so both must
// outlive the returned handle's task. It ends after the last reply, or early if the channel
// closes.
async::JoinHandle<void> AgentToolsHarness::answer(std::vector<tools::AskResult> replies,
                                                  Strings* asked) {
  return async::spawn(
      h.rt.executor(),
      [](async::Receiver<PendingQuestion>& rx, QuestionHub hub,
         std::vector<tools::AskResult> replies, Strings* asked) -> boost::asio::awaitable<void> {
        for (tools::AskResult& reply : replies) {
          std::optional<PendingQuestion> n = co_await rx.recv();
          if (!n) co_return;
          asked->push_back(n->questions.dump());
          const std::string id = n->id;
          // The question is registered before it is answered: the hub finds the pending reply
          // channel by this id.
          EXPECT_TRUE(hub.register_pending(id, n->session_id, std::move(n->reply)));
          EXPECT_TRUE(hub.answer(id, std::move(reply)).ok());
        }
      }(notices, hub, std::move(replies), asked));
}

AgentToolsHarness::Strings AgentToolsHarness::results() const {
  Strings out;
  for (const auto& e : h.log->entries()) {
    if (const auto* r = std::get_if<session_log::ToolResult>(&e.kind)) {
      // Dereferences the rendered text, so each tool result in the log must have one.
      out.push_back(*r->result.rendered);
    }
  }
  return out;
}

}  // namespace brelm::agent_tools
