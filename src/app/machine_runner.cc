/*
 * Runs a session's turn on the shared turn machine by packing its sender, log, settings and inbox
 * into one TurnIo. The machine pulls steering through two callbacks over one mutex-guarded buffer:
 * the query drains the inbox into it, and the take empties the buffer and then the inbox. Both
 * callbacks share ownership of the buffer, so it lives as long as either does.
 */
#include "app/machine_runner.h"

#include <deque>
#include <mutex>

namespace brelm::app {

boost::asio::awaitable<void> MachineTurnRunner::run_turn(protocol::op::Submit prompt,
                                                         turn_runner::EventSender events,
                                                         turn_runner::SessionLogHandle log,
                                                         config::Config config,
                                                         turn_runner::Inbox inbox) {
  // Steering taken out of the inbox to answer "is any waiting?" is kept
  // here until the turn takes it, so that none is lost or reordered.
  struct Steering {
    std::mutex mu;
    std::vector<protocol::Message> held;
  };
  auto steering = std::make_shared<Steering>();
  agent::TurnIo io;
  io.events = std::move(events);
  io.log = std::move(log);
  io.config = std::move(config);
  io.take_steered = [steering, inbox]() mutable {
    std::lock_guard lock(steering->mu);
    std::vector<protocol::Message> out = std::move(steering->held);
    // A moved-from vector has unspecified contents; clearing it ensures that no message is taken
    // twice.
    steering->held.clear();
    // Held messages left the inbox earlier, so they go first: with a held and b, c still in the
    // inbox, the turn gets a, b, c.
    for (auto& m : inbox.take_next_steps()) out.push_back(std::move(m));
    return out;
  };
  io.steered_waiting = [steering, inbox]() mutable {
    std::lock_guard lock(steering->mu);
    for (auto& m : inbox.take_next_steps()) steering->held.push_back(std::move(m));
    return !steering->held.empty();
  };
  co_await machine_->run_turn(std::move(prompt), std::move(io));
}

void MachineTurnRunner::purge_session(std::string_view session_id) {
  machine_->purge_session(std::string(session_id));
}

void MachineTurnRunner::set_plan_mode(std::string_view session_id, bool active) {
  machine_->set_plan_mode(std::string(session_id), active);
}

boost::asio::awaitable<void> MachineTurnRunner::refresh_session_title(
    turn_runner::EventSender, turn_runner::SessionLogHandle) {
  co_return;
}

void MachineTurnRunner::abort_session_title(std::string_view session_id) {
  machine_->abort_session_title(std::string(session_id));
}

}  // namespace brelm::app
