/*
 * Runs an MCP server as a child process and exchanges newline-ended JSON with it over pipes.
 * Callers queue lines for a writer task. A reader task hands each stdout line to process_line,
 * which finds the waiting request by id and wakes it, while a third task echoes stderr at a
 * limited rate. The tasks hold the shared state or the echo rather than the transport, so they do
 * not keep it alive. A generation number tells a current reader from one whose connection has been
 * replaced, and connect has to succeed before tools are listed or called.
 */
#include "mcp_client/stdio_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/escape.h"
#include "base/process_init.h"
#include "base/utf8.h"
#include "log/log.h"
#include "mcp_client/internal/calls.h"

namespace brelm::mcp_client {

namespace {

constexpr std::string_view kTarget = "mcp_client::transport::stdio";

using Descriptor = asio::posix::stream_descriptor;
// Makes asio return its error code as the first tuple element and the byte count as the second,
// instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One write may take only part of the text, so the loop goes on with the remainder. An interrupted
// call is retried; after any other failure the rest is dropped.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

McpError queue_error(async::TrySendError<std::string>::Kind kind) {
  std::string_view why =
      kind == async::TrySendError<std::string>::Kind::kFull ? "no available capacity"
                                                             : "channel closed";
  return McpError::transport(
      fmt::format("stdin writer queue {} \u2014 child not reading stdin?", why));
}

McpError not_connected() { return McpError::not_connected("stdio transport not connected"); }

// Removes a request's entry from the table however the request ends.
struct PendingGuard {
  std::shared_ptr<stdio::Shared> shared;
  std::uint64_t id;
  PendingGuard(std::shared_ptr<stdio::Shared> s, std::uint64_t i) : shared(std::move(s)), id(i) {}
  PendingGuard(const PendingGuard&) = delete;
  // After a normal reply process_line has already taken the entry, and this second take finds
  // nothing. It matters on early returns, time-outs and cancellation, where the entry would
  // otherwise stay in the table.
  ~PendingGuard() { shared->pending.take(id); }
};

// Being the one task that writes to the pipe, it sends lines whole and in queue order. It owns the
// descriptor, so its end also closes the child's stdin.
asio::awaitable<void> stdin_writer_loop(Descriptor in, async::Receiver<std::string> rx) {
  while (std::optional<std::string> line = co_await rx.recv()) {
    auto written = co_await asio::async_write(in, asio::buffer(*line), kTuple);
    if (std::get<0>(written) || std::get<1>(written) == 0) {
      BRELM_WARN(kTarget, "mcp stdio: stdin write failed \u2014 child gone?");
      co_return;  // dropping `rx` makes later offers fail with "channel closed"
    }
  }
}

// Reads lines of at most kMaxLineBytes; `on_line` gets each with its "\n"
// (a last line without one only when `keep_tail`). Returns the read error,
// if the stream ended with one; nullopt at end of file.
template <class OnLine>
asio::awaitable<std::optional<std::string>> read_lines(Descriptor& from, bool keep_tail,
                                                       OnLine on_line) {
  std::array<char, stdio::kReadBufferBytes> buf;
  std::string line;
  for (;;) {
    auto got = co_await from.async_read_some(asio::buffer(buf), kTuple);
    boost::system::error_code ec = std::get<0>(got);
    std::size_t n = std::get<1>(got);
    if (ec == asio::error::eof) {
      if (keep_tail && !line.empty()) on_line(std::string_view(line));
      co_return std::nullopt;
    }
    // Throwing skips the end-of-stream steps in the caller, so an aborted reader does not report
    // the child as gone.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ec.message();
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      // Checked before the append, newline included, so the kept part cannot outgrow the limit.
      // Going over it ends the whole stream, not just this line.
      if (line.size() + take > stdio::kMaxLineBytes) {
        co_return fmt::format("line exceeded {} bytes without a newline", stdio::kMaxLineBytes);
      }
      if (nl != std::string_view::npos && line.empty()) {
        // The view points into the read buffer, so on_line must copy what it wants to keep.
        on_line(chunk.substr(0, take));  // a whole line inside the buffer: no copy
      } else {
        // For a chunk "ab\ncd", "ab\n" is delivered directly and "cd" waits here until a later
        // read brings its newline.
        line.append(chunk.substr(0, take));
        if (nl != std::string_view::npos) {
          on_line(std::string_view(line));
          line.clear();
        }
      }
      chunk.remove_prefix(take);
    }
  }
}

// g++ 12 lets a lambda inside a coroutine that captures one of the
// coroutine's parameters by reference see the caller's copy, gone after the
// first suspension: the lambdas below capture plain pointers by value.
asio::awaitable<void> reader_loop(Descriptor out, std::shared_ptr<stdio::Shared> shared,
                                  std::uint64_t generation) {
  // The shared_ptr parameter lives in this coroutine's frame, which keeps the plain pointer valid
  // throughout the read.
  stdio::Shared* state = shared.get();
  std::optional<std::string> error = co_await read_lines(
      out, true, [state](std::string_view line) { stdio::process_line(line, *state); });
  if (error) {
    BRELM_WARN(kTarget, "mcp stdio: read error", {{"error", *error}});
  } else {
    BRELM_DEBUG(kTarget, "mcp stdio: child stdout EOF");
  }
  {
    std::lock_guard lock(shared->mu);
    // A connection torn down or replaced meanwhile keeps its own state.
    if (shared->generation != generation) co_return;
    shared->alive.store(false);
    shared->status = ConnectionStatus::kDisconnected;
  }
  BRELM_WARN(kTarget, "mcp stdio: child process exited -- marking disconnected");
  // Dropping the senders wakes every waiting request with an empty receive, which it reports as a
  // closed channel.
  shared->pending.clear();
}

// Limits the echo per time window. With a limit of 3, five lines in one window print three and
// count two; the first line after the window prints the notice for two, resets the counts and is
// then shown itself.
struct StderrEcho {
  stdio::StderrSink sink;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t shown = 0;
  std::uint64_t suppressed = 0;

