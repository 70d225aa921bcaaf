// Spawning a child session, the spawn and fork requests, the delivery of
// a child's operations and its provisional title.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "actor/session.h"
#include "base/escape.h"
#include "llm/adapter.h"
#include "log/log.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/naming.h"
#include "routes/registry.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"

namespace brelm::subagents {

using internal::Child;
using internal::kTarget;
using internal::live_key;
using internal::LogHandle;
using internal::Op;

namespace {

namespace sl = session_log;

std::string depth_cap_text(uint32_t max) {
  return fmt::format(
      "subagent delegation depth cap reached (max {}): this agent may not spawn further "
      "subagents",
      max);
}

// A mode other than kMinimal, including one added to the enum later, is recorded as "standard".
std::string_view agent_preset_of(protocol::AgentMode mode) {
  return mode == protocol::AgentMode::kMinimal ? "minimal" : "standard";
}

// What a continuable child of `caller` is told after its task.
std::string parent_note(std::string_view caller) {
  // The id is quoted once and used twice: as the name of the parent, and as the agent_id argument
  // in the sample send_message call, which the child can then copy as it stands.
  const std::string quoted = base::quote_debug(caller);
  return "\n\nYour parent agent id is " + quoted +
         ". Before you finish, send your result to that agent with send_message({agent_id: " +
         quoted +
         ", message: \"<self-contained result>\"}). The parent shares your workspace but does not "
         "automatically receive your transcript, tool output, or reasoning. Send earlier "
         "messages as well when a finding changes what the parent should do next; sending a "
         "message does not end your turn. Your final closing message does not need to repeat "
         "what you already sent \u2014 one short line is enough.";
}

// An empty string counts as blank, since all_of over nothing is true. The parameter is unsigned
// char because isspace is undefined for negative values, which plain char can give for non-ASCII
// bytes.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Removes a child log whose lineage could not be written; a failure to
// delete is ignored (without a factory the in-memory log just goes).
asio::awaitable<void> roll_back(const std::shared_ptr<persistence::SessionLogFactory>& factory,
                                const base::Uuid& id) {
  if (!factory) co_return;
  (void)co_await factory->delete_log(id);
}

}  // namespace

// The submit carries a group of exactly one user message with one text block. An empty selection
// is passed on as it is.
Op internal::child_prompt_op(std::string text, std::optional<protocol::ModelSelection> selection) {
  std::vector<protocol::message::ContentBlock> content;
  content.push_back(protocol::message::ContentBlock::text(std::move(text)));
  std::vector<protocol::Message> group;
  group.push_back(protocol::Message::create(protocol::Role::kUser, std::move(content)));
  return Op{protocol::op::Submit{std::move(group), std::move(selection), std::nullopt}};
}

// Finds the session through the registry, so it must run after session_create has succeeded for
// this id. Without a broadcast or a log it returns quietly and the child goes unwatched. A second
// call for the same broadcast adds no second watcher, because spawn_settlement_watcher keeps the
// set of watched channels.
void InProcessSpawner::start_watcher(const asio::any_io_executor& ex, const std::string& id,
                                     const std::string& parent) {
  const actor::ActorRegistry registry = state_->actors();
  const std::string key = live_key(registry, id);
  auto events = registry.subscribe(key);
  LogHandle log = registry.get_log(key);
  if (!events || !log) return;
  internal::spawn_settlement_watcher(ex, state_->children, state_->watchers, registry, id, parent,
                                     std::move(log), std::move(*events), state_->job_registry());
}

// Builds the child from the log outwards: caps, log, lineage, parent catalog, session, map entry,
// watcher. Returns the new id with no prompt sent; start_child does that through deliver_op. The
// order matters for undoing: until session_create runs there is no actor or map entry, so an early
// failure has only the child's log to delete.
asio::awaitable<base::Result<std::string, std::string>> InProcessSpawner::spawn_child(
    std::string label, std::optional<std::string> parent, std::vector<protocol::Message> seeds,
    bool continuable) {
  using R = base::Result<std::string, std::string>;
  // 1-2. The caps, from a snapshot: spawns that start together see the
  // same count.
  const uint32_t depth = parent ? depth_of_session(*parent) + 1 : 1;
  // A child without a parent has depth 1, and a child of a depth 1 session has depth 2. With
  // max_depth() at 1 the first passes and the second is refused, as 2 > 1.
  if (depth > max_depth()) co_return base::Fail(depth_cap_text(max_depth()));
  size_t running = 0;
  {
    std::shared_lock lock(state_->children->mu);
    // Reading needs only the shared lock, and the block ends it before the first co_await below,
    // so the mutex is not held while the coroutine is suspended.
    for (const auto& [key, c] : state_->children->map) running += c.is_running() ? 1 : 0;
  }
  // The new child is not in the count yet, hence >=. Were the cap 4, a spawn with 3 running would
  // pass and make the fourth, and one with 4 running would be refused.
  if (running >= kMaxRunningChildren) {
    co_return base::Fail(fmt::format(
        "subagent concurrency cap reached (max {} running children): finish or await some "
        "running subagents before spawning more",
        kMaxRunningChildren));
  }

  // 3-4. The id, the configuration and the log.
  const base::Uuid uuid = base::Uuid::new_v4();
  // Log and session share this id. deliver_op relies on that when it parses a session id back to a
  // UUID to delete the log.
  const std::string id = uuid.to_string();
  config::Config config = child_config(parent);
  const std::optional<std::string> cwd = config.session.cwd;
  const auto factory = state_->factory();
  LogHandle log;
  if (factory) {
    // A copy is handed over because cwd is needed again for the SessionInit entry and the
    // metadata.
    std::optional<std::string> where = cwd;
    auto created = co_await factory->create_log(uuid, std::move(where));
    if (created) {
      log = std::move(*created);
    } else {
      BRELM_WARN(kTarget,
                 "subagent: failed to create the child's session log \u2014 running in memory",
                 {{"agent", id}, {"error", created.error().message}});
    }
  }
  // Covers both a missing factory and a failed create_log, so log is never null from here on.
  if (!log) log = persistence::SessionLog::in_memory_with_id(uuid);

  // 5-7. Seed history, boundary and lineage.
  for (const protocol::Message& seed : seeds) {
    protocol::Message copy = seed;
    (void)co_await log->append_message(std::move(copy));
  }
  // The marker must follow the last seed and precede the child's own entries, as its place in the
  // log is what separates the two. Losing it is only warned about, unlike the lineage entry below,
  // which ends the spawn.
  if (!seeds.empty()) {
    sl::SeedBoundary boundary{true};
    auto appended = co_await log->append(std::move(boundary));
    if (!appended) {
      BRELM_WARN(kTarget,
                 "subagent: failed to append the seed-boundary marker (explicit boundary lost)",
                 {{"agent", id}, {"error", appended.error().message}});
    }
  }
  // The depth, parent, sandbox mode, approval policy, origin and continuable flag set here are set
  // again in the session metadata below. Change both together, or the stored record and the live
  // session will disagree.
  sl::SessionInit init;
  init.cwd = cwd;
  init.agent_preset = std::string(agent_preset_of(config.security.agent_mode));
  init.parent_session = parent;
  init.sandbox_mode = config.security.sandbox_mode;
  init.approval_policy = protocol::ApprovalPolicy::kNever;
  init.origin = protocol::SessionOrigin::kSubagent;
  init.continuable = continuable;
  init.delegation_depth = depth;
  if (parent) init.root_session = root_of_session(*parent);
  {
    auto appended = co_await log->append(std::move(init));
    if (!appended) {
      BRELM_ERROR(kTarget,
                  "subagent: failed to persist SessionInit lineage entry \u2014 rolling back the "
                  "spawn",
                  {{"agent", id}, {"error", appended.error().message}});
      co_await roll_back(factory, uuid);
      co_return base::Fail("failed to persist subagent lineage (spawn rolled back): " +
                           appended.error().message);
    }
  }

  // 8-9. Inherited read grants and the parent's catalog, from a live parent.
  actor::ActorRegistry registry = state_->actors();
  const std::string parent_key = parent ? live_key(registry, *parent) : std::string();
  // Null when there is no parent or its log is not to be had from the registry. The grants and the
  // catalog entry are then both skipped and the spawn goes on.
  const LogHandle parent_log = parent ? registry.get_log(parent_key) : nullptr;
  if (parent_log) {
    std::vector<std::string> grants = parent_log->read_grants();
    if (!grants.empty()) {
      sl::ReadGrants record{std::move(grants)};
      auto appended = co_await log->append(std::move(record));
      if (!appended) {
        BRELM_WARN(kTarget,
                   "subagent: failed to persist inherited read grants (child stays fenced)",
                   {{"agent", id}, {"error", appended.error().message}});
      }
    }
    // This entry goes to the parent's log, not the child's. The label is copied here because it is
    // moved into the map entry later.
    sl::SubagentCatalog catalog{id, label, continuable ? "continuable" : "one-shot"};
    auto appended = co_await parent_log->append(std::move(catalog));
    if (!appended) {
      BRELM_ERROR(kTarget,
                  "subagent: failed to append the parent catalog entry \u2014 rolling back the "
                  "spawn",
                  {{"agent", id}, {"parent", *parent}, {"error", appended.error().message}});
      // Deleting the child's log also takes the seeds, the lineage entry and the grants written to
      // it above.
      co_await roll_back(factory, uuid);
      co_return base::Fail(
          "failed to record the subagent in the parent's catalog (spawn rolled back): " +
          appended.error().message);
    }
  }

  // 10. The parent's model choice.
  std::optional<protocol::ModelSelection> selection;
  if (parent) selection = registry.get_model_selection(parent_key);
  if (selection) {
    sl::ModelSelection record;
    record.selection = *selection;
    // The API is recorded only when an adapter for the provider is found; without one the
    // selection is still logged.
    if (auto adapter = state_->llms ? state_->llms->get(selection->provider) : nullptr) {
      record.llm_api = adapter->api();
    }
    (void)co_await log->append(std::move(record));
  }

  // 11-12. The child's session.
  actor::SessionMetadata metadata;
  metadata.cwd = cwd;
  metadata.parent_session = parent;
  metadata.delegation_depth = depth;
  metadata.is_seeded = !seeds.empty();
  metadata.approval_policy = protocol::ApprovalPolicy::kNever;
  metadata.continuable = continuable;
  metadata.sandbox_mode = config.security.sandbox_mode;
  metadata.origin = protocol::SessionOrigin::kSubagent;
  // config is moved away here, so whatever the metadata and the SessionInit entry need from it has
  // to be read before this call. The log is passed as a copy of the handle, since the map entry
  // keeps one too.
  auto created = co_await actor::session_create(registry, std::move(config), id,
                                                std::move(metadata), state_->runner, log);
  if (!created) {
    co_return base::Fail("failed to register subagent session: " +
                         std::string(created.error().message()));
  }
  if (selection) registry.set_model_selection(id, *selection);

  // 13-14. Held, and watched when it settles to a parent.
  Child child;
  child.label = std::move(label);
  child.parent = parent;
  child.log = log;
  child.ops = created->op_tx;
  child.status = created->status_rx;
  child.events = created->events.subscribe();
  child.depth = depth;
  child.continuable = continuable;
  {
    // The entry is filled in completely before the exclusive lock is taken, so a reader of the map
    // sees either no child or one with its sender, status and log in place.
    std::unique_lock lock(state_->children->mu);
    state_->children->map.insert_or_assign(id, std::move(child));
  }
  // A one-shot child needs no watcher, because start_child waits for its turn and returns the
  // result itself. Subscribing here, before start_child sends the first prompt, lets the watcher
  // see the end of the first turn too.
  if (continuable && parent) {
    const auto ex = co_await asio::this_coro::executor;
    start_watcher(ex, id, *parent);
  }
  co_return R(id);
}

// Copies the log handle under the lock and appends after releasing it. An unknown id does nothing,
// and a failed append is ignored, so a title can't stop a spawn.
asio::awaitable<void> InProcessSpawner::record_fallback_title(std::string id, std::string title) {
  LogHandle log;
  {
    std::shared_lock lock(state_->children->mu);
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end()) log = it->second.log;
  }
  if (!log) co_return;
  sl::SessionRename rename{std::move(title), sl::RenameSource::kFallback};
  (void)co_await log->append(std::move(rename));
}

