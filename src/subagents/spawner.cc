// The spawner's state and lineage queries, results, the harvest of
// finished children, and the operations on children it holds: list,
// cancel, note_job, interrupt.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "agent/log_visitors.h"
#include "agent/machine.h"
#include "async/task.h"
#include "base/uuid.h"
#include "derive/projections.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/leftovers.h"
#include "subagents/internal/state.h"

namespace brelm::subagents {

namespace internal {

// Ids that parse as a UUID are rewritten to the one spelling to_string gives, so different
// spellings find the same table key. Other text passes unchanged, which keeps names usable as ids.
std::string canonical_id(std::string_view id) {
  if (auto parsed = base::parse_uuid(id)) return parsed->to_string();
  return std::string(id);
}

// Translates a log id into the key its session is registered under, which can be a name. If no
// live session has that log, the id comes back unchanged: it may already be a key, or the lookup
// that follows finds nothing.
std::string live_key(const actor::ActorRegistry& registry, std::string_view id) {
  if (auto key = registry.key_of_log(id)) return std::move(*key);
  return std::string(id);
}

// Parent links, catalog entries and callers name a session by this id, not by its registry key, so
// comparisons along a chain must use it.
std::string log_id_of(const persistence::SessionLogStore& log) {
  return log.session_id().to_string();
}

namespace {
// Takes the sender by value, so the detached coroutine owns it for as long as it waits. The result
// of the send is dropped, because a closed channel leaves nothing to interrupt.
asio::awaitable<void> send_interrupt(async::Sender<Op> ops) {
  Op interrupt{protocol::op::Cancel{}};
  (void)co_await ops.send(std::move(interrupt));
}
}  // namespace

// For code that cannot await: it returns at once, and the caller does not learn whether the
// interrupt arrived.
void post_interrupt(const asio::any_io_executor& ex, async::Sender<Op> ops) {
  async::spawn(ex, send_interrupt(std::move(ops)));  // detached
}

}  // namespace internal

using internal::canonical_id;
using internal::Child;
using internal::live_key;
using internal::log_id_of;

namespace {

// "completed" unless the text names another ending exactly.
ChildOutcome outcome_of_reason(const std::optional<std::string>& reason) {
  // A turn without a recorded reason counts as completed. The match is exact, so a text such as
  // "Error" with a capital would also fall through to completed.
  if (!reason) return ChildOutcome::kCompleted;
  if (*reason == "error") return ChildOutcome::kError;
  if (*reason == "max-tokens") return ChildOutcome::kMaxTokens;
  if (*reason == "refused") return ChildOutcome::kRefused;
  if (*reason == "interrupted") return ChildOutcome::kInterrupted;
  return ChildOutcome::kCompleted;
}

// An empty string is blank too. The characters are taken as unsigned because isspace is undefined
// for negative values.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The record is read in place, so the table's lock must be held. Inactive follows the status at
// this moment and not finished_at, which may remain from an earlier turn.
tools::AgentInfo agent_info_of(const std::string& id, const Child& c) {
  tools::AgentInfo info;
  info.id = id;
  info.label = c.label;
  info.parent = c.parent;
  info.last_result = c.last_result;
  info.depth = c.depth;
  info.inactive = !c.is_running();
  info.continuable = c.continuable;
  return info;
}

// Rule: a caller passes when it is on the target's parent chain through
// the table. The walk follows at most as many links as the table has
// records, so recorded cycles end it. Under the table's lock.
bool ancestor_in_table(const internal::Children& children, const Child& target,
                       std::string_view caller) {
  std::optional<std::string> current = target.parent;
  const size_t bound = children.map.size();
  for (size_t links = 0;; ++links) {
    if (!current) return false;
    // Compared before the lookup, since the top session is not a child and has no record. If R
    // spawned A and A spawned B, the walk from B compares A, then R, and finds R although the
    // table lacks it.
    if (*current == caller) return true;
    if (links > bound) return false;
    const Child* next = nullptr;
    for (const auto& [key, c] : children.map) {
      // Parent links hold log ids, so the record is found by the id of its log, at the price of a
      // scan for each link.
      if (log_id_of(*c.log) == *current) {
        next = &c;
        break;
      }
    }
    // The chain has left the table. That is no final answer: interrupt also tries the registry's
    // walk.
    if (next == nullptr) return false;
    current = next->parent;
  }
}

// The registry walk of the same rule, bounded by the number of live
// sessions.
bool ancestor_in_registry(const actor::ActorRegistry& registry, std::string_view candidate,
                          std::string_view id) {
  // A session that is not live and a session without a parent look the same here, and both end the
  // walk.
  auto parent_of = [&](std::string_view session) -> std::optional<std::string> {
    auto meta = registry.get_metadata(live_key(registry, session));
    return meta ? meta->parent_session : std::nullopt;
  };
  const size_t bound = registry.list_ids().size();
  // The walk starts at the parent, so a session does not count as its own ancestor.
  std::optional<std::string> current = parent_of(id);
  for (size_t steps = 0;; ++steps) {
    if (!current) return false;
    if (*current == candidate) return true;
    if (steps > bound) return false;
    current = parent_of(*current);
  }
}

}  // namespace

// Translates the spawner's own endings into those the tools report; an interrupted child is told
// as aborted. The text and the optional id are moved through unchanged.
tools::SubagentOutcome to_subagent_outcome(ChildResult result) {
  tools::SubagentOutcome out;
  out.result = std::move(result.text);
  out.agent_id = std::move(result.agent_id);
  switch (result.outcome) {
    case ChildOutcome::kCompleted:
      out.stop_reason = tools::SubagentStopReason::kCompleted;
      break;
    case ChildOutcome::kInterrupted:
      out.stop_reason = tools::SubagentStopReason::kAborted;
      break;
    case ChildOutcome::kError:
      out.stop_reason = tools::SubagentStopReason::kError;
      break;
    case ChildOutcome::kMaxTokens:
      out.stop_reason = tools::SubagentStopReason::kMaxTokens;
      break;
    case ChildOutcome::kRefused:
      out.stop_reason = tools::SubagentStopReason::kRefusal;
      break;
  }
  return out;
}

// ---- state -------------------------------------------------------------------------------

InProcessSpawner::InProcessSpawner(std::shared_ptr<turn_runner::TurnRunner> runner,
                                   std::shared_ptr<const routes::LlmRegistry> llms)
    : state_(std::make_shared<internal::State>()) {
  state_->runner = std::move(runner);
  state_->llms = std::move(llms);
}

// The second argument shares ownership of the machine but points at the registry inside it. The
// registry therefore cannot outlive the machine that contains it.
InProcessSpawner::InProcessSpawner(const std::shared_ptr<agent::TurnMachine>& machine)
    : InProcessSpawner(
          machine, std::shared_ptr<const routes::LlmRegistry>(machine, &machine->llm_registry())) {}

InProcessSpawner::~InProcessSpawner() = default;

// After the swap the parameter holds the old configuration. Parameters are destroyed after local
// variables, so the old value is freed once the lock has been released. The other setters work the
// same way.
void InProcessSpawner::set_config(config::Config config) {
  std::unique_lock lock(state_->config_mu);
  std::swap(state_->config, config);
}

void InProcessSpawner::set_registry(actor::ActorRegistry registry) {
  // The hook is installed before the registry is published, so no reader of the state can get a
  // registry without it. It must also come first because the swap leaves the old registry in this
  // variable.
  internal::install_resume_hook(state_, registry);
  std::unique_lock lock(state_->registry_mu);
  std::swap(state_->registry, registry);
}

void InProcessSpawner::set_log_factory(std::shared_ptr<persistence::SessionLogFactory> factory) {
  std::unique_lock lock(state_->factory_mu);
  std::swap(state_->log_factory, factory);
}

void InProcessSpawner::set_jobs(std::shared_ptr<tools::JobRegistry> jobs) {
  std::unique_lock lock(state_->jobs_mu);
  std::swap(state_->jobs, jobs);
}

// Hands out the table itself. Whoever reads or changes its map has to take its mutex first.
const std::shared_ptr<internal::Children>& InProcessSpawner::children() const {
  return state_->children;
}

const std::shared_ptr<internal::Watchers>& InProcessSpawner::watchers() const {
  return state_->watchers;
}

// Counts what the parent still has to expect from its background children. The table gives the
// candidates, their logs give the last ended turn, and the watchers' records tell whether that
// turn has been dealt with. The table's lock is released before the watchers' lock is taken.
InProcessSpawner::Owed InProcessSpawner::background_of(std::string_view parent) const {
  // A copy of what is needed once the lock is gone. The log handle stays usable even if the child
  // is dropped from the table meanwhile.
  struct Seen {
    std::string id;
    internal::LogHandle log;
    bool running = false;
  };
  std::vector<Seen> seen;
  {
    std::shared_lock lock(state_->children->mu);
    for (const auto& [id, c] : state_->children->map) {
      // One-shot children answer their waiter directly, and a child that was never dispatched has
      // no turn to wait for.
      if (!c.continuable || !c.dispatched || c.parent != parent) continue;
      seen.push_back(Seen{id, c.log, c.is_running()});
    }
  }
  // The logs are read without the table's lock.
  std::vector<std::pair<std::string, uint64_t>> ended;
  Owed out;
  for (const Seen& s : seen) {
    if (s.running) {
      ++out.working;
    } else if (std::optional<uint64_t> turn = agent::read_log(*s.log, agent::last_ended_turn)) {
      // A child that is neither running nor has an ended turn is counted nowhere.
      ended.emplace_back(s.id, *turn);
    }
  }
  std::lock_guard lock(state_->watchers->mu);
  for (const auto& [id, turn] : ended) {
    auto it = state_->watchers->handled.find(id);
    // Turn numbers grow, so a smaller handled number means news is due. With turn 3 ended, a child
    // handled up to 2, or not at all, is still settling; one handled up to 3 is not.
    if (it == state_->watchers->handled.end() || it->second < turn) ++out.settling;
  }
  if (auto it = state_->watchers->delivered.find(parent); it != state_->watchers->delivered.end()) {
    out.delivered = it->second;
  }
  return out;
}

std::size_t InProcessSpawner::running_watchers() const {
  std::lock_guard lock(state_->watchers->mu);
  return state_->watchers->channels.size();
}

// ---- lineage queries ---------------------------------------------------------------------

uint32_t InProcessSpawner::max_depth() const {
  std::shared_lock lock(state_->config_mu);
  return state_->config.subagent.max_depth;
}

// Builds a child's configuration in layers: the spawner's own as a base, then what the live
// parent's metadata says, then the settings forced on every child. Without a parent, or when the
// parent is not live, the base values stay.
config::Config InProcessSpawner::child_config(const std::optional<std::string>& parent) const {
  config::Config config;
  {
    // The configuration is copied under the lock and changed afterwards, so the registry is not
    // asked while the lock is held.
    std::shared_lock lock(state_->config_mu);
    config = state_->config;
  }
  config.session.parent_session = parent;
  if (parent) {
    const actor::ActorRegistry registry = state_->actors();
    if (auto meta = registry.get_metadata(live_key(registry, *parent))) {
      // A blank directory in the metadata does not replace the configured one.
      if (meta->cwd && !is_blank(*meta->cwd)) config.session.cwd = meta->cwd;
      if (meta->agent_preset) {
        // A preset name that maps to no mode leaves the configured mode in place.
        if (auto mode = config::agent_mode_from_preset_name(*meta->agent_preset)) {
          config.security.agent_mode = *mode;
        }
      }
      // Copied without a condition: the child works under the parent's present sandbox, even where
      // the spawner's configuration says something else.
      config.security.sandbox_mode = meta->sandbox_mode;
    }
  }
  config.security.approval_policy = protocol::ApprovalPolicy::kNever;
  // Only the asking mode is turned into never; another value that was configured is kept.
  if (config.security.mcp_tools_approval == config::McpToolsApproval::kAsk) {
    config.security.mcp_tools_approval = config::McpToolsApproval::kNever;
  }
  // A configured zero is replaced by the child cap. Other values stay, also when they are higher
  // than the cap.
  if (config.agent_loop.max_steps_per_turn == 0) config.agent_loop.max_steps_per_turn = kChildStepCap;
  return config;
}

// The table is asked first, as it also knows children whose session is no longer live. An unknown
// session, or one without a recorded depth, counts as 0, which puts its children at 1.
uint32_t InProcessSpawner::depth_of_session(std::string_view id) const {
  {
    std::shared_lock lock(state_->children->mu);
    for (const auto& [key, c] : state_->children->map) {
      if (log_id_of(*c.log) == id) return c.depth;
    }
  }
  const actor::ActorRegistry registry = state_->actors();
  auto meta = registry.get_metadata(live_key(registry, id));
  return meta && meta->delegation_depth ? *meta->delegation_depth : 0;
}

// The root is read from the session's own log, found through the table or else the registry. A
// session with no log at hand, or whose log names no root, is taken as its own root.
std::string InProcessSpawner::root_of_session(std::string_view id) const {
  internal::LogHandle log;
  {
    std::shared_lock lock(state_->children->mu);
    for (const auto& [key, c] : state_->children->map) {
      if (log_id_of(*c.log) == id) {
        // Only the handle is taken under the lock; the log itself is read after the release.
        log = c.log;
        break;
      }
    }
  }
  if (!log) {
    const actor::ActorRegistry registry = state_->actors();
    log = registry.get_log(live_key(registry, id));
  }
  if (log) {
    if (auto root = agent::read_log(*log, agent::root_session)) return std::move(*root);
  }
  return std::string(id);
}

// Uses live sessions alone, so a chain with an ended session in the middle breaks there and the
// answer is false.
bool InProcessSpawner::is_ancestor(std::string_view candidate, std::string_view id) const {
  return ancestor_in_registry(state_->actors(), candidate, id);
}

std::optional<protocol::ModelSelection> InProcessSpawner::child_model_selection(
    std::string_view id) const {
  {
    const actor::ActorRegistry registry = state_->actors();
    // The live session's selection wins. The log is consulted only when the registry has none, as
    // for a child that has ended but is still in the table.
    if (auto live = registry.get_model_selection(live_key(registry, id))) return live;
  }
  internal::LogHandle log;
  {
    std::shared_lock lock(state_->children->mu);
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end()) log = it->second.log;
  }
  if (!log) return std::nullopt;
  return agent::read_log(*log, derive::last_model_selection);
}

