// What one host connection owns beside the server state, and the pieces of
// the adapter that share it: the dispatcher, the prompt handler, the
// notification forwarders and their sync pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/task.h"
#include "async/watch.h"
#include "json/value.h"
#include "protocol/sdk.h"
#include "protocol/web_api.h"

namespace brelm::server {
struct AppState;
}

namespace brelm::sdk::internal {

inline constexpr const char* kTarget = "brelm::sdk";
inline constexpr std::size_t kStdinLineCap = 4194304;  // bytes, line feed not counted
inline constexpr std::size_t kStdinQueueCapacity = 64;
inline constexpr std::size_t kOutputQueueCapacity = 512;

// The model `initialize` chose for the sessions prompts create.
struct SdkModelDefault {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
};

// Session key -> the handles of its forwarder tasks (none to three).
using ForwarderTable = std::unordered_map<std::string, std::vector<async::JoinHandle<void>>>;

struct Connection {
  boost::asio::any_io_executor executor;
  async::Sender<std::string> out;  // the output queue: one frame per line
  async::WatchReceiver<bool> stop;  // changes (or its sender goes) at the end
  ForwarderTable forwarders;
  std::optional<std::string> cwd;        // set by initialize
  std::optional<SdkModelDefault> model;  // set by initialize
};

// Answers "session not found" and "agent shut down".
inline constexpr int32_t kSessionError = -32000;

// An error reply the adapter builds itself: no data.
protocol::sdk::JsonRpcFrame error_frame(json::Value id, int32_t code, std::string message);

// The reply to one request; none for a notification (no id, or no method).
boost::asio::awaitable<std::optional<protocol::sdk::JsonRpcFrame>> dispatch_sdk_request(
    protocol::sdk::JsonRpcFrame frame, const server::AppState& state, Connection& conn);

// A RemoteResult as the reply to request `id`: a value is the result; an
// error is -32602 for exactly "gateway/bad-request", else -32603, with the
// message "{code}: {message}" and its details as data.
protocol::sdk::JsonRpcFrame remote_to_frame(json::Value id, protocol::RemoteResult result);

// session/prompt: brings the session up when it is not live, then hands
// the message to its actor. Always a reply frame.
boost::asio::awaitable<protocol::sdk::JsonRpcFrame> handle_sdk_prompt(json::Value id,
                                                                      const json::Value& params,
                                                                      const server::AppState& state,
                                                                      Connection& conn);

// ---- notifications --------------------------------------------------------------

// Queues one notification, waiting for room; a closed queue is logged.
boost::asio::awaitable<void> emit_notification(async::Sender<std::string>& out, std::string method,
                                               json::Value params);

// Starts the session's forwarders: the follower hold, the event forwarder
// ("session.event", and for a child, "subagent.finished" at each turn's
// end) and the status forwarder ("session.status"). Steps whose session is
// not registered start nothing.
std::vector<async::JoinHandle<void>> spawn_forwarders(const server::AppState& state,
                                                      const std::string& key,
                                                      std::optional<std::string> parent,
                                                      Connection& conn);

// Starts forwarders for `key` unless one of its tasks still runs.
void ensure_forwarders(const server::AppState& state, const std::string& key, Connection& conn);

// Forwarders for every registered session without running ones; a child
// seen for the first time is announced with "subagent.started".
boost::asio::awaitable<void> sync_session_forwarders(const server::AppState& state,
                                                     Connection& conn);

}  // namespace brelm::sdk::internal