// Marks the child dispatched and copies its sender in one locked step, then sends with the lock
// released, as the send may suspend. If the channel turns out closed, the child is dropped from
// the map, its log deleted and its registry entry removed before the error is returned.
asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::deliver_op(std::string id, Op op) {
  std::optional<async::Sender<Op>> ops;
  {
    std::unique_lock lock(state_->children->mu);
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end()) {
      it->second.dispatched = true;
      it->second.finished_at.reset();
      ops = it->second.ops;
    }
  }
  if (!ops) co_return base::Fail(fmt::format("agent {} vanished", id));
  auto sent = co_await ops->send(std::move(op));
  if (sent) co_return tools::SpawnerResult<void>();

  // The child's actor has ended: it is gone for the spawner.
  {
    // Locals are destroyed in reverse order, so being declared before the lock makes this outlive
    // it. The child's handles are then released with the mutex free.
    std::optional<Child> gone;  // released after the lock
    std::unique_lock lock(state_->children->mu);
    // Looked up afresh, because the lock was given up during the send and another call may have
    // changed the map meanwhile.
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end()) {
      gone.emplace(std::move(it->second));
      state_->children->map.erase(it);
    }
  }
  if (auto factory = state_->factory()) {
    if (auto uuid = base::parse_uuid(id)) (void)co_await factory->delete_log(*uuid);
  }
  state_->actors().remove(id);
  co_return base::Fail(fmt::format("agent {} shut down: channel closed", id));
}

