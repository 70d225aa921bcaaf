// The children this process started and has neither reaped nor given up,
// so that a process about to end at once can kill what they started
// (kill_running_groups in process.h). A pid stands for its group.
#pragma once

#include <sys/types.h>

#include <shared_mutex>
#include <vector>

namespace brelm::process::internal {

// Thread-safe; never blocks on anything but a short lock. `lifeline`: a
// supervised child's (Command::supervised), written to instead of killing
// the group; the caller untracks the child before closing it.
void track_live(pid_t pid, int lifeline = -1) noexcept;
void untrack_live(pid_t pid) noexcept;
bool is_live(pid_t pid) noexcept;

// Wakes the sweep of ended orphans (adopt_orphans) after a child was
// tracked or collected. Cheap when no sweep runs.
void children_changed() noexcept;

// Held shared by a spawn from its start until its child is tracked, and
// whole by end_adopted_orphans while it tells its orphans from children.
std::shared_mutex& spawning() noexcept;

// This process's children, whichever thread is their parent (from /proc).
std::vector<pid_t> own_children();

// Asks a supervisor to end all: one byte on its lifeline (never blocks,
// never raises SIGPIPE).
void ask_to_end(int lifeline) noexcept;

}  // namespace brelm::process::internal
