// The built `brelm serve` (or `web`) as a spawner runs it: a child process
// in a ScriptedHome listening on a loopback port of its own choosing, its
// ready line read and strictly parsed, an authenticated browser-like client
// (launch token → session cookie), and an orderly stop at the end.
//
//   ScriptedHome h;
//   ServeProcess s(h);
//   ASSERT_TRUE(s.ready()) << s.ready_error();
//   HttpReply r = s.call("GET", "/api/...");
//   Ran end = s.stop();  // SIGINT, then the exit status and streams
//   EXPECT_EQ(end.status, 0);
//
// The destructor stops a child still running: SIGINT, then SIGKILL when it
// has not exited after a long bound. Not thread-safe: one test thread
// drives a process; the helpers `call` may run from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ready_signal.h"
#include "tests/support/brelm_process.h"
#include "tests/support/http_call.h"

namespace brelm::testing {

struct ServeStart {
  std::string subcommand = "serve";  // or "web"
  // After `<subcommand> --port 0` ("--lifetime-stdin", "--no-auth", ...).
  std::vector<std::string> args{};
  // Standard input: a pipe the test writes (send_stdin, close_stdin), or
  // /dev/null.
  bool stdin_pipe = false;
  // Extra environment ("NAME=value"), after the home's own.
  std::vector<std::string> env{};
  // The console's log filter (stderr): INFO shows the lifecycle's lines.
  std::string log_filter = "info";
  // Fetch the session cookie once ready (skipped without a token).
  bool authenticate = true;
  // The descriptor limit (soft, hard) the server starts with.
  std::optional<std::pair<uint64_t, uint64_t>> descriptor_limit{};
  // A program and its first arguments that run brelm in their place
  // (setpriv's change of user, "--"), brelm's path after them.
  std::vector<std::string> launcher{};
};

class ServeProcess {
 public:
  explicit ServeProcess(ScriptedHome& home, ServeStart start = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Whether a ready line came, parsed strictly (exactly the record's keys,
  // in its order, compact) and its session cookie was obtained; otherwise
  // ready_error() says what went wrong, with the child's stderr.
  bool ready() const { return error_.empty(); }
  const std::string& ready_error() const { return error_; }
  const std::string& ready_line() const { return line_; }  // without its line feed
  const protocol::ReadySignal& ready_signal() const { return ready_; }
  pid_t pid() const { return pid_; }

  // "http://HOST:PORT" from the ready line (IPv6 hosts in brackets).
  std::string base() const;
  // "ylorn_session=…", empty without authentication.
  const std::string& cookie() const { return cookie_; }

  // A request to `target` ("/path?query") with the session cookie; `headers`
  // go after it.
  HttpReply call(const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt,
                 std::vector<Header> headers = {}) const;
  // A request with only the headers given (no cookie).
  HttpReply call_anonymous(const std::string& method, const std::string& target,
                           std::optional<std::string> body = std::nullopt,
                           std::vector<Header> headers = {}) const;

  // Standard input (ServeStart::stdin_pipe only).
  void send_stdin(const std::string& bytes);
  void close_stdin();

  void send_signal(int sig) const;
  // The exit status, -1 when a signal ended it: `out` holds what stdout got
  // after the ready line, `err` the whole stderr. Waits without a bound
  // other than the child's own; call once.
  Ran wait();
  // SIGINT, then wait().
  Ran stop();
  // Whether the child has exited (reaps it; wait() still reports it).
  bool exited();
  std::string err_so_far() const;

 private:
  void read_ready_line();
  void drain_stdout();

  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string line_;
  std::string out_;  // stdout after the ready line
  std::string error_;
  protocol::ReadySignal ready_;
  std::string cookie_;
  std::optional<int> wstatus_;
};

}  // namespace brelm::testing
