// Starting a child: descriptor plumbing, program lookup, and the two ways of
// creating the process (posix_spawn, or a child of our own that runs code of
// ours before exec).

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "base/process_init.h"
#include "base/sanitizer.h"
#include "process/internal/group_guard.h"
#include "process/internal/live.h"
#include "process/internal/supervisor.h"
#include "process/process.h"

extern char** environ;

namespace brelm::process {
namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A failure before the child exists: errno plus what we were doing.
struct OsFailure {
  int code;
  const char* stage;  // nullptr when the bare errno text says it all
};

std::string cause_text(int code, const char* stage) {
  std::string text = stage ? std::string(stage) + ": " : std::string();
  return text + std::strerror(code);
}

// Moves `fd` to a number at or above `lowest` (above the standard streams
// by default), close-on-exec. When brelm runs with a standard stream
// closed, a new descriptor can be 0, 1 or 2, and the child's dup2 onto the
// standard streams would then clobber it; the same holds for the numbers
// the passed descriptors go to.
base::Result<Fd, OsFailure> lift(Fd fd, int lowest = 3) {
  if (fd.get() >= lowest) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return base::Fail(OsFailure{errno, "duplicating a descriptor"});
  return Fd(moved);
}

// One standard stream: the descriptor the child gets (none = inherit), and
// the parent's end of a pipe.
struct StreamPlan {
  Fd child_end;
  Fd parent_end;
};

base::Result<StreamPlan, OsFailure> plan_stream(Stdio mode, bool child_reads) {
  StreamPlan plan;
  if (mode == Stdio::kInherit) return plan;
  if (mode == Stdio::kNull) {
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0) return base::Fail(OsFailure{errno, "opening /dev/null"});
    auto lifted = lift(std::move(null));
    if (!lifted) return base::Fail(lifted.error());
    plan.child_end = std::move(*lifted);
    return plan;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(OsFailure{errno, "creating a pipe"});
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  auto r = lift(std::move(read_end));
  if (!r) return base::Fail(r.error());
  auto w = lift(std::move(write_end));
  if (!w) return base::Fail(w.error());
  plan.child_end = child_reads ? std::move(*r) : std::move(*w);
  plan.parent_end = child_reads ? std::move(*w) : std::move(*r);
  return plan;
}

// NUL-terminated string vectors for exec; built before the fork because the
// child must not allocate.
class CStrings {
 public:
  void add(std::string s) { storage_.push_back(std::move(s)); }
  char** get() {
    pointers_.clear();
    for (auto& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Everything the child needs, prepared in the parent.
struct Prepared {
  std::string path;
  CStrings argv;
  CStrings envp;
  std::array<StreamPlan, 3> streams;
  // The descriptor limit the child gets back, when ours was raised.
  std::optional<rlimit> descriptors;
  // Copies of Command::fds, above the numbers they go to in the child
  // (3 + index), so that placing one never clobbers another.
  std::vector<Fd> passed;
  // The first descriptor the child closes: everything from here on goes.
  int first_closed = 3;
  // A supervised command: the lifeline's ends (the supervisor reads, the
  // parent's Child writes or closes), a copy of the descriptor the
  // supervisor holds, and its environment (this process's).
  Fd lifeline_read;
  Fd lifeline_write;
  Fd held;
  CStrings supervisor_envp;
  // Command::kill_group_with_parent: the watcher's place for the child's
  // group, which the child lists itself in before its exec.
  internal::GroupSlot watched;
};

base::Result<Prepared, SpawnError> prepare(const Command& command) {
  const auto fail = [&](int code, std::string cause) {
    return base::Fail(SpawnError(command.program, code, std::move(cause)));
  };
  Prepared p;
  if (command.kill_group_with_parent) {
    p.watched = internal::reserve_group_slot();
    if (!p.watched.valid()) return fail(errno, "the process group watcher could not be started");
  }
  if (has_nul(command.program)) return fail(EINVAL, "program name contains a NUL byte");
  p.argv.add(command.program);
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return fail(EINVAL, "argument contains a NUL byte");
    p.argv.add(arg);
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail(EINVAL, "invalid environment variable name \"" + name + "\"");
    }
    p.envp.add(name + "=" + value);
  }
  if (command.cwd && has_nul(*command.cwd)) {
    return fail(EINVAL, "working directory contains a NUL byte");
  }
  if (const std::optional<uint64_t> started = base::children_descriptor_limit()) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      const auto soft = static_cast<rlim_t>(*started);
      limit.rlim_cur = limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max ? limit.rlim_max : soft;
      p.descriptors = limit;
    }
  }
  auto path = resolve_program(command.program, command.env, command.cwd);
  if (!path) return fail(path.error(), std::strerror(path.error()));
  p.path = std::move(*path);

  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    auto plan = plan_stream(modes[i], i == 0);
    if (!plan) return fail(plan.error().code, cause_text(plan.error().code, plan.error().stage));
    p.streams[i] = std::move(*plan);
  }
  p.first_closed = 3 + static_cast<int>(command.fds.size());
  for (int fd : command.fds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, p.first_closed);
    if (copy < 0) return fail(errno, cause_text(errno, "duplicating a passed descriptor"));
    p.passed.emplace_back(copy);
  }
  if (command.supervised) {
    // Above the numbers the command's descriptors and the supervisor's
    // own go to (supervisor_main).
    const int lowest = std::max(p.first_closed, 5);
    // A socket pair rather than a pipe: asking a supervisor that has
    // ended already to end raises no SIGPIPE (MSG_NOSIGNAL).
    int lifeline[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) {
      return fail(errno, cause_text(errno, "creating a socket pair"));
    }
    p.lifeline_write = Fd(lifeline[1]);
    auto read_end = lift(Fd(lifeline[0]), lowest);
    if (!read_end) return fail(read_end.error().code, cause_text(read_end.error().code, read_end.error().stage));
    p.lifeline_read = std::move(*read_end);
    ::shutdown(p.lifeline_read.get(), SHUT_WR);
    if (command.held_by_supervisor >= 0) {
      const int copy = ::fcntl(command.held_by_supervisor, F_DUPFD_CLOEXEC, lowest);
      if (copy < 0) return fail(errno, cause_text(errno, "duplicating the supervisor's descriptor"));
      p.held = Fd(copy);
    }
    for (char** entry = environ; entry && *entry; ++entry) p.supervisor_envp.add(*entry);
  }
  return p;
}

