// StdioTransport: an MCP server run as a child process, spoken to with one
// JSON-RPC message per line over its stdin and stdout.
//
// connect() starts the child (in a process group of its own, with exactly
// the given environment) and three tasks beside the callers:
//  - the stdin writer, the only writer of the child's stdin, fed by a queue
//    of 512 lines: callers offer their line without waiting, so a child that
//    stops reading shows as a "queue full" error rather than a stuck caller;
//  - the stdout reader, which hands each line (at most 4 MiB) to
//    process_line: responses go to the request waiting for their id,
//    tools/list_changed raises the re-discovery flag, and requests from the
//    server are answered (ping: an empty result; anything else: -32601);
//  - the stderr echo, which copies the child's stderr lines to ours with
//    the prefix "mcp stdio: server stderr: ", at most 20 per 10 seconds.
// When the child's stdout ends the transport is no longer alive, its status
// is kDisconnected, every waiting request fails at once and so does every
// later one ("stdio transport not connected"), until connect() again.
//
// Every request waits at most the tool-call time-out (a time-out of 0
// expires at once). disconnect() kills the child's whole process group
// without grace and fails the waiting requests; a transport destroyed
// without disconnect() kills the group too, so a server started through a
// shell or a launcher leaves nothing behind.
//
// Thread-safe: share it through std::shared_ptr (create() returns one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/channel.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "async/timer.h"
#include "mcp_client/jsonrpc.h"
#include "mcp_client/transport.h"
#include "process/process.h"

namespace brelm::mcp_client {

namespace stdio {

inline constexpr std::size_t kMaxLineBytes = 4194304;  // with its "\n"
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kWriterQueueLines = 512;
inline constexpr int kStderrLinesPerWindow = 20;
inline constexpr std::chrono::seconds kStderrWindow{10};

// Where the stderr echo writes its lines (each ends with "\n"): by default
// this process's own standard error, unbuffered.
using StderrSink = std::function<void(std::string_view)>;

// Requests waiting for their reply, by id. Shared by the transport (which
// inserts), the waiting requests (which remove their own entry however they
// end) and the stdout reader (which delivers, and empties it when the
// child's stdout ends). Ids come from the transport's own counter, so a
// plain hash of the number is enough.
struct PendingTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, async::OneshotSender<JsonRpcResponse>> waiting;

  void insert(std::uint64_t id, async::OneshotSender<JsonRpcResponse> tx);
  std::optional<async::OneshotSender<JsonRpcResponse>> take(std::uint64_t id);
  // Drops every entry: each waiter sees its channel closed.
  void clear();
  std::size_t size();
};

// What the transport shares with its background tasks.
struct Shared {
  PendingTable pending;
  std::atomic<bool> alive{false};
  std::atomic<bool> rediscovery{false};

  std::mutex mu;  // guards the fields below; never held across a wait
  ConnectionStatus status = ConnectionStatus::kDisconnected;
  // Counts connections: a stdout reader that ends after its connection was
  // torn down (or replaced) leaves the state of the newer one alone.
  std::uint64_t generation = 0;
  std::optional<async::Sender<std::string>> writer;  // empty while not connected

  std::optional<async::Sender<std::string>> writer_handle();
};

// Handles one line of the child's stdout (its "\n", if any, included).
// Never fails; what it cannot use it logs and skips.
void process_line(std::string_view line, Shared& shared);

}  // namespace stdio

class StdioTransport final : public McpTransport,
                             public std::enable_shared_from_this<StdioTransport> {
 public:
  // Does no I/O and starts nothing; the first connect() starts the child.
  // `executor` runs the background tasks and owns the child's pipes.
  // `env` is the child's complete environment. A bare command is looked up
  // along the PATH of `env` (or the default search path without one).
  // Requests wait on `timer` (the real one unless a test gives its own).
  static std::shared_ptr<StdioTransport> create(boost::asio::any_io_executor executor,
                                                std::string command,
                                                std::vector<std::string> args,
                                                std::optional<std::string> cwd,
                                                process::Environment env,
                                                std::chrono::nanoseconds tool_call_timeout,
                                                stdio::StderrSink stderr_sink = {},
                                                std::shared_ptr<async::Timer> timer = nullptr);
  ~StdioTransport() override;

  asio::awaitable<McpStatus> connect() override;
  asio::awaitable<McpResult<McpToolResult>> call_tool(std::string name,
                                                      json::Value arguments) override;
  asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tools() override;
  asio::awaitable<McpStatus> disconnect() override;
  ConnectionStatus status() const override;
  bool is_alive() const override;
  bool take_rediscovery_needed() override;

  // One request through the line queue, waiting at most the tool-call
  // time-out for the reply with its id. A reply carrying `error` is the
  // json-rpc error; the caller reads `result`.
  asio::awaitable<McpResult<JsonRpcResponse>> request(std::string method,
                                                      std::optional<json::Value> params);

  // The child's pid while one runs under this transport (for tests).
  std::optional<pid_t> child_pid();

 private:
  asio::awaitable<McpResult<McpToolResult>> call_tool_impl(std::string name,
                                                           json::Value arguments);
  asio::awaitable<McpStatus> connect_impl();
  asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tools_impl();
  asio::awaitable<McpStatus> disconnect_impl();
  StdioTransport() = default;
  McpStatus start_child();

  boost::asio::any_io_executor executor_;
  std::string command_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  process::Environment env_;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<async::Timer> timer_;
  stdio::StderrSink stderr_sink_;

  std::shared_ptr<stdio::Shared> shared_ = std::make_shared<stdio::Shared>();
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex child_mu_;  // guards the two slots below
  std::optional<process::Child> child_;
  async::AbortHandle reader_;
};

}  // namespace brelm::mcp_client
