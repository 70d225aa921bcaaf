// The shared tables of the agent component under concurrent use: title tasks
// launched, aborted and forgotten from several threads at once, the
// per-session instruction states, and a plan-mode switch flipped while
// calls are being judged. Run under ThreadSanitizer (-DTSAN=ON).
#include <gtest/gtest.h>

#include <thread>

#include "agent/titles.h"
#include "async/runtime.h"
#include "persistence/session_log.h"
#include "protocol/session.h"
#include "tools/plan_mode_security.h"

namespace brelm::agent {
namespace {

namespace sl = session_log;
using namespace std::chrono_literals;

constexpr int kThreads = 4;
// With 4 threads this makes 4 * 200 = 800 title operations and, at five times the rounds, 4 * 1000
// = 4000 operations on the instruction states.
constexpr int kRounds = 200;

TEST(AgentStress, TitleTasksFromManyThreads) {
  // Declared before `tasks`, and so destroyed after it: the title tasks run on this runtime's
  // executor.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto registry = routes::LlmRegistry::create();  // no route: every call fails at once
  std::vector<std::shared_ptr<persistence::SessionLog>> logs;
  for (int i = 0; i < 3; ++i) {
    logs.push_back(persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4()));
    auto m = protocol::Message::create(protocol::Role::kUser,
                                       {protocol::message::ContentBlock::text("task " + std::to_string(i))});
    ASSERT_TRUE(logs.back()->append_best_effort(sl::Message{0, 0, m}).ok());
  }
  auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
  TitleTasks tasks(rt.executor());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads already run; the rest
    // is shared by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto& log = logs[(t + r) % logs.size()];
        switch ((t * 7 + r) % 3) {
          case 0:
            tasks.launch({{"none", "m", std::nullopt}, registry, log, tx, r % 2 == 0, false});
            break;
          case 1: tasks.abort(log->session_id().to_string()); break;
          default: tasks.forget(log->session_id().to_string()); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined, so no launch can follow this abort before the titles are read.
  for (auto& log : logs) tasks.abort(log->session_id().to_string());
  // Nothing was titled: the route does not exist.
  for (auto& log : logs) EXPECT_EQ(log->title(), std::nullopt);
}

// Has no expectations of its own: it passes when the calls finish without a crash or a race
// report.
TEST(AgentStress, InstructionStatesFromManyThreads) {
  InstructionStates states;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds * 5; ++r) {
        // Five ids shared by four threads make them meet on the same entries. Thread 0 erases s0
        // in round 0 and writes it in round 5, as 5 % 3 is 2.
        const std::string session = "s" + std::to_string(r % 5);
        if ((t + r) % 3 == 0) {
          states.erase(session);
        } else {
          // `v` is a copy, changed outside the table and put back whole. Another thread may erase
          // or replace the entry in between; the later put then wins.
          auto v = states.get(session);
          v["AGENTS.md"] = {"AGENTS.md", std::to_string(r), "d", "t"};
          states.put(session, std::move(v));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Allows whatever it is asked, so a denial seen in the test below can only come from the plan-mode
// wrapper around it.
class AllowAll final : public security::Security {
 public:
  boost::asio::awaitable<security::CheckResult> check(std::string_view, const json::Value&) const override {
    co_return security::SecurityDecision::allow();
  }
  boost::asio::awaitable<security::CheckResult> check_under_mode(std::string_view, const json::Value&,
                                                          security::SandboxMode) const override {
    co_return security::SecurityDecision::allow();
  }
  security::SandboxMode sandbox_mode() const override { return security::SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }
};

TEST(AgentStress, PlanModeFlippedWhileCallsAreJudged) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto state = tools::PlanModeState::make(false);
  auto policy = tools::PlanModeSecurity::arc(std::make_shared<AllowAll>(), state);
  std::atomic<bool> done{false};
  // The one thread that writes the switch, so reading it and setting the opposite loses no update.
  std::thread flipper([&] {
    while (!done) state->set_active(!state->active());
  });
  const json::Value args(json::Object{});
  // Decisions are compared whole, so the refusal is built for the same tool name that is checked
  // below.
  const auto refusal = security::SecurityDecision::deny(tools::plan_mode_refusal("write"));
  for (int r = 0; r < kRounds; ++r) {
    auto decision = rt.block_on(policy->check("write", args));
    ASSERT_TRUE(decision.ok());
    // Either answer is right, depending on the state at the moment of the check; a decision that
    // is neither of the two fails.
    EXPECT_TRUE(*decision == security::SecurityDecision::allow() || *decision == refusal);
  }
  // Set before the join, as the flipper loops until it sees this flag.
  done = true;
  flipper.join();
}

}  // namespace
}  // namespace brelm::agent
