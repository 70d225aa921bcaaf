// session/fork: a new live session whose conversation is a copy of
// another's log, whole or up to a record, inheriting the parent's
// settings and model. The parent is left as it was.
#include <utility>

#include "actor/registry.h"
#include "actor/session.h"
#include "agent/log_visitors.h"
#include "base/utf8.h"
#include "persistence/session_log.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"
#include "session_log/entry.h"

namespace brelm::rpc::internal {
namespace {

namespace sl = session_log;

// Builds the metadata the running child actor is created with; child_init writes the log's
// counterpart, and the fields both carry must agree, because a later cold start rebuilds the
// metadata from the log's records.
actor::SessionMetadata child_metadata(const actor::SessionMetadata& parent, const std::string& address) {
  actor::SessionMetadata child;
  child.cwd = parent.cwd;
  child.parent_session = address;
  child.agent_preset = parent.agent_preset;
  child.client_kind = parent.client_kind;
  // An absent depth counts as 0, so a fork of a top-level session gets 1 and a fork of a session
  // at depth 2 gets 3.
  child.delegation_depth = parent.delegation_depth.value_or(0) + 1;
  child.is_seeded = true;
  child.approval_policy = parent.approval_policy;
  child.continuable = false;
  child.plan_mode = parent.plan_mode;
  child.sandbox_mode = parent.sandbox_mode;
  child.origin = protocol::SessionOrigin::kFork;
  return child;
}

// Builds the record appended to the child's log, so that the copied conversation is followed by
// the child's own parent, origin and policies.
sl::SessionInit child_init(const actor::SessionMetadata& parent, const std::string& address) {
  sl::SessionInit init;
  init.cwd = parent.cwd;
  init.agent_preset = parent.agent_preset;
  init.parent_session = address;
  init.sandbox_mode = parent.sandbox_mode;
  init.approval_policy = parent.approval_policy;
  init.client_kind = parent.client_kind;
  init.origin = protocol::SessionOrigin::kFork;
  return init;
}

}  // namespace

Reply handle_fork(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionForkRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // The reference points into `request`, which lives in the coroutine frame, so it stays valid
  // across the awaits below.
  const std::string& address = request->session_id;
  // A cold parent is started here. `resolved` also carries a shared hold on the parent until the
  // coroutine ends, so a delete of the parent waits until the fork is done.
  const Resolved resolved = co_await resolve_live_session(state, address);
  if (auto err = ensure_live_err(resolved, "parent session")) co_return std::move(*err);
  actor::ActorRegistry& registry = *state.registry;
  const std::shared_ptr<persistence::SessionLogStore> parent_log = registry.get_log(resolved.key);
  if (!parent_log) co_return RemoteResult::err(protocol::rpc_code::kNotFound, "parent session not found");

  if (request->at_seq) {
    const uint64_t at = *request->at_seq;
    // Both ends of a dead range count as rewound: with 10 to 14 dead, forks at 10, 12 and 14 are
    // refused, while 9 and 15 pass unless another range covers them. Without `at_seq` the check is
    // skipped and the whole log is copied.
    const bool rewound = agent::read_log(*parent_log, [&](derive::Records records) {
      for (const derive::SeqRange& dead : derive::rewind_dead_ranges(records)) {
        if (dead.first <= at && at <= dead.last) return true;
      }
      return false;
    });
    if (rewound) {
      co_return bad_request("cannot fork at seq " + std::to_string(at) +
                            ": it was rewound away on the parent session");
    }
  }
  auto forked = co_await parent_log->fork(request->at_seq);
  if (!forked) co_return internal_error("failed to fork log: " + forked.error().message);
  std::shared_ptr<persistence::SessionLogStore> child_log = std::move(*forked);
  // The turn engine keys a session's state by its log's id, and the idle
  // eviction purges by the registry key: the child goes under its log's id.
  std::string child_id = child_log->session_id().to_string();

  // The parent may have left the registry during the await; default metadata then stands in, which
  // gives the child depth 1 and no inherited directory.
  const actor::SessionMetadata parent = registry.get_metadata(resolved.key).value_or(actor::SessionMetadata{});
  // The child gets its own copy of the configuration, so the changes below don't reach the
  // service's settings. A preset other than these two keeps the configured agent mode, and a blank
  // directory keeps the configured one.
  config::Config config = state.config;
  if (parent.agent_preset == "minimal") config.security.agent_mode = protocol::AgentMode::kMinimal;
  if (parent.agent_preset == "standard") config.security.agent_mode = protocol::AgentMode::kStandard;
  if (parent.cwd && !base::trim_white_space(*parent.cwd).empty()) config.session.cwd = parent.cwd;

  // `key` is moved into the creation call, while `child_id` is still needed for the model, the
  // markers and the answer.
  std::string key = child_id;
  auto created = co_await actor::session_create(registry, std::move(config), std::move(key),
                                                child_metadata(parent, address), state.turn_runner,
                                                child_log);
  if (!created) {
    if (created.error().kind == actor::ActorError::Kind::kAlreadyExists) {
      co_return RemoteResult::err(protocol::rpc_code::kConflict, "session already exists");
    }
    co_return internal_error(std::string(created.error().message()));
  }
  if (std::optional<protocol::ModelSelection> model = registry.get_model_selection(resolved.key)) {
    registry.set_model_selection(child_id, std::move(*model));
  }
  // The boundary must go in before the init record, as it separates the records copied from the
  // parent from those the child writes itself. If the child has already left the registry, both
  // are skipped and the fork still answers with its id.
  if (const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(child_id)) {
    sl::LogEntryType boundary(sl::SeedBoundary{true});
    auto seeded = co_await log->append(std::move(boundary));
    (void)seeded;  // the child runs without the markers; its origin then reads as fresh
    sl::LogEntryType init(child_init(parent, address));
    auto initialised = co_await log->append(std::move(init));
    (void)initialised;
  }
  json::Object out;
  out.insert_or_assign("session_id", child_id);
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal
