// The turn engine of the recorded sessions: agent::test::TurnHarness (the
// real turn machine over the scripted provider, route "route-a" and model
// "m", an in-memory log) behind a small face, so that the recorder's
// driver does not parse the engine's headers. Probe tools "read" and
// "mcp__files__delete" (the second asks for approval) answer "ok <name>".
#pragma once

#include <cstdint>
#include <memory>

namespace brelm::async {
class Runtime;  // async/runtime.h
}  // namespace brelm::async
namespace brelm::config {
struct Config;  // config/config.h
}  // namespace brelm::config
namespace brelm::persistence {
class SessionLog;  // persistence/session_log.h
}  // namespace brelm::persistence
namespace brelm::testing {
class ScriptedProvider;  // tests/support/scripted_provider.h
}  // namespace brelm::testing
namespace brelm::tools {
class ApprovalSink;  // tools/approval.h
}  // namespace brelm::tools
namespace brelm::turn_runner {
class TurnRunner;  // turn_runner/turn_runner.h
}  // namespace brelm::turn_runner

namespace brelm::tui::testing {

class Engine {
 public:
  // `context_window`: the model's; `approvals`: where calls ask.
  Engine(uint32_t context_window, std::shared_ptr<tools::ApprovalSink> approvals);
  ~Engine();

  brelm::testing::ScriptedProvider& provider();
  async::Runtime& runtime();
  std::shared_ptr<persistence::SessionLog> log() const;
  // The session's configuration (its workspace is kWorkspace).
  const config::Config& config() const;
  // The turn machine; lives as long as the engine.
  std::shared_ptr<turn_runner::TurnRunner> runner();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brelm::tui::testing
