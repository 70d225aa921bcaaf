// The message that hands one descriptor over a UNIX socket (SCM_RIGHTS):
// one byte, and room for the descriptor. Plain memory and no call, so that
// a child between fork and exec can send one. Not copyable: it points
// into itself.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

namespace brelm::security {

struct FdMessage {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace brelm::security
