#include "security/mount_step.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/opened_file.h"
#include "base/unique_fd.h"
#include "process/process.h"

namespace brelm::security {

namespace {

// 0 when `fd` is the inode judged; ESTALE when it is another one.
int same_inode(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  return st.st_dev == dev && st.st_ino == ino ? 0 : ESTALE;
}

// A name that no longer leads where it did: the place changed.
int changed_or(int error) {
  return error == ENOENT || error == ELOOP || error == ENOTDIR || error == EXDEV ? ESTALE : error;
}

int write_text(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::size_t n = __builtin_strlen(text);
  const ssize_t written = ::write(fd, text, n);
  const int error = written < 0 ? errno : (static_cast<std::size_t>(written) == n ? 0 : EIO);
  ::close(fd);
  return error;
}

// The mount `fd` lies on, and with `dev` and `ino` given, ESTALE unless it
// is that inode: one call for both.
int mount_id(int fd, std::uint64_t& id, const dev_t* dev = nullptr, ino_t ino = 0) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_INO, &stx) != 0) return errno;
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return ENOSYS;
  id = stx.stx_mnt_id;
  if (dev != nullptr && (makedev(stx.stx_dev_major, stx.stx_dev_minor) != *dev || stx.stx_ino != ino)) {
    return ESTALE;
  }
  return 0;
}

std::atomic<int> forced{-1};  // -1: the probe decides

// The machine's devices a command's /dev holds, bound from the machine's
// own nodes (a user namespace cannot make device nodes).
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};
constexpr std::size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];

int make_dir(const char* path) {
  // Modes set apart from the umask, which is the caller's.
  if (::mkdir(path, 0755) != 0) return errno;
  return ::chmod(path, 0755) != 0 ? errno : 0;
}

// The descriptors the child opens are close-on-exec and its caller execs
// (or exits) right after, closing every one at once: each is let go
// without a close of its own while there is room, so that a plan of
// kMaxMounts mounts never runs out of descriptor numbers (every clone is
// held until the end).
struct Room {
  long below = 0;  // numbers under this one are left open
  explicit Room(std::size_t held) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const long top = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20) ? (1L << 20)
                                                                                   : static_cast<long>(limit.rlim_cur);
    below = top - static_cast<long>(held) - 64;
  }
  void let_go(int fd) const {
    if (fd >= below) ::close(fd);
  }
};

// Where `name` lies below `top`: what is left of it, a name relative to
// `top`, or nullptr (`name` elsewhere or `top` itself).
const char* below(const char* top, const char* name) {
  std::size_t n = 0;
  while (top[n] != '\0' && top[n] == name[n]) ++n;
  if (top[n] != '\0') return nullptr;
  // "/" holds everything; else the next byte must start a component.
  if (n == 1 && top[0] == '/') return name[1] != '\0' ? name + 1 : nullptr;
  return name[n] == '/' && name[n + 1] != '\0' ? name + n + 1 : nullptr;
}

// One component: no slash in it.
bool single(const char* rest) {
  for (const char* p = rest; *p != '\0'; ++p) {
    if (*p == '/') return false;
  }
  return true;
}

// What `rest` leads to below the folder `dir` (an O_PATH descriptor),
// following no link and never leaving it; `dir` AT_FDCWD opens `rest` (an
// absolute name) from the root.
int open_below(int dir, const char* rest) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
  return static_cast<int>(::syscall(SYS_openat2, dir, rest, &how, sizeof how));
}

// How far back the child looks for a folder it holds that a name lies
// below: mounts come parents first, a parent close before its children.
constexpr std::size_t kLookBack = 64;

int set_flags(int tree, std::uint64_t flags, unsigned recursive) {
  mount_attr attr{};
  attr.attr_set = flags;
  return ::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | recursive, &attr, sizeof attr) != 0 ? errno : 0;
}

int attach(int tree, const char* at) {
  return ::syscall(SYS_move_mount, tree, "", AT_FDCWD, at, MOVE_MOUNT_F_EMPTY_PATH) != 0 ? errno : 0;
}