// posix_spawn path: the fast one (vfork-like, no page-table copy).
base::Result<pid_t, OsFailure> spawn_posix(Prepared& p, const Command& command) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(OsFailure{rc, nullptr});
  }
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return base::Fail(OsFailure{rc, nullptr});
  }
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (p.streams[i].child_end.get() >= 0) {
      rc = ::posix_spawn_file_actions_adddup2(&actions, p.streams[i].child_end.get(), i);
    }
  }
  for (std::size_t i = 0; i < p.passed.size() && rc == 0; ++i) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, p.passed[i].get(), 3 + static_cast<int>(i));
  }
  if (rc == 0 && command.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, p.first_closed);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) {
    const short group = command.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    rc = ::posix_spawnattr_setflags(&attr, static_cast<short>(group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc == 0 && !command.new_session) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc != 0) return base::Fail(OsFailure{rc, nullptr});

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, p.path.c_str(), &actions, &attr, p.argv.get(), p.envp.get());
  if (rc != 0) return base::Fail(OsFailure{rc, nullptr});
  return pid;
}

// What the child reports through the error pipe before it dies.
struct ChildReport {
  int code;
  int stage;  // 0 = setup or exec, 1 = the pre-exec hook
};

[[noreturn]] void report_and_exit(int fd, int code, int stage) {
  ChildReport report{code, stage};
  [[maybe_unused]] auto n = ::write(fd, &report, sizeof report);
  ::_exit(127);
}

