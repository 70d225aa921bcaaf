// The children this process started and has neither reaped nor given up,
// so that a process about to end at once can kill what they started
// (kill_running_groups in process.h). A pid stands for its group.
#pragma once

#include <sys/types.h>

namespace brelm::process::internal {

// Thread-safe; never blocks on anything but a short lock.
void track_live(pid_t pid) noexcept;
void untrack_live(pid_t pid) noexcept;

}  // namespace brelm::process::internal
