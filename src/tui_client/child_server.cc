/*
 * Starts a server as a child process with its standard streams piped and hands it over once it has
 * announced itself. One relay coroutine per output pipe logs what the child prints. The relay on
 * standard output also feeds a channel, which the spawn loop races against the child's exit under
 * a single deadline. The relay on standard error leaves its last line in a locked slot, used as
 * the cause when the child dies early. On success the child and the write end of its input move
 * into one owner, whose stop() asks before it kills and whose destructor kills the group.
 */
#include "tui_client/child_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "base/utf8.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "protocol/records.h"

namespace brelm::tui_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildTarget = "tui::child";
constexpr std::string_view kSpawnTarget = "tui::client::spawn";
constexpr std::size_t kLastLineMax = 4096;

// With the error_code overload a missing path or an unreadable folder counts as "no file" instead
// of throwing, so the search can go on to the next place.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// Strips ASCII white space from the end only, so the indentation of a relayed line survives: "  a
// \r\n" becomes "  a".
std::string trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The running executable's path; empty when it cannot be read.
fs::path self_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

int exit_code_of(const process::ExitStatus& st) { return st.exited() ? st.exit_code : -1; }

}  // namespace

// Written by the relay on standard error and read by the spawning coroutine, which may run on
// different threads, hence the lock. It is held through a shared_ptr because the relay goes on
// using it after the spawn has returned.
struct LastLine {
  std::mutex mu;
  std::string line;  // guarded by mu

