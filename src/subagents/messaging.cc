// Messages between a parent and its children, and bringing back a child
// the spawner does not hold: thawed from its log, or adopted when live.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "actor/session.h"
#include "agent/log_visitors.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"

namespace brelm::subagents {

using internal::canonical_id;
using internal::Child;
using internal::live_key;
using internal::LogHandle;
using internal::Op;

namespace {

std::string caller_required(std::string_view shown) {
  return fmt::format("UNAUTHORIZED: send_message requires a known caller session (agent {})",
                     shown);
}

std::string not_direct_parent(std::string_view shown) {
  return fmt::format(
      "UNAUTHORIZED: only the direct parent of agent {} may send messages (caller is not the "
      "parent)",
      shown);
}

std::string not_found(std::string_view shown) { return fmt::format("agent {} not found", shown); }

protocol::Message user_message(std::string text) {
  std::vector<protocol::message::ContentBlock> content;
  content.push_back(protocol::message::ContentBlock::text(std::move(text)));
  return protocol::Message::create(protocol::Role::kUser, std::move(content));
}

// What a child re-created from its log (or re-registered) is told about
// itself: a continuable subagent of `parent`.
actor::SessionMetadata resumed_metadata(const config::Config& config, std::string parent,
                                        uint32_t depth, const persistence::SessionLogStore& log) {
  actor::SessionMetadata metadata;
  metadata.cwd = config.session.cwd;
  metadata.parent_session = std::move(parent);
  metadata.delegation_depth = depth;
  metadata.is_seeded = log.seed_boundary_seq().has_value();
  metadata.approval_policy = protocol::ApprovalPolicy::kNever;
  metadata.continuable = true;
  metadata.sandbox_mode = config.security.sandbox_mode;
  metadata.origin = protocol::SessionOrigin::kSubagent;
  return metadata;
}

// Makes `id` a live continuable child of `parent` again, on `log`.
asio::awaitable<base::Result<actor::ActorHandles, actor::ActorError>> resume_session(
    const InProcessSpawner& spawner, internal::State& state, std::string parent, std::string id,
    uint32_t depth, LogHandle log) {
  config::Config config = spawner.child_config(parent);
  actor::SessionMetadata metadata = resumed_metadata(config, std::move(parent), depth, *log);
  actor::ActorRegistry registry = state.actors();
  co_return co_await actor::session_create(registry, std::move(config), std::move(id),
                                           std::move(metadata), state.runner, std::move(log));
}

// The record of a child brought back by thawing or adoption.
Child resumed_child(std::string parent, LogHandle log, async::Sender<Op> ops,
                    async::WatchReceiver<internal::Status> status, uint32_t depth) {
  Child c;
  c.label = "subagent";
  c.parent = std::move(parent);
  c.log = std::move(log);
  c.ops = std::move(ops);
  c.status = std::move(status);
  c.depth = depth;
  c.dispatched = true;
  c.continuable = true;
  return c;
}

}  // namespace

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::send_message(
    std::optional<std::string> caller, std::string agent_id, std::string message) {
  const std::string key = canonical_id(agent_id);

  // A continuable child writes to its parent.
  if (caller && *caller != key) {
    bool upward_link = false;
    {
      std::shared_lock lock(state_->children->mu);
      auto it = state_->children->map.find(*caller);
      upward_link =
          it != state_->children->map.end() && it->second.continuable && it->second.parent == key;
    }
    if (upward_link) co_return co_await upward(*caller, agent_id, std::move(message));
  }

  bool held = false;
  {
    std::shared_lock lock(state_->children->mu);
    held = state_->children->map.contains(key);
  }
  if (!held) {
    auto thawed = co_await thaw_child(caller, key, agent_id);
    if (!thawed) co_return thawed;
  }

  enum class Delivery { kSteer, kPrompt, kReregister };
  Delivery delivery = Delivery::kPrompt;
  std::optional<async::Sender<Op>> ops;
  LogHandle log;
  std::optional<std::string> parent;
  uint32_t depth = 0;
  {
    std::unique_lock lock(state_->children->mu);
    auto it = state_->children->map.find(key);
    if (it == state_->children->map.end()) co_return base::Fail(not_found(agent_id));
    Child& c = it->second;
    if (!caller) co_return base::Fail(caller_required(agent_id));
    if (c.parent != caller) co_return base::Fail(not_direct_parent(agent_id));
    if (c.is_running()) {
      delivery = Delivery::kSteer;
      ops = c.ops;
    } else if (!c.continuable) {
      co_return base::Fail(fmt::format(
          "agent {} is one-shot and has finished its single turn \u2014 spawn a new agent "
          "instead of sending it further messages",
          agent_id));
    } else if (c.ops.is_closed()) {
      delivery = Delivery::kReregister;
      log = c.log;
      parent = c.parent;
      depth = c.depth;
    } else {
      c.dispatched = true;
      c.finished_at.reset();
      ops = c.ops;
    }
  }

  if (delivery == Delivery::kReregister) {
    // The child's actor has ended but its record and log remain: the same
    // session comes back under the same id.
    auto created = co_await resume_session(*this, *state_, *parent, key, depth, log);
    if (!created) {
      co_return base::Fail("failed to re-register subagent session: " +
                           std::string(created.error().message()));
    }
    bool gone = false;
    {
      std::unique_lock lock(state_->children->mu);
      auto it = state_->children->map.find(key);
      if (it == state_->children->map.end()) {
        gone = true;
      } else {
        Child& c = it->second;
        c.ops = created->op_tx;
        c.status = created->status_rx;
        c.events.reset();
        c.dispatched = true;
        c.finished_at.reset();
        ops = c.ops;
      }
    }
    if (gone) {
      // Forgotten meanwhile: the new session would be held by nobody.
      state_->actors().remove(key);
      co_return base::Fail(fmt::format("agent {} vanished", agent_id));
    }
    const auto ex = co_await asio::this_coro::executor;
    start_watcher(ex, key, *parent);
  }

  Op op;
  if (delivery == Delivery::kSteer) {
    op = Op{protocol::op::Steer{user_message(std::move(message))}};
  } else {
    op = internal::child_prompt_op(std::move(message), child_model_selection(key));
  }
  auto sent = co_await ops->send(std::move(op));
  if (!sent) co_return base::Fail(fmt::format("agent {} shut down", agent_id));
  co_return tools::SpawnerResult<void>();
}

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::upward(std::string caller,
                                                                     std::string parent,
                                                                     std::string message) {
  const actor::ActorRegistry registry = state_->actors();
  protocol::Message m = user_message(fmt::format("Agent {} sent a message: {}", caller, message));
  m.source = protocol::source::MessageSource(protocol::source::AgentMessage{caller});
  auto status = registry.get_status(live_key(registry, parent));
  Op op;
  if (status && status->get() == internal::Status::kRunning) {
    op = Op{protocol::op::Steer{std::move(m)}};
  } else {
    std::vector<protocol::Message> group;
    group.push_back(std::move(m));
    op = Op{protocol::op::Submit{std::move(group), std::nullopt, std::nullopt}};
  }
  const std::string not_live =
      fmt::format("direct parent {} is not live; the message was not delivered", parent);
  auto ops = registry.get_op(live_key(registry, parent));
  if (!ops) co_return base::Fail(not_live);
  auto sent = co_await ops->send(std::move(op));
  if (!sent) co_return base::Fail(not_live);
  co_return tools::SpawnerResult<void>();
}

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::thaw_child(
    std::optional<std::string> caller, std::string id, std::string shown) {
  if (!caller) co_return base::Fail(caller_required(shown));
  auto uuid = base::parse_uuid(id);
  if (!uuid) co_return base::Fail(not_found(shown));
  const auto factory = state_->factory();
  if (!factory) co_return base::Fail(not_found(shown));
  auto opened = co_await factory->open_log(*uuid);
  if (!opened || !*opened) co_return base::Fail(not_found(shown));
  LogHandle log = std::move(*opened);
  const std::optional<agent::ParentLink> lineage = agent::read_log(*log, agent::parent_link);
  if (!lineage) co_return base::Fail(not_found(shown));
  if (!lineage->continuable || lineage->parent_session != caller) {
    co_return base::Fail(not_direct_parent(shown));
  }
  const uint32_t depth = depth_of_session(*caller) + 1;
  if (depth > max_depth()) {
    co_return base::Fail(fmt::format(
        "subagent delegation depth cap reached (max {}): this agent may not spawn further "
        "subagents",
        max_depth()));
  }

  auto created = co_await resume_session(*this, *state_, *caller, id, depth, log);
  if (!created) {
    if (created.error().kind == actor::ActorError::Kind::kAlreadyExists) {
      // Live meanwhile (another call brought it back): adopt that session.
      log.reset();
      co_return co_await adopt_live_child(caller, id, std::move(shown), lineage->parent_session,
                                          depth);
    }
    co_return base::Fail("failed to thaw subagent session: " +
                         std::string(created.error().message()));
  }
  {
    std::unique_lock lock(state_->children->mu);
    if (!state_->children->map.contains(id)) {
      state_->children->map.emplace(
          id, resumed_child(*caller, log, created->op_tx, created->status_rx, depth));
    }
  }
  const auto ex = co_await asio::this_coro::executor;
  start_watcher(ex, id, *caller);
  co_return tools::SpawnerResult<void>();
}

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::adopt_live_child(
    std::optional<std::string> caller, std::string id, std::string shown,
    std::optional<std::string> lineage_parent, uint32_t depth) {
  const actor::ActorRegistry registry = state_->actors();
  const std::string key = live_key(registry, id);
  auto ops = registry.get_op(key);
  auto status = registry.get_status(key);
  LogHandle log = registry.get_log(key);
  if (!ops || !status || !log) co_return base::Fail(not_found(shown));
  if (!caller || lineage_parent != caller) co_return base::Fail(not_direct_parent(shown));
  {
    std::unique_lock lock(state_->children->mu);
    if (state_->children->map.contains(id)) co_return tools::SpawnerResult<void>();
    state_->children->map.emplace(
        id, resumed_child(*caller, std::move(log), std::move(*ops), std::move(*status), depth));
  }
  const auto ex = co_await asio::this_coro::executor;
  start_watcher(ex, id, *caller);
  co_return tools::SpawnerResult<void>();
}

asio::awaitable<tools::SpawnerResult<void>> InProcessSpawner::ensure_child_live(
    std::string parent, std::string agent_id) {
  const std::string key = canonical_id(agent_id);
  {
    std::shared_lock lock(state_->children->mu);
    if (state_->children->map.contains(key)) co_return tools::SpawnerResult<void>();
  }
  const actor::ActorRegistry registry = state_->actors();
  if (!registry.contains(live_key(registry, key))) {
    co_return co_await thaw_child(std::move(parent), key, agent_id);
  }
  // Live but not held (a cancel forgot it): adopt it when its log says it
  // is a continuable child.
  auto uuid = base::parse_uuid(key);
  if (!uuid) co_return base::Fail(not_found(agent_id));
  const auto factory = state_->factory();
  if (!factory) co_return base::Fail(not_found(agent_id));
  std::optional<agent::ParentLink> lineage;
  {
    auto opened = co_await factory->open_log(*uuid);
    if (!opened || !*opened) co_return base::Fail(not_found(agent_id));
    lineage = agent::read_log(**opened, agent::parent_link);
  }
  if (!lineage || !lineage->continuable) co_return base::Fail(not_found(agent_id));
  const uint32_t depth = depth_of_session(parent) + 1;
  co_return co_await adopt_live_child(std::move(parent), key, agent_id, lineage->parent_session,
                                      depth);
}

}  // namespace brelm::subagents
