// InProcessSpawner: the subagent spawner that runs every child as an
// ordinary session of the process's actor registry, on the same turn
// runner as every other session.
//
// A child session's lineage lives in its own log (session_init with origin
// "subagent", its parent, root, depth and mode) and in a subagent_catalog
// record of its parent's log; the spawner's table of children is only what
// it holds while the process runs. A continuable child survives a restart
// as long as its log is on disk: a message from its parent, or
// ensure_child_live, re-creates it from the log.
//
// Who may address whom: a caller messages (and brings back) only its
// direct continuable children, a continuable child messages its live
// direct parent, and a caller interrupts only its descendants. Refusals
// are one line of text beginning "UNAUTHORIZED: ".
//
// Sessions are named by their log's id (the lower-case hyphenated UUID);
// a parent registered under another key (the headless run's name, a
// host's id) is found through the registry's lookup by log id. A target
// id written in another UUID form (upper case, braces, URN) is taken in
// its canonical form.
//
// After each turn of a continuable child that has a parent, a settlement
// watcher (one per child session instance, ended when the child's event
// broadcast closes) sends the parent one message saying how the turn ended
// and quoting the child's closing words: steered into the parent's running
// turn, or as a new prompt of an idle parent.
//
// Construction: the constructor, then the setters once at start-up (until
// set_registry the spawner has an empty registry of its own, so every
// parent counts as not live; without a log factory children live in
// memory; without a job registry no settlement asks about job waiters).
// Thread-safe: every operation may be called from any task, concurrently;
// no lock is held across a suspension. The asynchronous operations run in
// the caller's task, except the watchers and the interrupt a dropped
// foreground waiter posts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/agent_services.h"

namespace brelm::actor {
class ActorRegistry;  // registry.h
}
namespace brelm::agent {
class TurnMachine;  // machine.h
}
namespace brelm::config {
struct Config;  // config.h
}
namespace brelm::persistence {
class SessionLogFactory;  // factory.h
class SessionLogStore;    // session_log.h
}  // namespace brelm::persistence
namespace brelm::protocol {
struct ModelSelection;  // settings.h
}
namespace brelm::protocol::event {
struct TurnEndReason;  // session.h
}
namespace brelm::protocol::op {
struct Op;  // session.h
}
namespace brelm::routes {
class LlmRegistry;  // registry.h
}
namespace brelm::tools {
class JobRegistry;  // job_registry.h
}
namespace brelm::turn_runner {
class TurnRunner;  // turn_runner.h
}
namespace brelm::subagents::internal {
struct Children;  // internal/state.h
struct Watchers;  // internal/state.h
struct State;
}  // namespace brelm::subagents::internal

namespace brelm::subagents {

namespace asio = boost::asio;

// How a child's turn ended; the names are those of the turn_end reasons.
enum class ChildOutcome : uint8_t {
  kCompleted = 0,    // ended normally, or no end is recorded
  kInterrupted = 1,  // interrupted or cancelled, or it never ended
  kError = 2,
  kMaxTokens = 3,
  kRefused = 4,  // the provider refused or filtered the output
};

// The result of a child's turn.
struct ChildResult {
  std::string text;
  std::optional<std::string> agent_id;  // set by answers that do not wait for the child
  ChildOutcome outcome = ChildOutcome::kCompleted;
  friend bool operator==(const ChildResult&, const ChildResult&) = default;
};

// The tools' view of a result: interrupted reads "aborted", refused
// "refusal".
tools::SubagentOutcome to_subagent_outcome(ChildResult result);

// The most model steps a child's turn takes when the settings cap none
// (agent_loop.max_steps_per_turn 0); a set cap holds for children too.
inline constexpr uint64_t kChildStepCap = 200;

class InProcessSpawner final : public tools::SubagentSpawner {
 public:
  // Children counted running at once, over every parent.
  static constexpr std::size_t kMaxRunningChildren = 32;
  // Finished continuable children the table keeps at most.
  static constexpr std::size_t kMaxFinishedChildren = 64;

  // `runner` runs every child's turns; `llms` tells which wire API a
  // parent's provider speaks.
  InProcessSpawner(std::shared_ptr<turn_runner::TurnRunner> runner,
                   std::shared_ptr<const routes::LlmRegistry> llms);
  // Over the turn machine: its runner and its LLM registry.
  explicit InProcessSpawner(const std::shared_ptr<agent::TurnMachine>& machine);
  ~InProcessSpawner() override;
  InProcessSpawner(const InProcessSpawner&) = delete;
  InProcessSpawner& operator=(const InProcessSpawner&) = delete;

  // Each replaces the previous value.
  void set_config(config::Config config);
  void set_registry(actor::ActorRegistry registry);
  void set_log_factory(std::shared_ptr<persistence::SessionLogFactory> factory);
  void set_jobs(std::shared_ptr<tools::JobRegistry> jobs);

