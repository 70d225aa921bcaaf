#include "security/syscall_filter.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "security/fd_message.h"

namespace brelm::security {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
// Calls with this bit set are the x32 ABI's, which shares the architecture
// value with x86-64.
constexpr std::uint32_t kForeignCallBit = 0x40000000U;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kForeignCallBit = 0;
#else
#define BRELM_NO_SYSCALL_FILTER 1
#endif

#ifndef BRELM_NO_SYSCALL_FILTER

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The low 32 bits of an argument (little-endian): every argument judged
// here is an int or unsigned int to the kernel, which ignores the rest, so
// the high half must not decide either.
constexpr std::uint32_t arg_low(int i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

// A tiny assembler: jumps name their targets, resolved once every
// instruction is placed (classic BPF jumps only forward, by at most 255).
class Program {
 public:
  enum Label { kAllow, kKill, kAcces, kPerm, kNoSys, kNotify, kSocket, kSocketPair, kIoctl, kNewUser, kCount };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void and_(std::uint32_t mask) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  // if (A <op> k) goto on_true; else goto on_false (-1: the next one).
  void jump(std::uint16_t op, std::uint32_t k, int on_true, int on_false = -1) {
    jumps_.push_back({code_.size(), on_true, on_false});
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  void place(Label label) { at_[label] = code_.size(); }

  std::vector<sock_filter> finish() {
    for (const Jump& j : jumps_) {
      auto offset = [&](int target) -> std::uint8_t {
        if (target < 0) return 0;
        return static_cast<std::uint8_t>(at_[target] - j.index - 1);
      };
      code_[j.index].jt = offset(j.on_true);
      code_[j.index].jf = offset(j.on_false);
    }
    return std::move(code_);
  }

 private:
  struct Jump {
    std::size_t index;
    int on_true;
    int on_false;
  };
  std::vector<sock_filter> code_;
  std::vector<Jump> jumps_;
  std::size_t at_[kCount] = {};
};

std::uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA); }

// The socket calls the scope refuses: socket() of every family but the
// namespace's own network (IPv4, IPv6 and netlink, which reach only its
// loopback; a UNIX socket, vsock, packet and the rest reach past it) and
// of any family on the host's network, and a UNIX pair of a type but
// stream and seqpacket. They end at `refused`, everything else at kAllow.
void judge_sockets(Program& p, FilterScope scope, Program::Label refused) {
  using P = Program;
  p.place(P::kSocket);
  if (scope == FilterScope::kHost) {
    p.ret(refused == P::kNotify ? SECCOMP_RET_USER_NOTIF : refuse(EACCES));
  } else {
    p.load(arg_low(0));
    p.jump(BPF_JEQ, AF_INET, P::kAllow);
    p.jump(BPF_JEQ, AF_INET6, P::kAllow);
    p.jump(BPF_JEQ, AF_NETLINK, P::kAllow, refused);
  }
  // socketpair(domain, type, protocol, sv): only UNIX pairs exist.
  p.place(P::kSocketPair);
  p.load(arg_low(0));
  p.jump(BPF_JEQ, AF_UNIX, -1, P::kAllow);
  p.load(arg_low(1));
  p.and_(~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
  p.jump(BPF_JEQ, SOCK_STREAM, P::kAllow);
  p.jump(BPF_JEQ, SOCK_SEQPACKET, P::kAllow, refused);
}

// Loads the call's number, a call of another architecture going to
// `foreign` instead.
void load_call(Program& p, Program::Label foreign) {
  p.load(kArchOffset);
  p.jump(BPF_JEQ, kArch, -1, foreign);
  p.load(kNrOffset);
  if (kForeignCallBit != 0) p.jump(BPF_JSET, kForeignCallBit, foreign);
}

std::vector<sock_filter> build(FilterScope scope, SocketRefusal sockets) {
  using P = Program;
  P p;
  load_call(p, P::kKill);
  if (sockets == SocketRefusal::kInFilter) {
    p.jump(BPF_JEQ, __NR_socket, P::kSocket);
    p.jump(BPF_JEQ, __NR_socketpair, P::kSocketPair);
  }
  p.jump(BPF_JEQ, __NR_ioctl, P::kIoctl);
  p.jump(BPF_JEQ, __NR_clone, P::kNewUser);
  p.jump(BPF_JEQ, __NR_unshare, P::kNewUser);
  p.jump(BPF_JEQ, __NR_clone3, P::kNoSys);
  p.jump(BPF_JEQ, __NR_io_uring_setup, P::kNoSys);
  p.jump(BPF_JEQ, __NR_io_uring_enter, P::kNoSys);
  p.jump(BPF_JEQ, __NR_io_uring_register, P::kNoSys);
  p.jump(BPF_JEQ, __NR_keyctl, P::kPerm);
  p.jump(BPF_JEQ, __NR_add_key, P::kPerm);
  p.jump(BPF_JEQ, __NR_request_key, P::kPerm);
  if (scope == FilterScope::kHost) {
    for (const long nr : {__NR_shmget, __NR_shmat, __NR_shmctl, __NR_shmdt, __NR_semget, __NR_semop,
                          __NR_semtimedop, __NR_semctl, __NR_msgget, __NR_msgsnd, __NR_msgrcv, __NR_msgctl,
                          __NR_mq_open, __NR_mq_unlink, __NR_mq_timedsend, __NR_mq_timedreceive, __NR_mq_notify,
                          __NR_mq_getsetattr}) {
      p.jump(BPF_JEQ, static_cast<std::uint32_t>(nr), P::kPerm);
    }
  }
  p.ret(SECCOMP_RET_ALLOW);
  if (sockets == SocketRefusal::kInFilter) judge_sockets(p, scope, P::kAcces);
  // ioctl(fd, request, ...)
  p.place(P::kIoctl);
  p.load(arg_low(1));
  p.jump(BPF_JEQ, TIOCSTI, P::kPerm);
  p.jump(BPF_JEQ, TIOCLINUX, P::kPerm, P::kAllow);
  // clone(flags, ...) and unshare(flags): the flags come first on both
  // architectures.
  p.place(P::kNewUser);
  p.load(arg_low(0));
  p.jump(BPF_JSET, CLONE_NEWUSER, P::kPerm, P::kAllow);
  // The answers, last: classic BPF jumps only forward.
  p.place(P::kAllow);
  p.ret(SECCOMP_RET_ALLOW);
  p.place(P::kKill);
  p.ret(SECCOMP_RET_KILL_PROCESS);
  p.place(P::kAcces);
  p.ret(refuse(EACCES));
  p.place(P::kPerm);
  p.ret(refuse(EPERM));
  p.place(P::kNoSys);
  p.ret(refuse(ENOSYS));
  return p.finish();
}

// Hands the socket calls of `scope` to the supervisor; a call of another
// architecture is left to the main filter, which ends the process.
std::vector<sock_filter> build_notify(FilterScope scope) {
  using P = Program;
  P p;
  load_call(p, P::kAllow);
  p.jump(BPF_JEQ, __NR_socket, P::kSocket);
  p.jump(BPF_JEQ, __NR_socketpair, P::kSocketPair);
  p.ret(SECCOMP_RET_ALLOW);
  judge_sockets(p, scope, P::kNotify);
  p.place(P::kAllow);
  p.ret(SECCOMP_RET_ALLOW);
  p.place(P::kNotify);
  p.ret(SECCOMP_RET_USER_NOTIF);
  return p.finish();
}

const std::vector<sock_filter>& program(FilterScope scope, SocketRefusal sockets) {
  static const std::vector<sock_filter> built[2][2] = {
      {build(FilterScope::kNamespaced, SocketRefusal::kInFilter),
       build(FilterScope::kNamespaced, SocketRefusal::kBySupervisor)},
      {build(FilterScope::kHost, SocketRefusal::kInFilter), build(FilterScope::kHost, SocketRefusal::kBySupervisor)}};
  return built[static_cast<int>(scope)][static_cast<int>(sockets)];
}

const std::vector<sock_filter>& notify_program(FilterScope scope) {
  static const std::vector<sock_filter> built[2] = {build_notify(FilterScope::kNamespaced),
                                                   build_notify(FilterScope::kHost)};
  return built[static_cast<int>(scope)];
}

#endif

}  // namespace

std::span<const sock_filter> confined_syscall_filter(FilterScope scope, SocketRefusal sockets) {
#ifdef BRELM_NO_SYSCALL_FILTER
  (void)scope;
  (void)sockets;
  return {};
#else
  return program(scope, sockets);
#endif
}

std::string_view confined_syscall_filter_bytes(FilterScope scope, SocketRefusal sockets) {
  const std::span<const sock_filter> code = confined_syscall_filter(scope, sockets);
  return {reinterpret_cast<const char*>(code.data()), code.size_bytes()};
}

std::span<const sock_filter> socket_notify_filter(FilterScope scope) {
#ifdef BRELM_NO_SYSCALL_FILTER
  (void)scope;
  return {};
#else
  return notify_program(scope);
#endif
}

int install_syscall_filter(std::span<const sock_filter> code) {
  if (code.empty()) return ENOSYS;
  sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
  return 0;
}

int install_notify_filter(std::span<const sock_filter> code, int channel) {
  if (code.empty()) return ENOSYS;
  sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (listener < 0) return errno;
  const int fd = static_cast<int>(listener);
  FdMessage message;
  msghdr& msg = message.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  __builtin_memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int error = sent == 1 ? 0 : (sent < 0 ? errno : EIO);
  ::close(fd);
  ::close(channel);  // the command never holds it
  return error;
}

}  // namespace brelm::security
