#include "rpc/live.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "actor/registry.h"
#include "actor/session.h"
#include "async/sync.h"
#include "base/utf8.h"
#include "log/log.h"
#include "mcp/project_hub.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "derive/projections.h"
#include "protocol/content.h"
#include "server/cold_cache.h"
#include "server/file_store.h"
#include "server/goal_driver.h"
#include "server/session_access.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "rpc/summaries.h"
#include "session_log/entry.h"

namespace brelm::rpc {

// One session's order: the calls' lock that a delete takes alone, and the
// lock of its cold start, which a resolution holds from its second look-up
// to the end of the restoration.
struct SessionOrder {
  // Taken before `restoring`, so a delete that has this lock alone also keeps a cold start from
  // beginning.
  async::RwLock calls;
  async::Mutex restoring;
};

namespace {

namespace asio = boost::asio;
namespace sl = session_log;

// The orders of the sessions whose calls run now, by log. Entries go once
// nobody holds or waits for them.
class SessionOrders {
 public:
  // Callers with the same id get the same order as long as somebody still holds it; after that the
  // weak pointer has expired and a fresh one is made. The mutex covers only this look-up and is
  // never held across an await.
  std::shared_ptr<SessionOrder> of(const base::Uuid& id) {
    std::lock_guard lock(mu_);
    // The sweep comes before the slot is taken, since a new slot is itself expired until it is
    // filled and would be erased. With 65 entries of which 60 have expired, 5 remain; if none has
    // expired the map simply grows past 64.
    if (orders_.size() > 64) {
      std::erase_if(orders_, [](const auto& entry) { return entry.second.expired(); });
    }
    std::weak_ptr<SessionOrder>& slot = orders_[id];
    std::shared_ptr<SessionOrder> held = slot.lock();
    if (!held) {
      held = std::make_shared<SessionOrder>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mu_;
  std::map<base::Uuid, std::weak_ptr<SessionOrder>> orders_;  // guarded by mu_
};

SessionOrders& session_orders() {
  static SessionOrders* orders = new SessionOrders();  // never destroyed: used at exit
  return *orders;
}

// An absent value, an empty string and one of white space alone all count as blank.
bool blank_text(const std::optional<std::string>& s) {
  return !s || base::trim_white_space(*s).empty();
}

// Hands the log's owed prompts to the new actor, then restores the goal,
// the todo list and goal watching.
asio::awaitable<void> restore(const server::AppState& state, const std::string& address,
                              const base::Uuid& uuid) {
  actor::ActorRegistry& registry = *state.registry;
  const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(address);
  // The session can have ended since it was created; there is then nothing to restore into.
  if (!log) co_return;
  // The file references are rebased before the log is read for owed prompts, so those reads come
  // after the callback is in place.
  if (state.file_store) log->rebase_file_refs(server::rebase_file_ref_callback(state.file_store));
  std::vector<protocol::SessionQueuedItem> owed = agent::read_log(*log, derive::owed_prompts);
  // Prompts left waiting after an interrupt go on waiting for the user;
  // then the others owed wait with them, since a turn one of them started
  // would take the waiting ones along.
  const bool waits = std::any_of(owed.begin(), owed.end(), [](const auto& item) { return item.waiting; });
  // The receipts of all owed prompts are gathered first, so the upload store is asked once and not
  // once per prompt.
  std::vector<std::string> receipts;
  for (const protocol::SessionQueuedItem& item : owed) {
    for (const protocol::content::ContentBlock& block : item.content) {
      if (const auto* file = std::get_if<protocol::content::File>(&block.value)) {
        receipts.push_back(file->receipt_id);
      }
    }
  }
  const UploadFiles files = co_await resolve_upload_files(state, address, std::move(receipts));
  std::optional<async::Sender<actor::Op>> ops = registry.get_op(address);
  // One waiting prompt makes the whole batch wait: of three owed prompts with only the second
  // waiting, all three are queued and submitted with `waiting` true. The loop keeps the log's
  // order, and each prompt becomes a Submit of its own.
  for (protocol::SessionQueuedItem& item : owed) {
    item.session_id = address;
    item.waiting = waits;
    // Content and id are copied out first because the item is moved into the registry's queue
    // before the message is built from them.
    std::vector<protocol::content::ContentBlock> content = item.content;
    const std::string item_id = item.item_id;
    registry.queue_push(address, std::move(item));
    // The resolver captures locals by reference, so it may be used only within this pass of the
    // loop. It finds receipts in the map fetched above and doesn't touch the disk.
    protocol::content::FileResolver resolve =
        [&](const std::string& receipt) -> std::optional<protocol::message::FileRef> {
      std::optional<protocol::message::FileRef> found;
      if (auto it = files.find(receipt); it != files.end()) found = it->second;
      if (!found) {
        BRELM_WARN("brelm::rpc",
                   "file receipt no longer resolvable on resume \u2014 dropping file block",
                   {{"session_id", address}, {"receipt_id", receipt}});
      }
      return found;
    };
    std::optional<protocol::Message> message =
        protocol::content::wire_blocks_to_message(content, item_id, resolve);
    if (!message || !ops) continue;
    std::vector<protocol::Message> group;
    group.push_back(std::move(*message));
    actor::Op op{protocol::op::Submit{std::move(group), registry.get_model_selection(address),
                                      std::nullopt, waits}};
    auto sent = co_await ops->send(std::move(op));
    (void)sent;  // an actor that ended drops it
  }

  if (state.goal_store) {
    server::GoalAndTodos found = agent::read_log(*log, server::goal_and_todos);
    state.goal_store->set(uuid, std::move(found.goal));
    // It must follow the set, so that it applies to the goal just restored and not to whatever
    // stood there before.
    state.goal_store->disarm(uuid);
    if (found.todos && state.todo_store) state.todo_store->set(uuid, std::move(*found.todos));
  } else if (state.todo_store) {
    auto todos = agent::read_log(*log, server::standing_todos);
    if (todos) state.todo_store->set(uuid, std::move(*todos));
  }
  // Watching starts last, when the owed prompts are queued and the goal is back in its store.
  if (state.goal_driver) state.goal_driver->watch(address, uuid);
}

}  // namespace

// Gives the registry key the session is live under, which can be spelled differently from
// `address`; later registry calls should use this key.
std::optional<std::string> live_key(const server::AppState& state, std::string_view address) {
  return server::live_session_key(*state.registry, address);
}

// Shared and exclusive guards both arrive here as a SemaphorePermit, so one type serves
// hold_session and hold_session_alone.
SessionHold::SessionHold(std::shared_ptr<SessionOrder> order, async::SemaphorePermit permit)
    : order_(std::move(order)), permit_(std::move(permit)) {}

SessionHold::~SessionHold() { release(); }

// The permit goes first because its lock lives inside the order, and `order_` may be the last
// reference to it. The destructor calls this again after an explicit release, so the permit has to
// accept a second release.
void SessionHold::release() {
  permit_.release();
  order_.reset();
}

asio::awaitable<SessionHold> hold_session(std::string_view address) {
  // The order is found by UUID, so two spellings that map to the same UUID share one lock. The
  // local pointer keeps the order from expiring while the call waits.
  std::shared_ptr<SessionOrder> order = session_orders().of(server::session_uuid(address));
  async::ReadGuard permit = co_await order->calls.read();
  co_return SessionHold(std::move(order), std::move(permit));
}

// Waits until the shared holds on this session are gone. A caller that still has one, for instance
// inside a Resolved, would wait for itself, and so would one that calls resolve_live_session while
// holding this.
asio::awaitable<SessionHold> hold_session_alone(std::string_view address) {
  std::shared_ptr<SessionOrder> order = session_orders().of(server::session_uuid(address));
  async::WriteGuard permit = co_await order->calls.write();
  co_return SessionHold(std::move(order), std::move(permit));
}

asio::awaitable<Resolved> resolve_live_session(const server::AppState& state, std::string address) {
  const base::Uuid uuid = server::session_uuid(address);
  std::shared_ptr<SessionOrder> order = session_orders().of(uuid);
  async::ReadGuard permit = co_await order->calls.read();
  // The result starts as not found, so an early return that changes nothing reports just that. The
  // hold is in it from the start and goes to the caller with whichever outcome; `order` is copied
  // because the cold start lock is still needed below.
  Resolved resolved{LiveOutcome::kNotFound, {}, 0, SessionHold(order, std::move(permit))};
  if (auto key = live_key(state, address)) {
    // A cold start registers the session before it restores the owed
    // prompts: wait until it has, or a new prompt would overtake them.
    if (order->restoring.is_locked()) {
      // The guard lives only for this block: the aim is to wait for the restoration, not to keep
      // others out.
      async::MutexGuard done = co_await order->restoring.lock();
    }
    resolved.outcome = LiveOutcome::kLive;
    resolved.key = std::move(*key);
    co_return std::move(resolved);
  }
  // Held until the coroutine ends, through restore, so that two requests for one cold session
  // can't both open its log.
  async::MutexGuard guard = co_await order->restoring.lock();
  // A resolution that held the lock before us may have made it live.
  if (auto key = live_key(state, address)) {
    resolved.outcome = LiveOutcome::kLive;
    resolved.key = std::move(*key);
    co_return std::move(resolved);
  }

  persistence::StoreResult opened = co_await state.log_factory->open_log(uuid);
  // There are two ways to have no log: an error, or success with a null pointer. Only a busy error
  // is told apart, with the holder's pid; the others stay not found.
  if (!opened || !*opened) {
    if (!opened && opened.error().kind == persistence::LogError::Kind::kBusy) {
      resolved.outcome = LiveOutcome::kBusy;
      resolved.holder_pid = opened.error().holder_pid;
    }
    co_return std::move(resolved);
  }
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*opened);
  // Whatever spelling asked for it, the session comes up under the id it
  // was created under, so that it has one name: its events, listings and
  // every later request's answers carry that id.
  std::optional<std::string> recorded = agent::read_log(*log, agent::original_id);
  // The cache is asked only when the log doesn't record its original id, and its checkpoint is
  // loaded first so that the look-up can see saved ids.
  if (!recorded && state.cold_session_cache) {
    co_await state.cold_session_cache->load_checkpoint();
    recorded = state.cold_session_cache->original_id(uuid);
  }
  const std::string name = server::created_name(address, recorded);
  // A name equal to the UUID's own text isn't recorded, since the UUID alone already gives it.
  if (name != uuid.to_string() && state.cold_session_cache) {
    state.cold_session_cache->record_original_id(uuid, name);
  }