// The command's /dev over the step's own, from the machine's nodes cloned
// before (`nodes`, in the order of kDevices).
int make_dev(const int* nodes) {
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return errno;
  for (std::size_t i = 0; i < kDeviceCount; ++i) {
    const int made = ::open(kDevices[i], O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made < 0) return errno;
    ::close(made);
    // Devices stay usable (no nodev); set-user-id never counts.
    if (int rc = set_flags(nodes[i], MOUNT_ATTR_NOSUID, 0); rc != 0) return rc;
    if (int rc = attach(nodes[i], kDevices[i]); rc != 0) return rc;
  }
  struct Link {
    const char* target;
    const char* name;
  };
  constexpr Link kLinks[] = {{"/proc/self/fd", "/dev/fd"},       {"/proc/self/fd/0", "/dev/stdin"},
                             {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
                             {"/proc/kcore", "/dev/core"},       {"pts/ptmx", "/dev/ptmx"}};
  for (const Link& l : kLinks) {
    if (::symlink(l.target, l.name) != 0) return errno;
  }
  if (int made = make_dir("/dev/shm"); made != 0) return made;
  if (int made = make_dir("/dev/pts"); made != 0) return made;
  // A pty instance of the command's own: the machine's terminals are not
  // in it.
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") != 0) {
    return errno;
  }
  return 0;
}

// Makes the folders missing on the way to `path` (absolute), following no
// link: a link on the way fails (ESTALE).
int make_folders_to(const char* path) {
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  char name[NAME_MAX + 1];
  int rc = 0;
  for (const char* p = path; rc == 0;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    std::size_t n = 0;
    while (p[n] != '\0' && p[n] != '/') ++n;
    if (n > NAME_MAX) {
      rc = ENAMETOOLONG;
      break;
    }
    __builtin_memcpy(name, p, n);
    name[n] = '\0';
    p += n;
    int next = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) {
        rc = errno;
        break;
      }
      next = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) rc = changed_or(errno);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return rc;
}

// After the mount `made` (its id) was attached at `rest` below `from`
// (AT_FDCWD: an absolute name): 0 when the name leads to it (with `dev`
// given, to that inode), ESTALE when it leads elsewhere.
int leads_to(std::uint64_t made, int from, const char* rest, const Room& room, const dev_t* dev, ino_t ino) {
  struct statx stx {};
  if (from != AT_FDCWD && single(rest)) {
    // One name in a folder: nothing on the way to follow.
    if (::statx(from, rest, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID | STATX_INO, &stx) != 0) {
      return changed_or(errno);
    }
  } else {
    const int check = open_below(from, rest);
    if (check < 0) return changed_or(errno);
    const int rc = ::statx(check, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_INO, &stx) != 0 ? errno : 0;
    room.let_go(check);
    if (rc != 0) return rc;
  }
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return ENOSYS;
  if (stx.stx_mnt_id != made) return ESTALE;
  if (dev != nullptr && (makedev(stx.stx_dev_major, stx.stx_dev_minor) != *dev || stx.stx_ino != ino)) return ESTALE;
  return 0;
}

}  // namespace

MountStep::MountStep() {
  uid_map_ = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  gid_map_ = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
}

std::size_t MountStep::keep(const std::string& name) {
  const std::size_t at = paths_.size();
  paths_.append(name);
  paths_.push_back('\0');
  return at;
}

namespace {

// What `fd` is and the physical name its descriptor has. One removed since
// is named where it was: what the child finds there now is not the inode
// judged (or nothing), which fails the start.
std::optional<std::string> judged_name(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return base::descriptor_path(fd, st);
}

}  // namespace

bool MountStep::add_root(int fd, const fs::path& at) {
  struct stat st {};
  const std::optional<std::string> name = mounts_.size() < kMaxMounts ? judged_name(fd, st) : std::nullopt;
  if (!name || !S_ISDIR(st.st_mode)) return false;
  const std::size_t source = keep(*name);
  mounts_.push_back(Mount{Kind::kRoot, false, source, keep(at.string()), st.st_dev, st.st_ino, 0, 0});
  return true;
}

bool MountStep::add(int fd, bool read_only) {
  struct stat st {};
  const std::optional<std::string> name = mounts_.size() < kMaxMounts ? judged_name(fd, st) : std::nullopt;
  return name && add(st, *name, read_only);
}

