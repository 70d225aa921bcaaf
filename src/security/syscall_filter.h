// The system-call filters of confined processes (seccomp, classic BPF).
//
// Namespaces and mounts leave ways out that only a system-call filter
// closes: a path-named UNIX socket stays connectable on a read-only mount
// and outside the network namespace (the user's tmux server, ssh agent,
// session bus, docker.sock, X server), and a datagram socket reaches one
// without connecting. The filter refuses, for calls of this build's
// architecture:
//   - creating a socket of any family but AF_INET, AF_INET6 and
//     AF_NETLINK (which reach only the network namespace's own loopback;
//     AF_VSOCK, for one, reaches the host past it), and a socket pair of
//     any type but stream
//     and seqpacket: EACCES, which commands report as "Permission denied"
//     and the shell as a sandbox denial (with the escalation offer). A
//     connected stream pair cannot be pointed anywhere else, so pipes
//     between the command's own processes keep working; what listens on a
//     UNIX socket does not (a forkserver or manager of Python's
//     multiprocessing, test servers on a socket file, gpg-agent);
//   - io_uring (setup, enter, register): ENOSYS, since its operations open
//     and connect sockets past the filter; programs fall back to plain
//     calls;
//   - clone3: ENOSYS, since its flags lie in memory the filter cannot see;
//     the C library falls back to clone. clone and unshare asking for a
//     new user namespace: EPERM (a new one would hand capabilities back);
//   - the kernel key rings (keyctl, add_key, request_key): EPERM, as they
//     are shared with the user's processes outside;
//   - typing into a terminal (ioctl TIOCSTI, TIOCLINUX): EPERM, so that a
//     command cannot queue input for the shell brelm was started from.
// A call of another architecture (a 32-bit call made through int 0x80, the
// x32 ABI) ends the process: the filter could not judge its arguments.
//
// ptrace is left alone: the pid namespace (bubblewrap) or Landlock's own
// scoping keeps a command from tracing anything outside.
//
// Where the process has no network namespace of its own (the Landlock
// runner), every socket() is refused, whatever its family (UDP, raw and
// netlink included): only connected UNIX pairs remain. Nor has it an IPC
// namespace of its own: System V shared memory, semaphores and message
// queues and POSIX message queues, the user's programs' objects among
// them, are refused (EPERM); bubblewrap gives commands a namespace of
// their own instead.
//
// The socket refusals can be handed to a supervisor instead, so that brelm
// learns of each one whatever the command did with its error (standard
// error redirected, a fallback that failed later): the main filter then
// lets the socket calls through, and a second filter, installed first,
// hands them to brelm (SECCOMP_RET_USER_NOTIF), which answers EACCES
// (socket_refusals.h). Without an answer (brelm gone) they fail with
// ENOSYS.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace brelm::security {

// Where the confined process lives: in bubblewrap's namespaces, whose own
// network keeps every socket but a UNIX one off the user's; or on the
// machine's network (Landlock), where no socket may be made at all.
enum class FilterScope : std::uint8_t { kNamespaced, kHost };
// Who refuses the socket calls: the filter itself, or the supervisor the
// notifying filter hands them to.
enum class SocketRefusal : std::uint8_t { kInFilter, kBySupervisor };

// The program; empty on an architecture this build has no filter for.
// Built once per form; the span stays valid for the life of the process.
std::span<const sock_filter> confined_syscall_filter(FilterScope scope = FilterScope::kNamespaced,
                                                     SocketRefusal sockets = SocketRefusal::kInFilter);

// The program as the bytes bubblewrap reads with --seccomp.
std::string_view confined_syscall_filter_bytes(FilterScope scope = FilterScope::kNamespaced,
                                               SocketRefusal sockets = SocketRefusal::kInFilter);

// The filter that hands the socket calls `scope` refuses to a supervisor;
// every other call it allows (the main filter judges those). Empty where
// there is no filter.
std::span<const sock_filter> socket_notify_filter(FilterScope scope);

// Installs `code` (confined_syscall_filter(), taken in the parent) on the
// calling thread, no_new_privs first: for a child between fork and exec,
// only async-signal-safe calls. 0 or an errno value (ENOSYS for an empty
// program).
int install_syscall_filter(std::span<const sock_filter> code);

// Installs `code` (socket_notify_filter()) with a new listener, sends the
// listener over the connected UNIX socket `channel` (SCM_RIGHTS) and closes
// both here, so that the command never holds either. Async-signal-safe. 0
// or an errno value.
int install_notify_filter(std::span<const sock_filter> code, int channel);

}  // namespace brelm::security
