// The supervisor's side of the socket refusals (syscall_filter.h): a
// confined child installs the notifying filter and sends its listener over
// a channel made here; brelm takes the listener after the child's exec and
// answers every socket call it is handed with EACCES, noting what was
// refused, so that a failed command is told why whatever it printed.
//
// Blocking only where said; the listener is watched by the caller (it is
// readable when a call waits for its answer). Thread-safe: no shared state.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"

#include <cstddef>
#include <string>

namespace brelm::security {

// A connected pair: the parent keeps `parent`, the child sends over `child`
// (inherited, closed with the rest of its descriptors at exec).
struct NotifyChannel {
  base::UniqueFd parent;
  base::UniqueFd child;
  static base::Result<NotifyChannel, std::string> make();
};

// The listener the child sent, once it has exec'd (so without waiting);
// the error when it sent none.
base::Result<base::UniqueFd, std::string> take_listener(int parent_end);

// What the supervisor refused so far.
struct SocketRefusals {
  bool unix_socket = false;   // a UNIX socket, or a UNIX pair of another type than stream
  bool other_socket = false;  // a socket of another family (the machine's network)
  bool any() const { return unix_socket || other_socket; }
};

// Answers, with EACCES, the calls waiting on `listener`, at most
// `max_calls` of them (a command calling without pause keeps one waiting
// at all times: the caller answers in rounds and lets other work run
// between them), and notes in `seen` those the command made (not the C
// library on its own account: its name-service cache client tries a UNIX
// socket in every program that looks a user up, which falls back
// silently); that look costs two reads of /proc, so it is made only while
// the call's kind is not yet noted. Returns at once when none waits. False
// when the listener is done with (every process that could notify has
// gone).
bool refuse_waiting_calls(int listener, SocketRefusals& seen, std::size_t max_calls = 64);

}  // namespace brelm::security