bool MountStep::add(const struct stat& st, const std::string& name, bool read_only) {
  if (mounts_.size() >= kMaxMounts || !name.starts_with('/')) return false;
  const std::size_t at = keep(name);
  mounts_.push_back(Mount{Kind::kEntry, read_only, at, at, st.st_dev, st.st_ino, st.st_dev, st.st_ino});
  return true;
}

bool MountStep::add_mask(int fd, int null) {
  struct stat st {}, device {};
  const std::optional<std::string> name = mounts_.size() < kMaxMounts ? judged_name(fd, st) : std::nullopt;
  if (!name) return false;
  if (S_ISDIR(st.st_mode)) {
    mounts_.push_back(Mount{Kind::kFolderMask, false, 0, keep(*name), 0, 0, st.st_dev, st.st_ino});
    return true;
  }
  const std::optional<std::string> device_name = judged_name(null, device);
  if (!device_name || !S_ISCHR(device.st_mode)) return false;
  const std::size_t source = keep(*device_name);
  mounts_.push_back(Mount{Kind::kFileMask, true, source, keep(*name), device.st_dev, device.st_ino, st.st_dev, st.st_ino});
  return true;
}

std::pair<std::size_t, std::size_t> MountStep::mask_holding(const std::string& name) const {
  std::pair<std::size_t, std::size_t> found{kNone, 0};
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    if (mounts_[i].kind != Kind::kFolderMask) continue;
    const std::string_view mask = name_at(mounts_[i].target_at);
    if (mask.size() >= found.second && name.size() > mask.size() + 1 && name.starts_with(mask) &&
        name[mask.size()] == '/') {
      found = {i, mask.size()};
    }
  }
  return found;
}

bool MountStep::add_grant(int fd) {
  struct stat st {};
  const std::optional<std::string> name = mounts_.size() < kMaxMounts ? judged_name(fd, st) : std::nullopt;
  if (!name || S_ISLNK(st.st_mode)) return false;
  Mount m{Kind::kGrant, S_ISDIR(st.st_mode), 0, 0, st.st_dev, st.st_ino, st.st_dev, st.st_ino};
  const auto [mask, length] = mask_holding(*name);
  m.source_at = m.target_at = keep(*name);
  if (mask != kNone) {
    m.mask = mask;
    m.below_at = m.target_at + length + 1;
  }
  mounts_.push_back(m);
  return true;
}

bool MountStep::add_link(const std::string& target, const fs::path& at) {
  if (mounts_.size() == kMaxMounts) return false;
  const auto [mask, length] = mask_holding(at.string());
  if (mask == kNone) return false;
  Mount m{Kind::kLink, false, keep(target), keep(at.string()), 0, 0, 0, 0};
  m.mask = mask;
  m.below_at = m.target_at + length + 1;
  mounts_.push_back(m);
  return true;
}

namespace {

// An empty tmpfs of the step's own (mode 0755, nosuid, nodev), not
// attached: its descriptor, or -1 with errno set.
int make_tmpfs() {
  const int context = static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
  if (context < 0) return -1;
  int made = -1;
  // Named as bubblewrap's own tmpfs mounts are in the mount table.
  if (::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "source", "tmpfs", 0) == 0 &&
      ::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
      ::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    made = static_cast<int>(::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
  }
  const int error = errno;
  ::close(context);
  errno = error;
  return made;
}

// Makes `below` ("a/b/name") in the folder `top` (a mask's own tmpfs):
// the folders on the way (0700), then an empty file, a folder (`folder`) or
// a link to `link`, following no link.
int make_below(int top, const char* below, bool folder, const char* link) {
  int dir = top;
  char name[NAME_MAX + 1];
  int rc = 0;
  for (const char* p = below; rc == 0;) {
    std::size_t n = 0;
    while (p[n] != '\0' && p[n] != '/') ++n;
    if (n == 0 || n > NAME_MAX) {
      rc = n == 0 ? EINVAL : ENAMETOOLONG;
      break;
    }
    __builtin_memcpy(name, p, n);
    name[n] = '\0';
    p += n;
    const bool last = *p == '\0';
    if (last && link != nullptr) {
      if (::symlinkat(link, dir, name) != 0) rc = errno;
      break;
    }
    if (last && !folder) {
      const int made = ::openat(dir, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (made < 0) {
        rc = errno == EEXIST ? 0 : errno;
      } else {
        ::close(made);
      }
      break;
    }
    // Private, as bubblewrap makes the folders on the way to a bind.
    if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) rc = errno;
    if (last) break;
    ++p;
    const int next = rc == 0 ? ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (rc == 0 && next < 0) rc = errno;
    if (dir != top) ::close(dir);
    dir = next;
  }
  if (dir >= 0 && dir != top) ::close(dir);
  return rc;
}

}  // namespace

