// The supervisor of a command spawned with Command::supervised, once it
// has become this executable again (spawn.cc, supervisor_main): started
// with kSupervisorArg and the command's pid, its lifeline as descriptor 3
// and the descriptor it holds, if any, as 4. Any program that links this
// library runs it when so started, before the rest of its start-up.
#pragma once

#include <sys/types.h>

namespace brelm::process::internal {

inline constexpr char kSupervisorArg[] = "--brelm-internal-supervisor";

// Waits until the command ends, the lifeline turns readable or closes, or
// a termination signal comes; then kills and reaps every process it holds
// (the command and, a child subreaper, all the orphans of what it
// started), round after round until none is left, and exits as the
// command did.
[[noreturn]] void supervise(pid_t command);

}  // namespace brelm::process::internal