  void keep(std::string_view text) {
    // A blank line arrives here trimmed to nothing and is passed over, so empty output at the end
    // does not wipe out the message before it.
    if (text.empty()) return;
    std::string cut(text.substr(0, kLastLineMax));
    // Cut on a character boundary (the text is valid UTF-8 here).
    while (cut.size() < text.size() && !cut.empty() &&
           (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80) {
      // With a three-byte character at bytes 4095 to 4097, the first cut keeps just its lead byte.
      // text[4096] is a continuation byte, so one byte is dropped; text[4095] is the lead byte,
      // which ends the loop with 4095 bytes kept.
      cut.pop_back();
    }
    std::lock_guard lock(mu);
    line = std::move(cut);
  }
  std::string get() {
    std::lock_guard lock(mu);
    return line;
  }
};

std::string brelm_binary(const process::Environment& env, const fs::path& self) {
  const auto var = env.find(protocol::product::env_var_prefix() + "BIN");
  if (var != env.end() && !var->second.empty() && names_regular_file(var->second)) {
    return var->second;
  }
  if (!self.empty() && self.has_parent_path()) {
    const fs::path dir = self.parent_path();
    if (names_regular_file(dir / "brelm")) return (dir / "brelm").string();
    // For /opt/app/bin/tui the two places are /opt/app/bin/brelm and /opt/app/brelm. A relative
    // folder such as "bin" has no parent, and going up from it would give an empty path that means
    // the current directory; staying in `dir` avoids picking up a file from there.
    const fs::path up = dir.has_parent_path() ? dir.parent_path() : dir;
    if (names_regular_file(up / "brelm")) return (up / "brelm").string();
  }
  return "brelm";
}

std::string brelm_binary() { return brelm_binary(process::current_environment(), self_path()); }

std::vector<std::string> child_args(const ChildOptions& options) {
  // Port 0 leaves the choice to the system, so the real port is known only from the ready line;
  // that is why the spawn has to wait for it.
  std::vector<std::string> args = {"serve", "--port", "0", "--host", "127.0.0.1",
                                   "--lifetime-stdin", "--for-tui", "--home", options.home.string()};
  if (options.config) {
    args.push_back("--config");
    args.push_back(options.config->string());
  }
  if (options.settings) {
    args.push_back("--settings");
    args.push_back(options.settings->string());
  }
  return args;
}

std::optional<protocol::ReadyLine> read_ready_line(std::string_view line) {
  // The parser's reason for refusing a line is dropped, since other output is expected here and is
  // no error.
  auto ready = protocol::parse_record_text<protocol::ReadyLine>(line);
  if (!ready) return std::nullopt;
  return std::move(*ready);
}

asio::awaitable<void> forward_pipe_lines(asio::posix::stream_descriptor reader, std::string pipe,
                                         std::optional<async::UnboundedSender<std::string>> lines,
                                         std::shared_ptr<LastLine> last_line) {
  asio::streambuf buffer;
  for (;;) {
    // One read may bring in several lines. `n` counts the bytes up to and including the first line
    // feed; the rest stays in the buffer and serves the next rounds without waiting.
    auto [ec, n] = co_await asio::async_read_until(reader, buffer, '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    // At the end of the data the rest, if any, is the last line.
    const std::size_t take = ec ? buffer.size() : n;
    if (take == 0) break;
    std::string raw(asio::buffers_begin(buffer.data()),
                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(take));
    // Must follow the copy into `raw`, as consuming invalidates the bytes just looked at.
    buffer.consume(take);
    const std::string text = base::utf8_lossy(raw);
    const bool ready = lines && read_ready_line(text).has_value();
    if (!ready) {
      BRELM_DEBUG(kChildTarget, "", {{"pipe", pipe}, {"line", trim_end(text)}});
      if (last_line) last_line->keep(trim_end(text));
    }
    // The raw bytes go out, not the repaired text. The result is ignored on purpose: once the
    // receiver has closed the channel, the relay still has to drain the pipe and log.
    if (lines) (void)lines->send(std::move(raw));
    if (ec) break;
  }
  // The channel ends for its receiver here, with this last sender.
  lines.reset();
}

void kill_tree(process::Child& child) {
  // After the child is reaped its number can be given to another process, so a signal to that
  // group might hit strangers; no pid means no signal.
  if (child.pid()) (void)child.kill_group();
}

ChildServer::ChildServer(protocol::ReadyLine ready, process::Child child,
                         asio::posix::stream_descriptor stdin_pipe)
    : stdin_(std::move(stdin_pipe)), ready_(std::move(ready)), child_(std::move(child)) {}

// The body runs before any member is destroyed, so the group is signalled while the child's
// standard input is still open.
ChildServer::~ChildServer() { kill_tree(child_); }

asio::awaitable<base::Result<void, ClientError>> ChildServer::stop(
    std::chrono::milliseconds grace) {
  static constexpr std::string_view kShutdown = "{\"type\":\"shutdown\"}\n";
  if (!stdin_) co_return base::Fail(ClientError("failed to write shutdown to child stdin",
                                                "standard input already closed"));
  auto [ec, n] = co_await asio::async_write(*stdin_, asio::buffer(kShutdown),
                                            asio::as_tuple(asio::use_awaitable));
  // The child is not killed on this path; that is left to the destructor.
  if (ec) {
    co_return base::Fail(ClientError("failed to write shutdown to child stdin", ec.message()));
  }
  std::optional<base::Expected<process::ExitStatus>> exited;
  // keep_result() puts the wait's outcome into `exited`, so finishing in time implies that
  // `exited` is set and may be dereferenced.
  auto in_time = co_await async::with_timeout(grace, async::keep_result(child_.wait(), exited));
  if (in_time) {
    if (!*exited) co_return base::Fail(ClientError("failed to wait for child server",
                                                   exited->error().message));
    // Any exit within the grace period counts as success; the exit status is not looked at.
    co_return base::Result<void, ClientError>();
  }
  BRELM_WARN(kSpawnTarget, "child server did not exit in grace period; killing",
             {{"grace_ms", static_cast<int64_t>(grace.count())}});
  // The group goes first, while the child is not yet reaped and its pid still names the group.
  // Only the wait below collects the status.
  kill_tree(child_);
  auto killed = child_.kill();
  if (!killed) co_return base::Fail(ClientError("failed to kill child server", killed.error().message));
  auto reaped = co_await child_.wait();
  if (!reaped) co_return base::Fail(ClientError("failed to kill child server", reaped.error().message));
  co_return base::Result<void, ClientError>();
}

namespace {

// The child is past its deadline: its group and itself are killed and
// reaped before the error goes back.
asio::awaitable<ClientError> give_up(process::Child& child, std::chrono::milliseconds limit) {
  kill_tree(child);
  (void)child.kill();
  auto reaped = co_await child.wait();
  (void)reaped;
  co_return ClientError(
      fmt::format("child server did not become ready within {}", deadline_text(limit)));
}

// The child ended before its ready line: why it did is most often the
// last thing it wrote on standard error, which the relay may still be
// reading.
asio::awaitable<ClientError> exited_before_ready(const process::ExitStatus& status,
                                                 std::optional<async::JoinHandle<void>>& err_relay,
                                                 const std::shared_ptr<LastLine>& last_line,
                                                 std::chrono::steady_clock::time_point deadline) {
  // Within what is left of the deadline: only a grandchild that keeps the
  // pipe open makes this wait long, and the child is dead by then anyway.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             deadline - std::chrono::steady_clock::now());
  // Joining the relay before reading the slot makes sure that the child's final line has been
  // stored. If the join times out, the error carries whatever line was kept so far.
  if (err_relay) {
    auto joined = co_await async::with_timeout(left, err_relay->join());
    (void)joined;
  }
  co_return ClientError(
      fmt::format("child brelm serve exited before ready (code {})", exit_code_of(status)),
      last_line->get());
}

}  // namespace

asio::awaitable<base::Result<ChildServer, ClientError>> spawn_child_server(
    asio::any_io_executor executor, ChildOptions options) {
  process::Command command;
  command.env = options.env ? std::move(*options.env) : process::current_environment();
  // options.env may have been moved from just above, so the lookup has to use command.env. It is
  // also the environment the child itself gets.
  command.program =
      options.program.empty() ? brelm_binary(command.env, self_path()) : options.program;
  command.args = child_args(options);
  command.stdin_mode = process::Stdio::kPipe;
  command.stdout_mode = process::Stdio::kPipe;
  command.stderr_mode = process::Stdio::kPipe;
  auto spawned = process::spawn(executor, command);
  if (!spawned) {
    co_return base::Fail(ClientError("failed to spawn child brelm serve", spawned.error().cause));
  }
  process::Child child = std::move(*spawned);
  auto stdin_pipe = child.take_stdin();
  if (!stdin_pipe) co_return base::Fail(ClientError("child stdin was not piped"));
  auto stdout_pipe = child.take_stdout();
  if (!stdout_pipe) co_return base::Fail(ClientError("child stdout was not piped"));

  auto last_line = std::make_shared<LastLine>();
  std::optional<async::JoinHandle<void>> err_relay;
  if (auto stderr_pipe = child.take_stderr()) {
    // The handle is kept so that an early death can wait for this relay to finish. It gets no
    // channel, so nothing on standard error can be taken for the ready line.
    err_relay = async::spawn(
        executor, forward_pipe_lines(std::move(*stderr_pipe), "stderr", std::nullopt, last_line));
  }
  auto [lines_tx, lines_rx] = async::unbounded_channel<std::string>();
  // No last-line slot is passed, so standard output does not show up as the cause of an early
  // exit.
  async::spawn(executor,
               forward_pipe_lines(std::move(*stdout_pipe), "stdout", std::move(lines_tx)));

  const auto limit = options.ready_timeout;
  // A fixed point in time, so chatter does not extend the wait: with a limit of 10 s and lines
  // after 1, 2 and 3 s, 7 s are left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stdout_open = true;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ClientError timed_out = co_await give_up(child, limit);
      co_return base::Fail(std::move(timed_out));
    }
    // Two levels: the outer one is empty when no receive completed, the inner one when the channel
    // has ended.
    std::optional<std::optional<std::string>> line;
    std::optional<base::Expected<process::ExitStatus>> exited;
    bool in_time = false;
    // An ended channel would complete each receive at once and turn the loop into a busy one, so
    // from then on only the exit is awaited.
    if (stdout_open) {
      auto raced = co_await async::with_timeout(
          left, async::race(async::keep_result(lines_rx.recv(), line),
                            async::keep_result(child.wait(), exited)));
      in_time = raced.ok();
    } else {
      auto waited = co_await async::with_timeout(left, async::keep_result(child.wait(), exited));
      in_time = waited.ok();
    }
    if (!in_time) continue;  // the deadline check above takes it
    // Looked at before `exited`, so a line that was received is not lost to an exit seen in the
    // same round.
    if (line) {
      if (!*line) {
        stdout_open = false;  // the child's stdout ended: only its exit or the deadline remain
        continue;
      }
      auto ready = read_ready_line(**line);
      if (!ready) continue;
      lines_rx.close();  // the relay goes on logging
      // Host, port and pid are logged one by one; the token is left out. This comes before the
      // record is moved away below.
      BRELM_INFO(kSpawnTarget, "child server ready",
                 {{"host", ready->host}, {"port", ready->port}, {"pid", ready->pid}});
      co_return ChildServer(std::move(*ready), std::move(child), std::move(*stdin_pipe));
    }
    if (exited) {
      if (!*exited) {
        co_return base::Fail(ClientError("failed to wait for child server",
                                         exited->error().message));
      }
      ClientError died = co_await exited_before_ready(**exited, err_relay, last_line, deadline);
      co_return base::Fail(std::move(died));
    }
  }
}

}  // namespace brelm::tui_client
