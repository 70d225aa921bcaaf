// The shared turn machine as the session actors' TurnRunner: a turn gets
// the session's ordered event sender, its log, its settings and the
// steering that the actor puts into the session's inbox.
#pragma once

#include <memory>

#include "agent/machine.h"
#include "turn_runner/turn_runner.h"

namespace brelm::app {

class MachineTurnRunner final : public turn_runner::TurnRunner {
 public:
  explicit MachineTurnRunner(std::shared_ptr<agent::TurnMachine> machine)
      : machine_(std::move(machine)) {}

  boost::asio::awaitable<void> run_turn(protocol::op::Submit prompt,
                                        turn_runner::EventSender events,
                                        turn_runner::SessionLogHandle log, config::Config config,
                                        turn_runner::Inbox inbox) override;
  void purge_session(std::string_view session_id) override;
  void set_plan_mode(std::string_view session_id, bool active) override;
  // The turn machine generates titles as part of a turn; there is no
  // separate refresh yet, so this ends at once.
  boost::asio::awaitable<void> refresh_session_title(turn_runner::EventSender events,
                                                     turn_runner::SessionLogHandle log) override;
  void abort_session_title(std::string_view session_id) override;

  const std::shared_ptr<agent::TurnMachine>& machine() const { return machine_; }

 private:
  std::shared_ptr<agent::TurnMachine> machine_;
};

}  // namespace brelm::app
