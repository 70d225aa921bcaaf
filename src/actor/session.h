// A live session's actor: its creation, its submission loop and the
// handling of its operations.
//
// session_create makes a session live: it builds the session's channels
// (protocol/session_channels.h), its inbox, stream buffer, model selection
// and display queue, starts two tasks, the event bridge and the submission
// loop, and registers the session.
//
// The submission loop takes Ops one at a time, in arrival order, each to
// completion before the next, and keeps at most one turn running, each as
// a task of its own through the shared TurnRunner:
//   Submit     idle: starts a turn with every queued group, then its own
//              messages; during a turn: queued as one next-turn group (its
//              model and time zone are dropped)
//   Steer      during a turn: next-step input; idle: starts a turn when
//              the message has an rpc_id or comes from a job notice, a
//              settled subagent or another agent, else dropped
//   Inject     during a turn: a user message as next-step input; idle:
//              dropped
//   Cancel     stops the running turn, closes it in the log and goes Idle;
//              queued input stays queued
//   Shutdown   stops the running turn, publishes Shutdown and ends the loop
//   RefreshTitle / AbortTitle   start a title refresh / abort the title
//              task, through the runner
//   UpdateConfig  changes the settings later turns start with
// When a turn ends, the loop goes Idle and starts one turn with everything
// queued meanwhile (or, with nothing queued, with steering that came too
// late for the ended turn), removing it from the display queue.
//
// Stopping a turn aborts its task and waits for its end at most 5 seconds
// on the registry's timer; a task that ignores the abort is left to finish
// on its own and may no longer report. An exception escaping a turn ends
// that turn with reason "error", not the actor.
//
// The loop ends on Shutdown or once every sender of its operations is gone
// (a running turn then finishes on its own); the bridge ends once every
// sender of ordered events is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor/registry.h"
#include "base/result.h"
#include "turn_runner/turn_runner.h"

namespace brelm::config {
struct Config;
}

namespace brelm::actor {

struct ActorError {
  enum class Kind : uint8_t { kShutDown, kAlreadyExists, kNotFound };
  Kind kind = Kind::kShutDown;
  // "agent shut down", "session already exists", "session not found".
  std::string_view message() const;
  friend bool operator==(const ActorError&, const ActorError&) = default;
};

// Makes the session live under `session_id` and publishes the id list;
// the registry also finds it by its log's id. The model selection starts
// as the newest one recorded in `log`. Must run on the runtime (it spawns
// there); never suspends. Fails with kAlreadyExists, with no effect, when
// the id is live already, or when a live session (under any id) runs on
// the same log: two actors over one log would both write it (also when
// another creation won the race).
boost::asio::awaitable<base::Result<ActorHandles, ActorError>> session_create(
    ActorRegistry& registry, config::Config config, std::string session_id,
    SessionMetadata metadata, std::shared_ptr<turn_runner::TurnRunner> runner,
    SessionLogHandle log);

// The session tasks alive in this process: submission loops (with the
// actor state they own) and event bridges that have not ended. A live
// session has one of each; once it is removed from the registry and its
// handles are dropped, both end. For leak checks in tests and benchmarks.
struct LiveActorTasks {
  std::size_t loops = 0;
  std::size_t bridges = 0;
  friend bool operator==(const LiveActorTasks&, const LiveActorTasks&) = default;
};
LiveActorTasks live_actor_tasks();

// Closes the last turn of a log that no session drives when nothing closed
// it (the process that ran it died in the turn): `turn_end` "completed"
// when the turn's newest `step_end` says the turn was completing, else
// "interrupted", marked `cut` (why it stopped is not known). What the dead
// process left waiting is settled first, as a withdrawn entry is: each
// approval and question without a settlement "cancelled", a compaction
// without its end ended with the error "interrupted" (a manual one, run
// outside any turn, too). True when it closed a turn. Never suspends; a
// failed append is ignored. session_create does it for the log it is given, so a resumed
// session's next turn never starts inside a dead one.
bool close_cut_turn(persistence::SessionLogStore& log);

// Closes, after its task was stopped, the log's current turn unless the
// last 20 records already close it: `turn_end` "completed" when the
// turn's newest `step_end` says the turn was completing, else
// "interrupted", and TurnEnded on `events`. Failures are ignored.
boost::asio::awaitable<void> turn_outcome_report(const SessionLogHandle& log,
                                                 const turn_runner::EventSender& events);

}  // namespace brelm::actor