  config::Config config = state.config;
  actor::SessionMetadata metadata = agent::read_log(*log, [&](derive::Records records) {
    return server::recover_metadata_from_entries(records, config.security.approval_policy,
                                                 config.security.sandbox_mode);
  });
  // The plan mode comes from the log's effective value, replacing what the metadata recovery
  // found; a log that says nothing means off.
  metadata.plan_mode = log->effective_plan_mode().value_or(false);

  if (metadata.agent_preset == "minimal") config.security.agent_mode = protocol::AgentMode::kMinimal;
  if (metadata.agent_preset == "standard") config.security.agent_mode = protocol::AgentMode::kStandard;
  // The policies the session was created with stay in force after a
  // restart (the defaults only stand in for what the log does not say).
  config.security.approval_policy = metadata.approval_policy;
  config.security.sandbox_mode = metadata.sandbox_mode;
  std::optional<std::string> workspace;
  // A blank directory leaves the configured one in force and `workspace` unset, so no project MCP
  // setup is started for it below.
  if (!blank_text(metadata.cwd)) {
    config.session.cwd = metadata.cwd;
    workspace = metadata.cwd;
  }

  // Creation and the later `contains` go through this copy, while restore reads `*state.registry`;
  // the code counts on both showing the same sessions.
  actor::ActorRegistry registry = *state.registry;
  std::string key = name;
  auto created = co_await actor::session_create(registry, std::move(config), std::move(key),
                                                std::move(metadata), state.turn_runner, log);
  // Drops this coroutine's own reference once creation has had its copy; restore fetches the log
  // again from the registry.
  log.reset();
  if (!created) {
    // Creation can fail because the session was registered by another path in the meantime. If the
    // address is live now, that session is the answer; otherwise the outcome stays not found.
    if (auto key = live_key(state, address)) {
      resolved.outcome = LiveOutcome::kLive;
      resolved.key = std::move(*key);
    }
    co_return std::move(resolved);
  }
  if (workspace && !workspace->empty() && state.project_mcp) {
    (void)state.project_mcp->ensure_detached(*workspace);
  }
  resolved.outcome = LiveOutcome::kLive;
  resolved.key = name;
  // An actor may already have ended, in which case there is nothing to restore into, yet the
  // outcome still says live. Callers therefore check again, as handle_fork does with the log it
  // fetches.
  if (registry.contains(name)) co_await restore(state, name, uuid);
  co_return std::move(resolved);
}

std::string busy_message(uint32_t holder_pid) {
  // A pid of 0 means the holder is unknown and is left out; 4242 adds " (pid 4242)".
  const std::string holder = holder_pid != 0 ? " (pid " + std::to_string(holder_pid) + ")" : std::string();
  return "session is held by another Y-Lorn process" + holder +
         " \u2014 close that app (or wait for its idle eviction) before resuming the session here";
}

// An empty result means the caller may go on. The subject opens the not-found text, so "parent
// session" gives "parent session not found"; the busy text doesn't use it.
std::optional<protocol::RemoteResult> ensure_live_err(const Resolved& resolved, std::string_view subject) {
  switch (resolved.outcome) {
    case LiveOutcome::kLive:
      return std::nullopt;
    case LiveOutcome::kBusy:
      return protocol::RemoteResult::err(protocol::rpc_code::kBusy, busy_message(resolved.holder_pid));
    case LiveOutcome::kNotFound:
      break;
  }
  return protocol::RemoteResult::err(protocol::rpc_code::kNotFound,
                                     std::string(subject) + " not found");
}

// The state is taken by value, so the coroutine keeps its own copy however long the resuming
// takes.
asio::awaitable<void> resume_owed_sessions(server::AppState state) {
  if (!state.log_factory || !state.cold_session_cache || !state.registry) co_return;
  auto listed = co_await state.log_factory->list_persisted_with_mtimes();
  if (!listed) co_return;
  server::ColdSessionCache& cache = *state.cold_session_cache;
  co_await cache.load_checkpoint();
  const std::vector<std::string> live = state.registry->list_ids();
  ColdSessions candidates = cold_sessions(cache, std::move(*listed), live);
  std::vector<std::optional<server::ColdSummary>> cold = co_await server::cold_session_list_many(
      *state.log_factory, cache, std::move(candidates.logs), state.blocking);
  // Position ties the two lists together: `cold[i]` is the summary of the log whose id is
  // `candidates.ids[i]`. A missing summary or an absent prompt count is skipped like a count of 0.
  // Sessions are started one after another, and each hold is dropped at the end of its pass.
  for (size_t i = 0; i < cold.size(); ++i) {
    if (!cold[i] || cold[i]->owed_prompts.value_or(0) == 0) continue;
    std::optional<std::string> name = cold_listing_id(std::move(candidates.ids[i]), *cold[i], live);
    if (!name) continue;
    BRELM_INFO("brelm::rpc", "resuming a session that owes queued prompts",
               {{"session_id", *name}, {"prompts", *cold[i]->owed_prompts}});
    // Made live, its owed prompts are handed to its actor; a session held
    // by another process, or gone meanwhile, is left to its next client.
    const Resolved resolved = co_await resolve_live_session(state, *name);
    (void)resolved;
  }
}

asio::awaitable<std::optional<agent::ParentLink>> load_session_metadata(
    const server::AppState& state, std::string session_id) {
  // A live session is judged by its metadata, and only one of subagent origin has a link, so a
  // fork yields none although it has a parent. A cold one is read from its log without being
  // started.
  if (auto key = live_key(state, session_id)) {
    std::optional<actor::SessionMetadata> metadata = state.registry->get_metadata(*key);
    if (!metadata || metadata->origin != protocol::SessionOrigin::kSubagent) co_return std::nullopt;
    co_return agent::ParentLink{metadata->parent_session, metadata->continuable};
  }
  const base::Uuid uuid = server::session_uuid(session_id);
  persistence::StoreResult opened = co_await state.log_factory->open_log(uuid);
  // A log that is missing, busy or unreadable gives no link, so a caller can't tell these from a
  // session that isn't a subagent's.
  if (!opened || !*opened) co_return std::nullopt;
  co_return agent::read_log(**opened, agent::parent_link);
}

// True when the session has a parent link. A session that can't be found or opened gives false,
// not an error.
asio::awaitable<bool> await_session_op(const server::AppState& state, std::string session_id) {
  std::optional<agent::ParentLink> link = co_await load_session_metadata(state, std::move(session_id));
  co_return link.has_value();
}

namespace {

// The upload store reads and writes the disk: its calls run on the
// blocking pool (inline where the state has none). `Job` owns what it uses.
template <class Job, class R = std::invoke_result_t<Job&>>
asio::awaitable<R> off_runtime(const server::AppState& state, Job job) {
  // Without a pool the job runs on the calling thread and blocks it until the disk work is done.
  if (state.blocking == nullptr) co_return job();
  R done = co_await state.blocking->spawn_blocking(std::move(job));
  co_return done;
}

}  // namespace

asio::awaitable<UploadFiles> resolve_upload_files(const server::AppState& state,
                                                  std::string session_id,
                                                  std::vector<std::string> receipts) {
  // With no receipts or no store the answer is an empty map, and the pool isn't used.
  if (receipts.empty() || !state.file_store) co_return UploadFiles{};
  // The job owns its captures, including a share of the store, because it may run on another
  // thread.
  auto job = [store = state.file_store, session = std::move(session_id),
              receipts = std::move(receipts)] {
    UploadFiles found;
    for (const std::string& receipt : receipts) {
      std::optional<server::ResolvedUpload> upload = store->resolve(session, receipt);
      // A receipt the store can't resolve is left out, so callers must expect fewer entries than
      // receipts; one listed twice gives a single entry.
      if (!upload) continue;
      found.insert_or_assign(receipt, protocol::message::FileRef{receipt, upload->name, upload->bytes,
                                                                 base::utf8_lossy(upload->path.string())});
    }
    return found;
  };
  UploadFiles found = co_await off_runtime(state, std::move(job));
  co_return found;
}

asio::awaitable<void> bind_uploads(const server::AppState& state, std::string session_id,
                                   std::vector<std::string> receipts, std::string key) {
  if (receipts.empty() || !state.file_store) co_return;
  auto job = [store = state.file_store, session = std::move(session_id),
              receipts = std::move(receipts), key = std::move(key)] {
    store->bind(session, receipts, key);
    // off_runtime keeps the job's result in a variable, so a job can't return void; the value
    // itself carries no meaning.
    return true;
  };
  const bool bound = co_await off_runtime(state, std::move(job));
  (void)bound;
}

asio::awaitable<void> retire_uploads(const server::AppState& state, std::string session_id,
                                     std::string key) {
  if (!state.file_store) co_return;
  auto job = [store = state.file_store, session = std::move(session_id), key = std::move(key)] {
    // Retiring goes by session and key alone, so the caller needn't know which receipts were bound
    // under that key.
    store->retire(session, key);
    return true;
  };
  const bool retired = co_await off_runtime(state, std::move(job));
  (void)retired;
}

std::filesystem::path session_workspace_root(const server::AppState& state,
                                             std::string_view session_id) {
  // The first directory known wins: the live session's own, then the service's workspace root,
  // then the process's current directory. A cold session isn't opened for this, so its recorded
  // directory plays no part.
  if (auto key = live_key(state, session_id)) {
    std::optional<actor::SessionMetadata> metadata = state.registry->get_metadata(*key);
    if (metadata && metadata->cwd) return *metadata->cwd;
  }
  if (state.workspace_root) return *state.workspace_root;
  std::error_code ec;
  // The overload with an error code doesn't throw on a filesystem error, such as a current
  // directory that was removed; "." then stands in.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

}  // namespace brelm::rpc