// Closes every descriptor from `first` on but `keep`.
void close_all_but(int first, int keep) {
  // `keep` is at or above `first` (see lift).
  if ((keep == first || ::close_range(first, keep - 1, 0) == 0) &&
      ::close_range(keep + 1, ~0U, 0) == 0) {
    return;
  }
  rlimit limit{};
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(limit.rlim_cur)
                : 65536;
  for (int fd = first; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// How a started process begins: the group or session it leads, and the
// parent whose end kills it.
struct Start {
  bool new_session = false;
  bool kill_with_parent = false;
  pid_t parent = -1;
};

// Handlers of the parent must not run in a child; reset them, then
// unblock every signal.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || sig == SIGCHLD || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// Runs in the child (see start_child): only async-signal-safe calls from
// here on, and nothing of the parent's memory written.
[[noreturn]] void child_main(Prepared& p, const Command& command, char** argv, char** envp,
                             int report_fd, const Start& start) {
  reset_signals();
  // A new session is a new group of which the child is the leader too.
  if ((start.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) report_and_exit(report_fd, errno, 0);
  if (start.kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno, 0);
    if (::getppid() != start.parent) ::_exit(127);  // the parent is already gone
  }
  if (p.watched.valid() && !p.watched.write(::getpid())) report_and_exit(report_fd, errno, 0);
  for (int i = 0; i < 3; ++i) {
    int fd = p.streams[i].child_end.get();
    if (fd >= 0 && ::dup2(fd, i) < 0) report_and_exit(report_fd, errno, 0);
  }
  for (std::size_t i = 0; i < p.passed.size(); ++i) {
    if (::dup2(p.passed[i].get(), 3 + static_cast<int>(i)) < 0) report_and_exit(report_fd, errno, 0);
  }
  if (command.cwd && ::chdir(command.cwd->c_str()) != 0) report_and_exit(report_fd, errno, 0);
  if (command.umask) ::umask(*command.umask);
  if (command.pre_exec) {
    if (int rc = command.pre_exec(); rc != 0) report_and_exit(report_fd, rc, 1);
  }
  close_all_but(p.first_closed, report_fd);
  // After the close: the fallback of close_all_but reads the limit.
  if (p.descriptors && ::setrlimit(RLIMIT_NOFILE, &*p.descriptors) != 0) {
    report_and_exit(report_fd, errno, 0);
  }
  ::execve(p.path.c_str(), argv, envp);
  report_and_exit(report_fd, errno, 0);
}

// A stack for a process that shares our memory until its exec, with a page
// below it that faults rather than let an overflow write into whatever
// lies there. Empty when it could not be mapped.
class Stack {
 public:
  Stack() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* area = ::mmap(nullptr, kSize + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) return;
    area_ = static_cast<char*>(area);
    if (::mprotect(area_, page_, PROT_NONE) != 0) {
      ::munmap(area_, kSize + page_);
      area_ = nullptr;
    }
  }
  ~Stack() {
    if (area_ != nullptr) {
      const int err = errno;
      ::munmap(area_, kSize + page_);
      errno = err;
    }
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  char* top() const { return area_ == nullptr ? nullptr : area_ + page_ + kSize; }

 private:
  static constexpr std::size_t kSize = 256 * 1024;
  std::size_t page_ = 0;
  char* area_ = nullptr;
};

// What the child of spawn_forked starts from.
struct ChildStart {
  Prepared* p;
  const Command* command;
  char** argv;
  char** envp;
  int report_fd;
  Start start;
  // A supervised command: the supervisor's ends of its lifeline and of
  // the descriptor it holds, its environment, and the stack the command
  // starts on (the supervisor's own is the one start_child is given).
  int lifeline = -1;
  int held = -1;
  char** supervisor_envp = nullptr;
  char* command_stack = nullptr;
};

int run_child(void* arg) {
  const auto* s = static_cast<const ChildStart*>(arg);
  child_main(*s->p, *s->command, s->argv, s->envp, s->report_fd, s->start);
}

// Creates a process that runs `entry(start)`. It shares our memory and
// runs on `stack` while this thread waits for its exec or its exit
// (CLONE_VM | CLONE_VFORK, as posix_spawn does): no page tables are copied
// and no page of ours is made copy-on-write, so a start costs the same
// whatever our size and our other threads write meanwhile. A fork cost
// several times a posix_spawn in a process of tens of MiB. The entries and
// the pre-exec hooks make system calls only and write nothing of ours but
// errno, which this thread reads after the process is gone. Sanitizers
// keep their own state in our memory and do not expect a second process
// there: their builds fork.
pid_t start_process(int (*entry)(void*), ChildStart& start, char* stack) {
#ifdef BRELM_SANITIZED
  (void)stack;
  const pid_t pid = ::fork();
  if (pid == 0) entry(&start);
  return pid;
#else
  if (stack == nullptr) return -1;
  return ::clone(entry, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#endif
}

// Writes `n` in decimal into `out` (room for any pid), NUL-terminated.
void decimal(long n, char (&out)[24]) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 23);
  for (int i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
  out[len] = '\0';
}

// The supervisor's start, in the process start_child made: it leads a new
// session, takes in the orphans of what it starts, starts the command
// (which leads a group of its own and dies with it), then becomes this
// executable again in its supervising mode (supervisor.cc) with only its
// lifeline (3) and the descriptor it holds (4): from then on nothing of
// brelm's memory or descriptors is its. Async-signal-safe calls only, as
// in child_main.
[[noreturn]] void supervisor_main(ChildStart& s) {
  reset_signals();
  if (::setsid() < 0) report_and_exit(s.report_fd, errno, 2);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) report_and_exit(s.report_fd, errno, 2);
  ChildStart command = s;
  command.start = Start{false, true, ::getpid()};
  const pid_t pid = start_process(run_child, command, s.command_stack);
  if (pid < 0) report_and_exit(s.report_fd, errno, 2);
  // Numbers at and above 5 are out of the way of the places below.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0 && null < 5) null = ::fcntl(null, F_DUPFD_CLOEXEC, 5);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
      ::dup2(s.lifeline, 3) < 0 || (s.held >= 0 ? ::dup2(s.held, 4) < 0 : (::close(4), false))) {
    report_and_exit(s.report_fd, errno, 2);
  }
  close_all_but(5, s.report_fd);  // the report goes with the exec
  char pid_text[24];
  decimal(pid, pid_text);
  char* argv[] = {const_cast<char*>("brelm"), const_cast<char*>(internal::kSupervisorArg), pid_text, nullptr};
  ::execve("/proc/self/exe", argv, s.supervisor_envp);
  // The command dies with this process.
  report_and_exit(s.report_fd, errno, 2);
}

