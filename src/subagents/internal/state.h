// The in-process spawner's state and the helpers its sources share. Not for
// use outside src/subagents (the component's tests excepted).
//
// Locks: each field of State sits behind its own reader-writer lock, taken
// for one step and never held across a suspension; no operation holds two
// of them at once. The children table's lock may be held while a child's
// status watch is read (its own short lock), never the other way round.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "actor/registry.h"
#include "async/broadcast.h"
#include "async/channel.h"
#include "async/watch.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "config/config.h"
#include "protocol/session.h"
#include "subagents/in_process_spawner.h"  // and the services it names

namespace brelm::subagents::internal {

using protocol::event::Event;
using protocol::op::Op;
using protocol::status::Status;
using LogHandle = std::shared_ptr<persistence::SessionLogStore>;

// The spawner's record of one child session, keyed in Children by the
// child's agent id (its session id).
struct Child {
  std::string label;
  std::optional<std::string> parent;       // the parent's session id; none without a caller
  std::optional<std::string> last_result;  // the text of its last result, once harvested or awaited
  std::optional<base::SteadyTime> finished_at;  // first seen finished; cleared by a new turn
  LogHandle log;
  async::Sender<Op> ops;
  async::WatchReceiver<Status> status;
  // Made before the child's first turn; taken by the first waiter.
  std::optional<async::BroadcastReceiver<Event>> events;
  uint32_t depth = 1;
  std::optional<base::Uuid> job;  // the background job that runs it
  bool dispatched = false;        // a turn was sent to it
  bool continuable = false;

  bool is_running() const { return status.get() == Status::kRunning; }
};

// Shared with the settlement watchers, which outlive the spawner's calls.
struct Children {
  mutable std::shared_mutex mu;
  std::map<std::string, Child, std::less<>> map;  // guarded by mu
};

// The event broadcasts (one per child session instance) that have a
// settlement watcher: a child whose session was adopted or re-registered
// after its record went keeps the one watcher it has.
struct Watchers {
  std::mutex mu;
  std::unordered_set<const void*> channels;  // guarded by mu
  // Per child: the newest turn its watcher has dealt with (settled, or
  // skipped). Per parent: the settlements handed to it. What is owed to a
  // parent is told from these (InProcessSpawner::background_of).
  std::map<std::string, uint64_t, std::less<>> handled;    // guarded by mu
  std::map<std::string, uint64_t, std::less<>> delivered;  // guarded by mu
  // Per child: the turn whose end is not settled, a cancel of its parent
  // having interrupted it (interrupt_background_children_of). Judged by
  // the turn's number, so that a mark the child's turn outran (it ended
  // and was settled before the mark) never drops a later turn's
  // settlement.
  struct Withheld {
    uint64_t turn = 0;
    // The cancel found the child between turns as its log tells (the
    // last one closed, the next one starting or none): the next turn is
    // withheld only if the cancel is what ended it.
    bool if_interrupted = false;
  };
  std::map<std::string, Withheld, std::less<>> withheld;  // guarded by mu
};

struct State {
  std::shared_ptr<turn_runner::TurnRunner> runner;  // every child's turn runner
  std::shared_ptr<const routes::LlmRegistry> llms;  // to learn a provider's wire API
  std::shared_ptr<Children> children = std::make_shared<Children>();
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();

  mutable std::shared_mutex config_mu;
  config::Config config;  // guarded by config_mu
  mutable std::shared_mutex registry_mu;
  actor::ActorRegistry registry;  // guarded by registry_mu
  mutable std::shared_mutex factory_mu;
  std::shared_ptr<persistence::SessionLogFactory> log_factory;  // guarded by factory_mu
  mutable std::shared_mutex jobs_mu;
  std::shared_ptr<tools::JobRegistry> jobs;  // guarded by jobs_mu

  actor::ActorRegistry actors() const {
    std::shared_lock lock(registry_mu);
    return registry;
  }
  std::shared_ptr<persistence::SessionLogFactory> factory() const {
    std::shared_lock lock(factory_mu);
    return log_factory;
  }
  std::shared_ptr<tools::JobRegistry> job_registry() const {
    std::shared_lock lock(jobs_mu);
    return jobs;
  }
};

inline constexpr std::string_view kTarget = "agent_loop::spawner";

// The lower-case hyphenated form of an id that parses as a UUID; any
// other id as given. The children table and the registry know sessions by
// that form only.
std::string canonical_id(std::string_view id);

// The id under which the registry holds the session known by `id`: the
// id itself, unless it is the log id of a session registered under a name
// of its own ("headless-…", a host's id).
std::string live_key(const actor::ActorRegistry& registry, std::string_view id);

// The session id of a child's log in its canonical text form.
std::string log_id_of(const persistence::SessionLogStore& log);

// The prompt operation that hands a session one user message of `text`.
Op child_prompt_op(std::string text, std::optional<protocol::ModelSelection> selection);

// Sends the interrupt operation on `ops` from a task of its own; returns at
// once. A closed channel is ignored.
void post_interrupt(const boost::asio::any_io_executor& ex, async::Sender<Op> ops);

// Starts the settlement watcher of a continuable child unless its event
// broadcast has one already (then `events` is dropped). Returns at once;
// nobody joins the task.
void spawn_settlement_watcher(const boost::asio::any_io_executor& ex,
                              std::shared_ptr<Children> children,
                              std::shared_ptr<Watchers> watchers, actor::ActorRegistry registry,
                              std::string child_id, std::string parent_id, LogHandle log,
                              async::BroadcastReceiver<Event> events,
                              std::shared_ptr<tools::JobRegistry> jobs);

}  // namespace brelm::subagents::internal
