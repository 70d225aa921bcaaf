// The terminal guard and the terminal screen on a real pseudo-terminal: a
// child process runs with the pty as its standard streams, and the parent
// reads what it wrote and the terminal's settings on the master side.
#include "tui/terminal/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "term/terminal_codes.h"
#include "tui/terminal/stdout_terminal.h"

namespace brelm::tui::terminal {
namespace {

// The child's side of the sync pipes: pause() tells the parent, which
// looks at the terminal (and may act on it), and waits for its go.
struct ChildLink {
  int to_parent = -1;
  int from_parent = -1;
  int side = -1;  // a pipe to the parent apart from the terminal
  void pause() const {
    char c = 'p';
    if (::write(to_parent, &c, 1) != 1) _exit(90);
    if (::read(from_parent, &c, 1) != 1) _exit(91);
  }
  void say(std::string_view text) const {
    if (::write(side, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(92);
  }
};

struct PtyRun {
  std::string output;  // what the child wrote to the terminal
  std::string side;    // what it wrote to its side pipe
  termios before{};    // the terminal's settings before the child started
  std::vector<termios> at_pauses;
  termios after{};     // after the child ended
  int status = 0;      // as waitpid gives it
};

// Runs `body` (its result is the exit status) in a child on a new 80×24
// pty. At each pause of the child the parent reads the settings and runs
// `at_pause` (given the master and the child's pid) before letting it go.
PtyRun run_on_pty(const std::function<int(const ChildLink&)>& body,
                  const std::function<void(int master, pid_t child)>& at_pause = {}) {
  PtyRun run;
  // The child may be gone when the parent lets it go on.
  struct IgnorePipe {
    void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { ::signal(SIGPIPE, old); }
  } ignore_pipe;
  int to_parent[2], from_parent[2], side[2];
  if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0 || ::pipe(side) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return run;
  }
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::close(to_parent[0]);
    ::close(from_parent[1]);
    ::close(side[0]);
    ChildLink link{to_parent[1], from_parent[0], side[1]};
    char go;
    if (::read(link.from_parent, &go, 1) != 1) _exit(93);
    _exit(body(link));
  }
  ::close(to_parent[1]);
  ::close(from_parent[0]);
  ::close(side[1]);
  // The parent's own descriptor of the terminal keeps it (and its
  // settings) alive after the child has ended.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  ::tcgetattr(master, &run.before);
  char go = 'g';
  EXPECT_EQ(::write(from_parent[1], &go, 1), 1);

  const auto drain = [&](int fd, std::string& into) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) into.append(chunk, static_cast<std::size_t>(n));
    return n;
  };
  bool link_open = true, side_open = true;
  while (link_open || side_open) {
    pollfd fds[3] = {{master, POLLIN, 0}, {to_parent[0], POLLIN, 0}, {side[0], POLLIN, 0}};
    if (!link_open) fds[1].fd = -1;
    if (!side_open) fds[2].fd = -1;
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) drain(master, run.output);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char c;
      if (::read(to_parent[0], &c, 1) == 1) {
        termios now{};
        ::tcgetattr(master, &now);
        run.at_pauses.push_back(now);
        if (at_pause) at_pause(master, pid);
        ::write(from_parent[1], &go, 1);
      } else {
        link_open = false;
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      if (drain(side[0], run.side) <= 0) side_open = false;
    }
  }
  ::waitpid(pid, &run.status, 0);
  ::tcgetattr(slave, &run.after);
  // With the last descriptor of the terminal closed, the master reads
  // what is left, then fails.
  ::close(slave);
  while (drain(master, run.output) > 0) {
  }
  ::close(master);
  ::close(to_parent[0]);
  ::close(from_parent[1]);
  ::close(side[0]);
  return run;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool is_raw(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0; }

// On: the alternate screen, bracketed paste, the reports (mouse wheel,
// Shift+Enter). Off: the reports and bracketed paste, then the screen.
const std::string kEnter = std::string(term::kEnterAlternateScreen) + std::string(term::kBracketedPasteOn) +
                           std::string(term::kReportsOn);
const std::string kExit = std::string(term::kReportsOff) + std::string(term::kBracketedPasteOff) +
                          std::string(term::kLeaveAlternateScreen);
const std::string kCrashExit = std::string(term::kReportsOff) + std::string(term::kBracketedPasteOff) +
                               std::string(term::kRestoreAfterSettings);