  void line(std::string_view raw) {
    std::string text = base::utf8_lossy(raw);
    auto now = std::chrono::steady_clock::now();
    // Windows are checked only when a line arrives, so the notice for a quiet server waits for its
    // next line or for end().
    if (now >= window_start && now - window_start >= stdio::kStderrWindow) {
      if (suppressed > 0) {
        sink(fmt::format("mcp stdio: stderr rate limit \u2014 {} lines suppressed\n", suppressed));
      }
      window_start = now;
      shown = 0;
      suppressed = 0;
    }
    if (shown >= stdio::kStderrLinesPerWindow) {
      ++suppressed;
      return;
    }
    ++shown;
    // No newline is added because raw still carries its own.
    sink("mcp stdio: server stderr: " + text);
  }
  void end() {
    if (suppressed > 0) {
      sink(fmt::format("mcp stdio: stderr rate limit \u2014 {} lines suppressed (final)\n",
                       suppressed));
    }
  }
};

asio::awaitable<void> stderr_reader(Descriptor err, std::shared_ptr<StderrEcho> echo) {
  StderrEcho* e = echo.get();
  // An unfinished last line is dropped. The returned read error is ignored too, so the final
  // notice follows either kind of ending.
  co_await read_lines(err, false, [e](std::string_view raw) { e->line(raw); });
  e->end();
}

// Returns the reason a command is refused, or nothing if it may be spawned. "server" passes
// unchecked as a bare name, "./server" is refused as relative, and "/usr/bin" is refused because
// it is a directory.
std::optional<std::string> check_command(const std::string& c) {
  if (c.empty()) return "command must be non-empty";
  if (c.find('/') == std::string::npos) return std::nullopt;
  if (c.front() != '/') {
    return fmt::format("command {} is a relative path; use an absolute path or a bare PATH name",
                       base::quote_debug(c));
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fmt::format("command {} is not an executable file", base::quote_debug(c));
  }
  return std::nullopt;
}

}  // namespace

