#include "security/socket_refusals.h"

#include <errno.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "security/fd_message.h"
#include <system_error>

namespace brelm::security {

base::Result<NotifyChannel, std::string> NotifyChannel::make() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return base::Fail("socketpair: " + std::system_category().message(errno));
  }
  return NotifyChannel{base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

base::Result<base::UniqueFd, std::string> take_listener(int parent_end) {
  FdMessage message;
  msghdr& msg = message.msg;
  ssize_t n;
  do {
    n = ::recvmsg(parent_end, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail("the confined command sent no socket listener: " + std::system_category().message(errno));
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (n != 1 || c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int))) {
    return base::Fail(std::string("the confined command sent no socket listener"));
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return base::UniqueFd(fd);
}

namespace {

// The kernel's sizes of the two records, which may have grown since these
// headers: the buffers are made as large as it says.
struct NotifySizes {
  std::size_t request = sizeof(seccomp_notif);
  std::size_t answer = sizeof(seccomp_notif_resp);
};

const NotifySizes& notify_sizes() {
  static const NotifySizes sizes = [] {
    NotifySizes out;
    seccomp_notif_sizes kernel{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &kernel) == 0) {
      out.request = std::max<std::size_t>(out.request, kernel.seccomp_notif);
      out.answer = std::max<std::size_t>(out.answer, kernel.seccomp_notif_resp);
    }
    return out;
  }();
  return sizes;
}

// Whether the waiting socket call of `pid` was made by the C library on its
// own account (its name-service cache client tries a UNIX socket in every
// program that looks a user up, its interface look-up another): the call
// returns into libc. Read off the stack the call left (x86-64: the
// wrapper's return address is at the stack pointer); elsewhere such calls
// are told by their flags, which the cache client alone uses.
bool made_by_libc(pid_t pid, const seccomp_data& call) {
#if defined(__x86_64__)
  (void)call;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto read_small = [](const std::string& path) {
    std::string text;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buf[8192];
    for (ssize_t n; text.size() < (1 << 20) && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  };
  // "nr arg1 … arg6 sp pc" while the thread waits in a call.
  std::istringstream fields(read_small(proc + "/syscall"));
  long nr = -1;
  fields >> nr;
  std::string word;
  for (int i = 0; i < 6; ++i) fields >> word;
  std::string sp_text;
  fields >> sp_text;
  if ((nr != __NR_socket && nr != __NR_socketpair) || sp_text.empty()) return false;
  std::uint64_t sp = std::strtoull(sp_text.c_str(), nullptr, 16);
  std::uint64_t ret = 0;
  iovec local{&ret, sizeof ret};
  iovec remote{reinterpret_cast<void*>(sp), sizeof ret};
  if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof ret)) return false;
  std::istringstream maps(read_small(proc + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    std::uint64_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || ret < from || ret >= to) continue;
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string_view name = std::string_view(line).substr(slash + 1);
    return name.starts_with("libc.so") || name.starts_with("libc-");
  }
  return false;
#else
  (void)pid;
  return call.nr == __NR_socket && call.args[1] == static_cast<std::uint64_t>(SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK) &&
         call.args[2] == 0;
#endif
}

}  // namespace

bool refuse_waiting_calls(int listener, SocketRefusals& seen, std::size_t max_calls) {
  const NotifySizes& sizes = notify_sizes();
  std::vector<std::uint64_t> request_buf((sizes.request + 7) / 8), answer_buf((sizes.answer + 7) / 8);
  for (std::size_t answered = 0; answered < max_calls; ++answered) {
    pollfd p{listener, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return true;
    if ((p.revents & POLLIN) == 0) return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    // A waiting call was counted when it came: the receive does not block,
    // though the call may have been withdrawn since (its process killed).
    std::fill(request_buf.begin(), request_buf.end(), 0);
    auto* request = reinterpret_cast<seccomp_notif*>(request_buf.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return false;
    }
    // The family is an int: the filter judged the low half, so do we.
    const bool unix_family = (request->data.args[0] & 0xffffffffU) == AF_UNIX || request->data.nr == __NR_socketpair;
    bool& noted = unix_family ? seen.unix_socket : seen.other_socket;
    if (!noted && !made_by_libc(static_cast<pid_t>(request->pid), request->data)) noted = true;
    std::fill(answer_buf.begin(), answer_buf.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(answer_buf.data());
    answer->id = request->id;
    answer->error = -EACCES;
    // ENOENT: the caller went away meanwhile; nothing to answer.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
  }
  return true;
}

}  // namespace brelm::security
