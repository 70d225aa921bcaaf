#include "security/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "base/dir_entries.h"
#include "base/utf8.h"
#include "process/process.h"
#include "security/agent_temp.h"
#include "security/home_places.h"
#include "security/mount_step.h"
#include "security/placeholders.h"
#include "security/paths.h"
#include "security/tool_path.h"
#include "security/security.h"

extern char** environ;

namespace brelm::security {

namespace {

std::string text_of(const fs::path& p) { return base::utf8_lossy(p.native()); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Starts `argv` with every stream on /dev/null (and `fds` at 3, 4, ...)
// and waits; true when it ran and exited 0. Used by the probes only.
bool runs_cleanly(const std::vector<std::string>& argv, const std::vector<base::UniqueFd>& fds = {}) {
  // Copies above the numbers they go to, so that placing one never
  // clobbers another.
  std::vector<base::UniqueFd> inputs;
  for (const base::UniqueFd& fd : fds) {
    inputs.emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3 + static_cast<int>(fds.size())));
    if (!inputs.back()) return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, inputs[i].get(), 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(inputs.size()));
  // Counted among brelm's own children while it runs (the sweep of ended
  // orphans must not take its status), in a group of its own that ends
  // with brelm, however brelm ends: a sandbox probe stops in no set-up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::optional<int> status = process::run_own_child(
      [&] {
        pid_t pid = -1;
        return ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0 ? pid : -1;
      },
      /*group_ends_with_us=*/true);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<fs::path> resolve_deny_read(const fs::path& root, const std::vector<fs::path>& deny_read) {
  std::vector<fs::path> resolved;
  resolved.reserve(deny_read.size());
  for (const fs::path& d : deny_read) resolved.push_back(canonical_or_same(d));
  return deny_read_beside(root, resolved);
}

// Without the locations that contain the workspace (a workspace inside
// ~/.env stays readable).
std::vector<fs::path> deny_read_beside(const fs::path& root, const std::vector<fs::path>& resolved) {
  const fs::path w = canonical_or_same(root);
  std::vector<fs::path> out;
  for (const fs::path& d : resolved) {
    if (starts_with(w, d)) continue;
    out.push_back(d);
  }
  return out;
}

constexpr std::string_view kNoFilter =
    "sandbox: no system-call filter for this architecture -- refusing to run confined without it";

const std::string_view kSeatbeltBaseProfile =
    "; Confined command: no network, reads open except the denied paths,\n"
    "; writes only where the rules below allow them.\n"
    "(version 1)\n"
    "(deny default)\n"
    "(allow process-exec)\n"
    "(allow process-fork)\n"
    "(allow signal (target same-sandbox))\n"
    "(allow process-info* (target same-sandbox))\n"
    "(allow file-read*)\n"
    "(allow sysctl-read\n"
    "  (sysctl-name \"hw.activecpu\")\n"
    "  (sysctl-name \"hw.busfrequency_compat\")\n"
    "  (sysctl-name \"hw.byteorder\")\n"
    "  (sysctl-name \"hw.cacheconfig\")\n"
    "  (sysctl-name \"hw.cachelinesize_compat\")\n"
    "  (sysctl-name \"hw.cpufamily\")\n"
    "  (sysctl-name \"hw.cpufrequency_compat\")\n"
    "  (sysctl-name \"hw.cputype\")\n"
    "  (sysctl-name \"hw.l1dcachesize_compat\")\n"
    "  (sysctl-name \"hw.l1icachesize_compat\")\n"
    "  (sysctl-name \"hw.l2cachesize_compat\")\n"
    "  (sysctl-name \"hw.l3cachesize_compat\")\n"
    "  (sysctl-name \"hw.logicalcpu_max\")\n"
    "  (sysctl-name \"hw.machine\")\n"
    "  (sysctl-name \"hw.model\")\n"
    "  (sysctl-name \"hw.memsize\")\n"
    "  (sysctl-name \"hw.ncpu\")\n"
    "  (sysctl-name \"hw.nperflevels\")\n"
    "  (sysctl-name-prefix \"hw.optional.arm.\")\n"
    "  (sysctl-name-prefix \"hw.optional.armv8_\")\n"
    "  (sysctl-name \"hw.packages\")\n"
    "  (sysctl-name \"hw.pagesize_compat\")\n"
    "  (sysctl-name \"hw.pagesize\")\n"
    "  (sysctl-name \"hw.physicalcpu\")\n"
    "  (sysctl-name \"hw.physicalcpu_max\")\n"
    "  (sysctl-name \"hw.logicalcpu\")\n"
    "  (sysctl-name \"hw.cpufrequency\")\n"
    "  (sysctl-name \"hw.tbfrequency_compat\")\n"
    "  (sysctl-name \"hw.vectorunit\")\n"
    "  (sysctl-name \"machdep.cpu.brand_string\")\n"
    "  (sysctl-name \"kern.argmax\")\n"
    "  (sysctl-name \"kern.hostname\")\n"
    "  (sysctl-name \"kern.maxfilesperproc\")\n"
    "  (sysctl-name \"kern.maxproc\")\n"
    "  (sysctl-name \"kern.osproductversion\")\n"
    "  (sysctl-name \"kern.osrelease\")\n"
    "  (sysctl-name \"kern.ostype\")\n"
    "  (sysctl-name \"kern.osvariant_status\")\n"
    "  (sysctl-name \"kern.osversion\")\n"
    "  (sysctl-name \"kern.secure_kernel\")\n"
    "  (sysctl-name \"kern.sysv.semmns\")\n"
    "  (sysctl-name \"kern.usrstack64\")\n"
    "  (sysctl-name \"kern.version\")\n"
    "  (sysctl-name \"sysctl.proc_cputype\")\n"
    "  (sysctl-name \"vm.loadavg\")\n"
    "  (sysctl-name-prefix \"hw.perflevel\")\n"
    "  (sysctl-name-prefix \"kern.proc.pgrp.\")\n"
    "  (sysctl-name-prefix \"kern.proc.pid.\")\n"
    "  (sysctl-name-prefix \"net.routetable.\")\n"
    ")\n"
    "(allow sysctl-write\n"
    "  (sysctl-name \"kern.grade_cputype\"))\n"
    "(allow iokit-open\n"
    "  (iokit-registry-entry-class \"RootDomainUserClient\"))\n"
    "(allow mach-lookup\n"
    "  (global-name \"com.apple.system.opendirectoryd.libinfo\")\n"
    "  (global-name \"com.apple.PowerManagement.control\"))\n"
    "(allow ipc-posix-sem)\n"
    "(allow ipc-posix-shm-read-data\n"
    "  ipc-posix-shm-write-create\n"
    "  ipc-posix-shm-write-unlink\n"
    "  (ipc-posix-name-regex #\"^/__KMP_REGISTERED_LIB_[0-9]+$\"))\n"
    "(allow ipc-posix-shm-read* (ipc-posix-name-prefix \"apple.cfprefs.\"))\n"
    "(allow mach-lookup\n"
    "  (global-name \"com.apple.cfprefsd.daemon\")\n"
    "  (global-name \"com.apple.cfprefsd.agent\")\n"
    "  (local-name \"com.apple.cfprefsd.agent\"))\n"
    "(allow user-preference-read)\n"
    "(deny file-read* (literal \"/bin/launchctl\"))\n"
    "(deny file-read* (literal \"/usr/bin/launchctl\"))\n"
    "(allow pseudo-tty)\n"
    "(allow file-read* file-write* file-ioctl (literal \"/dev/ptmx\"))\n"
    "(allow file-read* file-write*\n"
    "  (require-all\n"
    "    (regex #\"^/dev/ttys[0-9]+\")\n"
    "    (extension \"com.apple.sandbox.pty\")))\n"
    "(allow file-ioctl (regex #\"^/dev/ttys[0-9]+\"))";

const std::string_view kSeatbeltDeviceWrites =
    "(allow file-write* (literal \"/dev/null\"))\n"
    "(allow file-write* (literal \"/dev/dtracehelper\"))\n"
    "(allow file-write* (literal \"/dev/urandom\"))\n"
    "(allow file-write* (literal \"/dev/random\"))\n";

const std::string_view kSeatbeltIsolatedProfile =
    "(version 1)\n(allow default)\n(deny file-write*)\n(deny network*)\n";

std::string_view runner_name(SandboxRunner runner) {
  switch (runner) {
    case SandboxRunner::kNone: return "None";
    case SandboxRunner::kSeatbelt: return "Seatbelt";
    case SandboxRunner::kBwrap: return "Bwrap";
    case SandboxRunner::kLandlock: return "Landlock";
    case SandboxRunner::kWindowsAcl: return "WindowsAcl";
  }
  return "None";
}

std::vector<std::string> denial_markers_for(SandboxRunner runner) {
  switch (runner) {
    case SandboxRunner::kNone: return {};
    case SandboxRunner::kSeatbelt: return {"operation not permitted"};
    // A protected entry's mount point cannot be renamed or removed
    // (EBUSY), which the user may approve as for the other refusals.
    case SandboxRunner::kBwrap: return {"read-only file system", "permission denied", "device or resource busy"};
    case SandboxRunner::kLandlock: return {"read-only file system", "permission denied"};
    case SandboxRunner::kWindowsAcl:
      return {"access is denied", "access to the path", "permission denied", "operation not permitted"};
  }
  return {};
}

std::optional<SandboxRunner> probe_runner() {
#ifdef __APPLE__
  if (runs_cleanly({"/usr/bin/sandbox-exec", "-h"}) || ::access("/usr/bin/sandbox-exec", X_OK) == 0) {
    return SandboxRunner::kSeatbelt;
  }
  return std::nullopt;
#else
  if (runs_cleanly({"bwrap", "--ro-bind", "/", "/", "true"})) return SandboxRunner::kBwrap;
  if (landlock_abi() > 0) return SandboxRunner::kLandlock;
  return std::nullopt;
#endif
}

std::vector<fs::path> writable_roots(SandboxMode mode, const std::optional<fs::path>& root) {
  std::vector<fs::path> out;
  if (mode != SandboxMode::kWorkspaceWrite) return out;
  if (root) out.push_back(resolve_physical(*root));
  if (std::optional<fs::path> temp = agent_temp_dir()) {
    out.push_back(std::move(*temp));
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) out.push_back(resolve_physical(tmp));
    out.push_back(resolve_physical("/tmp"));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<fs::path, std::string> resolve_workspace(const fs::path& root,
                                                      const std::optional<std::string>& cwd) {
  auto dir = tool_path(cwd.value_or(std::string()), std::string_view(root.native()));
  if (!dir) return base::Fail("workdir " + dir.error());
  return fs::path(std::move(dir->path));
}

std::string landlock_warning(int abi) {
  std::string text =
      "sandbox: bubblewrap cannot confine commands here; they run under Landlock (ABI " +
      std::to_string(abi) +
      "), which leaves open: protected entries inside the workspace (.ylorn, .vscode, .husky) "
      "can be changed by a command, and git's hooks and configuration there too, set aside "
      "only once the command has ended; to keep a home "
      "folder, brelm's homes and "
      "configuration files or a credential place inside the workspace from commands, the folders "
      "on the way down to them (the workspace's top among them) take no new entry from a command; "
      "/dev/shm is shared with the user's programs; /tmp is "
      "the machine's, read-only (the agent's temporary folder is $TMPDIR)";
  if (abi < 6) {
    text += "; the user's other processes can be sent signals (Landlock ABI 6 scopes them), the supervisor "
            "that ends what a command leaves running should brelm be killed among them";
  }
  return text;
}

namespace {

// A missing protected entry that gets an empty read-only directory in its
// place: the hooks of a repository, where git itself would have made one
// and whence it runs what it finds. (At the top of the workspace an empty
// mount point would stand in the way of `git clean -fdx` in every
// project.)
bool gets_placeholder(const std::vector<std::string>& parts) {
  return parts.size() >= 2 && parts[parts.size() - 2] == ".git" && parts.back() == "hooks";
}

// Whether this process's user may be the machine's root: its user id is
// 0, or it runs in a user namespace other than the machine's, where its
// own id does not tell (/proc/self/uid_map not the identity of every id).
bool may_be_machine_root() {
  if (::geteuid() == 0) return true;
  static const bool in_machines_namespace = [] {
    std::ifstream in("/proc/self/uid_map");
    std::uint64_t inside = 1, outside = 1, count = 0;
    std::string rest;
    return static_cast<bool>(in >> inside >> outside >> count) && !(in >> rest) && inside == 0 && outside == 0 &&
           count == 4294967295ULL;
  }();
  return !in_machines_namespace;
}

// Gives `fd` the next runner descriptor; its number as text.
std::string pass(std::vector<base::UniqueFd>& fds, base::UniqueFd fd) {
  fds.push_back(std::move(fd));
  return std::to_string(2 + fds.size());
}

// What a plan keeps in place below a writable root.
enum class Hold : std::uint8_t {
  // A protected entry of the workspace: bound read-only where it exists (a
  // repository's missing hooks get an empty read-only folder).
  kEntry,
  // A place commands may read but not change (brelm's homes): bound
  // read-only where it exists, else an empty read-only folder at its first
  // missing component, so that nothing can be made there.
  kPlace,
  // A masked place: the folders on the way pinned, so that it cannot be
  // moved away and made anew; the mask itself comes later. Missing, an
  // empty read-only folder stands at its first missing component.
  kAncestors,
  // A home folder of the user: bound read-only, its entries other than
  // its start-up places bound back writable (home_back_binds).
  kHome,
};
struct Held {
  fs::path path;  // below the root, joined to it as the plan names it
  Hold hold;
  // kEntry: missing, an empty read-only folder stands in for it; a
  // symbolic link, its folder is bound read-only instead (ProtectedEntry).
  bool placeholder_dir = false;
  bool folder_if_link = false;
  // kPlace, kAncestors: a file, which missing gets an empty read-only file.
  bool file = false;
  // kPlace: a home of the user kept whole, the root itself included.
  bool home_whole = false;
};

constexpr std::size_t kMaxHeld = 4096;
constexpr std::string_view kTooManyKept =
    "the workspace holds more protected entries than a command's sandbox can keep in place";

base::Result<base::UniqueFd, std::string> pipe_with(std::string_view data);

// A home with more entries to bind back stays read-only whole.
constexpr std::size_t kMaxHomeBackBinds = 1024;

// What a plan opened to bind: the descriptor, its fstat as taken then, and
// its physical name where the walk that opened it knows it (empty where
// not: the mount step then asks /proc). A walk that opens one name at a
// time below a folder whose physical name it knows, following no link,
// knows the name of what it opens: that folder's name and the one it
// opened. Should a folder on the way be renamed meanwhile, the name no
// longer leads to the inode judged, and the step fails the start on it.
struct Judged {
  std::shared_ptr<base::UniqueFd> fd;
  std::string real;
  struct stat st {};
};

// Names of the places a plan keeps, as plain strings: an absolute name
// whose components are joined by single slashes. Ordered component by
// component, as paths are (the separator sorts before every other
// character), so that a folder sorts right before everything below it.
struct ByComponents {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      if (a[i] == '/') return true;
      if (b[i] == '/') return false;
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};
// `name` joined below the folder `folder`.
std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}
// The physical name of `name` opened in the folder `parent`, when the
// folder's is known and `name` is one plain component; else empty.
std::string physical_below(const Judged& parent, const std::string& name) {
  if (parent.real.empty() || name.find('/') != std::string::npos || !plain_relative(name)) return {};
  return joined(parent.real, name);
}
// Whether `name` is `folder` or lies below it.
bool at_or_below(const std::string& name, const std::string& folder) {
  if (!name.starts_with(folder)) return false;
  return name.size() == folder.size() || folder.ends_with('/') || name[folder.size()] == '/';
}
// The folder holding `name`, as a path's parent_path() names it.
std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : name.substr(0, slash);
}

// The entries of the home folder `home` (as judged, named `at`) that are
// not start-up places and that a command may go on writing: folders and
// regular files, each opened without following a link. A link needs
// nothing (what it leads to is judged where it lies); nothing when the
// folder cannot be listed or holds too many.
std::vector<std::pair<std::string, Judged>> home_back_binds(const Judged& home, const std::string& at) {
  std::vector<std::pair<std::string, Judged>> out;
  base::UniqueFd dir(::openat(home.fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<base::DirEntry> listed;
  bool cut_short = false;
  if (!dir || !base::read_dir_entries(dir.get(), listed, 16 * kMaxHomeBackBinds, &cut_short) || cut_short) {
    return out;
  }
  for (const base::DirEntry& e : listed) {
    if (is_start_up_name(e.name)) continue;
    if (out.size() == kMaxHomeBackBinds) return {};
    Judged entry{std::make_shared<base::UniqueFd>(::openat(dir.get(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)),
                 physical_below(home, e.name)};
    if (!*entry.fd || ::fstat(entry.fd->get(), &entry.st) != 0 ||
        !(S_ISDIR(entry.st.st_mode) || S_ISREG(entry.st.st_mode))) {
      continue;
    }
    out.emplace_back(joined(at, e.name), std::move(entry));
  }
  return out;
}

// The mounts that keep the `held` entries below `root` in place (see
// bwrap_args), parents before children, each bound from a descriptor of
// what was judged: opened component by component, no link followed. A
// folder on the way that cannot be searched (its permission bits) is
// bound read-only whole: what lies below it cannot be judged, nor made
// searchable again by the command. False when more than kMaxHeld entries
// are asked for: not all of them could be kept, and the plan fails.
// Where the step makes the tree, what is left to bubblewrap is listed in
// `left` (each mount's path and its arguments' range in `a`).
struct LeftMount {
  fs::path path;
  std::size_t begin, end;
};
bool protect_entries(const fs::path& root, std::vector<Held> held, std::vector<std::string>& a,
                     std::vector<base::UniqueFd>& fds, std::vector<std::shared_ptr<void>>* kept_alive,
                     MountStep* step, std::vector<LeftMount>* left = nullptr) {
  // kBack: bound writable below the read-only home it was listed in;
  // kEmptyFile: an empty read-only file in place of a missing one.
  enum class Kind { kPin, kReadOnly, kPlaceholder, kBack, kEmptyFile };
  struct Mount {
    Kind kind;
    Judged what;  // no descriptor for a placeholder
    // A placeholder (a credential or brelm place's, a git folder's missing
    // hooks): made here in the folder `parent` under `name`
    // (placeholders.h), removed after the command.
    std::shared_ptr<base::UniqueFd> parent = nullptr;
    std::string name = {};
  };
  std::map<std::string, Mount, ByComponents> mounts;  // ordered: a parent sorts before its children
  auto add = [&](const std::string& p, Mount m) {
    auto [it, inserted] = mounts.try_emplace(p, std::move(m));
    // A read-only mount wins over a pin and over an entry bound back,
    // which wins over a pin.
    const bool keeps_out = it->second.kind != Kind::kPin && it->second.kind != Kind::kBack;
    if (!inserted && m.kind != Kind::kPin && !(m.kind == Kind::kBack && keeps_out)) it->second = std::move(m);
  };
  // The root, named once through /proc: every name below it is known
  // from the walk.
  Judged root_fd{std::make_shared<base::UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), {}};
  if (*root_fd.fd && ::fstat(root_fd.fd->get(), &root_fd.st) == 0) {
    if (std::optional<std::string> real = base::descriptor_path(root_fd.fd->get(), root_fd.st)) root_fd.real = *real;
  }
  const fs::path real_root = resolve_physical(root);
  // The root's name as the places below it are named (no slash at its end).
  std::string top = root.native();
  while (top.size() > 1 && top.ends_with('/')) top.pop_back();
  // The home's read-only mount and its entries bound back.
  auto keep_home = [&](const std::string& at, const Judged& home) {
    add(at, Mount{Kind::kReadOnly, home});
    for (auto& [entry, judged] : home_back_binds(home, at)) add(entry, Mount{Kind::kBack, std::move(judged)});
  };
  std::set<std::pair<std::string, Hold>> seen;
  // The folders on the way already opened and judged for an entry before:
  // the next entry below them walks on from the same descriptors (what the
  // mounts are made from), rather than opening each again.
  std::unordered_map<std::string, Judged> walked;
  std::vector<std::string> parts;
  // What a link's target adds, taken up once the entries asked for are
  // (the entry walked stays where it is meanwhile).
  std::vector<Held> targets;
  for (std::size_t n = 0; n < held.size() || !targets.empty(); ++n) {
    if (n == held.size()) {
      std::move(targets.begin(), targets.end(), std::back_inserter(held));
      targets.clear();
    }
    if (n == kMaxHeld) return false;
    const Held& entry = held[n];
    // Its names below the root: split at once where it is plainly below it
    // (most are), else as a path reads it.
    parts.clear();
    bool is_root = false, outside = false;
    const std::string& named = entry.path.native();
    const std::string_view below =
        at_or_below(named, top) ? std::string_view(named).substr(std::min(named.size(), top.size() + (top == "/" ? 0 : 1)))
                                : std::string_view();
    if (named == top || named == root.native()) {
      is_root = true;
    } else if (plain_relative(below)) {
      for (std::size_t at = 0; at <= below.size();) {
        const std::size_t end = std::min(below.find('/', at), below.size());
        parts.emplace_back(below.substr(at, end - at));
        at = end + 1;
      }
    } else {
      const fs::path rel = entry.path.lexically_relative(root);
      is_root = rel.empty() || rel == ".";
      outside = !is_root && (*rel.begin() == ".." || *rel.begin() == ".");
      for (const fs::path& part : rel) parts.push_back(part.string());
    }
    if (*root_fd.fd && entry.hold == Hold::kHome && is_root) {
      keep_home(top, root_fd);  // the workspace is the home
      continue;
    }
    if (*root_fd.fd && entry.home_whole && is_root) {
      add(top, Mount{Kind::kReadOnly, root_fd});
      continue;
    }
    if (!*root_fd.fd || is_root || outside || parts.empty() || !seen.insert({named, entry.hold}).second) {
      continue;
    }
    std::vector<std::pair<std::string, Mount>> pins;  // made only when the entry gets its mount
    pins.reserve(parts.size());
    Judged parent = root_fd;
    std::string at = top;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string folder = at;
      at = joined(at, parts[i]);
      const bool last = i + 1 == parts.size();
      if (!last) {
        if (auto it = walked.find(at); it != walked.end()) {
          pins.emplace_back(at, Mount{Kind::kPin, it->second});
          parent = it->second;
          continue;
        }
      }
      Judged fd{std::make_shared<base::UniqueFd>(), physical_below(parent, parts[i])};
      struct stat& st = fd.st;
      // The last name, which the step records by name and inode, needs no
      // descriptor of its own there: its lstat judges it (a home is listed
      // through its descriptor, and without the step bubblewrap binds
      // descriptors). With no descriptor holding it, a file removed and
      // made anew by the start may get the number judged: whatever file or
      // folder stands at the name then is bound read-only all the same,
      // which is what the entry asks, and a link there fails the start.
      const bool by_name = last && step != nullptr && !fd.real.empty() && entry.hold != Hold::kHome;
      bool found = false;
      if (by_name) {
        found = ::fstatat(parent.fd->get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      } else {
        fd.fd->reset(::openat(parent.fd->get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        found = static_cast<bool>(*fd.fd);
      }
      std::optional<Mount> mount;
      bool pins_only = false;
      if (!found && errno != ENOENT && errno != ELOOP && i > 0) {
        // Out of sight (this folder cannot be searched, or an error): what
        // cannot be seen is kept, the folder whole read-only.
        pins.pop_back();
        for (auto& [pin, m] : pins) add(pin, std::move(m));
        add(folder, Mount{Kind::kReadOnly, parent});
        break;
      }
      if (!found || (!by_name && ::fstat(fd.fd->get(), &st) != 0)) {
        const bool place = entry.hold == Hold::kPlace || entry.hold == Hold::kAncestors;
        if (place && entry.file && last) {
          mount = Mount{Kind::kEmptyFile, {}, parent.fd, parts[i]};
        } else if (place) {
          mount = Mount{Kind::kPlaceholder, {}, parent.fd, parts[i]};
        } else if (entry.hold == Hold::kEntry && last && (entry.placeholder_dir || gets_placeholder(parts))) {
          // Made here rather than by the sandbox, which would leave the
          // folder it makes in the user's git folder.
          mount = Mount{Kind::kPlaceholder, {}, parent.fd, parts[i]};
        }
      } else if (entry.hold == Hold::kHome && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) {
        // Swapped since it was resolved: the folder that holds it stays
        // read-only instead.
        for (auto& [pin, m] : pins) add(pin, std::move(m));
        add(folder, Mount{Kind::kReadOnly, parent});
        break;
      } else if (entry.hold == Hold::kHome && last) {
        for (auto& [pin, m] : pins) add(pin, std::move(m));
        keep_home(at, fd);
        break;
      } else if (S_ISLNK(st.st_mode)) {
        // A mount would land on the link's target, and the link itself
        // could still be replaced: where asked, its folder is bound
        // read-only instead, and what it leads to inside the workspace is
        // kept as well. Right at the top, a place's link keeps the whole
        // root read-only; a git entry's never does (the workspace's own
        // `.git` link is judged apart).
        if (last && entry.folder_if_link && (i > 0 || entry.hold == Hold::kPlace)) {
          if (i > 0) pins.pop_back();
          for (auto& [pin, m] : pins) add(pin, std::move(m));
          add(folder, Mount{Kind::kReadOnly, parent});
          std::error_code ec;
          const fs::path target = fs::canonical(at, ec);
          if (!ec && starts_with(target, real_root) && target != real_root) {
            targets.push_back(Held{root / target.lexically_relative(real_root), Hold::kEntry});
          }
        }
        break;
      } else if (!S_ISDIR(st.st_mode) || last) {
        if (entry.hold == Hold::kAncestors) {
          pins_only = last;
        } else {
          mount = Mount{Kind::kReadOnly, fd};
        }
      } else {
        pins.emplace_back(at, Mount{Kind::kPin, fd});
        walked.emplace(at, fd);
        parent = fd;
        continue;
      }
      if (mount || pins_only) {
        for (auto& [pin, m] : pins) add(pin, std::move(m));
        if (mount) add(at, *mount);
      }
      break;
    }
  }
  // Nothing below a read-only mount is made writable again, nor made at
  // all (a read-only one there would change nothing), but for a home's
  // entries bound back right below it: the deepest mount made so far that
  // holds a path decides. Parents sort before their children, so the
  // mounts made that hold the next path are a chain, kept as a stack (with
  // whether each is read-only).
  std::vector<std::pair<std::string, bool>> holders;
  for (auto& [p, m] : mounts) {
    while (!holders.empty() && !at_or_below(p, holders.back().first)) holders.pop_back();
    if (!holders.empty() && holders.back().second &&
        !(m.kind == Kind::kBack && holders.back().first == folder_of(p))) {
      continue;
    }
    const std::string& path = p;
    holders.emplace_back(p, m.kind != Kind::kPin && m.kind != Kind::kBack);
    if (m.parent && kept_alive != nullptr) {
      // Made here and bound read-only: nothing left once the command ends.
      auto made = PlacePlaceholder::hold(m.parent->get(), folder_of(p), m.name, m.kind == Kind::kEmptyFile);
      if (base::UniqueFd bound = made ? made->bind_fd() : base::UniqueFd(); bound) {
        kept_alive->push_back(std::move(made));
        // Made by the step where it makes the tree: in their order among
        // the masks it makes too (one it cannot record goes to bubblewrap,
        // as below).
        if (step != nullptr && step->makes_tree()) {
          if (step->size() == MountStep::kMaxMounts) return false;
          if (step->add(bound.get(), true)) continue;
        }
        if (left != nullptr) left->push_back(LeftMount{p, a.size(), a.size() + 3});
        a.insert(a.end(), {"--ro-bind-fd", pass(fds, std::move(bound)), path});
        continue;
      }
    }
    // Binds of what was judged go to the mount step where there is one
    // (one whose name no longer reads is left to bubblewrap, which fails
    // on it as well).
    const bool judged = m.what.fd && (*m.what.fd || !m.what.real.empty());
    if (step != nullptr && judged && (m.kind == Kind::kPin || m.kind == Kind::kBack || m.kind == Kind::kReadOnly)) {
      if (step->size() == MountStep::kMaxMounts) return false;
      const bool read_only = m.kind == Kind::kReadOnly;
      if (m.what.real.empty() ? step->add(m.what.fd->get(), read_only) : step->add(m.what.st, m.what.real, read_only)) {
        continue;
      }
      // Judged by name only, with no descriptor for bubblewrap to bind.
      if (!*m.what.fd) return false;
    }
    if (left != nullptr) left->push_back(LeftMount{p, a.size(), a.size()});
    switch (m.kind) {
      case Kind::kPin:
      case Kind::kBack: a.insert(a.end(), {"--bind-fd", pass(fds, std::move(*m.what.fd)), path}); break;
      case Kind::kReadOnly: a.insert(a.end(), {"--ro-bind-fd", pass(fds, std::move(*m.what.fd)), path}); break;
      case Kind::kPlaceholder: a.insert(a.end(), {"--tmpfs", path, "--remount-ro", path}); break;
      case Kind::kEmptyFile:
        if (auto empty = pipe_with("")) a.insert(a.end(), {"--ro-bind-data", pass(fds, std::move(*empty)), path});
        break;
    }
    if (left != nullptr) left->back().end = a.size();
  }
  return true;
}

// A home holding more entries keeps its denied entries masked one by one.
constexpr std::size_t kMaxHomeEntries = 256;

// The agent's home without its `denied` entries (names): an empty folder
// in its place, every other entry bound back read-only from a descriptor
// of what was listed (a link made again as a link, which resolves inside
// the sandbox, where what it may lead to is masked); the caller makes the
// folder read-only once everything inside it is mounted. A mask bound onto
// a file goes with the file: the file that a write renames over it (every
// write of the settings, the summaries or a credential replaces its file)
// takes its place unmasked in the sandbox, and one replaced while
// bubblewrap sets up fails the start. An entry the sandbox makes itself is
// replaced by nobody. A write's temporary (a name ending in ".tmp", as
// every writer of the home names them) is left out: bound back, it would
// be the new file once renamed. Adds nothing (false) when the folder
// cannot be listed or holds more than kMaxHomeEntries others (or 16 times
// as many entries in all). With a `step` (one that makes the tree), the
// step makes it all (`null`: the null device it masks with); `unrecorded`
// is set when it could not record a mount.
bool seal_home(const fs::path& home, const std::set<std::string>& denied, std::vector<std::string>& a,
               std::vector<base::UniqueFd>& fds, MountStep* step, int null, bool& unrecorded) {
  base::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The listing is bounded too: beyond the entries kept, room for the
  // denied ones and for writes' temporaries.
  std::vector<base::DirEntry> listed;
  bool cut_short = false;
  if (!dir || !base::read_dir_entries(dir.get(), listed, 16 * kMaxHomeEntries, &cut_short) || cut_short) {
    return false;
  }
  struct Entry {
    std::string name;
    base::UniqueFd fd;                // what is bound back
    std::optional<std::string> link;  // or the target of a link
  };
  std::vector<Entry> entries;
  bool fits = true;
  for (base::DirEntry& e : listed) {
    std::string& name = e.name;
    if (name.ends_with(".tmp") || denied.contains(name)) continue;
    if (entries.size() == kMaxHomeEntries) {
      fits = false;
      break;
    }
    base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;  // gone since it was listed
    Entry entry{std::move(name), {}, std::nullopt};
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) == target.size()) continue;
      target.resize(static_cast<std::size_t>(n));
      entry.link = std::move(target);
    } else {
      entry.fd = std::move(fd);
    }
    entries.push_back(std::move(entry));
  }
  if (!fits) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  if (step != nullptr) {
    if (!step->add_mask(dir.get(), null)) {
      unrecorded = true;
      return true;
    }
    for (Entry& e : entries) {
      if (!(e.link ? step->add_link(*e.link, home / e.name) : step->add_grant(e.fd.get()))) unrecorded = true;
    }
    return true;
  }
  a.insert(a.end(), {"--tmpfs", home.string()});
  for (Entry& e : entries) {
    const std::string dest = (home / e.name).string();
    if (e.link) {
      a.insert(a.end(), {"--symlink", *e.link, dest});
    } else {
      a.insert(a.end(), {"--ro-bind-fd", pass(fds, std::move(e.fd)), dest});
    }
  }
  return true;
}

// A pipe holding `data` whole, its writing end closed.
base::Result<base::UniqueFd, std::string> pipe_with(std::string_view data) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail("pipe: " + std::system_category().message(errno));
  base::UniqueFd read_end(ends[0]), write_end(ends[1]);
  // A pipe holds 64 KiB before a reader must come; the filter is a few
  // hundred bytes.
  if (data.size() > 65536 ||
      ::write(write_end.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return base::Fail(std::string("writing the system-call filter to its pipe failed"));
  }
  return read_end;
}

}  // namespace

base::Result<std::vector<std::string>, std::string> bwrap_args(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, std::vector<base::UniqueFd>& fds,
    const BwrapExtras& extras) {
  auto filter = pipe_with(confined_syscall_filter_bytes(FilterScope::kNamespaced, extras.sockets));
  if (!filter) return base::Fail(std::move(filter).error());
  const fs::path w = canonical_or_same(root);
  const bool writable = mode == SandboxMode::kWorkspaceWrite;
  const std::optional<fs::path> agent_temp = writable ? agent_temp_dir() : std::nullopt;
  std::vector<fs::path> temp_roots;
  if (writable && !agent_temp) {
    for (const fs::path& t : writable_roots(mode, std::nullopt)) {
      std::error_code ec;
      if (fs::is_directory(t, ec)) temp_roots.push_back(t);
    }
  }
  // Where the mount step runs, it makes the command's whole tree (its
  // header), unless a writable place is named through a link (bubblewrap
  // binds it where the link leads) or lies below /dev (the step's /dev
  // would cover it).
  auto step_can_attach = [](const fs::path& p) { return !starts_with(p, "/dev") && canonical_or_same(p) == p; };
  auto outside_step = [&](const fs::path& p) {
    const fs::path physical = canonical_or_same(p);
    return p.is_absolute() && !starts_with(physical, "/dev") && !starts_with(physical, resolve_physical("/tmp")) &&
           !(agent_temp && starts_with(physical, *agent_temp));
  };
  if (extras.step != nullptr && extras.runner_path && outside_step(*extras.runner_path) && step_can_attach(root) &&
      (!agent_temp || step_can_attach(*agent_temp)) && std::all_of(temp_roots.begin(), temp_roots.end(), step_can_attach)) {
    extras.step->make_tree();
  }
  const bool tree = extras.step != nullptr && extras.step->makes_tree();
  // Under root the user namespace alone would leave the command every
  // capability inside it; dropping them all is what makes `umount` of a
  // mask or a remount of / fail, for root and others alike. No
  // "--new-session": the caller's own session keeps the terminal away, and
  // the namespace's init must stay in the group that a stop kills (header).
  std::vector<std::string> a;
  if (tree) {
    a = {"--dev-bind", "/", "/"};
  } else {
    a = {"--ro-bind", "/", "/", "--dev", "/dev"};
  }
  // The machine's System V objects and message queues (shared memory the
  // user's programs write, their semaphores) are out of reach, and what a
  // command makes of them ends with it.
  a.insert(a.end(), {"--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--unshare-pid", "--unshare-net",
                     "--unshare-ipc", "--proc", "/proc"});
  // The kernel lets the machine's root write its settings under /proc/sys
  // by the owner's bits alone, without a capability and from any
  // namespace (kernel.core_pattern, kernel.modprobe: programs the kernel
  // runs outside as root); bubblewrap keeps only /proc's other old entries
  // from commands. Read-only for root's commands (their contents are the
  // same through any /proc: each setting is the reader's own namespace's).
  if (may_be_machine_root()) a.insert(a.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
  a.insert(a.end(), {"--die-with-parent", "--seccomp", pass(fds, std::move(*filter))});
  if (extras.status != nullptr) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail("pipe: " + std::system_category().message(errno));
    extras.status->reset(ends[0]);
    a.insert(a.end(), {"--json-status-fd", pass(fds, base::UniqueFd(ends[1]))});
  }
  // What lies in the machine's /tmp is out of sight under the agent's
  // folder (but for the workspace, bound again at its name): nothing there
  // is masked or granted. The home's own denied entries go with the home
  // (seal_home), unless the home holds the workspace or is masked whole or
  // out of sight.
  const fs::path machine_tmp = resolve_physical("/tmp");
  auto hidden = [&](const fs::path& d) { return agent_temp && starts_with(d, machine_tmp) && !starts_with(d, w); };
  std::optional<fs::path> seal;
  std::set<std::string> home_denied;
  if (extras.home) {
    const fs::path h = canonical_or_same(*extras.home);
    bool apart = !starts_with(w, h) && !hidden(h);
    for (const fs::path& d : deny_read) {
      if (starts_with(h, d)) apart = false;
      if (d.parent_path() == h) home_denied.insert(d.filename().string());
    }
    if (apart && !home_denied.empty()) seal = h;
  }
  // Where the step makes the tree, it makes the masks, the sealed home and
  // the read grants too (bubblewrap would read its whole mount table again
  // after each), in the same order; but for masks in /proc or /dev
  // (bubblewrap mounts its own there), which leave them all to bubblewrap.
  auto in_own_places = [](const fs::path& p) { return starts_with(p, "/proc") || starts_with(p, "/dev"); };
  const bool step_masks = tree && std::none_of(deny_read.begin(), deny_read.end(), in_own_places);
  base::UniqueFd null_device;
  if (step_masks) {
    null_device.reset(::open("/dev/null", O_PATH | O_CLOEXEC));
    if (!null_device) return base::Fail("/dev/null: " + std::system_category().message(errno));
  }
  bool mask_unrecorded = false;
  std::vector<fs::path> step_masked;  // the places the step masks
  std::vector<LeftMount> left;        // the mounts of the entries left to bubblewrap
  // A mask refuses writes as it refuses reads: an empty folder made
  // read-only once everything inside it is mounted (a read grant may be),
  // or the null device, which a mount without devices cannot open.
  std::vector<fs::path> masked_folders;
  auto mask = [&](const fs::path& d) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) return;  // bwrap cannot mask what is not there
    if (extras.masked != nullptr) extras.masked->push_back(d);
    if (step_masks) {
      // What the name leads to, as bubblewrap would follow it; gone since,
      // there is nothing to mask.
      base::UniqueFd fd(::open(d.c_str(), O_PATH | O_CLOEXEC));
      if (fd && !extras.step->add_mask(fd.get(), null_device.get())) mask_unrecorded = true;
      if (fd) step_masked.push_back(canonical_or_same(d));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--tmpfs", d.string()});
      masked_folders.push_back(d);
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", d.string()});
    }
  };
  // The writable roots: the agent's temporary folder at /tmp (or the real
  // temporary directories), so that a command sees the files the other
  // tools wrote there and they see its files, then the workspace with its
  // protected entries. Masks inside a writable root come after them, which
  // would otherwise expose them again.
  auto inside_writable = [&](const fs::path& d) {
    if (!writable) return false;
    if (starts_with(d, w)) return true;
    return std::any_of(temp_roots.begin(), temp_roots.end(),
                       [&](const fs::path& t) { return starts_with(d, t); });
  };
  bool sealed = false;
  // The masks of one side of the writable roots: the sealed home's first,
  // then what lies inside it.
  auto masks = [&](bool in_writable) {
    if (seal && inside_writable(*seal) == in_writable &&
        seal_home(*seal, home_denied, a, fds, step_masks ? extras.step : nullptr, null_device.get(), mask_unrecorded)) {
      sealed = true;
      (step_masks ? step_masked : masked_folders).push_back(*seal);
    }
    for (const fs::path& d : deny_read) {
      if (inside_writable(d) != in_writable || hidden(d) || (sealed && d.parent_path() == *seal)) continue;
      mask(d);
    }
  };
  masks(false);
  if (writable) {
    // What each writable root keeps in place: the workspace what lies in
    // it, a temporary directory the rest of what lies in it. The read-only
    // places and the masks are resolved; the workspace's entries are named
    // as the plan names the root.
    auto below = [&](const fs::path& top, const fs::path& named_top, bool workspace, std::vector<Held>& out) {
      auto keeps = [&](const fs::path& p) { return starts_with(p, top) && (workspace || !starts_with(p, w)); };
      auto file = [&](const fs::path& p) {
        return std::any_of(extras.read_only_files.begin(), extras.read_only_files.end(),
                           [&](const fs::path& f) { return same_path(f, p); });
      };
      for (const fs::path& p : extras.read_only) {
        // A place named through a symbolic link (a settings file that is
        // one) keeps the link from being replaced too.
        if (keeps(p)) out.push_back(Held{named_top / p.lexically_relative(top), Hold::kPlace, false, true, file(p)});
      }
      for (const fs::path& d : deny_read) {
        if (keeps(d)) out.push_back(Held{named_top / d.lexically_relative(top), Hold::kAncestors, false, false, file(d)});
      }
      for (const UserHome& h : homes_in(extras.user_homes)) {
        // A home whose start-up links were not all seen is kept whole.
        if (keeps(h.home)) {
          out.push_back(h.seen_whole ? Held{named_top / h.home.lexically_relative(top), Hold::kHome}
                                     : Held{named_top / h.home.lexically_relative(top), Hold::kPlace, false, false,
                                            false, true});
          // What the environment names there (a folder on PATH): missing at
          // the top, the read-only home keeps it from being made.
          for (const fs::path& place : h.environment_places) {
            const Hold hold = place.parent_path() == h.home ? Hold::kEntry : Hold::kPlace;
            out.push_back(Held{named_top / place.lexically_relative(top), hold, false, /*folder_if_link=*/true});
          }
        }
        // What a start-up link leads to, wherever the home lies: a
        // workspace of dotfiles holds the user's .bashrc.
        for (const fs::path& target : h.link_targets) {
          if (keeps(target)) out.push_back(Held{named_top / target.lexically_relative(top), Hold::kEntry});
        }
      }
    };
    // A writable place, made by the step where it makes the tree (one
    // that cannot be opened is left to bubblewrap, which fails on it; one
    // that the step cannot record fails the plan, rather than come out of
    // the read-only tree read-only).
    auto bind = [&](const fs::path& source, const fs::path& at) {
      if (tree) {
        base::UniqueFd fd(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd) return extras.step->add_root(fd.get(), at);
      }
      a.insert(a.end(), {"--bind", source.string(), at.string()});
      return true;
    };
    const std::string unrecorded = "a writable place of the sandbox changed while it was planned";
    if (agent_temp && !bind(*agent_temp, "/tmp")) return base::Fail(unrecorded);
    for (const fs::path& t : temp_roots) {
      if (!bind(t, t)) return base::Fail(unrecorded);
      std::vector<Held> held;
      below(t, t, false, held);
      if (!protect_entries(t, std::move(held), a, fds, extras.held, extras.step, &left)) {
        return base::Fail(std::string(kTooManyKept));
      }
    }
    if (!bind(root, root)) return base::Fail(unrecorded);
    // The git entries first: an entry listed twice is kept as first listed.
    std::vector<Held> held;
    for (const ProtectedEntry& e : extras.entries) {
      held.push_back(Held{e.path, Hold::kEntry, e.placeholder_dir, e.folder_if_link});
    }
    for (const fs::path& p : protected_paths) held.push_back(Held{p, Hold::kEntry});
    below(w, root, true, held);
    if (!protect_entries(root, std::move(held), a, fds, extras.held, extras.step, &left)) {
      return base::Fail(std::string(kTooManyKept));
    }
    masks(true);
  }
  for (const fs::path& grant : extras.read_grants) {
    if (!names_regular_file(grant) || hidden(grant)) continue;
    if (step_masks && !in_own_places(grant)) {
      base::UniqueFd fd(::open(grant.c_str(), O_PATH | O_CLOEXEC));
      if (fd && !extras.step->add_grant(fd.get())) mask_unrecorded = true;
      continue;
    }
    a.insert(a.end(), {"--ro-bind", grant.string(), grant.string()});
  }
  // bubblewrap mounts after the step has made everything: an entry's
  // mount left to it inside a place the step masked (a placeholder for a
  // git folder's missing hooks) would land in the read-only mask, where
  // made in order it would have been covered by it. It goes, unless a
  // writable place attached over the mask holds it.
  std::vector<fs::path> roots = temp_roots;
  roots.push_back(w);
  auto covered = [&](const fs::path& at) {
    return std::any_of(step_masked.begin(), step_masked.end(), [&](const fs::path& m) {
      return starts_with(at, m) && std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) {
               return r != m && starts_with(r, m) && starts_with(at, r);
             });
    });
  };
  // Nothing masked covers nothing: no entry's real path is needed then.
  for (auto it = left.rbegin(); !step_masked.empty() && it != left.rend(); ++it) {
    if (covered(canonical_or_same(it->path))) {
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(it->begin), a.begin() + static_cast<std::ptrdiff_t>(it->end));
    }
  }
  // A mask or grant the step could not record would leave the place open.
  if (mask_unrecorded) {
    return base::Fail(extras.step->size() == MountStep::kMaxMounts
                          ? std::string(kTooManyKept)
                          : std::string("a masked place of the sandbox changed while it was planned"));
  }
  for (const fs::path& d : masked_folders) a.insert(a.end(), {"--remount-ro", d.string()});
  return a;
}