// ---- results -----------------------------------------------------------------------------

ChildResult InProcessSpawner::extract_result(const persistence::SessionLogStore& log) {
  ChildResult result;
  // Both the ending and its cause come from the last turn in the log; earlier turns of a child
  // that was messaged again play no part.
  agent::TurnOutcome ended = agent::read_log(log, agent::last_turn_outcome);
  result.outcome = outcome_of_reason(ended.reason);
  // A failed turn's result is its cause, as when its end is heard live.
  if (result.outcome == ChildOutcome::kError && ended.failure) {
    result.text = "subagent turn failed: " + *ended.failure;
    return result;
  }
  const protocol::MessageList messages = log.derive_messages();
  std::optional<std::string> text;
  // Counts down with an unsigned index: the test compares before the decrement, so three messages
  // give 2, 1, 0 and an empty list gives no pass at all.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != protocol::Role::kAssistant) continue;
    text = agent::joined_text(messages[i], "\n");
    break;  // only the last assistant message counts
  }
  // Used when there is no assistant message to take a text from. The text of an earlier assistant
  // message is not used in place of the last one's.
  result.text = text ? std::move(*text) : "(subagent produced no text output)";
  return result;
}

// Gives the result for a turn whose end was heard as an event. The event decides the kind of
// ending, and the log is read only where the child's own text is wanted; interrupted, failed and
// refused turns get a fixed or given text.
ChildResult InProcessSpawner::turn_ended_result(const protocol::event::TurnEndReason& reason,
                                                const persistence::SessionLogStore& log) {
  using Kind = protocol::event::TurnEndReason::Kind;
  switch (reason.kind) {
    case Kind::kCompleted:
      return extract_result(log);
    case Kind::kInterrupted:
      return ChildResult{"subagent task was cancelled before completing", std::nullopt,
                         ChildOutcome::kInterrupted};
    case Kind::kError:
      return ChildResult{"subagent turn failed: " + reason.error, std::nullopt,
                         ChildOutcome::kError};
    case Kind::kMaxTokens: {
      ChildResult r = extract_result(log);
      // The text stays what the child managed to write, while the outcome follows the event
      // whatever the log's last record says.
      r.outcome = ChildOutcome::kMaxTokens;
      return r;
    }
    case Kind::kRefused:
      return ChildResult{"subagent output was blocked by the provider (content filter)",
                         std::nullopt, ChildOutcome::kRefused};
  }
  // Reached only if the kind is none of the listed values; the log then decides.
  return extract_result(log);
}