namespace stdio {

void PendingTable::insert(std::uint64_t id, async::OneshotSender<JsonRpcResponse> tx) {
  std::lock_guard lock(mu);
  waiting.insert_or_assign(id, std::move(tx));
}

// Finding and erasing happen under one lock, so of several callers with the same id just one gets
// the sender.
std::optional<async::OneshotSender<JsonRpcResponse>> PendingTable::take(std::uint64_t id) {
  std::optional<async::OneshotSender<JsonRpcResponse>> out;
  std::lock_guard lock(mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return out;
  out.emplace(std::move(it->second));
  waiting.erase(it);
  return out;
}

void PendingTable::clear() {
  // Declared outside the locked block so that the senders are destroyed after the lock is
  // released; waking their receivers then cannot run into a held mutex.
  std::unordered_map<std::uint64_t, async::OneshotSender<JsonRpcResponse>> gone;
  {
    std::lock_guard lock(mu);
    gone.swap(waiting);
  }
}

std::size_t PendingTable::size() {
  std::lock_guard lock(mu);
  return waiting.size();
}

// Returns a copy of the sender, and while that copy lives the writer's queue stays open. Holders
// should let go of it before a long wait.
std::optional<async::Sender<std::string>> Shared::writer_handle() {
  std::lock_guard lock(mu);
  return writer;
}

// Handles one stdout line from the child. Bad input is logged and skipped, so it never ends the
// connection.
void process_line(std::string_view line, Shared& shared) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!base::is_valid_utf8(line)) {
    BRELM_WARN(kTarget, "mcp stdio: invalid UTF-8 line from server");
    return;
  }
  std::string_view text = base::trim_white_space(line);
  if (text.empty()) return;
  auto value = json::Value::parse(text);
  std::optional<JsonRpcMessage> message;
  if (value) message = parse_jsonrpc_message(*value);
  if (!message) {
    // A request from the server: answered at once, without waiting for room
    // in the queue (a server that pings may drop a client that never replies).
    if (value) {
      if (auto answer = answer_server_request(*value)) {
        auto writer = shared.writer_handle();
        if (!writer || !writer->try_send(*answer + "\n")) {
          BRELM_DEBUG(kTarget, "mcp stdio: answer to a server request dropped",
                      {{"line", std::string(text)}});
        }
        // Returns even if the answer was dropped, since the line was understood and must not be
        // logged as unparseable.
        return;
      }
    }
    BRELM_DEBUG(kTarget, "mcp stdio: unparseable message", {{"line", std::string(text)}});
    return;
  }
  if (auto* response = std::get_if<JsonRpcResponse>(&*message)) {
    // The id is copied first because the response is moved away before the last log line needs it.
    std::uint64_t id = response->id;
    auto tx = shared.pending.take(id);
    // A reply that comes after its request timed out ends up here, as the guard has removed the
    // entry.
    if (!tx) {
      BRELM_DEBUG(kTarget, "mcp stdio: response for unknown request id", {{"id", id}});
      return;
    }
    // Sending can still fail if the request ended between the take and this call.
    if (!tx->send(std::move(*response))) {
      BRELM_DEBUG(kTarget, "mcp stdio: response for cancelled request", {{"id", id}});
    }
    return;
  }
  const auto& note = std::get<JsonRpcNotification>(*message);
  if (note.method == "notifications/tools/list_changed") {
    BRELM_INFO(kTarget, "mcp: tools/list_changed notification -- flagging re-discovery");
    // Only a flag is set here; it stays up until take_rediscovery_needed collects it.
    shared.rediscovery.store(true);
  } else if (note.method != "notifications/initialized") {
    BRELM_DEBUG(kTarget, "mcp: unhandled notification", {{"method", note.method}});
  }
}

}  // namespace stdio

// Stores the settings and starts no process; that waits for connect. A null timer or an empty sink
// is replaced by the real timer or by writing to brelm's own stderr.
std::shared_ptr<StdioTransport> StdioTransport::create(boost::asio::any_io_executor executor,
                                                       std::string command,
                                                       std::vector<std::string> args,
                                                       std::optional<std::string> cwd,
                                                       process::Environment env,
                                                       std::chrono::nanoseconds tool_call_timeout,
                                                       stdio::StderrSink stderr_sink,
                                                       std::shared_ptr<async::Timer> timer) {
  std::shared_ptr<StdioTransport> t(new StdioTransport());
  t->executor_ = std::move(executor);
  t->command_ = std::move(command);
  t->args_ = std::move(args);
  t->cwd_ = std::move(cwd);
  t->env_ = std::move(env);
  t->timeout_ = tool_call_timeout;
  t->timer_ = timer ? std::move(timer) : async::real_timer();
  t->stderr_sink_ = stderr_sink ? std::move(stderr_sink) : stdio::StderrSink(write_stderr);
  return t;
}

StdioTransport::~StdioTransport() {
  // The child's handle kills its whole process group when it goes.
  std::lock_guard lock(child_mu_);
  // The reader holds the shared state but not this object, so it could otherwise go on running
  // after the transport is gone.
  reader_.abort();
}