std::string seatbelt_profile(SandboxMode mode, const fs::path& root,
                             const std::vector<fs::path>& deny_read,
                             const std::vector<fs::path>& protected_paths,
                             const std::vector<fs::path>& read_grants) {
  auto rule = [](std::string_view open, const fs::path& p) {
    return std::string(open) + " \"" + text_of(p) + "\"))\n";
  };
  std::string profile(kSeatbeltBaseProfile);
  profile += "\n";
  profile += kSeatbeltDeviceWrites;
  for (const fs::path& r : writable_roots(mode, root)) profile += rule("(allow file-write* (subpath", r);
  for (const fs::path& d : deny_read) profile += rule("(deny file-read* (subpath", d);
  for (const fs::path& p : protected_paths) profile += rule("(deny file-write* (subpath", p);
  for (const fs::path& g : read_grants) profile += rule("(allow file-read* (literal", g);
  return profile;
}

namespace {

// A folder on the way to a kept place holding more entries is granted none.
constexpr std::size_t kMaxLandlockEntries = 4096;

// What Landlock grants writes beneath in place of the writable `roots`.
// Landlock only grants, and a grant holds for everything beneath it, so a
// root that holds one of the user's `homes` or one of the `kept` places
// (brelm's homes and configuration files, the credential places; existing
// or not) gives way to the entries beside them: in each folder on the way
// down from the root to a kept place or a home, every other entry is
// granted on its own and the folder itself nothing, so that no new entry
// can be made there; in a home, its entries but its start-up places (and
// what a link among them leads to, UserHome::link_targets; a home whose
// walk was not whole is kept whole). A
// workspace that is the home itself keeps its other entries writable; one
// holding a kept place at its top makes no new entry at its top.
std::vector<fs::path> landlock_writable(const std::vector<fs::path>& roots, const std::vector<UserHome>& homes,
                                        const std::vector<fs::path>& kept) {
  std::vector<fs::path> out;
  for (const fs::path& r : roots) {
    // A home kept whole (not all of its start-up links were seen) that is
    // the root leaves nothing of it granted.
    if (std::any_of(homes.begin(), homes.end(), [&](const UserHome& h) { return !h.seen_whole && same_path(h.home, r); })) {
      continue;
    }
    std::set<fs::path> held, folders, home_set;
    for (const UserHome& h : homes) {
      if (starts_with(h.home, r)) {
        (h.seen_whole ? home_set : held).insert(h.home);
        // What the environment names in a home the root holds (a folder on
        // PATH) is kept as its start-up places are.
        held.insert(h.environment_places.begin(), h.environment_places.end());
      }
      // What a start-up link of a home leads to inside the root is kept,
      // wherever the home lies.
      for (const fs::path& target : h.link_targets) {
        if (starts_with(target, r) && !same_path(target, r)) held.insert(target);
      }
    }
    for (const fs::path& k : kept) {
      // A place that holds the root leaves the root to the user's choice.
      if (starts_with(k, r) && !same_path(k, r)) held.insert(k);
    }
    if (home_set.empty() && held.empty()) {
      out.push_back(r);
      continue;
    }
    std::set<fs::path> way;  // the folders above a kept place or a home, the root included
    auto climb = [&](const fs::path& from) {
      for (fs::path p = from.parent_path(); starts_with(p, r); p = p.parent_path()) {
        if (!way.insert(p).second || same_path(p, r) || p == p.root_path()) break;
      }
    };
    for (const fs::path& h : home_set) climb(h);
    for (const fs::path& k : held) climb(k);
    folders = way;
    folders.insert(home_set.begin(), home_set.end());
    for (const fs::path& folder : folders) {
      // A kept place or a start-up place of a home above leaves it kept.
      if (std::any_of(held.begin(), held.end(), [&](const fs::path& k) { return starts_with(folder, k) && folder != k; }) ||
          std::any_of(home_set.begin(), home_set.end(), [&](const fs::path& h) {
            return starts_with(folder, h) && folder != h && is_start_up_name(folder.lexically_relative(h).begin()->native());
          })) {
        continue;
      }
      base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::vector<base::DirEntry> listed;
      bool cut_short = false;
      if (!dir || !base::read_dir_entries(dir.get(), listed, kMaxLandlockEntries, &cut_short) || cut_short) continue;
      const bool home = home_set.contains(folder);
      for (const base::DirEntry& e : listed) {
        const fs::path entry = folder / e.name;
        if (way.contains(entry) || held.contains(entry) ||
            home_set.contains(entry) || (home && is_start_up_name(e.name))) {
          continue;
        }
        out.push_back(entry);
      }
    }
  }
  return out;
}

}  // namespace