// ---- harvest -----------------------------------------------------------------------------

void InProcessSpawner::harvest_and_reap() {
  // Read once, so all children found finished in this pass get the same time.
  const base::SteadyTime now = state_->actors().timer()->now();
  // Declared ahead of the lock on purpose: locals are destroyed in reverse order, so the lock goes
  // first.
  std::vector<Child> dropped;  // released after the lock
  std::unique_lock lock(state_->children->mu);
  auto& map = state_->children->map;
  std::vector<std::pair<base::SteadyTime, std::string>> finished;
  for (auto it = map.begin(); it != map.end();) {
    Child& c = it->second;
    // A one-shot child whose waiter has not taken its subscription yet may
    // not have begun its turn: it is not finished, and its waiter will
    // look for it.
    const bool waiter_to_come = !c.continuable && c.events.has_value();
    if (c.dispatched && !c.is_running() && !waiter_to_come) {
      // Both fields are filled only when empty, so a repeated harvest neither rereads the log nor
      // makes an old child look newly finished.
      if (!c.last_result) c.last_result = extract_result(*c.log).text;
      if (!c.finished_at) c.finished_at = now;
      if (!c.continuable) {
        dropped.push_back(std::move(c));
        // erase returns the next element, so the step at the end of the loop must be skipped.
        it = map.erase(it);
        continue;
      }
    }
    // A continuable child that has been set to work again may still carry an old finish time; it
    // is left out, so it cannot be dropped in the middle of a turn.
    if (c.continuable && c.finished_at && !c.is_running()) {
      finished.emplace_back(*c.finished_at, it->first);
    }
    ++it;
  }
  if (finished.size() <= kMaxFinishedChildren) return;
  // Oldest first. Children with the same time keep the order of the map.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Written as a sum to avoid a subtraction in unsigned numbers. With two children over the limit,
  // i takes the values 0 and 1, and the two oldest go.
  for (size_t i = 0; i + kMaxFinishedChildren < finished.size(); ++i) {
    // The lock has been held since the keys were collected, so each of them is still in the map
    // and needs no check.
    auto it = map.find(finished[i].second);
    dropped.push_back(std::move(it->second));
    map.erase(it);
  }
}

