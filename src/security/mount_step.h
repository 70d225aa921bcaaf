// The mounts that keep a confined command's protected entries in place,
// made by brelm itself in a mount namespace of the command's own, in the
// child between fork and exec of bubblewrap.
//
// bubblewrap reads and parses the whole mount table again after each bind
// it makes (to carry its flags onto what lies below), so a plan of a
// hundred binds (the git entries of ten nested repositories, a home's
// entries bound back) cost tens of milliseconds per command. Made here,
// each mount costs a few system calls: the child enters a user and mount
// namespace of its own (its own ids mapped to themselves, nothing
// propagated back to the machine), clones every source from the untouched
// tree first (an entry of a home bound back writable is cloned before the
// home above it is made read-only), sets the clones' flags (nosuid and
// nodev for all, read-only where asked) and attaches each onto its
// target, parents before children. bubblewrap, started in that namespace,
// binds the writable roots from it recursively, which copies these mounts
// with their flags; a copy into bubblewrap's own, less privileged
// namespace locks them, so the command can neither unmount them nor make
// a read-only one writable.
//
// The parent's descriptors belong to the machine's namespace and cannot
// be cloned in the new one: each mount is recorded with the physical path
// its descriptor names and the device and inode judged, and the child
// opens source and target again by that path, following no link, and
// compares. After each attach it checks that the name leads to the mount
// just made, so that a rename between the open and the attach cannot leave
// the name unprotected. Any difference fails the start (ESTALE): the
// command does not run, and the caller may plan again.
//
// Built in the parent (allocates, reads the file system); apply_in_child
// makes async-signal-safe system calls only and writes nothing but its own
// locals. A step is used by one start at a time; distinct steps may be
// built and applied from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelm::security {

namespace fs = std::filesystem;

class MountStep {
 public:
  // The most mounts one step makes; a plan asking for more fails.
  static constexpr std::size_t kMaxMounts = 8192;

  MountStep();

  // Records a mount of what `fd` (an O_PATH descriptor, as judged) is,
  // onto itself: read-only, or writable (a pin, an entry bound back).
  // Mounts are made in the order added, which puts parents first. False
  // when the descriptor names nothing (removed meanwhile) or kMaxMounts
  // are recorded already.
  bool add(int fd, bool read_only);

  // Asks for the command's /dev made here: a tmpfs over /dev holding
  // clones of the machine's null, zero, full, random, urandom and tty
  // (devices allowed, nosuid), a devpts instance of its own at /dev/pts
  // (nosuid, noexec) with ptmx leading there, an empty shm folder and the
  // fd, stdin, stdout, stderr and core links: what bubblewrap's `--dev`
  // makes, so that it is given the folder with one `--dev-bind /dev /dev`
  // instead of making it with seven binds of its own. Covering /dev hides
  // what lies below it, so a plan whose writable places lie there does not
  // ask.
  void make_dev() { dev_ = true; }
  bool makes_dev() const { return dev_; }

  bool empty() const { return mounts_.empty() && !dev_; }
  std::size_t size() const { return mounts_.size(); }

  // Runs in the child: 0, or an errno value (ESTALE when what a name leads
  // to is not what was judged).
  int apply_in_child() const;

 private:
  struct Mount {
    std::size_t path_at;  // offset of its NUL-terminated path in paths_
    dev_t dev;
    ino_t ino;
    bool read_only;
  };
  std::vector<Mount> mounts_;
  std::string paths_;
  bool dev_ = false;
  std::string uid_map_, gid_map_;  // "<id> <id> 1", NUL-terminated
};

// Whether the step works here (user namespaces allowed, the kernel's new
// mount calls, bubblewrap able to start inside the step's namespace):
// probed once per process by starting bubblewrap after a step with one
// read-only and one writable mount. Blocks for that start. Thread-safe.
bool mount_step_available();

// For tests only: forces the step on (true) or off (false) for every plan
// from now on, or back to the probe (nullopt). Process-wide.
void force_mount_step_for_testing(std::optional<bool> use);

}  // namespace brelm::security
