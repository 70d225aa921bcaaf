// Child processes: spawning, waiting, signalling and reaping.
//
// Every child that brelm starts (shell commands, stdio MCP servers, the code
// host, the terminal UI's server) goes through `spawn`. A child always
//  - leads a new process group (group id = its pid), so that one signal to
//    the group reaches everything it started that stayed in the group (and,
//    when asked, a new session, which has no controlling terminal);
//  - gets exactly the environment in `Command::env`, nothing inherited;
//  - inherits no descriptor above its standard streams but those its
//    `Command::fds` names, whatever the parent holds (sockets of the HTTP
//    stack and lock files are not all close-on-exec, and a leaked lock fd
//    would keep a session locked);
//  - starts with an empty signal mask and SIGPIPE at its default action,
//    even though brelm itself ignores SIGPIPE;
//  - gets back the soft descriptor limit brelm was started with, when brelm
//    raised its own (base::raise_descriptor_limit; such a child is started
//    by code of ours, as posix_spawn cannot set a limit).
//
// The exit is observed through a pidfd registered with the io_context, so
// waiting never ties up a thread and needs no SIGCHLD handler. A `Child` that
// is destroyed while its process may still run kills the whole group with
// SIGKILL; the process is reaped, in the background when it does not die at
// once, so no zombie is left behind. A child that ends takes what is left
// in its group with it, unless `Command::end_group_on_exit` is off.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace brelm::process {

// What one standard stream of the child is connected to.
enum class Stdio {
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
  kPipe,     // a new pipe; the parent's end is exposed by `Child`
};

// Environment of a child: name → value, passed in ascending name order.
using Environment = std::map<std::string, std::string>;

// A snapshot of this process's environment. Entries without "=" are skipped.
// Not safe against a concurrent setenv in another thread (nothing is).
Environment current_environment();

// Runs in the child before exec. It may only make async-signal-safe calls
// (no allocation, no locks, no logging): the parent may have had other
// threads, whose locks are held by them. The child shares the parent's
// memory until its exec (as after vfork): the hook writes nothing but its
// own locals. Returns 0 to go on, or an errno value that makes the spawn
// fail with that error.
using PreExecHook = std::function<int()>;

// Describes a process to start. A plain value; `spawn` reads it only.
struct Command {
  // Program to run. A name without "/" is looked up along the PATH of `env`
  // (not the parent's PATH), falling back to "/bin:/usr/bin" when `env` has
  // no PATH; a name with "/" is used as is (a relative one is taken from
  // the child's working directory). Also passed as argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  Environment env;                // the child's complete environment
  // Working directory of the child; absent = the parent's.
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // When set, the child is started by code of ours (instead of posix_spawn)
  // and the hook runs in it after the process group, the standard streams and
  // the working directory are in place, and before the descriptors above 2
  // are closed: the place where a child restricts itself (sandboxing).
  PreExecHook pre_exec;
  // When set, the kernel sends SIGKILL to the child when the thread that
  // spawned it ends (normally: when brelm dies, since runtime threads live
  // as long as the process). A backstop for crashes; implies our own start.
  bool kill_with_parent = false;
  // When set, what is left in the child's process group is killed when
  // brelm ends, however it ends (SIGKILL included), by a watcher process of
  // brelm's (process/internal/group_guard.h), until the child is reaped:
  // for a runner whose helpers outlive it when it dies in their set-up
  // (bubblewrap's sandbox init). The child lists its group before its
  // exec; where no watcher can be started the spawn fails.
  bool kill_group_with_parent = false;
  // Descriptors the child gets as 3, 4, ... in this order, for a program
  // that reads its input from numbered descriptors (bubblewrap's
  // system-call filter). They stay open and the caller's in this process.
  std::vector<int> fds;
  // The child leads a new session as well as its group (setsid): it has no
  // controlling terminal, so that opening /dev/tty fails and the terminal
  // brelm was started from can neither be read nor taken over. For
  // commands run for the model and the code host.
  bool new_session = false;
  // The child's file-creation mask; absent: this process's. brelm keeps its
  // own files private with 077, while what the user's commands create
  // should get the user's mask. Implies our own start (posix_spawn cannot
  // set a mask without changing the whole process's).
  std::optional<mode_t> umask;
  // When the child ends, whatever is left in its process group gets
  // SIGKILL before the child is reaped (the group's id cannot be taken by
  // another process while its leader is unreaped). A runner whose helpers
  // stay behind it (bubblewrap's namespace init, caught in its set-up when
  // the runner went) leaves nothing running. Off only for a command whose
  // background children are the user's to keep (a shell command's `cmd &`).
  bool end_group_on_exit = true;
  // The child runs below a supervisor of its own: a process between this
  // one and the child, untouched by the pre-exec hook (outside what the
  // hook confines), which takes in everything the child starts (a child
  // subreaper) and ends it all, then itself, when the child ends, when
  // this process asks (any signal to the child or its group,
  // kill_running_groups, the Child's destruction) and when this process
  // dies, however (SIGKILL, out of memory: its end of a pipe closes). For
  // commands under a runner that has no process namespace to end with
  // them (Landlock). The Child is the supervisor: its pid and group, and
  // its status the child's (a core dump not told). Implies a new session
  // (the supervisor's; the child leads a group of its own in it) and our
  // own start. The supervisor is this executable started again in a mode
  // of its own, decided before anything else of its start-up.
  bool supervised = false;
  // With `supervised`: a descriptor the supervisor keeps open until all the
  // child started has ended, so that a lock taken on it is held that long
  // (whoever judges what the command did waits for it); -1: none. Stays
  // open and the caller's in this process.
  int held_by_supervisor = -1;
};