// ---- list, cancel, note_job --------------------------------------------------------------

asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> InProcessSpawner::list(
    tools::AgentListScope scope, std::optional<std::string> caller) {
  // Harvesting first removes finished one-shot children and fills in the last results that the
  // rows show.
  harvest_and_reap();
  std::vector<tools::AgentInfo> rows;
  // The caller's continuable children its log names but the table does
  // not hold (the table is lost with the process; a child comes back into
  // it when it is messaged): listed from the catalog, as not working unless
  // their session is live and running.
  std::vector<std::pair<std::string, std::string>> cataloged;  // id, label
  if (caller) {
    const actor::ActorRegistry registry = state_->actors();
    if (internal::LogHandle log = registry.get_log(internal::live_key(registry, *caller))) {
      log->read_entries([&](const std::vector<persistence::LogEntry>& entries) {
        for (const persistence::LogEntry& e : entries) {
          const auto* c = std::get_if<session_log::SubagentCatalog>(&e.kind);
          if (c != nullptr && c->mode == "continuable") cataloged.emplace_back(c->child_id, c->label);
        }
      });
    }
    if (!cataloged.empty()) {
      // Computed before the lock below, because depth_of_session takes the same mutex and one
      // thread must not lock it twice.
      const uint32_t depth = depth_of_session(*caller) + 1;
      std::shared_lock lock(state_->children->mu);
      for (auto& [id, label] : cataloged) {
        // A child in the table is left to the second part, which knows its last result. The search
        // through the rows drops repeated catalog entries, so the first label for an id is the one
        // shown.
        if (state_->children->map.contains(id) ||
            std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; })) {
          continue;
        }
        tools::AgentInfo info;
        info.id = id;
        info.label = std::move(label);
        info.parent = caller;
        info.depth = depth;
        auto status = registry.get_status(internal::live_key(registry, id));
        info.inactive = !status || status->get() != internal::Status::kRunning;
        info.continuable = true;
        rows.push_back(std::move(info));
      }
    }
  }
  {
    std::shared_lock lock(state_->children->mu);
    const auto& map = state_->children->map;
    // Keeps a child from being listed twice and ends the walk if parent links form a cycle.
    std::unordered_set<std::string> visited;
    std::vector<std::string> stack;
    for (const auto& [id, c] : map) {
      // Both sides are optional, so a call without a caller picks the children recorded without a
      // parent.
      if (c.parent != caller) continue;
      if (c.continuable) rows.push_back(agent_info_of(id, c));
      // One-shot children are walked though they give no row, as they can have continuable
      // children of their own. If the caller has a one-shot A and A has a continuable B, the
      // descendants scope lists B and the children scope lists nothing.
      visited.insert(id);
      stack.push_back(id);
    }
    if (scope == tools::AgentListScope::kDescendants) {
      while (!stack.empty()) {
        const std::string top = std::move(stack.back());
        stack.pop_back();
        for (const auto& [id, c] : map) {
          if (visited.contains(id) || c.parent != top) continue;
          visited.insert(id);
          stack.push_back(id);
          if (c.continuable) rows.push_back(agent_info_of(id, c));
        }
      }
    }
  }
  // Rows from the catalog and from the table were added one after the other; sorting by id gives
  // one order whatever the source.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  co_return rows;
}

