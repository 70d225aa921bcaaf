// Process groups that end with this process however it ends, SIGKILL
// included (which runs nothing of ours): a watcher process (a small
// shell, started at the first group, in a session of its own) reads the
// groups listed from a socket whose other end only this process holds,
// and kills those still listed once the socket closes. For a runner whose
// helpers set their own death signals late or not at all: bubblewrap's
// sandbox init binds itself to bubblewrap only once the command is
// started, and outlives a bubblewrap gone before.
#pragma once

#include <sys/types.h>

namespace brelm::process::internal {

// Lists / takes off the group `pgid`. Thread-safe; never blocks on the
// watcher.
// `listed_by_child`: the child listed itself before its exec (through
// group_watcher_input), so that no moment passes between its start and
// its listing; it is only noted here.
void end_group_with_us(pid_t pgid, bool listed_by_child = false) noexcept;
// A copy of the watcher's input (the watcher started if need be), for a
// child to write "+ PID" to before its exec; -1 when there is none.
int group_watcher_input() noexcept;
void release_group(pid_t pgid) noexcept;
// Whether `pid` is the watcher: not an orphan to end (orphans.cc).
bool is_group_watcher(pid_t pid) noexcept;

}  // namespace brelm::process::internal