base::Result<ConfinementPlan, std::string> confine_with(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, const std::vector<fs::path>& read_grants,
    std::vector<std::string> argv, std::optional<SandboxRunner> runner, const ConfineOptions& options) {
  const std::vector<fs::path>& read_only = options.read_only;
  if (mode == SandboxMode::kDangerFullAccess) {
    return ConfinementPlan{std::move(argv), {}, false, SandboxRunner::kNone, {}, {}, {}};
  }
  if (!runner) {
    return base::Fail("sandbox runner unavailable for " + std::string(mode_name(mode)) +
                      " -- refusing to run unconfined");
  }
  const std::vector<fs::path> d = options.deny_read_resolved ? deny_read : resolve_deny_read(root, deny_read);
  std::vector<fs::path> g;
  for (const fs::path& grant : read_grants) g.push_back(canonical_or_same(grant));
  switch (*runner) {
    case SandboxRunner::kNone:
      return base::Fail(std::string("sandbox runner is None but mode is confined -- internal error"));
    case SandboxRunner::kWindowsAcl:
      return base::Fail(std::string(
          "Windows ACL runner is only available on Windows -- refusing to run unconfined"));
    case SandboxRunner::kSeatbelt: {
      const auto roots = writable_roots(mode, root);
      // Seatbelt denies writes below a place wherever it lies; one that
      // holds the workspace would take the workspace with it.
      std::vector<fs::path> kept = protected_paths;
      const fs::path w = canonical_or_same(root);
      for (const fs::path& p : read_only) {
        if (!starts_with(w, p)) kept.push_back(p);
      }
      // A home of the user inside the workspace keeps its start-up places:
      // its hidden entries by a pattern (a missing one can be made by no
      // name), the others and what the links lead to by path.
      std::string home_rules;
      std::vector<fs::path> homes_inside;
      for (const UserHome& user_home : homes_in(options.user_homes)) {
        const fs::path& h = user_home.home;
        if (!starts_with(h, w)) continue;
        if (!user_home.seen_whole) {
          kept.push_back(h);
          continue;
        }
        homes_inside.push_back(h);
        std::string pattern;
        for (char c : text_of(h)) {
          if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) pattern += '\\';
          pattern += c;
        }
        home_rules += "(deny file-write* (regex #\"^" + pattern + "/\\.[^/]+\"))\n";
        if (!user_home.fold_case) {
          for (const char* name : {"bin", "node_modules", "Library"}) kept.push_back(h / name);
          continue;
        }
        // Where the volume ignores case, "BIN" is "bin": each letter either way.
        for (std::string_view name : {"bin", "node_modules", "Library"}) {
          std::string either;
          for (char c : name) {
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            either += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
          }
          home_rules += "(deny file-write* (regex #\"^" + pattern + "/" + either + "(/|$)\"))\n";
        }
      }
      for (const UserHome& h : homes_in(options.user_homes)) {
        for (const fs::path& target : h.link_targets) {
          if (starts_with(target, w) && !same_path(target, w)) kept.push_back(target);
        }
      }
      auto offends = [](const fs::path& p) {
        std::string t = text_of(p);
        return t.find(')') != std::string::npos || t.find('"') != std::string::npos;
      };
      std::vector<fs::path> check = roots;
      check.insert(check.end(), d.begin(), d.end());
      check.insert(check.end(), roots.begin(), roots.end());
      check.insert(check.end(), g.begin(), g.end());
      check.insert(check.end(), kept.begin(), kept.end());
      check.insert(check.end(), homes_inside.begin(), homes_inside.end());
      {
        for (const fs::path& p : check) {
          if (offends(p)) {
            return base::Fail("seatbelt: refusing to build a profile from a path with SBPL "
                              "metacharacters: " + text_of(p));
          }
        }
      }
      std::vector<std::string> out = {"/usr/bin/sandbox-exec", "-p",
                                      seatbelt_profile(mode, root, d, kept, g) + home_rules, "--"};
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, {}, {}, {}};
    }
    case SandboxRunner::kBwrap: {
      if (confined_syscall_filter().empty()) return base::Fail(std::string(kNoFilter));
      std::vector<base::UniqueFd> fds;
      base::UniqueFd status;
      std::vector<fs::path> masked;
      BwrapExtras extras;
      extras.masked = &masked;
      extras.read_only = read_only;
      extras.read_grants = g;
      extras.entries = options.entries;
      extras.sockets = options.sockets;
      extras.status = &status;
      extras.home = options.home;
      extras.user_homes = options.user_homes;
      extras.read_only_files = options.read_only_files;
      std::vector<std::shared_ptr<void>> held;
      extras.held = &held;
      std::shared_ptr<MountStep> step;
      if (options.mount_step && mode == SandboxMode::kWorkspaceWrite && mount_step_available()) {
        step = std::make_shared<MountStep>();
        extras.step = step.get();
        // Found along PATH as every start finds it, before the step covers
        // anything.
        if (auto found = process::resolve_program("bwrap", process::current_environment(), std::nullopt)) {
          extras.runner_path = fs::path(*found);
        }
      }
      auto args = bwrap_args(mode, root, d, protected_paths, fds, extras);
      if (!args) return base::Fail(std::move(args).error());
      std::vector<std::string> out = {step && step->makes_tree() ? extras.runner_path->string() : "bwrap"};
      for (auto& s : *args) out.push_back(std::move(s));
      // The agent's temporary folder has another name inside.
      if (options.workdir && mode == SandboxMode::kWorkspaceWrite) {
        const std::optional<fs::path> temp = agent_temp_dir();
        if (temp && starts_with(*options.workdir, *temp) && !starts_with(*options.workdir, resolve_physical(root))) {
          out.insert(out.end(), {"--chdir", (fs::path("/tmp") / options.workdir->lexically_relative(*temp)).lexically_normal().string()});
        }
      }
      out.push_back("--");
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      ConfinementPlan plan{std::move(out), denial_markers_for(*runner), false, *runner, std::move(fds),
                           std::move(status), {}, std::move(held)};
      plan.masked = std::move(masked);
      if (step && !step->empty()) plan.mount_step = std::move(step);
      return plan;
    }
    case SandboxRunner::kLandlock: {
      // The child restricts itself: protected entries inside the workspace
      // stay writable, among what landlock_warning names.
      std::vector<fs::path> kept = d;
      kept.insert(kept.end(), read_only.begin(), read_only.end());
      kept.insert(kept.end(), options.read_only_files.begin(), options.read_only_files.end());
      auto restriction = landlock_restriction(landlock_writable(writable_roots(mode, root), homes_in(options.user_homes), kept),
                                              d, options.sockets);
      if (!restriction) return base::Fail(std::move(restriction).error());
      return ConfinementPlan{std::move(argv), denial_markers_for(*runner), true, *runner, {}, {},
                             std::make_shared<const LandlockRestriction>(std::move(*restriction))};
    }
  }
  return base::Fail(std::string("unknown sandbox runner"));
}