// The shared path of spawn and fork. Creates the child, titles it, sends the first prompt, then
// either returns at once (continuable) or waits for the turn (one-shot).
asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> InProcessSpawner::start_child(
    std::string prompt, std::optional<std::string> label, bool continuable,
    std::vector<protocol::Message> seeds, std::optional<std::string> caller, bool fork) {
  harvest_and_reap();
  // A label of nothing but spaces is passed over, and the title is then made from the prompt.
  const std::string title =
      protocol::title::fallback_session_title(label && !blank(*label) ? *label : prompt);
  std::string child_label = label ? *label : (fork ? "subagent-fork" : "subagent");
  auto created =
      co_await spawn_child(std::move(child_label), caller, std::move(seeds), continuable);
  if (!created) co_return base::Fail(std::move(created.error()));
  const std::string id = *created;
  co_await record_fallback_title(id, title);

  // The note is added only when there is a parent to name and the child runs on in the background.
  // A one-shot child's result goes back through the return value instead.
  std::string text = caller && continuable ? prompt + parent_note(*caller) : prompt;
  Op first = internal::child_prompt_op(std::move(text), child_model_selection(id));
  auto delivered = co_await deliver_op(id, std::move(first));
  if (!delivered) co_return base::Fail(std::move(delivered.error()));
  // Success here means only that the prompt was accepted; the child's turn may not have ended, so
  // the outcome carries the id and no result text.
  if (continuable) {
    tools::SubagentOutcome background;
    background.result =
        fmt::format("Subagent {}: {} (running in background)", fork ? "forked" : "spawned", id);
    background.agent_id = id;
    co_return background;
  }
  auto result = co_await await_foreground_turn(id);
  if (!result) co_return base::Fail(std::move(result.error()));
  co_return to_subagent_outcome(std::move(*result));
}

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> InProcessSpawner::spawn(
    std::string prompt, std::optional<std::string> description, bool continuable,
    std::optional<std::string> parent) {
  // With no seeds, spawn_child writes no boundary marker and the session is not flagged as seeded.
  std::vector<protocol::Message> none;
  co_return co_await start_child(std::move(prompt), std::move(description), continuable,
                                 std::move(none), std::move(parent), false);
}

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> InProcessSpawner::fork(
    std::string prompt, std::optional<std::string> description, bool continuable,
    std::vector<protocol::Message> messages, std::optional<std::string> parent) {
  // Passing true changes only the default label and the word "forked" in the reply; the inherited
  // history comes from messages.
  co_return co_await start_child(std::move(prompt), std::move(description), continuable,
                                 std::move(messages), std::move(parent), true);
}

}  // namespace brelm::subagents