namespace {

// Interrupts and forgets the direct children of `parent` that `select`
// picks.
template <class Select>
asio::awaitable<void> cancel_selected(internal::Children& children, const std::string& parent,
                                      Select select) {
  // Ids and senders are copied so that the interrupts can be awaited without the table's lock. The
  // price is a second pass under the lock to remove the records.
  std::vector<std::pair<std::string, async::Sender<internal::Op>>> chosen;
  {
    std::shared_lock lock(children.mu);
    for (const auto& [id, c] : children.map) {
      if (c.parent == parent && select(c)) chosen.emplace_back(id, c.ops);
    }
  }
  for (auto& [id, ops] : chosen) {
    internal::Op interrupt{protocol::op::Cancel{}};
    (void)co_await ops.send(std::move(interrupt));
  }
  std::vector<Child> dropped;  // released after the lock
  std::unique_lock lock(children.mu);
  // The condition is not tested again: a child chosen while running is forgotten even if its turn
  // has ended since.
  for (const auto& [id, ops] : chosen) {
    auto it = children.map.find(id);
    // Between the two locks a harvest or another cancel may already have removed the child.
    if (it == children.map.end()) continue;
    dropped.push_back(std::move(it->second));
    children.map.erase(it);
  }
}

}  // namespace

// Takes every direct child, idle and continuable ones included; deeper descendants are not
// touched. The table is reached through the spawner, which therefore has to outlive the coroutine.
asio::awaitable<void> InProcessSpawner::cancel_children_of(std::string session_id) {
  co_await cancel_selected(*state_->children, session_id, [](const Child&) { return true; });
}