TEST(TerminalGuard, EnterThenExitTwiceRestoresOnce) {
  const PtyRun run = run_on_pty([](const ChildLink& link) {
    auto guard = TerminalGuard::enter();
    if (!guard) return 1;
    link.pause();
    guard->exit();
    guard->exit();
    link.pause();
    return guard->active() ? 2 : 0;  // destroyed after exit: writes nothing more
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, kEnter + kExit);
  ASSERT_EQ(run.at_pauses.size(), 2u);
  EXPECT_FALSE(is_raw(run.before));
  EXPECT_TRUE(is_raw(run.at_pauses[0]));
  EXPECT_TRUE(same_settings(run.at_pauses[1], run.before));
  EXPECT_TRUE(same_settings(run.after, run.before));
}

// Ctrl+Z: the terminal given back as on exit, the job stopped, then taken
// again. (A pty's own session is an orphaned group whose stop the kernel
// drops: the suspend goes on after its wait, as in a job no shell could
// continue.)
TEST(TerminalGuard, SuspendGivesTheTerminalBackAndTakesItAgain) {
  const PtyRun run = run_on_pty([](const ChildLink& link) {
    auto guard = TerminalGuard::enter();
    if (!guard) return 1;
    if (!suspend_until_continued()) return 2;
    link.pause();
    guard->exit();
    return guard->active() ? 3 : 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, kEnter + kExit + std::string(term::kShowCursor) + kEnter + kExit);
  ASSERT_EQ(run.at_pauses.size(), 1u);
  EXPECT_TRUE(is_raw(run.at_pauses[0]));
  EXPECT_TRUE(same_settings(run.after, run.before));
}

TEST(TerminalGuard, DroppingAnActiveGuardRestores) {
  const PtyRun run = run_on_pty([](const ChildLink& link) {
    {
      auto guard = TerminalGuard::enter();
      if (!guard) return 1;
      TerminalGuard moved = std::move(*guard);  // the moved-from one gives back nothing
      link.pause();
    }
    link.pause();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, kEnter + kExit);
  ASSERT_EQ(run.at_pauses.size(), 2u);
  EXPECT_TRUE(is_raw(run.at_pauses[0]));
  EXPECT_TRUE(same_settings(run.at_pauses[1], run.before));
}

TEST(TerminalGuard, StandardInputNotATerminalFailsAndWritesNothing) {
  const PtyRun run = run_on_pty([](const ChildLink& link) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    auto guard = TerminalGuard::enter();
    if (guard) return 1;
    link.say(guard.error().message);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.side, "failed to initialize terminal: standard input is not a terminal");
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(same_settings(run.after, run.before));
}

// Every way of dying while the terminal is taken gives it back: the
// registered bytes first, then the restore sequences around the saved
// settings; the process ends by its signal.
TEST(TerminalGuard, CrashesAndSignalsRestoreTheTerminal) {
  enum class Death { kException, kSegfault, kTerminate };
  struct Case {
    std::string_view name;
    Death death;
    int signal;
  };
  const Case cases[] = {
      {"uncaught exception", Death::kException, SIGABRT},
      {"SIGSEGV", Death::kSegfault, SIGSEGV},
      {"SIGTERM", Death::kTerminate, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Death death = c.death;
    const PtyRun run = run_on_pty(
        [death](const ChildLink& link) {
          auto guard = TerminalGuard::enter();
          if (!guard) return 1;
          if (!set_crash_write(link.side, "{\"type\":\"shutdown\"}\n")) return 2;
          link.pause();
          switch (death) {
            case Death::kException:
              // On a thread of its own, so that nothing catches it.
              std::thread([] { throw std::runtime_error("boom"); }).join();
              break;
            case Death::kSegfault: {
              // A store to a page with no access, not through a null
              // pointer: the undefined-behaviour checker would end the
              // child at a null store before it faults.
              void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              if (page == MAP_FAILED) return 4;
              *static_cast<volatile int*>(page) = 1;
              break;
            }
            case Death::kTerminate:
              link.pause();  // the parent sends SIGTERM here
              for (;;) ::pause();
          }
          return 3;
        },
        [&, pauses = 0](int, pid_t child) mutable {
          if (death == Death::kTerminate && ++pauses == 2) ::kill(child, SIGTERM);
        });
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    EXPECT_EQ(run.side, "{\"type\":\"shutdown\"}\n");
    EXPECT_EQ(run.output.substr(0, kEnter.size() + kCrashExit.size()), kEnter + kCrashExit) << run.output;
    if (death == Death::kException) {
      // The report comes after the terminal was given back.
      EXPECT_NE(run.output.find("boom", kEnter.size() + kCrashExit.size()), std::string::npos) << run.output;
    }
    ASSERT_FALSE(run.at_pauses.empty());
    EXPECT_TRUE(is_raw(run.at_pauses[0]));
    EXPECT_TRUE(same_settings(run.after, run.before));
  }
}

TEST(StdoutTerminal, TakesTheTerminalSizeAndDrawsChangedCells) {
  const PtyRun run = run_on_pty(
      [](const ChildLink& link) {
        auto term = stdout_terminal();
        if (!term) return 1;
        if (term->size() != term::TerminalSize{80, 24}) return 2;
        const term::Rect full{0, 0, 80, 24};
        if (term->screen().shown().area() != full || term->screen().drawing().area() != full) return 3;
        link.pause();  // nothing written yet
        const auto hello = [](term::Buffer& buf) { buf.set_string(0, 0, "hello", {}, 80); };
        if (!term->draw(hello)) return 4;
        if (!term->draw(hello)) return 5;  // unchanged: nothing written
        link.pause();                       // the parent makes the terminal 100×30
        if (!term->draw(hello)) return 6;
        return term->size() == term::TerminalSize{100, 30} ? 0 : 7;
      },
      [pauses = 0](int master, pid_t) mutable {
        if (++pauses != 2) return;
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 30;
        ::ioctl(master, TIOCSWINSZ, &ws);
      });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // A first frame, the new size's frame, then the cursor shown again.
  EXPECT_EQ(run.output,
            "\x1b[?25l\x1b[2J\x1b[1;1Hhello"
            "\x1b[2J\x1b[1;1Hhello"
            "\x1b[?25h");
}

}  // namespace
}  // namespace brelm::tui::terminal