int run_supervisor(void* arg) { supervisor_main(*static_cast<ChildStart*>(arg)); }

// The path for children that run code of ours before exec.
base::Result<pid_t, OsFailure> spawn_forked(Prepared& p, const Command& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(OsFailure{errno, "creating a pipe"});
  Fd report_read(ends[0]);
  // Above the supervisor's fixed numbers too (see supervisor_main).
  const int lowest = command.supervised ? std::max(p.first_closed, 5) : p.first_closed;
  auto report_write = lift(Fd(ends[1]), lowest);
  if (!report_write) return base::Fail(report_write.error());

  char** argv = p.argv.get();
  char** envp = p.envp.get();
  const pid_t parent = ::getpid();
  ChildStart start{&p, &command, argv, envp, report_write->get(),
                   Start{command.new_session, command.kill_with_parent, parent}};
  Stack stack;
  std::optional<Stack> command_stack;
  if (command.supervised) {
    command_stack.emplace();
    start.lifeline = p.lifeline_read.get();
    start.held = p.held.get();
    start.supervisor_envp = p.supervisor_envp.get();
    start.command_stack = command_stack->top();
  }

  // Block every signal around the child's start so that no handler of ours
  // runs in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = start_process(command.supervised ? run_supervisor : run_child, start, stack.top());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return base::Fail(OsFailure{fork_errno, nullptr});

  // Also from here, so that the group exists before spawn returns (the
  // child may not have run yet). EACCES once the child has exec'd is fine.
  // Not for a child that makes a session of its own: setsid fails in a
  // group leader (sanitizer builds fork, so the child may not have run).
  if (!command.new_session && !command.supervised) ::setpgid(pid, pid);
  report_write->reset();

  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the pipe closed on exec

  // The child failed before exec and exits at once: reap it (a supervisor
  // ends with its command, which failed).
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report)) {
    return base::Fail(OsFailure{EIO, "reading the child's start report"});
  }
  return base::Fail(OsFailure{report.code, report.stage == 1   ? "pre-exec hook"
                                           : report.stage == 2 ? "starting the command's supervisor"
                                                               : nullptr});
}

// Kills and reaps a child that we cannot hand out (setup after the spawn
// failed). It dies at once from SIGKILL, so the blocking wait is short.
// A supervisor is asked through its lifeline instead, to end its command
// with it.
void abandon(pid_t pid, base::UniqueFd lifeline = {}) {
  if (!lifeline) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  lifeline.reset();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SpawnError::SpawnError(std::string program_, int code_, std::string cause_)
    : base::Error("spawn " + program_ + ": " + cause_),
      program(std::move(program_)),
      code(code_),
      cause(std::move(cause_)) {}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    env.emplace(std::string(static_cast<const char*>(*entry), eq), std::string(eq + 1));
  }
  return env;
}

