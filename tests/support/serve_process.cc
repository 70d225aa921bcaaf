/*
 * Forks the server with its stdout on a pipe and its stderr in a file, waits for the first stdout
 * line and, unless told otherwise, trades the token in it for a session cookie. A failure on the
 * way is kept as text in error_ and not thrown, so callers check ready() before anything else.
 * From then on requests go over HTTP, while later stdout stays in the pipe until wait() drains it.
 * wstatus_ records the child's end once exited() has reaped it, and keeps later signals and waits
 * away from that pid.
 */
#include "tests/support/serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "protocol/records.h"

namespace brelm::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a hung child trips these.
constexpr auto kReadyBound = std::chrono::seconds(60);
constexpr auto kStopBound = std::chrono::seconds(30);

// Numbers the stderr files (serve-0.err, serve-1.err), so that several servers in one home don't
// overwrite each other's.
std::atomic<int> started{0};

// A pipe may take only part of the bytes, so the loop goes on from `sent`. With no pipe (fd -1)
// nothing is written.
void write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (fd >= 0 && sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child closed its end
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

ServeProcess::ServeProcess(ScriptedHome& home, ServeStart start) {
  err_path_ = home.tmp.path() / ("serve-" + std::to_string(started++) + ".err");
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the child from holding a spare write end of its own stdin, with which
  // close_stdin() would never give it an end of input. The copies dup2 makes on 0 and 1 don't
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (start.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    error_ = "pipe failed";
    return;
  }
  // Port 0 lets the kernel pick a free port; the real one is known only from the ready line.
  std::vector<std::string> args{"--log-filter", start.log_filter, start.subcommand, "--port", "0"};
  args.insert(args.end(), start.args.begin(), start.args.end());
  args = home.command(args);
  std::string program = kBrelm;
  // A launcher {"setpriv", "--"} makes "setpriv" the program and its arguments "--", brelm's path,
  // then brelm's own arguments.
  if (!start.launcher.empty()) {
    program = start.launcher.front();
    std::vector<std::string> launched(start.launcher.begin() + 1, start.launcher.end());
    launched.push_back(kBrelm);
    launched.insert(launched.end(), args.begin(), args.end());
    args = std::move(launched);
  }
  std::vector<std::string> env = home.env;
  env.insert(env.end(), start.env.begin(), start.env.end());
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int in = start.stdin_pipe ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err, 2);
    // Set after the files are opened and put in place, so a low limit can't get in the way of
    // those steps.
    if (start.descriptor_limit) {
      const rlimit limit{static_cast<rlim_t>(start.descriptor_limit->first),
                         static_cast<rlim_t>(start.descriptor_limit->second)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    exec_brelm(args, env, program);
  }
  ::close(out_pipe[1]);
  // With the parent's write end closed, a child that dies early shows as end of file in
  // read_ready_line(), not as a wait for the whole bound.
  out_fd_ = out_pipe[0];
  if (start.stdin_pipe) {
    ::close(in_pipe[0]);
    in_fd_ = in_pipe[1];
  }
  read_ready_line();
  if (!error_.empty() || !start.authenticate || ready_.token.empty()) return;
  // The launch URL, as the browser opens it, mints the session cookie.
  const HttpReply launch = call_anonymous("GET", "/?token=" + ready_.token);
  const std::string set = launch.header("set-cookie").value_or("");
  // "a=b; Path=/" leaves "a=b". Without a ';' the whole value is kept, and a missing header leaves
  // the empty string tested next.
  cookie_ = set.substr(0, set.find(';'));
  if (cookie_.empty()) {
    error_ = "no session cookie from the launch URL (status " + std::to_string(launch.status) +
             "): " + launch.body;
  }
}

void ServeProcess::read_ready_line() {
  const auto until = Clock::now() + kReadyBound;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    // Worked out anew each round, so that interrupted polls or output arriving in bits can't
    // stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      error_ = "no ready line in time";
      break;
    }
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "stdout ended before a ready line";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t nl = got.find('\n');
  if (nl != std::string::npos) {
    line_ = got.substr(0, nl);
    // One read may bring more than the first line; the rest counts as later output.
    out_ = got.substr(nl + 1);
  } else {
    out_ = got;
  }
  // Later output is collected without blocking.
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  if (error_.empty()) {
    // Parsing alone would accept other spacing or key order, so the record is written out again
    // and compared with the line byte for byte.
    auto parsed = protocol::parse_record_text<protocol::ReadySignal>(line_);
    if (!parsed) {
      error_ = "ready line does not parse: " + parsed.error().message;
    } else if (protocol::write_record(*parsed) != line_) {
      error_ = "ready line not in its canonical form (keys, order, spacing)";
    } else {
      ready_ = std::move(*parsed);
    }
  }
  if (!error_.empty()) error_ += "\nready line: " + line_ + "\nstderr:\n" + err_so_far();
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0 && !wstatus_) {
    // exited() comes first, so a child that has already ended is reaped without a signal.
    if (!exited()) {
      ::kill(pid_, SIGINT);
      const auto until = Clock::now() + kStopBound;
      while (!exited() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!exited()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

std::string ServeProcess::base() const {
  const bool v6 = ready_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + ready_.host + "]" : ready_.host;
  return "http://" + host + ":" + std::to_string(ready_.port);
}

HttpReply ServeProcess::call(const std::string& method, const std::string& target,
                             std::optional<std::string> body, std::vector<Header> headers) const {
  if (!cookie_.empty()) headers.insert(headers.begin(), Header{"Cookie", cookie_});
  return http_call(method, base() + target, headers, body);
}

HttpReply ServeProcess::call_anonymous(const std::string& method, const std::string& target,
                                       std::optional<std::string> body,
                                       std::vector<Header> headers) const {
  return http_call(method, base() + target, headers, body);
}

void ServeProcess::send_stdin(const std::string& bytes) { write_all(in_fd_, bytes); }

void ServeProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Makes a second close harmless and turns later send_stdin() calls into no-ops; the destructor
  // also won't close a number that has since been reused.
  in_fd_ = -1;
}

void ServeProcess::send_signal(int sig) const {
  // Once the child is reaped the kernel may give its pid to another process, so no signal is sent
  // after that.
  if (pid_ > 0 && !wstatus_) ::kill(pid_, sig);
}

void ServeProcess::drain_stdout() {
  char buf[4096];
  for (;;) {
    // Relies on the O_NONBLOCK set in read_ready_line(): an empty pipe returns an error and ends
    // the loop, where a blocking read would hang until the child wrote or exited.
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ServeProcess::exited() {
  if (wstatus_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG returns 0 while the child runs, which leaves wstatus_ empty. A child can be reaped
  // only once, hence the stored status.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) wstatus_ = status;
  return wstatus_.has_value();
}

Ran ServeProcess::wait() {
  // stdout is read while waiting: a child blocked on a full pipe would
  // never exit.
  while (!exited()) {
    drain_stdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Picks up what the child wrote between the last drain and its exit, which the pipe still holds.
  drain_stdout();
  const int status = wstatus_.value_or(0);
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out_, err_so_far()};
}

Ran ServeProcess::stop() {
  send_signal(SIGINT);
  return wait();
}

// Since stderr goes to a file, it can be read while the child runs and can't fill up and block it
// as a pipe would.
std::string ServeProcess::err_so_far() const { return slurp(err_path_); }

}  // namespace brelm::testing