// Why a spawn failed. `message` reads "spawn <program>: <cause>", for
// example "spawn foo: No such file or directory". Callers that present the
// failure in their own words use `program` and `cause`.
struct SpawnError : base::Error {
  std::string program;  // as given in `Command::program`
  int code = 0;         // errno value
  std::string cause;    // "<stage>: <strerror>" or just "<strerror>"

  SpawnError() = default;
  SpawnError(std::string program, int code, std::string cause);
};

// How a reaped child ended.
struct ExitStatus {
  int exit_code = 0;   // meaningful when signal == 0
  int signal = 0;      // terminating signal; 0 for a normal exit
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && exit_code == 0; }
  // The same status in waitpid()'s encoding (WIFEXITED and friends apply).
  int wait_status() const;
  // "exit code 3" or "signal 9".
  std::string describe() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A spawned process. Move-only; owned by one task. Its calls are not
// thread-safe: use it from one strand (its pipes may be taken and used
// elsewhere). It must neither be destroyed nor moved while a `wait()` is in
// progress.
//
// Destruction: unless the child was reaped or detached, its group and the
// child itself get SIGKILL and the child is reaped (a background reaper
// thread finishes the job when the child does not die at once).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's pid (= its process-group id) while it has not been reaped;
  // absent once its status has been collected, after detach, and for a
  // default-constructed Child.
  std::optional<pid_t> pid() const;

  // The parent's ends of the pipes that `Command` asked for. Each can be
  // taken once; later calls (and streams not piped) give nothing.
  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  // Waits for the child to end and reaps it; without a blocked thread.
  // With `Command::end_group_on_exit`, its group is killed first.
  // Once reaped, returns the same status at once. Cancellable (for example
  // as the losing side of `||`): the child keeps running and can be waited
  // for again. Fails when the child was detached or the wait fails.
  // (Await it inside a coroutine: co_spawn with a completion handler wants
  // a default-constructible result, which a Result is not.)
  boost::asio::awaitable<base::Expected<ExitStatus>> wait();

  // Reaps the child if it has ended; nothing when it still runs.
  base::Expected<std::optional<ExitStatus>> try_wait();

  // Sends `sig` to the child itself / to its whole process group. Nothing is
  // sent, and success is returned, once the child has been reaped: its pid
  // could by then belong to an unrelated process. A supervised child's
  // supervisor is asked instead, whatever the signal, to end the child and
  // all it started, then itself.
  base::Status signal(int sig);
  base::Status signal_group(int sig);
  base::Status kill() { return signal(SIGKILL); }
  base::Status kill_group() { return signal_group(SIGKILL); }

  // Gives the child up: it is neither killed nor waited for by this handle
  // any more, but it is still reaped in the background once it ends (a
  // supervised one is ended with this process at the latest).
  void detach();

 private:
  friend base::Result<Child, SpawnError> spawn(
      const boost::asio::any_io_executor&, const Command&);

  void release() noexcept;

  pid_t pid_ = -1;  // -1 when not running under this handle
  bool end_group_on_exit_ = true;
  bool group_guarded_ = false;  // listed with the watcher (kill_group_with_parent)
  // A supervised child's supervisor ends everything when this turns
  // readable (a byte written) or closes.
  base::UniqueFd lifeline_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<ExitStatus> status_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_;
  std::optional<boost::asio::posix::stream_descriptor> stdout_;
  std::optional<boost::asio::posix::stream_descriptor> stderr_;
};

