// The terminal UI's background tasks. The event loop never waits for the
// network: the 100 ms tick, the forwarding of the backend's frames with
// the watch on its connection, the reconnection after a loss and every
// call an effect asks for run as tasks on the runtime. Each holds its own
// clones of the client handle and of the application channel's sender,
// never touches the state, reports what it learns as AppMsg values and
// ends at its first failed send (the loop has gone). None is joined or
// aborted.
//
// Every wait but the tick's goes through the timer seam, so that tests
// drive the forwarder's watch and the reconnect delays on a ManualTimer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include "async/channel.h"
#include "async/timer.h"
#include "json/value.h"
#include "tui/msg.h"
#include "tui_client/backend_client.h"

namespace brelm::tui {

using AppSender = async::UnboundedSender<AppMsg>;

// What the tasks are started with: where they run, the shared client, a
// sender to clone, and the timer they wait on.
struct TaskEnv {
  boost::asio::any_io_executor executor;
  std::shared_ptr<tui_client::BackendClient> client;
  AppSender sender;
  std::shared_ptr<async::Timer> timer;
  // Counts the reconnect task's re-follows: the forwarder takes a new one
  // for the connection seen up, so that a loss soon after it, before the
  // forwarder looked, is reported too (else the screen would say
  // connected over a dead connection, with no reconnect task running).
  std::shared_ptr<std::atomic<uint64_t>> reconnections =
      std::make_shared<std::atomic<uint64_t>>(0);
  // How the server process ended, once it has ("was killed by signal 9
  // (KILL)"); nothing while it runs or when there is no such process.
  // Called from any thread.
  std::function<std::optional<std::string>()> server_exit = {};
};

// The forwarder's look at the connection after this long without a frame.
inline constexpr std::chrono::milliseconds kConnectionWatch{250};
// The reconnect task's first delay and its cap (doubled after each failed
// cycle).
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
inline constexpr std::chrono::milliseconds kMaxReconnectDelay{10'000};

// The extra wait of a reconnect cycle: the wall clock's nanoseconds within
// its second modulo 2 × max(delay / 5, 1) + 1 milliseconds, so that
// clients that lost one server do not come back in step.
std::chrono::milliseconds reconnect_jitter(std::chrono::milliseconds delay,
                                           int64_t wall_nanoseconds);

// AppMsg::Tick at once, then every 100 ms on the schedule of the start
// (missed ticks delivered back to back).
void start_tick_task(const TaskEnv& env);

// Forwards every frame as AppMsg::Frame; after 250 ms without one, looks
// at the connection and reports a loss (AppMsg::Disconnected) once until
// it is seen up again or the reconnect task followed again. When the
// frame channel ends, reports a loss and ends.
void start_frame_forwarder(const TaskEnv& env, async::Receiver<tui_client::ClientFrame> frames);

// Reconnects after a loss and follows the session again: before each
// wait reports AppMsg::ReconnectAttempt (the attempt, its wait and how the
// server process ended, if it has), waits (500 ms, doubled up to 10 s,
// plus jitter), connects, re-opens the follow stream and the
// "session/state" stream, counts the re-follow in `reconnections`, then
// AppMsg::Reconnected with the new follow stream. Gives up only once the
// server process is known to have ended (its report says how, and no
// attempt follows); each failed cycle logs WARN "tui: reconnect failed" or
// "tui: re-follow failed" (target tui::app, fields attempt and error).
// Without a session no cycle succeeds.
void start_reconnect(const TaskEnv& env, std::optional<std::string> session_id);

// One call whose failure alone is reported: AppMsg::Notice "METHOD: ERROR"
// for a call that got no answer, "METHOD: MESSAGE (CODE)" for a failure
// answer. A success sends nothing.
void spawn_rpc(const TaskEnv& env, std::string method, json::Value args);
// "session/prompt" with `args`; a failure comes back as AppMsg::PromptFailed
// with `text` (the prompt as typed) and the error as spawn_rpc words it.
void start_send_prompt(const TaskEnv& env, std::string text, json::Value args);

// "session/update-queue" with `args` (the "send" of the item `item_id` of
// `session_id`); a failure comes back as AppMsg::WaitingNotSent with the
// error as spawn_rpc words it, except that an item no longer queued (a
// turn or another client took it) is no failure.
void start_send_waiting(const TaskEnv& env, std::string session_id, std::string item_id, json::Value args);

// "llm/models/list" once, for AppMsg::ModelList; a failure sends nothing.
void start_model_probe(const TaskEnv& env);

// How the process `pid`, a child of this one, ended, without collecting
// its status (its owner still does): "exited with status N" or "was killed
// by signal N (NAME)"; nothing while it runs or when it is no child.
std::optional<std::string> child_exit(pid_t pid);

// "session/list" and "llm/models/list": AppMsg::RpcDone with the value, or
// a Notice with the error's text ("METHOD failed: MESSAGE (CODE)" for a
// failure answer).
void start_list_sessions(const TaskEnv& env);
void start_list_models(const TaskEnv& env);
// "session/create" for the terminal UI: RpcDone with the new id; nothing
// when the answer holds no string id; a Notice on failure.
void start_create_session(const TaskEnv& env);
// "session/page" backward from `anchor_seq`, 50 records: AppMsg::Page with
// the records older than the anchor, oldest first (the server lists them
// newest first, the anchor's own included); an empty one when the answer
// holds no "records" array; a Notice on failure.
void start_load_page(const TaskEnv& env, std::string session_id, uint64_t anchor_seq);
// Cancels a stream; sends nothing, whatever happens.
void start_cancel_stream(const TaskEnv& env, uint64_t stream_id);
// Follows a session: AppMsg::Followed with the stream id, or FollowFailed
// with the error's text.
void start_follow(const TaskEnv& env, std::string session_id);

}  // namespace brelm::tui
