// The system-call filter, installed in a forked child that tries each call
// and reports what the kernel answered.
#include "security/syscall_filter.h"

#include <errno.h>
#include <linux/sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brelm::security {
namespace {

struct Outcome {
  bool killed = false;  // by SIGSYS
  int error = 0;        // errno of a failed call; 0 when it succeeded
};

// Runs `call` (a raw system call's result) under the filter in a child.
Outcome under_filter(const std::function<long()>& call, FilterScope scope = FilterScope::kNamespaced) {
  const std::span<const sock_filter> code = confined_syscall_filter(scope);
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (install_syscall_filter(code) != 0) ::_exit(3);
    const long rc = call();
    const int error = rc < 0 ? errno : 0;
    [[maybe_unused]] auto n = ::write(ends[1], &error, sizeof error);
    ::_exit(0);
  }
  ::close(ends[1]);
  int error = -1;
  const bool reported = ::read(ends[0], &error, sizeof error) == sizeof error;
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGSYS, 0};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && reported) << status;
  return {false, error};
}

long raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(nr, a, b, c, d);
}

TEST(SyscallFilterTest, RefusesTheWaysOutAndLetsOrdinaryCallsThrough) {
  if (confined_syscall_filter().empty()) GTEST_SKIP() << "no filter for this architecture";
  int pair[2];
  // High bits above an int argument must not hide AF_UNIX from the filter.
  const long unix_with_high_bits = (1L << 32) | AF_UNIX;
  struct Case {
    const char* what;
    std::function<long()> call;
    Outcome expected;
  };
  const Case cases[] = {
      {"unix stream socket", [] { return raw(SYS_socket, AF_UNIX, SOCK_STREAM); }, {false, EACCES}},
      {"unix datagram socket", [] { return raw(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC); }, {false, EACCES}},
      {"unix socket, high bits set", [=] { return raw(SYS_socket, unix_with_high_bits, SOCK_STREAM); }, {false, EACCES}},
      {"inet socket", [] { return raw(SYS_socket, AF_INET, SOCK_STREAM); }, {false, 0}},
      {"inet6 socket", [] { return raw(SYS_socket, AF_INET6, SOCK_DGRAM); }, {false, 0}},
      {"netlink socket", [] { return raw(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0 /* NETLINK_ROUTE */); }, {false, 0}},
      // Families that reach past a network namespace, whether or not this
      // machine offers them.
      {"vsock socket", [] { return raw(SYS_socket, AF_VSOCK, SOCK_STREAM); }, {false, EACCES}},
      {"packet socket", [] { return raw(SYS_socket, AF_PACKET, SOCK_RAW); }, {false, EACCES}},
      {"bluetooth socket", [] { return raw(SYS_socket, AF_BLUETOOTH, SOCK_STREAM); }, {false, EACCES}},
      {"stream pair", [&] { return raw(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reinterpret_cast<long>(pair)); }, {false, 0}},
      {"seqpacket pair", [&] { return raw(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET, 0, reinterpret_cast<long>(pair)); }, {false, 0}},
      {"datagram pair", [&] { return raw(SYS_socketpair, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, reinterpret_cast<long>(pair)); }, {false, EACCES}},
      {"io_uring_setup", [] { return raw(SYS_io_uring_setup, 1, 0); }, {false, ENOSYS}},
      {"clone3", [] { return raw(SYS_clone3, 0, 0); }, {false, ENOSYS}},
      {"unshare user namespace", [] { return raw(SYS_unshare, CLONE_NEWUSER); }, {false, EPERM}},
      {"clone with a user namespace", [] { return raw(SYS_clone, CLONE_NEWUSER | SIGCHLD); }, {false, EPERM}},
      {"keyctl", [] { return raw(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0); }, {false, EPERM}},
      {"add_key", [] { return raw(SYS_add_key, 0, 0, 0, 0); }, {false, EPERM}},
      {"TIOCSTI", [] { char c = 'x'; return raw(SYS_ioctl, 0, TIOCSTI, reinterpret_cast<long>(&c)); }, {false, EPERM}},
      {"ordinary ioctl", [] {
         int ends[2];
         int n = 0;
         if (::pipe(ends) != 0) return -1L;
         return raw(SYS_ioctl, ends[0], FIONREAD, reinterpret_cast<long>(&n));
       }, {false, 0}},
      {"getpid", [] { return raw(SYS_getpid); }, {false, 0}},
#if defined(__x86_64__)
      {"x32 call", [] { return raw(0x40000000L | SYS_getpid); }, {true, 0}},
#endif
  };
  for (const Case& c : cases) {
    const Outcome got = under_filter(c.call);
    EXPECT_EQ(got.killed, c.expected.killed) << c.what;
    EXPECT_EQ(got.error, c.expected.error) << c.what;
  }
}

// Without an IPC namespace of its own (Landlock), a command reaches none
// of the machine's System V objects or message queues; in bubblewrap's
// namespace it has its own.
TEST(SyscallFilterTest, OnTheHostSystemVObjectsAndMessageQueuesAreRefused) {
  if (confined_syscall_filter().empty()) GTEST_SKIP() << "no filter for this architecture";
  struct Case {
    const char* what;
    std::function<long()> call;
  };
  const Case cases[] = {
      {"shmget", [] { return raw(SYS_shmget, 0 /* IPC_PRIVATE */, 4096, 01600); }},
      {"shmat", [] { return raw(SYS_shmat, 0, 0, 0); }},
      {"semget", [] { return raw(SYS_semget, 0, 1, 01600); }},
      {"msgget", [] { return raw(SYS_msgget, 0, 01600); }},
      {"mq_open", [] { return raw(SYS_mq_open, reinterpret_cast<long>("brelm-test"), 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(under_filter(c.call, FilterScope::kHost).error, EPERM) << c.what;
  }
  // The namespaced filter leaves them to the namespace: a private segment is made.
  const Outcome made = under_filter([] {
    const long id = raw(SYS_shmget, 0, 4096, 01600);
    if (id >= 0) raw(SYS_shmctl, id, 0 /* IPC_RMID */, 0);
    return id;
  });
  EXPECT_EQ(made.error, 0);
}

#if defined(__x86_64__)
// getpid through the 32-bit entry; -1 with errno when the call failed.
long getpid_32() {
  long rc = 20;  // getpid in the 32-bit table
  asm volatile("int $0x80" : "+a"(rc) : : "memory");
  if (rc < 0) {
    errno = static_cast<int>(-rc);
    return -1;
  }
  return rc;
}

TEST(SyscallFilterTest, ACallOfAnotherArchitectureEndsTheProcess) {
  // Kernels built without 32-bit emulation answer int 0x80 with a fault
  // of their own.
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(getpid_32() == ::getpid() ? 0 : 1);
  int status = 0;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no 32-bit calls on this kernel";
  const Outcome got = under_filter(getpid_32);
  EXPECT_TRUE(got.killed);
}
#endif

}  // namespace
}  // namespace brelm::security