int MountStep::apply_in_child() const {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (int rc = write_text("/proc/self/setgroups", "deny"); rc != 0) return rc;
  if (int rc = write_text("/proc/self/uid_map", uid_map_.c_str()); rc != 0) return rc;
  if (int rc = write_text("/proc/self/gid_map", gid_map_.c_str()); rc != 0) return rc;
  // Nothing made here reaches the machine's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  const std::size_t count = mounts_.size();
  const Room room(count + kDeviceCount + 1);
  // Everything cloned from the untouched tree first: the machine's devices
  // before /dev is covered and anything is made nodev, the writable places
  // and entries before the root is made read-only, the entries and the
  // grants before a mask covers them (an entry bound back below a
  // read-only home is cloned before the home is made read-only).
  int nodes[kDeviceCount];
  int proc = -1;
  if (tree_) {
    for (std::size_t i = 0; i < kDeviceCount; ++i) {
      nodes[i] = static_cast<int>(
          ::syscall(SYS_open_tree, AT_FDCWD, kDevices[i], OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
      if (nodes[i] < 0) return errno;
    }
    proc = static_cast<int>(
        ::syscall(SYS_open_tree, AT_FDCWD, "/proc", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (proc < 0) return errno;
  }
  int trees[kMaxMounts];
  std::uint64_t made[kMaxMounts];
  // What each phase keeps per mount, in one place (the child's stack is
  // small): while cloning, a source's folder held open while mounts
  // recorded after it lie below it (-1 for none), theirs opened from there,
  // a short walk; while attaching, the mount each target is looked up
  // from.
  union {
    int folders[kMaxMounts];
    struct {
      std::int16_t above[kMaxMounts];
    } attached;
  } per;
  static_assert(kMaxMounts <= 32767);
  int* const folders = per.folders;
  for (std::size_t i = 0; i < count; ++i) folders[i] = -1;
  // A clone of mount i's source, with `flags` set on it and every mount
  // below it (none: it has them from where it was cloned).
  std::size_t last = kNone;  // the mount whose folder a source was last opened from
  const auto clone = [&](std::size_t i, std::uint64_t flags) -> int {
    const Mount& m = mounts_[i];
    if (m.kind == Kind::kFolderMask) {
      trees[i] = make_tmpfs();
      if (trees[i] < 0) return errno;
      return mount_id(trees[i], made[i]);
    }
    const char* name = name_at(m.source_at);
    int from = AT_FDCWD;
    const char* rest = name;
    // The folder the last clone was taken from first, where the name lies
    // right in it (siblings share it); else the last one held above it.
    if (last != kNone && last < i) {
      if (const char* left = below(name_at(mounts_[last].source_at), name); left != nullptr && single(left)) {
        from = folders[last];
        rest = left;
      }
    }
    for (std::size_t j = i; from == AT_FDCWD && j > 0 && i - j < kLookBack; --j) {
      if (folders[j - 1] < 0) continue;
      if (const char* left = below(name_at(mounts_[j - 1].source_at), name); left != nullptr) {
        from = folders[j - 1];
        rest = left;
        last = j - 1;
      }
    }
    // Held open when the next mount lies below this one.
    const bool holds = i + 1 < count && mounts_[i + 1].kind != Kind::kLink &&
                       mounts_[i + 1].kind != Kind::kFolderMask &&
                       below(name, name_at(mounts_[i + 1].source_at)) != nullptr;
    int rc = 0;
    if (from != AT_FDCWD && !holds && single(rest)) {
      // One name in a folder opened by its own name before: cloned
      // straight from there, the name itself not followed if a link.
      trees[i] = static_cast<int>(::syscall(SYS_open_tree, from, rest,
                                            OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
                                                AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT));
      if (trees[i] < 0) rc = changed_or(errno);
    } else {
      const int source = open_below(from, rest);
      if (source < 0) return changed_or(errno);
      trees[i] = static_cast<int>(::syscall(
          SYS_open_tree, source, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
      if (trees[i] < 0) rc = errno;
      if (holds && source < room.below) {
        folders[i] = source;
      } else {
        room.let_go(source);
      }
    }
    // The clone's root is what the name led to: judged with the clone's
    // mount id, which the check after its attach compares.
    if (rc == 0) rc = mount_id(trees[i], made[i], &m.source_dev, m.source_ino);
    if (rc == 0 && flags != 0) rc = set_flags(trees[i], flags, AT_RECURSIVE);
    return rc;
  };
  const auto writable = [&](const Mount& m) { return m.kind == Kind::kRoot || (m.kind == Kind::kEntry && !m.read_only); };
  if (!tree_) {
    for (std::size_t i = 0; i < count; ++i) {
      if (mounts_[i].kind == Kind::kLink) continue;
      const std::uint64_t flags = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (writable(mounts_[i]) ? 0 : MOUNT_ATTR_RDONLY);
      if (int rc = clone(i, flags); rc != 0) return rc;
    }
  } else {
    // The whole tree nosuid and nodev, the writable places and entries
    // cloned from it, then the tree read-only and everything else cloned
    // from it: each clone has its flags from where it was cloned, with
    // every mount below it, as a call of its own per clone would set them.
    const int top = open_below(AT_FDCWD, "/");
    if (top < 0) return errno;
    int rc = set_flags(top, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, AT_RECURSIVE);
    for (std::size_t i = 0; i < count && rc == 0; ++i) {
      if (writable(mounts_[i])) rc = clone(i, 0);
    }
    if (rc == 0) rc = set_flags(top, MOUNT_ATTR_RDONLY, AT_RECURSIVE);
    room.let_go(top);
    for (std::size_t i = 0; i < count && rc == 0; ++i) {
      if (mounts_[i].kind != Kind::kLink && !writable(mounts_[i])) rc = clone(i, 0);
    }
    if (rc != 0) return rc;
    // bubblewrap writes its id maps there before it mounts its own.
    if (int failed = set_flags(proc, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0); failed != 0) {
      return failed;
    }
    if (int failed = attach(proc, "/proc"); failed != 0) return failed;
    if (int failed = make_dev(nodes); failed != 0) return failed;
  }
  // Each target is opened below the last mount attached above its name,
  // or by its whole name (-1): a mount attached after another at or above
  // its name covers it, so the last one is taken; one attached below it is
  // crossed into as the name's own walk crosses it.
  std::int16_t* const above = per.attached.above;
  for (std::size_t i = 0; i < count; ++i) {
    above[i] = -1;
    if (mounts_[i].kind == Kind::kLink) continue;
    const char* path = name_at(mounts_[i].target_at);
    // The previous mount's own parent first (a sibling's): no mount after
    // that one lies above the previous name, so none covers it.
    if (i > 0 && mounts_[i - 1].kind != Kind::kLink && above[i - 1] >= 0 &&
        below(name_at(mounts_[i - 1].target_at), path) == nullptr &&
        below(name_at(mounts_[above[i - 1]].target_at), path) != nullptr) {
      above[i] = above[i - 1];
      continue;
    }
    for (std::size_t j = i; j > 0 && i - j < kLookBack; --j) {
      if (mounts_[j - 1].kind != Kind::kLink && below(name_at(mounts_[j - 1].target_at), path) != nullptr) {
        above[i] = static_cast<std::int16_t>(j - 1);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Mount& m = mounts_[i];
    const char* path = name_at(m.target_at);
    if (m.kind == Kind::kLink) {
      if (int failed = make_below(trees[m.mask], name_at(m.below_at), false, name_at(m.source_at)); failed != 0) {
        return failed;
      }
      continue;
    }
    const int from = above[i] < 0 ? AT_FDCWD : trees[above[i]];
    const char* rest = above[i] < 0 ? path : below(name_at(mounts_[above[i]].target_at), path);
    int target = open_below(from, rest);
    // A writable place's missing folders are made on the way, a grant's
    // name in the mask it lies in; anything else missing has changed.
    bool made_here = false;
    if (target < 0 && errno == ENOENT && (m.kind == Kind::kRoot || (m.kind == Kind::kGrant && m.mask != kNone))) {
      const int failed = m.kind == Kind::kRoot ? make_folders_to(path)
                                               : make_below(trees[m.mask], name_at(m.below_at), m.read_only, nullptr);
      if (failed != 0) return failed;
      target = open_below(from, rest);
      made_here = true;
    }
    if (target < 0) return changed_or(errno);
    // A writable place goes where it is named; anything else onto the very
    // inode judged.
    int rc = m.kind == Kind::kRoot || made_here ? 0 : same_inode(target, m.target_dev, m.target_ino);
    if (rc == 0 && ::syscall(SYS_move_mount, trees[i], "", target, "",
                             MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      rc = errno;
    }
    room.let_go(target);
    if (rc != 0) return rc;
    // Then the name leads to the mount just made: a rename between the
    // open and the attach would have left it on the old inode under
    // another name. A walk of the whole name that reaches a mount attached
    // below another passes through that one's root, so one check serves a
    // run: a mount the next one is looked up from is checked with the
    // next; a mount the next one is looked up beside (a sibling) is looked
    // up from their parent's mount, which the run's last one then checks by
    // its whole name after all of them; the run's last one (the next lying
    // elsewhere) by its whole name. Every mount is so checked after its
    // own attach, its parents after their children's.
    const std::int16_t next = i + 1 < count && mounts_[i + 1].kind != Kind::kLink ? above[i + 1] : -1;
    if (next == static_cast<std::int16_t>(i)) continue;
    const bool beside = next >= 0 && next == above[i];
    const bool root = m.kind == Kind::kRoot || m.kind == Kind::kFolderMask;
    rc = leads_to(made[i], beside ? from : AT_FDCWD, beside ? rest : path, room, root ? nullptr : &m.source_dev,
                  m.source_ino);
    if (rc != 0) return rc;
  }
  // The masks' folders read-only, now that what lies in them is made.
  for (std::size_t i = 0; i < count; ++i) {
    if (mounts_[i].kind != Kind::kFolderMask) continue;
    if (int rc = set_flags(trees[i], MOUNT_ATTR_RDONLY, 0); rc != 0) return rc;
  }
  return 0;
}

namespace {

// A step making the whole tree with one writable place and a read-only
// entry in it, then bubblewrap as a command runs under it: true when the
// writable place takes a file, the entry and what lies beside the place
// refuse it, and /dev/null takes a write.
bool probe() {
  const auto found = process::resolve_program("bwrap", process::current_environment(), std::nullopt);
  if (!found) return false;
  const std::string& bwrap = *found;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return false;
  std::string dir = (temp / "brelm-mount-step-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return false;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      fs::remove(dir + ".outside", ignored);
    }
  } cleanup{dir};
  const std::string kept = dir + "/kept";
  if (::mkdir(kept.c_str(), 0700) != 0) return false;
  MountStep step;
  step.make_tree();
  base::UniqueFd pin(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::UniqueFd read_only(::open(kept.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pin || !read_only || !step.add_root(pin.get(), dir) || !step.add(read_only.get(), true)) return false;
  // (A failed redirection of `:` would end the shell: a subshell takes it.)
  const std::string script = "! (: > '" + kept + "/x') 2>/dev/null && ! (: > '" + dir + ".outside') 2>/dev/null && : > '" +
                             dir + "/x' && : > /dev/null";
  const std::vector<std::string> args = {bwrap, "--dev-bind", "/", "/", "--unshare-user", "--disable-userns",
                                         "--cap-drop", "ALL", "--unshare-pid", "--unshare-net", "--proc", "/proc",
                                         "--", "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  // The child makes system calls only until its exec (our other threads'
  // locks are not its to take). It counts as this process's own, so that
  // an orphan sweep (Landlock's) neither reaps nor kills it.
  const std::optional<int> status = process::run_own_child([&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (step.apply_in_child() != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    return pid;
  });
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

bool mount_step_available() {
  if (const int use = forced.load(); use >= 0) return use == 1;
  static const bool works = probe();
  return works;
}

void force_mount_step_for_testing(std::optional<bool> use) { forced.store(use ? (*use ? 1 : 0) : -1); }

}  // namespace brelm::security