// Picks only the running one-shot children. Background children keep working and stay in the
// table.
asio::awaitable<void> InProcessSpawner::cancel_foreground_children_of(std::string session_id) {
  co_await cancel_selected(*state_->children, session_id,
                           [](const Child& c) { return !c.continuable && c.is_running(); });
}

// Unlike the cancel functions, this keeps the children in the table, so they can be messaged
// again. For each one it notes in the watchers' records which turn is being interrupted.
asio::awaitable<std::size_t> InProcessSpawner::interrupt_background_children_of(std::string session_id) {
  std::vector<std::pair<std::string, async::Sender<internal::Op>>> chosen;
  std::vector<internal::Watchers::Withheld> marks;
  {
    std::shared_lock lock(state_->children->mu);
    for (const auto& [id, c] : state_->children->map) {
      if (c.parent != session_id || !c.continuable || !c.is_running() || !c.log) continue;
      // The turn the cancel interrupts: the open one, or the one that
      // follows a closed one.
      const agent::LatestTurns turns = agent::read_log(*c.log, agent::latest_turns);
      // Turn numbers start at 1 here, so 0 stands for a log without any turn.
      const uint64_t started = turns.started.value_or(0);
      // A child can count as running before its next turn is in the log. Started 4 and ended 3
      // means turn 4 is open and is marked; started 4 and ended 4 means the cancel will meet turn
      // 5, marked as still to come; a log with no turns gives turn 1.
      const bool open = started > 0 && turns.ended != turns.started;
      chosen.emplace_back(id, c.ops);
      marks.push_back(open ? internal::Watchers::Withheld{started, false}
                           : internal::Watchers::Withheld{started + 1, true});
    }
  }
  {
    // The marks are set before any cancel is sent. In the other order a child could end its turn
    // while no mark for it exists yet.
    std::lock_guard lock(state_->watchers->mu);
    for (size_t i = 0; i < chosen.size(); ++i) state_->watchers->withheld.insert_or_assign(chosen[i].first, marks[i]);
  }
  for (auto& [id, ops] : chosen) {
    internal::Op interrupt{protocol::op::Cancel{}};
    (void)co_await ops.send(std::move(interrupt));
  }
  // Counts the children chosen, including one whose channel closed before the interrupt reached
  // it.
  co_return chosen.size();
}