  // ---- the SubagentSpawner operations ----
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> spawn(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::optional<std::string> parent) override;
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> fork(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::vector<protocol::Message> messages, std::optional<std::string> parent) override;
  asio::awaitable<tools::SpawnerResult<void>> send_message(std::optional<std::string> caller,
                                                           std::string agent_id,
                                                           std::string message) override;
  asio::awaitable<tools::SpawnerResult<void>> interrupt(std::optional<std::string> caller,
                                                        std::string agent_id) override;
  asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> list(
      tools::AgentListScope scope, std::optional<std::string> caller) override;
  asio::awaitable<void> cancel_children_of(std::string session_id) override;
  asio::awaitable<void> cancel_foreground_children_of(std::string session_id) override;
  asio::awaitable<std::size_t> interrupt_background_children_of(std::string session_id) override;
  void note_job(std::string_view agent_id, const base::Uuid& job) override;
  asio::awaitable<tools::SpawnerResult<void>> ensure_child_live(std::string parent,
                                                                std::string agent_id) override;
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> await_child(
      std::string agent_id) override;

  // ---- lineage queries; none fails ----
  // The deepest delegation depth a child may have (the configured
  // subagent max_depth).
  uint32_t max_depth() const;
  // The configuration a child of `parent` runs with: the spawner's, with
  // the parent id, the live parent's working directory, agent mode and
  // sandbox mode, approvals never asked (an MCP rule of "ask" becomes
  // "never"), and a step cap of kChildStepCap per turn where the settings
  // set none: a child that loops is stopped, however long its parent
  // waits for it.
  config::Config child_config(const std::optional<std::string>& parent) const;
  // A held child's depth, else the live session's recorded depth, else 0.
  uint32_t depth_of_session(std::string_view id) const;
  // The root recorded in the session's log, else the id itself.
  std::string root_of_session(std::string_view id) const;
  // Whether `candidate` is on the parent chain of the live session `id`
  // (through the registry's metadata; bounded against cycles).
  bool is_ancestor(std::string_view candidate, std::string_view id) const;
  // The live session's model, else the last one a held child's log
  // records.
  std::optional<protocol::ModelSelection> child_model_selection(std::string_view id) const;

  // The outcome and text of the last turn a log records.
  static ChildResult extract_result(const persistence::SessionLogStore& log);
  // The result of a turn that ended with `reason`.
  static ChildResult turn_ended_result(const protocol::event::TurnEndReason& reason,
                                       const persistence::SessionLogStore& log);

  // Fills the last result of every finished child, forgets finished
  // one-shot children and keeps at most kMaxFinishedChildren finished
  // continuable ones (the oldest go). A one-shot child whose waiter has
  // not begun to wait does not count as finished. Runs at the start of
  // spawn, fork and list.
  void harvest_and_reap();

  // Creates a child session of `parent` and leaves it registered, waiting
  // for its first prompt: its id, or the error text.
  asio::awaitable<base::Result<std::string, std::string>> spawn_child(
      std::string label, std::optional<std::string> parent, std::vector<protocol::Message> seeds,
      bool continuable);
  // Appends the child's provisional title (source "fallback"); nothing
  // for an unknown child, and a failed append is ignored.
  asio::awaitable<void> record_fallback_title(std::string id, std::string title);
  // Sends `op` to a held child, marking it dispatched. A child whose actor
  // has ended is forgotten, its log deleted and its session removed: "agent
  // {id} shut down: channel closed".
  asio::awaitable<tools::SpawnerResult<void>> deliver_op(std::string id, protocol::op::Op op);
  // Waits for the end of a held child's current turn; a waiter cancelled
  // in between interrupts the child.
  asio::awaitable<base::Result<ChildResult, std::string>> await_foreground_turn(std::string id);

  // What a parent still has coming from its continuable children: how
  // many are at work, how many ended a turn their watcher has not dealt
  // with yet, and how many settlements the watchers have handed it so far
  // (it has them all once its log holds as many settlement messages).
  // `parent` is the parent's log id. A child just sent a prompt may not
  // count as at work for a moment yet: ask again a little later to be sure.
  struct Owed {
    std::size_t working = 0;
    std::size_t settling = 0;
    uint64_t delivered = 0;
    friend bool operator==(const Owed&, const Owed&) = default;
  };
  Owed background_of(std::string_view parent) const;

  // For tests: the children table, what the settlement watchers dealt
  // with, and the number of them running.
  const std::shared_ptr<internal::Children>& children() const;
  const std::shared_ptr<internal::Watchers>& watchers() const;
  std::size_t running_watchers() const;

 private:
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> start_child(
      std::string prompt, std::optional<std::string> label, bool continuable,
      std::vector<protocol::Message> seeds, std::optional<std::string> caller, bool fork);
  asio::awaitable<tools::SpawnerResult<void>> thaw_child(std::optional<std::string> caller,
                                                         std::string id, std::string shown);
  asio::awaitable<tools::SpawnerResult<void>> adopt_live_child(
      std::optional<std::string> caller, std::string id, std::string shown,
      std::optional<std::string> lineage_parent, uint32_t depth);
  asio::awaitable<tools::SpawnerResult<void>> upward(std::string caller, std::string parent,
                                                     std::string message);
  void start_watcher(const asio::any_io_executor& ex, const std::string& id,
                     const std::string& parent);

  std::shared_ptr<internal::State> state_;
};

}  // namespace brelm::subagents
