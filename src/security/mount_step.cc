#include "security/mount_step.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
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

// What a name leads to, opened again without following any link.
int open_by_name(const char* path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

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

// The command's /dev (MountStep::make_dev), over the step's own /dev. The
// machine's nodes are cloned before the tmpfs covers them; every clone is
// closed whatever happens.
int make_dev_in_child() {
  int nodes[kDeviceCount];
  int rc = 0;
  std::size_t cloned = 0;
  for (; cloned < kDeviceCount; ++cloned) {
    nodes[cloned] = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, kDevices[cloned],
                                               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
    if (nodes[cloned] < 0) {
      rc = errno;
      break;
    }
  }
  if (rc == 0 && ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) rc = errno;
  for (std::size_t i = 0; i < cloned; ++i) {
    if (rc == 0) {
      const int made = ::open(kDevices[i], O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (made < 0) rc = errno;
      if (made >= 0) ::close(made);
    }
    // Devices stay usable (no nodev); set-user-id never counts.
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOSUID;
    if (rc == 0 && ::syscall(SYS_mount_setattr, nodes[i], "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) rc = errno;
    if (rc == 0 && ::syscall(SYS_move_mount, nodes[i], "", AT_FDCWD, kDevices[i], MOVE_MOUNT_F_EMPTY_PATH) != 0) rc = errno;
    ::close(nodes[i]);
  }
  if (rc != 0) return rc;
  struct Link {
    const char* target;
    const char* name;
  };
  constexpr Link kLinks[] = {{"/proc/self/fd", "/dev/fd"},         {"/proc/self/fd/0", "/dev/stdin"},
                             {"/proc/self/fd/1", "/dev/stdout"},   {"/proc/self/fd/2", "/dev/stderr"},
                             {"/proc/kcore", "/dev/core"},         {"pts/ptmx", "/dev/ptmx"}};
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

}  // namespace

MountStep::MountStep() {
  uid_map_ = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  gid_map_ = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
}

bool MountStep::add(int fd, bool read_only) {
  if (mounts_.size() == kMaxMounts) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The physical name the descriptor has. One removed since is named where
  // it was: what the child finds there now is not the inode judged (or
  // nothing), which fails the start.
  const std::optional<std::string> name = base::descriptor_path(fd, st);
  if (!name) return false;
  mounts_.push_back(Mount{paths_.size(), st.st_dev, st.st_ino, read_only});
  paths_.append(*name);
  paths_.push_back('\0');
  return true;
}

int MountStep::apply_in_child() const {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (int rc = write_text("/proc/self/setgroups", "deny"); rc != 0) return rc;
  if (int rc = write_text("/proc/self/uid_map", uid_map_.c_str()); rc != 0) return rc;
  if (int rc = write_text("/proc/self/gid_map", gid_map_.c_str()); rc != 0) return rc;
  // Nothing made here reaches the machine's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  if (dev_) {
    if (int rc = make_dev_in_child(); rc != 0) return rc;
  }
  const std::size_t count = mounts_.size();
  int trees[kMaxMounts];
  std::size_t cloned = 0;
  int rc = 0;
  // Every source cloned from the untouched tree first: an entry bound back
  // below a read-only home is cloned before the home is made read-only.
  for (; cloned < count && rc == 0; ++cloned) {
    const Mount& m = mounts_[cloned];
    const int source = open_by_name(paths_.data() + m.path_at);
    if (source < 0) {
      rc = changed_or(errno);
      break;
    }
    rc = same_inode(source, m.dev, m.ino);
    const int tree = rc != 0 ? -1
                             : static_cast<int>(::syscall(SYS_open_tree, source, "",
                                                          OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
                                                              AT_EMPTY_PATH));
    if (rc == 0 && tree < 0) rc = errno;
    ::close(source);
    if (rc != 0) break;
    trees[cloned] = tree;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (m.read_only ? MOUNT_ATTR_RDONLY : 0);
    if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
      rc = errno;
      ++cloned;
      break;
    }
  }
  for (std::size_t i = 0; i < cloned; ++i) {
    if (rc != 0) {
      ::close(trees[i]);
      continue;
    }
    const Mount& m = mounts_[i];
    const char* path = paths_.data() + m.path_at;
    const int target = open_by_name(path);
    if (target < 0) {
      rc = changed_or(errno);
    } else {
      rc = same_inode(target, m.dev, m.ino);
      if (rc == 0 && ::syscall(SYS_move_mount, trees[i], "", target, "",
                               MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        rc = errno;
      }
      ::close(target);
    }
    // The name leads to the mount just made: a rename between the open and
    // the attach would have left it on the old inode under another name.
    if (rc == 0) {
      std::uint64_t made = 0, found = 0;
      const int check = open_by_name(path);
      if (check < 0) {
        rc = changed_or(errno);
      } else {
        rc = mount_id(trees[i], made);
        if (rc == 0) rc = mount_id(check, found, &m.dev, m.ino);
        if (rc == 0 && made != found) rc = ESTALE;
        ::close(check);
      }
    }
    ::close(trees[i]);
  }
  return rc;
}

namespace {

// The path of `program` along PATH, as bubblewrap is started.
std::string along_path(const std::string& program) {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// A step of one writable and one read-only mount, then bubblewrap as a
// command runs under it: true when the writable one takes a file inside
// and the read-only one refuses it.
bool probe() {
  const std::string bwrap = along_path("bwrap");
  if (bwrap.empty()) return false;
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
    }
  } cleanup{dir};
  const std::string kept = dir + "/kept";
  if (::mkdir(kept.c_str(), 0700) != 0) return false;
  MountStep step;
  step.make_dev();
  base::UniqueFd pin(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::UniqueFd read_only(::open(kept.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pin || !read_only || !step.add(pin.get(), false) || !step.add(read_only.get(), true)) return false;
  // (A failed redirection of `:` would end the shell: a subshell takes it.)
  const std::string script = "! (: > '" + kept + "/x') 2>/dev/null && : > '" + dir + "/x'";
  const std::vector<std::string> args = {bwrap, "--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev", "--unshare-user",
                                         "--disable-userns", "--cap-drop", "ALL", "--unshare-pid",
                                         "--unshare-net", "--proc", "/proc", "--bind", dir, dir,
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