// Checks the command, spawns it, publishes the new queue and generation, and then starts the
// tasks. The settings are copied into the command rather than moved, so a later connect can use
// them again.
McpStatus StdioTransport::start_child() {
  if (auto reason = check_command(command_)) {
    return base::Fail(McpError::transport("failed to resolve stdio command: " + *reason));
  }
  process::Command cmd;
  cmd.program = command_;
  cmd.args = args_;
  cmd.env = env_;
  cmd.cwd = cwd_;
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::kPipe;
  // A server writes the user's files with the user's mask, not brelm's.
  cmd.umask = base::user_umask();
  auto spawned = process::spawn(executor_, cmd);
  if (!spawned) {
    return base::Fail(McpError::transport(
        fmt::format("failed to spawn '{}': {}", command_, std::strerror(spawned.error().code))));
  }
  process::Child child = std::move(*spawned);
  std::optional<Descriptor> in = child.take_stdin();
  std::optional<Descriptor> out = child.take_stdout();
  std::optional<Descriptor> err = child.take_stderr();
  // Returning here destroys the local child handle, which kills the process. Missing stderr is
  // tolerated below, as it only feeds the echo.
  if (!in) return base::Fail(McpError::transport("child stdin not captured"));
  if (!out) return base::Fail(McpError::transport("child stdout not captured"));

  auto [tx, rx] = async::channel<std::string>(stdio::kWriterQueueLines);
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mu);
    // If this moves the number from 1 to 2, the reader started with 1 sees the mismatch when it
    // ends and leaves the new connection's state alone.
    generation = ++shared_->generation;
    shared_->writer = tx;
  }
  {
    std::lock_guard lock(child_mu_);
    child_ = std::move(child);  // one still there is killed
  }
  async::spawn(executor_, stdin_writer_loop(std::move(*in), std::move(rx)));
  // Set before the reader starts. In the other order, a child that exits at once could have its
  // false overwritten with true.
  shared_->alive.store(true);
  if (err) {
    auto echo = std::make_shared<StderrEcho>();
    echo->sink = stderr_sink_;
    async::spawn(executor_, stderr_reader(std::move(*err), std::move(echo)));
  }
  auto reader = async::spawn(executor_, reader_loop(std::move(*out), shared_, generation));
  std::lock_guard lock(child_mu_);
  reader_ = reader.abort_handle();
  return {};
}

asio::awaitable<McpStatus> StdioTransport::connect() {
  // This function is no coroutine, so the reference is taken during the call itself and not when
  // the result is first awaited.
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), connect_impl());
}

asio::awaitable<McpStatus> StdioTransport::connect_impl() {
  {
    std::lock_guard lock(shared_->mu);
    // A repeated connect succeeds without starting a second child.
    if (shared_->status == ConnectionStatus::kConnected) co_return McpStatus();
    shared_->status = ConnectionStatus::kConnecting;
  }
  if (auto st = start_child(); !st) co_return st;
  // Works while the status is still connecting because request checks the alive flag, not the
  // status.
  auto response = co_await request("initialize", initialize_params());
  if (!response) co_return base::Fail(std::move(response).error());
  check_protocol_version(*response, kTarget, "mcp stdio");

  auto writer = shared_->writer_handle();
  if (!writer) co_return base::Fail(not_connected());
  // Sent only after the initialize reply has arrived, as the protocol demands. It has no id, so
  // nothing waits for an answer.
  std::string line =
      jsonrpc_notification_write(JsonRpcNotification("notifications/initialized", std::nullopt));
  line += '\n';
  if (auto sent = writer->try_send(std::move(line)); !sent) {
    co_return base::Fail(queue_error(sent.error().kind));
  }
  std::lock_guard lock(shared_->mu);
  shared_->status = ConnectionStatus::kConnected;
  co_return McpStatus();
}

