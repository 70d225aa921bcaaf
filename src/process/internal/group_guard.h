// Process groups that end with this process however it ends, SIGKILL
// included (which runs nothing of ours): a watcher process (a small
// shell, started at the first group, in a session of its own) waits for
// the end of a socket whose other end only this process holds, then kills
// the groups listed in a table it shares with us. For a runner whose
// helpers set their own death signals late or not at all: bubblewrap's
// sandbox init binds itself to bubblewrap only once the command is
// started, and outlives a bubblewrap gone before.
//
// The table is a file in memory of fixed-width lines, one place per group,
// written in place (a group listed, a place blanked): nothing is sent to
// the watcher while we live, so however far behind it runs nothing is
// queued, dropped or waited for, and a place is reserved (its page
// allocated) before the group exists, so that listing it cannot fail.
#pragma once

#include <sys/types.h>

namespace brelm::process::internal {

// A place in the watcher's table reserved for one group: blanked and
// given back on destruction unless handed to end_group_with_us.
class GroupSlot {
 public:
  GroupSlot() = default;
  GroupSlot(GroupSlot&& other) noexcept : at_(other.at_) { other.at_ = -1; }
  GroupSlot& operator=(GroupSlot&& other) noexcept;
  ~GroupSlot();

  bool valid() const noexcept { return at_ >= 0; }
  // Lists `pgid` in this place. Async-signal-safe and writes no memory:
  // a child lists its own group before its exec, so that no moment
  // passes between its start and its listing. False (errno set) when it
  // could not be written.
  bool write(pid_t pgid) const noexcept;

 private:
  friend GroupSlot reserve_group_slot() noexcept;
  friend void end_group_with_us(pid_t pgid, GroupSlot slot) noexcept;
  explicit GroupSlot(off_t at) : at_(at) {}
  off_t at_ = -1;
};

// A place for a group about to be started, the watcher started (again,
// when it is gone) if need be; not valid (errno set) when there can be
// none: the group would not end with us, so its start fails.
GroupSlot reserve_group_slot() noexcept;
// Lists the group `pgid` in `slot` (reserved for it) until
// release_group. Thread-safe; never blocks on the watcher.
void end_group_with_us(pid_t pgid, GroupSlot slot) noexcept;
void release_group(pid_t pgid) noexcept;
// Whether `pid` is the watcher: not an orphan to end (orphans.cc).
bool is_group_watcher(pid_t pid) noexcept;

}  // namespace brelm::process::internal