// An id that the table does not hold is ignored without a word, and a later job replaces an
// earlier one.
void InProcessSpawner::note_job(std::string_view agent_id, const base::Uuid& job) {
  const std::string key = canonical_id(agent_id);
  std::unique_lock lock(state_->children->mu);
  auto it = state_->children->map.find(key);
  if (it != state_->children->map.end()) it->second.job = job;
}

// ---- interrupt ---------------------------------------------------------------------------

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::interrupt(
    std::optional<std::string> caller, std::string agent_id) {
  // The lookups use the canonical form, while the messages repeat the id as the caller wrote it.
  const std::string key = canonical_id(agent_id);
  const std::string caller_required = fmt::format(
      "UNAUTHORIZED: interrupt_agent requires a known caller session (agent {})", agent_id);
  const std::string not_ancestor = fmt::format(
      "UNAUTHORIZED: only an ancestor of agent {} may interrupt (caller is not in its parent "
      "chain)",
      agent_id);
  const actor::ActorRegistry registry = state_->actors();
  std::optional<async::Sender<internal::Op>> ops;
  // Tells a child found in the table from one that has to be looked for among the live sessions,
  // where other rules apply.
  bool held = false;
  {
    std::shared_lock lock(state_->children->mu);
    auto it = state_->children->map.find(key);
    if (it != state_->children->map.end()) {
      held = true;
      if (!caller) co_return base::Fail(caller_required);
      // Either chain is enough. The table can link children whose sessions are gone, and the
      // registry can link sessions the table never held; the caller is refused only when both
      // walks fail.
      if (!ancestor_in_table(*state_->children, it->second, *caller) &&
          !ancestor_in_registry(registry, *caller, key)) {
        co_return base::Fail(not_ancestor);
      }
      // The sender is copied so that the send happens after the lock is released.
      ops = it->second.ops;  // sent whatever the child's status
    }
  }
  if (!held) {
    if (!caller) co_return base::Fail(caller_required);
    const std::string live = live_key(registry, key);
    // An id that names no agent at all is not a question of rights.
    if (!registry.get_metadata(live)) co_return base::Fail(fmt::format("agent {} not found", agent_id));
    if (!ancestor_in_registry(registry, *caller, key)) co_return base::Fail(not_ancestor);
    auto status = registry.get_status(live);
    // For a session outside the table, an interrupt with nothing to interrupt is a success. The
    // same holds below if the session disappears between the two lookups.
    if (!status || status->get() != internal::Status::kRunning)
      co_return tools::SpawnerResult<void>();
    ops = registry.get_op(live);
    if (!ops) co_return tools::SpawnerResult<void>();
  }
  internal::Op interrupt{protocol::op::Cancel{}};
  auto sent = co_await ops->send(std::move(interrupt));
  // A closed channel is reported, so the caller learns that the agent has ended and was not merely
  // idle.
  if (!sent) co_return base::Fail(fmt::format("agent {} shut down", agent_id));
  co_return tools::SpawnerResult<void>();
}

}  // namespace brelm::subagents
