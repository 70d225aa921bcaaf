// The mounts of a confined command's tree, made by brelm itself in a
// mount namespace of the command's own, in the child between fork and
// exec of bubblewrap.
//
// bubblewrap reads and parses the whole mount table again after each bind
// it makes (to carry its flags onto what lies below), and its table holds
// a copy of every mount per bind of "/" or a writable place, so a plan of
// a hundred binds (the git entries of ten nested repositories, a home's
// entries bound back) cost tens of milliseconds per command, and even a
// plain one a dozen binds (the root, /dev's seven, the private /tmp, the
// workspace). Made here, each mount costs a few system calls: the child
// enters a user and mount namespace of its own (its own ids mapped to
// themselves, nothing propagated back to the machine), clones every
// source from the untouched tree first (the machine's devices before /dev
// is covered, an entry of a home bound back writable before the home
// above it is made read-only), makes the tree read-only, makes /dev,
// attaches the writable places and then the entries, parents before
// children, each clone with its flags (nosuid and nodev for all,
// read-only where asked). bubblewrap, started in that namespace, binds
// its "/" once recursively, which copies these mounts with their flags; a
// copy into bubblewrap's own, less privileged namespace locks them, so
// the command can neither unmount them nor make a read-only one writable.
//
// The parent's descriptors belong to the machine's namespace and cannot
// be cloned in the new one: each mount is recorded with the physical path
// its descriptor names and the device and inode judged, and the child
// opens source and target again by that path, following no link, and
// compares. A name lying below one opened just before is walked from
// there, the rest of it only: a source from the folder of the untouched
// tree its parent's name led to, a target from the mount last attached
// above it (which the name's own walk would pass through). After each
// attach it checks that the name leads to the mount just made, looked up
// from the same place (the parent's mount having been checked so after
// its own attach), so that a rename between the open and the attach
// cannot leave the name unprotected. Any difference fails the start
// (ESTALE): the command does not run, and the caller may plan again.
//
// Built in the parent (allocates, reads the file system); apply_in_child
// makes async-signal-safe system calls only and writes nothing but its own
// locals. The descriptors it opens are close-on-exec and mostly left
// open, for its caller to exec or exit right after (a number of them
// kept free for the clones it holds). A step is used by one start at a
// time; distinct steps may be built and applied from several threads at
// once.
#pragma once

#include <sys/stat.h>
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
  // The same for what the caller judged already: `st`, the fstat of its
  // descriptor, and `name`, the physical name it was opened by (an
  // absolute name without links, as a walk that opens one name at a time
  // below a folder of known name, following none, knows it). The child
  // judges the inode that name leads to as for any other, so a name gone
  // stale since fails the start. False when kMaxMounts are recorded.
  bool add(const struct stat& st, const std::string& name, bool read_only);

  // Asks for the command's whole tree made here, so that bubblewrap binds
  // it once (`--dev-bind / /`) where it would bind the root read-only,
  // make a /dev with seven binds and bind each writable place, reading
  // the whole mount table again after each: every mount of the step's
  // namespace made read-only, nosuid and nodev at once (its /proc kept
  // writable for bubblewrap's set-up, which mounts its own over it); a
  // tmpfs over /dev holding clones of the machine's null, zero, full,
  // random, urandom and tty (devices allowed, nosuid), a devpts instance
  // of its own at /dev/pts (nosuid, noexec) with ptmx leading there, an
  // empty shm folder and the fd, stdin, stdout, stderr and core links, as
  // bubblewrap's `--dev` makes it; then the writable places (add_root),
  // the entries (add), the masks (add_mask) and the read grants
  // (add_grant), in the order added. Without it the step makes the
  // entries only, and bubblewrap the root, /dev, the writable places and
  // the masks.
  void make_tree() { tree_ = true; }
  bool makes_tree() const { return tree_; }

  // Records a writable place of the command: what `fd` (an O_PATH
  // descriptor of a folder) is, with every mount below it, attached at
  // `at` (an absolute name without links), nosuid and nodev. Folders
  // missing on the way to `at` in what is attached already (the workspace
  // below the machine's /tmp, where the agent's own folder is) are made
  // there, as bubblewrap makes them. False as add.
  bool add_root(int fd, const fs::path& at);

  // With make_tree only. Records a mask of what `fd` (an O_PATH
  // descriptor) is: a folder covered by an empty tmpfs of its own (mode
  // 0755, nosuid, nodev), made read-only once everything else is mounted
  // (the grants below it); anything else covered by the machine's null
  // device, `null` (an O_PATH descriptor of /dev/null as judged), bound
  // read-only and without devices, so that it cannot even be opened. The
  // mask goes where the descriptor's physical name is, onto that inode.
  // False as add.
  bool add_mask(int fd, int null);

  // With make_tree only. Records what `fd` (an O_PATH descriptor of a
  // folder or a file) is, bound read-only at its physical name: a read
  // grant, an entry of a sealed home bound back. Below a folder masked
  // before, its name is made in that mask's tmpfs (folders 0700, an empty
  // file for anything but a folder), as bubblewrap makes
  // it, never on disk. False as add.
  bool add_grant(int fd);

  // With make_tree only. Records a symbolic link to `target` made at `at`
  // (a physical name), which must lie below a folder masked before: a
  // sealed home's link, made again. False when no mask holds it.
  bool add_link(const std::string& target, const fs::path& at);

  bool empty() const { return mounts_.empty() && !tree_; }
  std::size_t size() const { return mounts_.size(); }

  // Runs in the child: 0, or an errno value (ESTALE when what a name leads
  // to is not what was judged).
  int apply_in_child() const;

 private:
  enum class Kind : unsigned char { kRoot, kEntry, kFolderMask, kFileMask, kGrant, kLink };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // One mount, made in the order recorded.
  struct Mount {
    Kind kind;
    bool read_only;         // kEntry; kGrant: a folder
    std::size_t source_at;  // offset of the NUL-terminated name cloned in paths_ (kLink: its target)
    std::size_t target_at;  // offset of the name it goes to
    dev_t source_dev;       // what the source is, as judged
    ino_t source_ino;
    dev_t target_dev;  // what the target is, as judged (not for a writable place)
    ino_t target_ino;
    std::size_t mask = kNone;  // kGrant, kLink: the folder mask it lies in (index in mounts_)
    std::size_t below_at = 0;  // and its name below that mask, in paths_
  };
  std::size_t keep(const std::string& name);  // appends a name to paths_: its offset
  // The deepest folder mask recorded that holds `name` (kNone for none),
  // and the length of its name.
  std::pair<std::size_t, std::size_t> mask_holding(const std::string& name) const;
  const char* name_at(std::size_t at) const { return paths_.data() + at; }
  std::vector<Mount> mounts_;
  std::string paths_;
  bool tree_ = false;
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
