// session/create, session/cancel, session/rename and session/delete.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "actor/registry.h"
#include "actor/session.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/utf8.h"
#include "llm/adapter.h"
#include "log/log.h"
#include "mcp/project_hub.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "routes/registry.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/cold_cache.h"
#include "server/default_model.h"
#include "server/file_store.h"
#include "server/goal_driver.h"
#include "server/job_store.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "server/workspaces.h"
#include "session_log/entry.h"
#include "settings/project_mcp.h"
#include "tools/job_registry.h"

namespace brelm::rpc {

// A success still has two shapes, so callers unwrap twice: an absent or blank cwd gives an empty
// optional, meaning no folder, and an absolute path gives the cleaned path. A relative path such
// as "work/x" is the error case.
base::Result<std::optional<std::string>, std::string> normalize_session_cwd(
    const std::optional<std::string>& cwd) {
  if (!cwd || base::trim_white_space(*cwd).empty()) return std::optional<std::string>();
  // The test runs on the untrimmed text, so " /srv" with a leading space is refused: its first
  // character is not a slash.
  if (!cwd->starts_with('/')) {
    return base::Fail("cwd must be an absolute path: " + *cwd +
                      " (relative paths anchor unpredictably to the server's launch directory)");
  }
  return std::optional<std::string>(base::utf8_lossy(server::canonicalize_lexical(*cwd)));
}

// Answers false when there is no blocking pool, so the caller then treats the folder as not there
// instead of probing the disk on its own thread.
boost::asio::awaitable<bool> is_existing_folder(const server::AppState& state, std::filesystem::path path) {
  if (state.blocking == nullptr) co_return false;
  auto probe = [path = std::move(path)] {
    // With the error_code overload a path that cannot be read counts as no folder; the other
    // overload would throw.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  };
  const bool is_dir = co_await state.blocking->spawn_blocking(std::move(probe));
  co_return is_dir;
}

// Looks the log up by uuid through its modification time. Unlike is_existing_folder, it still
// gives a real answer without a blocking pool, by probing inline.
boost::asio::awaitable<bool> log_on_disk(const server::AppState& state, base::Uuid uuid) {
  const std::shared_ptr<persistence::SessionLogFactory> factory = state.log_factory;
  // The lambda holds its own shared_ptr, so the factory outlives the probe wherever it runs.
  auto probe = [factory, uuid] { return factory->log_mtime(uuid).has_value(); };
  if (state.blocking == nullptr) co_return probe();
  const bool found = co_await state.blocking->spawn_blocking(std::move(probe));
  co_return found;
}

// Sets the selection in the registry first and then mirrors it in the log. `log` is a reference
// used across a suspension, so the caller must keep the store alive until this has finished.
boost::asio::awaitable<void> record_initial_model(const server::AppState& state,
                                                  const std::string& id,
                                                  persistence::SessionLogStore& log,
                                                  protocol::ModelSelection selection) {
  // Must come before the move into the record below, which leaves `selection` empty of its
  // strings.
  state.registry->set_model_selection(id, selection);
  session_log::ModelSelection record;
  record.selection = std::move(selection);
  if (state.llm) {
    // Refers into `record`, so it may be used only until the record is moved into the log entry.
    const std::string& provider = record.selection.provider;
    // Two checks, because the lookup itself can fail and can also succeed with a null adapter.
    // When either holds, or the model does not resolve, the record goes out without a context
    // window.
    if (auto adapter = state.llm->get_adapter(provider); adapter && *adapter) {
      if (auto model = (*adapter)->resolve_model(record.selection.model)) {
        record.context_window = model->context_window;
      }
    }
    if (auto route = state.llm->get(provider)) record.llm_api = route->api();
  }
  session_log::LogEntryType entry(std::move(record));
  auto appended = co_await log.append(std::move(entry));
  (void)appended;  // the selection stands; the record only mirrors it
}

namespace internal {

namespace asio = boost::asio;
namespace sl = session_log;
using protocol::rpc_code::kBadRequest;

namespace {

// The warning in stop_actor spells this bound out as "5s"; change both together.
constexpr std::chrono::seconds kDrainBound{5};

// One reply for every way handle_create finds the id taken: live in the registry, log on disk,
// EEXIST from the log's creation, or the actor registry's own refusal.
RemoteResult conflict() {
  return RemoteResult::err(protocol::rpc_code::kConflict, "session already exists");
}

// Until the actor has taken its shutdown: the operations sent before it
// are handled by then, a turn one of them started is stopped and closed.
asio::awaitable<void> shut_down(async::WatchReceiver<actor::Status> status) {
  // The current status is read before the first wait, so an actor that has already shut down ends
  // the loop at once rather than waiting for a change that may not come.
  while (status.get() != actor::Status::kShutdown) {
    const bool changed = co_await status.changed();
    // A false also ends the wait, without kShutdown having been seen. The caller goes on in the
    // same way.
    if (!changed) co_return;
  }
}

// The default model for a new session.
asio::awaitable<void> give_default_model(const server::AppState& state, const std::string& id,
                                         persistence::SessionLogStore& log) {
  if (!state.default_model) co_return;
  config::ModelSelection selection = state.default_model->get();
  // Both halves are needed: a provider without a model, or the reverse, leaves the session without
  // a recorded selection.
  if (selection.provider.empty() || selection.model.empty()) co_return;
  co_await record_initial_model(state, id, log, std::move(selection));
}

}  // namespace

// Works in stages: check the whole request, take the hold, rule out an existing session, create
// the log, start the actor, then write the first records. Refusals of bad input come before the
// log or the actor exists, so they leave nothing to undo.
Reply handle_create(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionCreateRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // A generated id is a fresh random uuid, which is why the hold and the disk lookup below are
  // left to ids the client chose.
  const std::string id = request->session_id ? *request->session_id : base::Uuid::new_v4().to_string();
  auto cwd = normalize_session_cwd(request->cwd);
  if (!cwd) co_return bad_request(std::move(cwd).error());
  // Just the exact preset "minimal" selects the minimal mode; an absent preset or another name
  // gives the standard one.
  const protocol::AgentMode agent_mode = request->agent_preset == "minimal"
                                             ? protocol::AgentMode::kMinimal
                                             : protocol::AgentMode::kStandard;
  // This is the effective mode, the request's or else the server's. The build profile check below
  // therefore also applies to the configured default: a request that names no mode can still be
  // denied.
  const protocol::SandboxMode sandbox =
      request->sandbox_mode.value_or(state.config.security.sandbox_mode);
  const protocol::ApprovalPolicy approval =
      request->approval_policy.value_or(state.config.security.approval_policy);
  const config::BuildProfile& profile = state.config.build_profile;
  if (std::find(profile.allowed_sandbox_modes.begin(), profile.allowed_sandbox_modes.end(),
                sandbox) == profile.allowed_sandbox_modes.end()) {
    co_return bad_request("sandbox mode denied by build profile");
  }
  if (std::find(profile.allowed_approval_policies.begin(), profile.allowed_approval_policies.end(),
                approval) == profile.allowed_approval_policies.end()) {
    co_return bad_request("approval policy denied by build profile");
  }

  actor::SessionMetadata metadata;
  metadata.cwd = *cwd;
  metadata.agent_preset = request->agent_preset;
  metadata.client_kind = request->client_kind;
  metadata.approval_policy = approval;
  metadata.plan_mode = request->plan_mode.value_or(state.config.session.plan_mode);
  metadata.sandbox_mode = sandbox;

  // A chosen id may name a session being deleted: its new log comes after
  // the old one is gone.
  SessionHold hold;
  // `hold` is declared outside the condition so that it lasts until the handler returns, covering
  // the conflict checks, the log's creation and the first records.
  if (request->session_id) hold = co_await hold_session(id);
  const base::Uuid uuid = server::session_uuid(id);
  const std::optional<std::string> original = server::original_id_of(id);
  if (original && state.cold_session_cache) state.cold_session_cache->record_original_id(uuid, *original);
  // Asked only once the hold is taken, since the answer could change while waiting for it.
  if (live_key(state, id)) co_return conflict();
  // A chosen id whose log is on disk (under any project) names a session
  // that exists already: never append a new session to it.
  if (request->session_id && state.blocking) {
    const bool on_disk = co_await log_on_disk(state, uuid);
    if (on_disk) co_return conflict();
  }
  std::optional<std::string> log_cwd = *cwd;
  persistence::StoreResult created = co_await state.log_factory->create_log(uuid, std::move(log_cwd));
  // Creation can fail with an error or succeed with a null log; both end here, and the message "no
  // log" stands for the second.
  if (!created || !*created) {
    // EEXIST means another creation got to the file first, so the client hears the same conflict
    // as from the earlier checks and not an internal error.
    if (!created && created.error().kind == persistence::LogError::Kind::kIo &&
        created.error().code == EEXIST) {
      co_return conflict();
    }
    co_return internal_error("failed to create session log: " +
                             (created ? std::string("no log") : created.error().message));
  }
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*created);

  // A copy for this session alone: the overrides below do not reach the server's configuration.
  // Values the request leaves out stay as configured.
  config::Config config = state.config;
  config.security.agent_mode = agent_mode;
  if (*cwd) config.session.cwd = **cwd;
  if (request->sandbox_mode) config.security.sandbox_mode = *request->sandbox_mode;
  if (request->approval_policy) config.security.approval_policy = *request->approval_policy;
  if (request->plan_mode) config.session.plan_mode = *request->plan_mode;
  config.session.agent_preset = request->agent_preset;

  actor::ActorRegistry registry = *state.registry;
  // The key is moved into the session, while `id` is still needed for the watch, the model and the
  // reply.
  std::string key = id;
  auto session = co_await actor::session_create(registry, std::move(config), std::move(key),
                                                metadata, state.turn_runner, log);
  if (!session) {
    // The live check above and this creation are separated by suspensions, so the registry may
    // still report a duplicate.
    switch (session.error().kind) {
      case actor::ActorError::Kind::kAlreadyExists:
        co_return conflict();
      case actor::ActorError::Kind::kShutDown:
        co_return internal_error("agent shut down");
      case actor::ActorError::Kind::kNotFound:
        co_return internal_error("session not found");
    }
  }
  // Not awaited and its result dropped, so the reply neither waits for the project's MCP setup nor
  // reports on it. delete_session releases the workspace again.
  if (*cwd && state.project_mcp) (void)state.project_mcp->ensure_detached(**cwd);

  // The init record holds the effective sandbox mode and approval policy, not the request's
  // optional ones, so the log tells what applied even when the server's defaults were used.
  sl::SessionInit init;
  init.cwd = *cwd;
  init.agent_preset = request->agent_preset;
  init.sandbox_mode = sandbox;
  init.approval_policy = approval;
  init.client_kind = request->client_kind;
  init.original_id = original;
  sl::LogEntryType init_entry(std::move(init));
  // The session is already live at this point, so a failed append does not turn the creation into
  // an error.
  auto init_appended = co_await log->append(std::move(init_entry));
  (void)init_appended;
  // Plan mode has a record of its own, written for an explicit true in the request. A configured
  // default goes into the metadata and the config without adding one.
  if (request->plan_mode.value_or(false)) {
    sl::LogEntryType plan(sl::PlanMode{true});
    auto plan_appended = co_await log->append(std::move(plan));
    (void)plan_appended;
  }
  if (*cwd) {
    bool is_dir = false;
    if (state.workspaces) {
      std::filesystem::path dir = **cwd;
      is_dir = co_await is_existing_folder(state, std::move(dir));
    }
    // is_dir can become true only inside the branch that found state.workspaces set, so the
    // pointer needs no second check here.
    if (is_dir) {
      std::string workspace = **cwd;
      auto touched = co_await state.workspaces->touch(std::move(workspace));
      (void)touched;
    }
    if (state.skills && state.blocking) {
      std::shared_ptr<tools::SkillCatalogBackend> skills = state.skills;
      const std::filesystem::path workspace = **cwd;
      // The lambda owns a shared_ptr and a path copy, as it runs on the blocking pool. The reload
      // is awaited, so the catalog is up to date by the time the client gets the new session's id.
      auto reload = [skills, workspace] { return skills->reload(workspace); };
      const size_t count = co_await state.blocking->spawn_blocking(std::move(reload));
      BRELM_DEBUG("brelm::rpc", "skill catalog reloaded on session/create",
                  {{"count", static_cast<uint64_t>(count)}});
    }
  }
  if (state.goal_driver) state.goal_driver->watch(id, uuid);
  // Comes after the init and plan records, so the model record follows them in the log.
  co_await give_default_model(state, id, *log);

  json::Object reply;
  if (request->agent_preset) reply.insert_or_assign("agent_preset", *request->agent_preset);
  reply.insert_or_assign("session_id", id);
  co_return RemoteResult::ok(std::move(reply));
}

// Accepted means that the cancel reached the actor's queue and the children were told; the turn
// itself may still be winding down when the client gets the answer.
Reply handle_cancel(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionCancelRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::string address = request->session_id;
  // Asked before the hold is taken; a true answer ends the call as busy without touching the
  // session.
  const bool routed = co_await await_session_op(state, std::move(address));
  if (routed) co_return agent_busy(request->session_id);
  const SessionHold hold = co_await hold_session(request->session_id);
  const std::optional<std::string> key = live_key(state, request->session_id);
  // Stays empty for a session that is not live, so one that exists only on disk is answered as not
  // found here.
  std::optional<async::Sender<actor::Op>> ops;
  if (key) ops = state.registry->get_op(*key);
  if (!ops) co_return not_found();
  // Only a status that is known and not running refuses the cancel. When the registry has no
  // status for the key, the cancel is still sent.
  if (auto status = state.registry->get_status(*key);
      status && status->get() != actor::Status::kRunning) {
    co_return bad_request("session is not running; nothing to cancel");
  }
  actor::Op cancel{protocol::op::Cancel{}};
  auto sent = co_await ops->send(std::move(cancel));
  if (!sent) co_return internal_error("agent shut down");
  if (state.spawner) {
    std::string parent = server::session_key(*key);
    // The order of the two calls matters: the second one moves `parent` away. Foreground children
    // are cancelled, background ones only interrupted.
    co_await state.spawner->cancel_foreground_children_of(parent);
    (void)co_await state.spawner->interrupt_background_children_of(std::move(parent));
  }
  co_return accepted();
}

// Handles live and cold sessions alike: the log comes from the registry or is opened from disk,
// and the rename is one appended record. Clients and the actor are told only when the session is
// live.
Reply handle_rename(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionRenameRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // The normalized form is the one that is checked, logged, announced and returned, so the client
  // should show the title from the reply and not the one it sent.
  std::string title = protocol::title::normalize_session_title(request->title);
  if (title.empty()) {
    co_return RemoteResult::err(protocol::rpc_code::kTitleInvalid,
                                "session title must contain visible characters");
  }
  std::shared_ptr<persistence::SessionLogStore> log;
  const SessionHold hold = co_await hold_session(request->session_id);
  const std::optional<std::string> key = live_key(state, request->session_id);
  if (key) log = state.registry->get_log(*key);
  // Reached for a cold session, and also for a live key without a log in the registry. Busy is
  // reported with the holder's process id; other failures, and a null log, read as not found.
  if (!log) {
    const base::Uuid uuid = server::session_uuid(request->session_id);
    persistence::StoreResult opened = co_await state.log_factory->open_log(uuid);
    if (!opened && opened.error().kind == persistence::LogError::Kind::kBusy) {
      co_return RemoteResult::err(protocol::rpc_code::kBusy, busy_message(opened.error().holder_pid));
    }
    if (!opened || !*opened) co_return not_found();
    log = std::move(*opened);
  }
  sl::LogEntryType rename(sl::SessionRename{title, sl::RenameSource::kUser});
  auto appended = co_await log->append(std::move(rename));
  // A cold log goes back (its record written and its lock free) before the
  // answer.
  co_await state.log_factory->release_log(std::move(log));
  // Looked at only after the log was released, so a failed append does not keep a cold log's lock.
  if (!appended) co_return internal_error("failed to rename: " + appended.error().message);
  const uint64_t seq = *appended;
  if (key) {
    // Every client of the session hears of the new title: its followers
    // as a session-rename event, the state streams as a title projection.
    state.registry->emit_event(*key, actor::Event{protocol::event::TitleChanged{title}});
    // The abort goes out after the user's title is in the log. If the actor has gone meanwhile the
    // send fails, which changes nothing about the rename.
    if (auto ops = state.registry->get_op(*key)) {
      actor::Op abort{protocol::op::AbortTitle{}};
      auto sent = co_await ops->send(std::move(abort));
      (void)sent;
    }
  }
  json::Object reply;
  reply.insert_or_assign("seq", seq);
  reply.insert_or_assign("title", std::move(title));
  co_return RemoteResult::ok(std::move(reply));
}

namespace {

// What deleting one session did.
struct Deleted {
  // When was_live, deleted_from_disk and busy are all false there was no such session, and
  // handle_delete answers not found.
  bool was_live = false;
  bool deleted_from_disk = false;
  bool busy = false;  // another process holds its log: nothing of it went
  uint32_t holder_pid = 0;  // that process, 0 when unknown
};

// The subagent children a session leaves behind: the ones its log's
// catalogue names and the live ones that name it as their parent, each
// kept only when its own records say it is this session's subagent child.
asio::awaitable<std::vector<std::string>> subagent_children(const server::AppState& state,
                                                             const std::optional<std::string>& key,
                                                             const std::string& session_id) {
  // Unchecked ids from both sources: the same child may appear twice, under different spellings,
  // or name a session that is not a child at all. The loop at the end sorts this out.
  std::vector<std::string> candidates;
  std::shared_ptr<persistence::SessionLogStore> log;
  if (key) log = state.registry->get_log(*key);
  // Marks a log this function opened itself. One taken from the registry belongs to the live
  // session and must not be released here.
  bool opened_here = false;
  if (!log) {
    persistence::StoreResult opened =
        co_await state.log_factory->open_log(server::session_uuid(session_id));
    if (opened && *opened) {
      log = std::move(*opened);
      opened_here = true;
    }
  }
  if (log) {
    // The callback only collects ids; the lookups that suspend come after the read is over.
    log->read_entries([&](const std::vector<persistence::LogEntry>& entries) {
      for (const persistence::LogEntry& e : entries) {
        if (const auto* child = std::get_if<sl::SubagentCatalog>(&e.kind)) {
          candidates.push_back(child->child_id);
        }
      }
    });
  }
  // The log goes back before the delete removes it.
  if (opened_here) co_await state.log_factory->release_log(std::move(log));
  // Ids are compared through session_key throughout, because one session may be addressed by
  // several spellings.
  const std::string parent = server::session_key(session_id);
  for (const std::string& id : state.registry->list_ids()) {
    std::optional<actor::SessionMetadata> metadata = state.registry->get_metadata(id);
    if (metadata && metadata->parent_session &&
        server::session_key(*metadata->parent_session) == parent) {
      candidates.push_back(id);
    }
  }
  std::vector<std::string> children;
  for (std::string& id : candidates) {
    const std::string child_key = server::session_key(id);
    // A session that lists itself is dropped, or the delete would take it for its own child.
    if (child_key == parent) continue;
    if (std::any_of(children.begin(), children.end(),
                    [&](const std::string& c) { return server::session_key(c) == child_key; })) {
      continue;
    }
    // The child's own link decides. If the log of A names B but B's record names C as its parent,
    // B stays when A is deleted.
    std::optional<agent::ParentLink> link = co_await load_session_metadata(state, id);
    if (!link || !link->parent_session || server::session_key(*link->parent_session) != parent) {
      continue;
    }
    children.push_back(std::move(id));
  }
  co_return children;
}

// Stops the live session `key` and waits (bounded) until its actor has
// ended: a prompt it took just before is then started and stopped again,
// never left to start after the delete.
asio::awaitable<void> stop_actor(const server::AppState& state, const std::string& key,
                                 const std::string& session_id) {
  actor::ActorRegistry& registry = *state.registry;
  if (auto ops = registry.get_op(key)) {
    actor::Op shutdown{protocol::op::Shutdown{}};
    auto sent = co_await ops->send(std::move(shutdown));
    (void)sent;
  }
  // Done even when the shutdown could not be sent: the actor may be ending on its own, and the log
  // should not go before it has.
  if (auto status = registry.get_status(key)) {
    asio::awaitable<void> drain = shut_down(std::move(*status));
    asio::awaitable<void> bound = registry.timer()->sleep_for(kDrainBound);
    const async::RaceEnd end = co_await async::race(std::move(drain), std::move(bound));
    // The index tells which awaitable finished first: 0 is the drain, 1 the timer. The delete goes
    // on in both cases.
    if (end.first == 1) {
      BRELM_WARN("brelm::rpc", "session/delete: actor did not drain within 5s \u2014 deleting anyway",
                 {{"session", session_id}});
    }
  }
}

// Deletes one session, holding it alone: see handle_delete. Its subagent
// children are added to `children`.
asio::awaitable<Deleted> delete_session(const server::AppState& state, std::string session_id,
                                        std::vector<std::string>& children) {
  // Lasts until this coroutine returns. handle_delete starts on a child only after that, so the
  // holds of parent and child are not nested.
  const SessionHold alone = co_await hold_session_alone(session_id);
  actor::ActorRegistry& registry = *state.registry;
  Deleted out;
  const std::optional<std::string> key = live_key(state, session_id);
  out.was_live = key.has_value();
  // The actor is stopped before the children are listed, so that a turn still running does not add
  // one after the list was made.
  if (key) co_await stop_actor(state, *key, session_id);
  std::vector<std::string> own_children = co_await subagent_children(state, key, session_id);
  std::optional<actor::SessionMetadata> metadata;
  // Must follow subagent_children, which finds the live log through the registry by this key.
  if (key) metadata = registry.remove(*key);
  // Its jobs and children know the session by its log id.
  const std::string owner = server::session_key(session_id);
  if (state.spawner) {
    std::string parent = owner;
    co_await state.spawner->cancel_children_of(std::move(parent));
  }
  // A title its last turn asked for would reach the model after the answer.
  if (state.turn_runner) state.turn_runner->abort_session_title(owner);

  const base::Uuid uuid = server::session_uuid(session_id);
  auto deleted = co_await state.log_factory->delete_log(uuid);
  // A cold session held elsewhere stops here, before its stores are cleared, and its children are
  // not handed to the caller. For a session that was live here, a busy log does not stop the
  // cleanup.
  if (!out.was_live && !deleted && deleted.error().kind == persistence::LogError::Kind::kBusy) {
    out.busy = true;
    out.holder_pid = deleted.error().holder_pid;
    co_return out;
  }
  // False both when the delete failed and when there was no log. A live session with no log on
  // disk thus still counts as deleted, with false in the reply.
  out.deleted_from_disk = deleted && *deleted;
  if (state.cold_session_cache) co_await state.cold_session_cache->forget(uuid);
  if (state.job_store) state.job_store->purge_session(owner);
  if (state.job_registry) {
    std::string jobs_owner = owner;
    const size_t killed = co_await state.job_registry->delete_jobs_of(std::move(jobs_owner));
    if (killed != 0) {
      BRELM_DEBUG("brelm::rpc", "session/delete killed running background jobs",
                  {{"killed", static_cast<uint64_t>(killed)}});
    }
  }
  if (state.goal_store) state.goal_store->clear(uuid);
  if (state.todo_store) state.todo_store->clear(uuid);
  // Uploads are left alone when the id matched neither a live session nor a log.
  if (state.file_store && (out.was_live || out.deleted_from_disk)) {
    // Its uploads under each spelling it may have been addressed by.
    std::set<std::string> spellings{session_id, owner};
    if (key) spellings.insert(*key);
    // The lambda owns the store and the ids because it may run on the pool. It returns a bool so
    // that both arms of the conditional below have the same type.
    auto job = [store = state.file_store, ids = std::vector<std::string>(spellings.begin(), spellings.end())] {
      store->remove_session(ids);
      return true;
    };
    const bool removed = state.blocking ? co_await state.blocking->spawn_blocking(std::move(job)) : job();
    (void)removed;
  }
  state.purge_session_state(key.value_or(session_id));
  // Metadata exists only when the session was live, so a cold delete releases no workspace.
  if (metadata && metadata->cwd && !metadata->cwd->empty() && state.project_mcp) {
    std::filesystem::path workspace = settings::normalize_workspace(*metadata->cwd);
    co_await state.project_mcp->release(std::move(workspace));
  }
  // Announced after the stores were cleared, so a client that lists sessions on this event no
  // longer finds this one's data.
  if (out.was_live || out.deleted_from_disk) {
    registry.broadcast_all(actor::Event{protocol::event::SessionDeleted{session_id}});
  }
  // Appended to the caller's list, which handle_delete is walking at the time.
  for (std::string& child : own_children) children.push_back(std::move(child));
  co_return out;
}

// A child tree is never deeper than the delegation depth allows; this
// only bounds a catalogue that names its own ancestors.
constexpr size_t kMaxDeletedChildren = 4096;

}  // namespace

// Deletes the tree breadth first with one growing list. If A has children B and C, and B has D,
// the list is [B, C] after A and [B, C, D] after B, so D gets its turn without recursion.
Reply handle_delete(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionDeleteRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::string& session_id = request->session_id;
  std::vector<std::string> children;
  const Deleted deleted = co_await delete_session(state, session_id, children);
  if (deleted.busy) {
    // Another process holds it: nothing of it goes.
    co_return RemoteResult::err(protocol::rpc_code::kBusy, busy_message(deleted.holder_pid));
  }
  if (!deleted.was_live && !deleted.deleted_from_disk) co_return not_found();
  // Its subagent children go with it, theirs with them: none is left
  // listed under a parent that is gone.
  std::set<std::string> seen{server::session_key(session_id)};
  // The size is read anew each round because delete_session adds to the list. The bound counts
  // positions, skipped duplicates included.
  for (size_t i = 0; i < children.size() && i < kMaxDeletedChildren; ++i) {
    // The root's key is in the set from the start, so a descendant that names the root, or a child
    // listed twice, is not deleted again.
    if (!seen.insert(server::session_key(children[i])).second) continue;
    // A copy, because delete_session appends to `children` and may reallocate it, which would
    // leave a reference to this element dangling.
    const std::string child = children[i];
    const Deleted gone = co_await delete_session(state, child, children);
    (void)gone;  // a child another process holds stays with it
  }
  json::Object reply;
  // Tells of the requested session alone; what became of its children is not reported.
  reply.insert_or_assign("deleted_from_disk", deleted.deleted_from_disk);
  reply.insert_or_assign("session_id", session_id);
  co_return RemoteResult::ok(std::move(reply));
}

}  // namespace internal
}  // namespace brelm::rpc