// Sends one request and waits for the reply with its id. Each failure comes back as a McpError:
// time-out, no connection, full or closed queue, lost child, or an error from the server.
asio::awaitable<McpResult<JsonRpcResponse>> StdioTransport::request(
    std::string method, std::optional<json::Value> params) {
  auto self = shared_from_this();
  // A zero limit has passed before anything could answer.
  if (timeout_ <= std::chrono::nanoseconds::zero()) {
    co_return base::Fail(McpError::timed_out(timeout_));
  }
  std::uint64_t id = next_id_.fetch_add(1);
  std::string line =
      jsonrpc_request_write(JsonRpcRequest(id, std::move(method), std::move(params)));
  line += '\n';
  // No structured binding here: g++ 12 does not keep one in a coroutine's
  // frame across a suspension.
  async::OneshotReceiver<JsonRpcResponse> rx;
  {
    auto ends = async::oneshot_channel<JsonRpcResponse>();
    rx = std::move(ends.second);
    // The entry must exist before the line is queued, or a fast reply would be discarded as having
    // an unknown id.
    shared_->pending.insert(id, std::move(ends.first));
  }
  PendingGuard guard{shared_, id};
  // A child that has exited answers nothing: fail now instead of waiting
  // out the time-out. Asked after the entry is in the table, because the
  // stdout reader marks the transport dead before it empties the table: a
  // request that still sees it alive here has its entry dropped by that
  // emptying.
  if (!shared_->alive.load()) co_return base::Fail(not_connected());

  auto writer = shared_->writer_handle();
  if (!writer) co_return base::Fail(not_connected());
  // Never waits for room, so a child that stops reading its stdin causes an immediate error once
  // the queue is full.
  if (auto sent = writer->try_send(std::move(line)); !sent) {
    co_return base::Fail(queue_error(sent.error().kind));
  }
  // Released before the wait; otherwise this request would hold the queue open after disconnect
  // has dropped the shared sender.
  writer.reset();

  // The limit starts once the line is queued, so it includes the time spent waiting for the writer
  // task.
  const base::SteadyTime deadline = timer_->now() + timeout_;
  auto reply = co_await async::with_deadline(*timer_, deadline, rx.recv());
  // The outer optional is empty when the deadline passed, the inner one when the sender was
  // dropped without a reply.
  if (!reply) co_return base::Fail(McpError::timed_out(timeout_));
  if (!*reply) co_return base::Fail(McpError::transport("request channel closed (child died?)"));
  JsonRpcResponse response = std::move(**reply);
  if (response.error) {
    co_return base::Fail(McpError::json_rpc(response.error->code, response.error->message));
  }
  co_return response;
}

asio::awaitable<McpResult<std::vector<McpToolDef>>> StdioTransport::list_tools() {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), list_tools_impl());
}

asio::awaitable<McpResult<std::vector<McpToolDef>>> StdioTransport::list_tools_impl() {
  auto self = shared_from_this();
  // Named: g++ 12 destroys a lambda converted to a coroutine's
  // std::function parameter twice.
  internal::PageRequest page = [self](std::optional<json::Value> params) {
    // Every page is a request of its own, with a new id and a full time-out.
    return self->request("tools/list", std::move(params));
  };
  co_return co_await internal::list_tool_pages(std::move(page));
}

asio::awaitable<McpResult<McpToolResult>> StdioTransport::call_tool(std::string name,
    json::Value arguments) {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep),
                        call_tool_impl(std::move(name), std::move(arguments)));
}

asio::awaitable<McpResult<McpToolResult>> StdioTransport::call_tool_impl(
    std::string name, json::Value arguments) {
  auto response = co_await request("tools/call", tool_call_params(name, std::move(arguments)));
  co_return internal::tool_result_of(std::move(response));
}

asio::awaitable<McpStatus> StdioTransport::disconnect() {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), disconnect_impl());
}

// Takes the child and the queue out of the shared places first and then tears them down, so no
// lock is held while waiting for the child to exit.
asio::awaitable<McpStatus> StdioTransport::disconnect_impl() {
  async::AbortHandle reader;
  std::optional<process::Child> child;
  {
    std::lock_guard lock(child_mu_);
    // Exchange and swap leave empty values behind, so a second disconnect finds no child to kill
    // and still succeeds.
    reader = std::exchange(reader_, async::AbortHandle());
    child.swap(child_);
  }
  std::optional<async::Sender<std::string>> writer;
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->generation;  // the old reader's end no longer touches the state
    writer.swap(shared_->writer);
  }
  reader.abort();
  writer.reset();  // the writer task drains the queue and ends
  if (child) {
    (void)child->kill_group();
    (void)child->kill();
    (void)co_await child->wait();
  }
  // Cleared before the table is emptied, the order request relies on: a new request either sees
  // false or has its entry dropped.
  shared_->alive.store(false);
  shared_->pending.clear();
  std::lock_guard lock(shared_->mu);
  shared_->status = ConnectionStatus::kDisconnected;
  co_return McpStatus();
}

ConnectionStatus StdioTransport::status() const {
  std::lock_guard lock(shared_->mu);
  return shared_->status;
}

// Says whether the child is thought to be running, which is already true during the handshake,
// before status() reports connected.
bool StdioTransport::is_alive() const { return shared_->alive.load(); }

// Reads and resets the flag in one atomic step, so a notification arriving at that moment is kept
// for the next call. Several notifications between two calls count as one.
bool StdioTransport::take_rediscovery_needed() { return shared_->rediscovery.exchange(false); }

std::optional<pid_t> StdioTransport::child_pid() {
  std::lock_guard lock(child_mu_);
  return child_ ? child_->pid() : std::nullopt;
}

}  // namespace brelm::mcp_client
