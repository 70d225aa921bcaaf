// Making an addressed session live before a method acts on it.
//
// A session is addressed by any text; its log is server::session_uuid of
// that text. resolve_live_session answers at once for a session that is
// registered under the address or, under another spelling of the same
// UUID, under its log id (the key found is the one to act on). Otherwise
// it opens the log, registers and starts an actor under the id the session
// was created under (its log's original id; the address as sent for a log
// that records none), attaches the workspace's project MCP hub and
// restores what lived only in memory: the queued prompts (each handed to
// the actor once, in log order), the goal (disarmed) and the standing todo
// list, and goal watching.
//
// One resolution per log runs at a time in this process: a second one for
// the same log waits for the first to finish its restoration and then
// finds the session live, so a cold start restores once. A call that finds
// the session already registered while its restoration still runs waits
// for it too, so the owed prompts come before any new one.
//
// The calls of one session and its delete are ordered (SessionHold): a
// resolution holds the session for the call that asked for it, and a
// delete holds it alone. A delete therefore waits for every call that
// resolved the session before it (which then ran before the delete and
// goes with it), and a call that comes while a delete runs resolves after
// it, when the log is gone: "session not found". No resolution can bring a
// session back from a log that a delete is removing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/log_visitors.h"
#include "async/sync.h"
#include "base/result.h"
#include "base/uuid.h"
#include "derive/ranges.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "protocol/web_api.h"

namespace brelm::server {
struct AppState;  // server/state.h
}
namespace brelm::persistence {
class SessionLogStore;  // persistence/session_log.h
}

namespace brelm::rpc {

// The session/busy message, naming the holding process when it is known
// ("session is held by another Y-Lorn process (pid 1234) — close that app
// ...").
std::string busy_message(uint32_t holder_pid);

enum class LiveOutcome : uint8_t { kLive = 0, kNotFound = 1, kBusy = 2 };

struct SessionOrder;  // live.cc

// A call's place in the order of one session's calls (above), kept until
// released or destroyed. Calls hold a session together; a delete holds it
// alone and waits for the calls holding it, which in turn wait behind a
// waiting delete (first come, first served). So a call takes at most one
// hold of a session at a time: a second one, requested while a delete
// waits, would wait for ever. Move-only.
class SessionHold {
 public:
  SessionHold() = default;
  SessionHold(std::shared_ptr<SessionOrder> order, async::SemaphorePermit permit);
  SessionHold(SessionHold&&) noexcept = default;
  SessionHold& operator=(SessionHold&&) noexcept = default;
  ~SessionHold();

  bool held() const { return permit_.owns(); }
  // Gives the place up now: for a call that goes on for long after it
  // answered for the session (a compaction at the model).
  void release();

 private:
  std::shared_ptr<SessionOrder> order_;  // keeps the session's order alive
  async::SemaphorePermit permit_;        // declared after: released first
};

// A call's hold of the session `address` names (any spelling of a UUID
// names its log's session), for a call that does not resolve it.
boost::asio::awaitable<SessionHold> hold_session(std::string_view address);
// The hold of a delete: the session alone, once every call holding it has
// let go.
boost::asio::awaitable<SessionHold> hold_session_alone(std::string_view address);

struct Resolved {
  LiveOutcome outcome = LiveOutcome::kNotFound;
  // The registry key of the live session (the address, or the key another
  // spelling of its UUID registered); empty unless live.
  std::string key;
  uint32_t holder_pid = 0;  // kBusy: the process holding the log, 0 when unknown
  // The caller's hold of the session, taken before the resolution; held
  // whatever the outcome, until the caller lets the Resolved go.
  SessionHold hold;
};

boost::asio::awaitable<Resolved> resolve_live_session(const server::AppState& state,
                                                      std::string address);

// A new session's model: set on the live session `id` and noted in its
// log as a model_selection record, with the context window and API kind
// its route knows (left out when the route does not). A failed append is
// ignored: the selection stands.
boost::asio::awaitable<void> record_initial_model(const server::AppState& state,
                                                  const std::string& id,
                                                  persistence::SessionLogStore& log,
                                                  protocol::ModelSelection selection);

// Whether session `uuid` has a log on disk (under any project folder),
// looked up on the blocking pool when the state has one.
boost::asio::awaitable<bool> log_on_disk(const server::AppState& state, base::Uuid uuid);

// The registry key of a live session addressed by `address` (the address
// itself, else the key of the session running on its log); none when no
// session of that log is live.
std::optional<std::string> live_key(const server::AppState& state, std::string_view address);

// None when live; session/not-found "{subject} not found"; session/busy.
std::optional<protocol::RemoteResult> ensure_live_err(const Resolved& resolved, std::string_view subject);

// Makes live every stored session whose log owes prompts (a process that
// ended with prompts queued, as a crash leaves them), so that they run
// without waiting for a client to open the session: the start-up pass of
// a server.
boost::asio::awaitable<void> resume_owed_sessions(server::AppState state);

// Present exactly when the session is a subagent's child: its parent and
// continuable flag, from the live metadata or the log's newest
// subagent-origin session_init.
boost::asio::awaitable<std::optional<agent::ParentLink>> load_session_metadata(
    const server::AppState& state, std::string session_id);
boost::asio::awaitable<bool> await_session_op(const server::AppState& state,
                                              std::string session_id);

// The message blocks of files the client uploaded for the session, by
// receipt; a receipt that does not resolve (never uploaded, or retired) is
// not in it. The upload store reads the disk, so this runs on the blocking
// pool (inline where the state has none).
using UploadFiles = std::map<std::string, protocol::message::FileRef, std::less<>>;
boost::asio::awaitable<UploadFiles> resolve_upload_files(const server::AppState& state,
                                                         std::string session_id,
                                                         std::vector<std::string> receipts);
// Binds the receipts' uploads to `key` (a request id): writes their
// binding files (synced) and publishes them as attachments (a hard link,
// or a copy of the whole upload); on the blocking pool.
boost::asio::awaitable<void> bind_uploads(const server::AppState& state, std::string session_id,
                                          std::vector<std::string> receipts, std::string key);
// Retires the uploads bound to `key` (a request or queued item id), on the
// blocking pool.
boost::asio::awaitable<void> retire_uploads(const server::AppState& state, std::string session_id,
                                            std::string key);

// A client's working directory: none for none or blank; an error for one
// not starting with "/" ("cwd must be an absolute path: ..."); else its
// real path when it resolves, the text as sent otherwise.
base::Result<std::optional<std::string>, std::string> normalize_session_cwd(
    const std::optional<std::string>& cwd);

// Whether `path` is an existing folder (links followed), looked at on the
// state's blocking pool; false without one (the runtime's threads do no
// file work).
boost::asio::awaitable<bool> is_existing_folder(const server::AppState& state, std::filesystem::path path);

// The live session's working directory, else the server's default
// workspace, else the process's current directory ("." when unreadable).
std::filesystem::path session_workspace_root(const server::AppState& state,
                                             std::string_view session_id);

}  // namespace brelm::rpc