std::optional<std::string> classify_denial(std::string_view stderr_text,
                                           const std::vector<std::string>& markers) {
  if (markers.empty()) return std::nullopt;
  const std::string text = lower(stderr_text);
  for (const std::string& m : markers) {
    if (text.find(m) != std::string::npos) return "sandbox denied (matched: " + m + ")";
  }
  return std::nullopt;
}

bool runner_started(int status_fd) {
  // A few short JSON documents: the child's pid and namespaces at once,
  // the command's exit once it ends.
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{status_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(status_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  return text.find("\"exit-code\"") != std::string::npos;
}

std::optional<std::string> classify_runner_failure(SandboxRunner runner, bool exited_normally,
                                                   int exit_code, std::string_view stderr_text,
                                                   std::optional<bool> started) {
  if (runner == SandboxRunner::kBwrap) {
    if (!started || *started || !exited_normally || exit_code != 1) return std::nullopt;
    // Its own lines ("bwrap: ..."), nothing else: the command never ran.
    std::string words;
    std::size_t start = 0;
    while (start < stderr_text.size() && words.size() < 2000) {
      std::size_t end = stderr_text.find('\n', start);
      std::string_view line = stderr_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty()) {
        if (!words.empty()) words += "; ";
        words += line;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (words.empty()) words = "bwrap exited with status 1";
    return "the sandbox runner failed before the command ran: " + words;
  }
  if (runner != SandboxRunner::kWindowsAcl || !exited_normally || exit_code != 127) return std::nullopt;
  constexpr std::string_view kTag = "windows-acl-run: ";
  std::size_t start = 0;
  while (start <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    std::string_view line = stderr_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto at = line.find(kTag); at != std::string_view::npos) {
      return "the sandbox runner failed before the command ran: " + std::string(line.substr(at + kTag.size()));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

base::Result<ConfinementPlan, std::string> confine_isolated(std::vector<std::string> argv,
                                                            std::optional<SandboxRunner> runner,
                                                            const std::vector<fs::path>& deny_read,
                                                            const std::optional<fs::path>& home) {
  if (!runner) {
    return base::Fail(std::string("sandbox runner unavailable for isolated process -- refusing to run unconfined"));
  }
  switch (*runner) {
    case SandboxRunner::kNone: return ConfinementPlan{std::move(argv), {}, true, SandboxRunner::kNone, {}, {}, {}};
    case SandboxRunner::kSeatbelt: {
      std::vector<std::string> out = {"/usr/bin/sandbox-exec", "-p",
                                      std::string(kSeatbeltIsolatedProfile) + std::string(kSeatbeltDeviceWrites),
                                      "--"};
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, {}, {}, {}};
    }
    case SandboxRunner::kBwrap: {
      if (confined_syscall_filter().empty()) return base::Fail(std::string(kNoFilter));
      std::vector<base::UniqueFd> fds;
      BwrapExtras extras;
      extras.home = home;
      auto args = bwrap_args(SandboxMode::kReadOnly, "/", deny_read_beside("/", deny_read), {}, fds, extras);
      if (!args) return base::Fail(std::move(args).error());
      std::vector<std::string> out = {"bwrap"};
      for (auto& s : *args) out.push_back(std::move(s));
      out.insert(out.end(), {"--unshare-net", "--"});
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, std::move(fds), {}, {}};
    }
    case SandboxRunner::kLandlock: {
      // No writes at all, reads of the deny-read locations refused.
      auto restriction = landlock_restriction({}, deny_read_beside("/", deny_read));
      if (!restriction) return base::Fail(std::move(restriction).error());
      return ConfinementPlan{std::move(argv), denial_markers_for(*runner), true, *runner, {}, {},
                             std::make_shared<const LandlockRestriction>(std::move(*restriction))};
    }
    case SandboxRunner::kWindowsAcl:
      return base::Fail(std::string(
          "Windows ACL runner is only available on Windows -- refusing to run unconfined"));
  }
  return base::Fail(std::string("unknown sandbox runner"));
}

std::optional<SandboxRunner> probe_isolated_runner() {
  auto runner = probe_runner();
  if (!runner) return std::nullopt;
  auto plan = confine_isolated({"true"}, runner);
  if (!plan) return std::nullopt;
  // Landlock applies itself in the child; the plan's vector is plain `true`.
  if (!runs_cleanly(plan->argv, plan->runner_fds)) return std::nullopt;
  return runner;
}

// ---- Landlock ----

namespace {

// The kernel's structures as of ABI 6 (Debian 12's headers predate the
// network fields and the scopes).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

std::uint64_t write_access(int abi) {
  std::uint64_t a = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) a |= kFsRefer;
  if (abi >= 3) a |= kFsTruncate;
  return a;
}

// What of `access` applies to a file rather than a folder.
constexpr std::uint64_t kFileAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate;

// The devices a command reads, and of those the ones it writes.
constexpr std::string_view kReadableDevices[] = {"null", "zero", "full", "random", "urandom",
                                                 "fd", "stdin", "stdout", "stderr", "shm"};
constexpr std::string_view kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                                 "/dev/urandom"};

int kernel_last_cap() {
  base::UniqueFd fd(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
  char buf[16] = {};
  if (!fd || ::read(fd.get(), buf, sizeof buf - 1) <= 0) return 63;
  return std::atoi(buf);
}

class Rules {
 public:
  explicit Rules(int ruleset) : ruleset_(ruleset) {}
  // Grants `access` beneath `path` (opened without following a final link;
  // a link gets nothing: the access is judged where it leads). Nothing for
  // what does not exist. False on the kernel's refusal.
  bool grant(const fs::path& path, std::uint64_t access) {
    base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return !fd || grant_fd(fd.get(), access);
  }
  bool grant_at(int dir, const std::string& name, std::uint64_t access) {
    base::UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return !fd || grant_fd(fd.get(), access);
  }

 private:
  bool grant_fd(int fd, std::uint64_t access) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) access &= kFileAccess;
    if (access == 0) return true;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    return ::syscall(SYS_landlock_add_rule, ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  }
  int ruleset_;
};

// Grants reading files everywhere but in `denied` and in /dev (where only
// kReadableDevices are): each folder above a denied place is listed and
// every other entry of it granted on its own. Places inside `covered` (the
// writable roots, whose own grant includes reading) are left alone.
bool grant_reads_beside(Rules& rules, std::vector<fs::path> denied, const std::vector<fs::path>& covered) {
  auto inside_covered = [&](const fs::path& p) {
    return std::any_of(covered.begin(), covered.end(), [&](const fs::path& c) { return starts_with(p, c); });
  };
  std::erase_if(denied, [&](const fs::path& d) { return !d.is_absolute() || inside_covered(d); });
  denied.push_back("/dev");
  std::set<fs::path> refused(denied.begin(), denied.end());
  std::set<fs::path> above;  // the folders listed
  for (const fs::path& d : denied) {
    fs::path p = d.parent_path();
    for (;;) {
      above.insert(p);
      if (p == p.root_path()) break;
      p = p.parent_path();
    }
  }
  std::vector<base::DirEntry> entries;
  for (const fs::path& folder : above) {
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    entries.clear();
    // A folder cut short leaves the rest of its entries unreadable.
    base::read_dir_entries(dir.get(), entries, 20000);
    for (const base::DirEntry& e : entries) {
      const fs::path child = folder / e.name;
      if (refused.contains(child) || above.contains(child)) continue;
      if (!rules.grant_at(dir.get(), e.name, LANDLOCK_ACCESS_FS_READ_FILE)) return false;
    }
  }
  for (std::string_view device : kReadableDevices) {
    if (!rules.grant(fs::path("/dev") / device, LANDLOCK_ACCESS_FS_READ_FILE)) return false;
  }
  return true;
}

}  // namespace

int landlock_abi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

LandlockRestriction::LandlockRestriction(LandlockRestriction&& o) noexcept
    : ruleset_fd(std::exchange(o.ruleset_fd, -1)),
      abi(o.abi),
      last_cap(o.last_cap),
      syscall_filter(o.syscall_filter),
      notify_filter(o.notify_filter) {}
LandlockRestriction& LandlockRestriction::operator=(LandlockRestriction&& o) noexcept {
  if (this != &o) {
    if (ruleset_fd >= 0) ::close(ruleset_fd);
    ruleset_fd = std::exchange(o.ruleset_fd, -1);
    abi = o.abi;
    last_cap = o.last_cap;
    syscall_filter = o.syscall_filter;
    notify_filter = o.notify_filter;
  }
  return *this;
}
LandlockRestriction::~LandlockRestriction() {
  if (ruleset_fd >= 0) ::close(ruleset_fd);
}

int LandlockRestriction::apply_in_child(int notify_channel, int ruleset_at) const {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // Root keeps no capability through exec: its secure bits say so where it
  // may set them, its bounding set is emptied, and its own sets cleared
  // (with no_new_privs, an exec grants no more than the process holds).
  // An unprivileged process may change neither (EPERM) and has nothing to
  // drop.
  (void)::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (int cap = 0; cap <= last_cap; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL) return errno;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_at >= 0 ? ruleset_at : ruleset_fd, 0) != 0) return errno;
  if (ruleset_at >= 0) ::close(ruleset_at);  // a passed number outlives the exec otherwise
  if (int rc = install_syscall_filter(syscall_filter); rc != 0) return rc;
  if (!notify_filter.empty()) return install_notify_filter(notify_filter, notify_channel);
  return 0;
}

