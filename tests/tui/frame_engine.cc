/*
 * Wraps the turn harness and hands out its parts, all of which belong to the Engine's state and,
 * apart from the shared log, are lent rather than given.
 */
#include "tests/tui/frame_engine.h"

#include <string>

#include "agent/test_support.h"
#include "tests/tui/frame_recording.h"

namespace brelm::tui::testing {

// Defined here so that the header needs only forward declarations.
struct Engine::State {
  explicit State(uint32_t context_window) : h(agent::test::WireApi::kChatCompletions, context_window) {}
  agent::test::TurnHarness h;
};

Engine::Engine(uint32_t context_window, std::shared_ptr<tools::ApprovalSink> approvals)
    : state_(std::make_unique<State>(context_window)) {
  agent::test::TurnHarness& h = state_->h;
  h.add_probe("read", false);
  h.add_probe("mcp__files__delete", false);
  h.services.approval_sink = std::move(approvals);
  h.config.session.cwd = std::string(kWorkspace);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Engine::~Engine() = default;

brelm::testing::ScriptedProvider& Engine::provider() { return state_->h.provider; }
async::Runtime& Engine::runtime() { return state_->h.rt; }
std::shared_ptr<persistence::SessionLog> Engine::log() const { return state_->h.log; }
const config::Config& Engine::config() const { return state_->h.config; }

// The empty deleter makes this a borrowed pointer: holding it does not keep the machine alive.
std::shared_ptr<turn_runner::TurnRunner> Engine::runner() {
  // The harness owns the machine and outlives every session of a recording.
  return std::shared_ptr<turn_runner::TurnRunner>(&state_->h.machine(), [](turn_runner::TurnRunner*) {});
}

}  // namespace brelm::tui::testing