base::Result<std::string, int> resolve_program(const std::string& program, const Environment& env,
                                               const std::optional<std::string>& cwd) {
  if (program.empty()) return base::Fail(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  const std::string search = it != env.end() ? it->second : "/bin:/usr/bin";
  bool saw_denied = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the working directory
    std::string candidate = dir + "/" + program;
    // exec resolves a relative candidate from the child's directory.
    const std::string probe = candidate[0] != '/' && cwd ? *cwd + "/" + candidate : candidate;
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, probe.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      saw_denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Fail(saw_denied ? EACCES : ENOENT);
}

std::optional<int> run_own_child(const std::function<pid_t()>& start, bool group_ends_with_us) {
  // A group that cannot be watched is not started.
  internal::GroupSlot watched;
  if (group_ends_with_us && !(watched = internal::reserve_group_slot()).valid()) return std::nullopt;
  pid_t pid = -1;
  {
    std::shared_lock spawning(internal::spawning());
    pid = start();
    if (pid <= 0) return std::nullopt;
    internal::track_live(pid);
  }
  if (group_ends_with_us) internal::end_group_with_us(pid, std::move(watched));
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  internal::untrack_live(pid);
  if (group_ends_with_us) internal::release_group(pid);
  if (got != pid) return std::nullopt;
  return status;
}

base::Result<Child, SpawnError> spawn(const boost::asio::any_io_executor& executor,
                                      const Command& command) {
  auto prepared = prepare(command);
  if (!prepared) return base::Fail(std::move(prepared).error());
  Prepared& p = *prepared;
  // Until the child is tracked, end_adopted_orphans would take it for one.
  std::shared_lock spawning(internal::spawning());

  // posix_spawn cannot set a limit or a mask: such a child is one of ours.
  const bool fork_path = static_cast<bool>(command.pre_exec) || command.kill_with_parent ||
                         command.kill_group_with_parent || command.umask.has_value() ||
                         p.descriptors.has_value() || command.supervised;
  auto spawned = fork_path ? spawn_forked(p, command) : spawn_posix(p, command);
  if (!spawned) {
    return base::Fail(SpawnError(command.program, spawned.error().code,
                                 cause_text(spawned.error().code, spawned.error().stage)));
  }
  const pid_t pid = *spawned;
  for (auto& stream : p.streams) stream.child_end.reset();
  p.lifeline_read.reset();
  p.held.reset();

  // glibc 2.36 declares pidfd_open without C linkage; call the kernel.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    const int err = errno;
    abandon(pid, base::UniqueFd(p.lifeline_write.release()));
    return base::Fail(SpawnError(command.program, err, cause_text(err, "pidfd_open")));
  }

  // Registering descriptors with the reactor can throw; nothing may escape.
  Child child;
  try {
    child.pidfd_.emplace(executor, pidfd.release());
    child.pid_ = pid;
    child.end_group_on_exit_ = command.end_group_on_exit && !command.supervised;
    child.lifeline_.reset(p.lifeline_write.release());
    internal::track_live(pid, child.lifeline_.get());
    if (command.kill_group_with_parent) {
      internal::end_group_with_us(pid, std::move(p.watched));
      child.group_guarded_ = true;
    }
  } catch (const std::exception& e) {
    internal::untrack_live(pid);
    abandon(pid, child.lifeline_ ? std::move(child.lifeline_) : base::UniqueFd(p.lifeline_write.release()));
    child.pid_ = -1;
    return base::Fail(SpawnError(command.program, EIO, std::string("registering the child: ") + e.what()));
  }
  try {
    auto expose = [&](std::optional<boost::asio::posix::stream_descriptor>& slot, StreamPlan& plan) {
      if (plan.parent_end.get() < 0) return;
      slot.emplace(executor, plan.parent_end.get());
      plan.parent_end.release();
    };
    expose(child.stdin_, p.streams[0]);
    expose(child.stdout_, p.streams[1]);
    expose(child.stderr_, p.streams[2]);
  } catch (const std::exception& e) {
    // The Child's destructor kills and reaps.
    return base::Fail(SpawnError(command.program, EIO, std::string("registering a pipe: ") + e.what()));
  }
  return child;
}

}  // namespace brelm::process

namespace {

// A supervised command's supervisor is this executable started again
// (supervisor_main): it is told so before anything else of its start-up
// runs, whichever program links this library.
__attribute__((constructor(101))) void supervise_if_asked(int argc, char** argv, char**) {
  if (argc != 3 || std::strcmp(argv[1], brelm::process::internal::kSupervisorArg) != 0) return;
  char* end = nullptr;
  const long pid = std::strtol(argv[2], &end, 10);
  brelm::process::internal::supervise(end != argv[2] && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : -1);
}

}  // namespace