base::Result<LandlockRestriction, std::string> landlock_restriction(
    const std::vector<fs::path>& writable, const std::vector<fs::path>& deny_read, SocketRefusal sockets) {
  const int abi = landlock_abi();
  if (abi <= 0) return base::Fail(std::string("Landlock is not supported by this kernel"));
  const std::uint64_t writes = write_access(abi);
  RulesetAttr attr{writes | LANDLOCK_ACCESS_FS_READ_FILE, abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0,
                   abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  const std::size_t attr_size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (fd < 0) return base::Fail("landlock_create_ruleset: " + std::system_category().message(errno));
  LandlockRestriction r;
  r.ruleset_fd = static_cast<int>(fd);
  r.abi = abi;
  r.last_cap = kernel_last_cap();
  r.syscall_filter = confined_syscall_filter(FilterScope::kHost, sockets);
  if (r.syscall_filter.empty()) return base::Fail(std::string(kNoFilter));
  if (sockets == SocketRefusal::kBySupervisor) r.notify_filter = socket_notify_filter(FilterScope::kHost);
  ::fcntl(r.ruleset_fd, F_SETFD, FD_CLOEXEC);
  Rules rules(r.ruleset_fd);
  auto refused = [](const fs::path& p) {
    return base::Fail("landlock_add_rule " + p.string() + ": " + std::system_category().message(errno));
  };
  for (const fs::path& w : writable) {
    if (!rules.grant(w, writes | LANDLOCK_ACCESS_FS_READ_FILE)) return refused(w);
  }
  const std::uint64_t file_write = LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kFsTruncate : 0);
  for (std::string_view dev : kWritableDevices) {
    if (!rules.grant(fs::path(dev), file_write)) return refused(fs::path(dev));
  }
  // POSIX semaphores and shared memory live there.
  if (!writable.empty() && !rules.grant("/dev/shm", writes)) return refused("/dev/shm");
  if (!grant_reads_beside(rules, deny_read, writable)) return refused("(the folders above the deny-read locations)");
  return r;
}

}  // namespace brelm::security