// Starts `command`. The pipes of the returned Child are bound to `executor`.
// Blocks only until the child has exec'd (plus the pre-exec hook's own
// work when the child is started by code of ours). Safe to call from several threads at once.
base::Result<Child, SpawnError> spawn(const boost::asio::any_io_executor& executor,
                                      const Command& command);

// The path that `spawn` would execute for `program`: a name with "/" as is,
// else the first regular executable file named `program` along PATH of `env`
// (relative PATH entries taken from `cwd` when given). Fails with ENOENT, or
// EACCES when only non-executable candidates were found.
base::Result<std::string, int> resolve_program(const std::string& program,
                                               const Environment& env,
                                               const std::optional<std::string>& cwd);

// Sends `sig` to the process group `pgid`, for holders of a bare pid that
// know the group still exists (its leader not yet reaped).
base::Status signal_group(pid_t pgid, int sig);

// Sends SIGKILL to every child spawned and not yet reaped, killed or
// given up, and to its group (a supervised one's supervisor is asked to
// end all, which it does after this process has gone too): for a process
// that must end at once (a second interrupt) without leaving commands
// running behind it. Their handles are left as they are. From then on a
// child whose spawn was under way meanwhile (its command may already run
// before its spawn returns) is ended as soon as it is tracked: nothing
// started escapes the end. Thread-safe.
void kill_running_groups() noexcept;

// For tests that go on after kill_running_groups in the same process:
// children spawned from now on run again.
void start_children_again_for_testing() noexcept;

// A process that starts a child in a session of its own (setsid) and
// leaves it behind outlives the group kills above and the command that
// started it. adopt_orphans makes this process the one such orphans of
// its descendants are handed to (a child subreaper), from then on, and
// starts a thread that reaps each of them as it ends on its own (an MCP
// server's or a background command's leftovers in a long `serve`), never
// a child spawned here: its status stays its owner's.
// end_adopted_orphans kills and reaps those it holds, and what they
// started in turn, every child not spawned here or given up (detach): the
// count ended. Blocks
// until they are gone; thread-safe.
void adopt_orphans() noexcept;
std::size_t end_adopted_orphans() noexcept;
// Reaps the adopted orphans that have ended, now: the count. What the
// thread started by adopt_orphans does; thread-safe.
std::size_t reap_exited_orphans() noexcept;

// For a caller that starts a child by other means and waits for it itself
// with a blocking call (a sandbox probe): `start` makes the child and
// returns its pid, or -1. The child counts as spawned here until it is
// reaped, so that the orphan sweeps above neither kill nor reap it; with
// `group_ends_with_us`, `start` made it lead a group of its own, which is
// killed should this process end meanwhile, however it ends (as
// Command::kill_group_with_parent; when it could not be, `start` is not
// called). Its wait status; nullopt when it did not start or could not be
// waited for. Blocks until the child ends;
// thread-safe.
std::optional<int> run_own_child(const std::function<pid_t()>& start, bool group_ends_with_us = false);

}  // namespace brelm::process
