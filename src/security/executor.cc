#include "security/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/utf8.h"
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
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) out.push_back(resolve_physical(tmp));
  out.push_back(resolve_physical("/tmp"));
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

std::string landlock_partial_warning(bool denies_network) {
  std::string text =
      "sandbox: Landlock confines writes only -- deny-read paths and protected paths inside the "
      "workspace are not enforced";
  if (!denies_network) {
    text += ", and neither is the network (the kernel's Landlock ABI is below 4)";
  }
  return text;
}

namespace {

// A missing protected entry that gets an empty read-only directory in its
// place: the hooks of a repository, where git itself would have made one
// and whence it runs what it finds. (At the top of the workspace an empty
// mount point would stand in the way of `git clean -fdx` in every
// project.)
bool gets_placeholder(const fs::path& rel) {
  const std::vector<fs::path> parts(rel.begin(), rel.end());
  return parts.size() >= 2 && parts[parts.size() - 2] == ".git" && parts.back() == "hooks";
}

// Gives `fd` the next runner descriptor; its number as text.
std::string pass(std::vector<base::UniqueFd>& fds, base::UniqueFd fd) {
  fds.push_back(std::move(fd));
  return std::to_string(2 + fds.size());
}

// The mounts that keep the protected entries under `root` in place (see
// bwrap_args), parents before children, each bound from a descriptor of
// what was judged: opened component by component, no link followed.
void protect_entries(const fs::path& root, const std::vector<fs::path>& protected_paths,
                     std::vector<std::string>& a, std::vector<base::UniqueFd>& fds) {
  enum class Kind { kPin, kReadOnly, kPlaceholder };
  struct Mount {
    Kind kind;
    std::shared_ptr<base::UniqueFd> fd;  // none for a placeholder
  };
  std::map<fs::path, Mount> mounts;  // ordered: a parent sorts before its children
  auto add = [&](const fs::path& p, Mount m) {
    auto [it, inserted] = mounts.emplace(p, m);
    if (!inserted && m.kind != Kind::kPin) it->second = std::move(m);  // read-only wins over a pin
  };
  base::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& p : protected_paths) {
    const fs::path rel = p.lexically_relative(root);
    if (!root_fd || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    const std::vector<fs::path> parts(rel.begin(), rel.end());
    std::vector<std::pair<fs::path, Mount>> pins;  // made only when the entry gets its mount
    int parent = root_fd.get();
    fs::path at = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      const bool last = i + 1 == parts.size();
      auto fd = std::make_shared<base::UniqueFd>(::openat(parent, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      std::optional<Mount> mount;
      if (!*fd || ::fstat(fd->get(), &st) != 0) {
        if (last && gets_placeholder(rel)) mount = Mount{Kind::kPlaceholder, nullptr};
      } else if (S_ISLNK(st.st_mode)) {
        // Nothing: a mount would land on the link's target, and the link
        // itself could still be replaced.
      } else if (!S_ISDIR(st.st_mode) || last) {
        mount = Mount{Kind::kReadOnly, fd};
      } else {
        pins.emplace_back(at, Mount{Kind::kPin, fd});
        parent = fd->get();
        continue;
      }
      if (mount) {
        for (auto& [pin, m] : pins) add(pin, m);
        add(at, *mount);
      }
      break;
    }
  }
  for (auto& [p, m] : mounts) {
    const std::string path = p.string();
    switch (m.kind) {
      case Kind::kPin: a.insert(a.end(), {"--bind-fd", pass(fds, std::move(*m.fd)), path}); break;
      case Kind::kReadOnly: a.insert(a.end(), {"--ro-bind-fd", pass(fds, std::move(*m.fd)), path}); break;
      case Kind::kPlaceholder: a.insert(a.end(), {"--tmpfs", path, "--remount-ro", path}); break;
    }
  }
}

// A home holding more entries keeps its denied entries masked one by one.
constexpr std::size_t kMaxHomeEntries = 256;

// The agent's home without its `denied` entries (names): an empty folder
// in its place, every other entry bound back read-only from a descriptor
// of what was listed (a link made again as a link, which resolves inside
// the sandbox, where what it may lead to is masked), then the folder made
// read-only. A mask bound onto a file goes with the file: the file that a
// write renames over it (every write of the settings, the summaries or a
// credential replaces its file) takes its place unmasked in the sandbox,
// and one replaced while bubblewrap sets up fails the start. An entry the
// sandbox makes itself is replaced by nobody. A write's temporary (a name
// ending in ".tmp", as every writer of the home names them) is left out:
// bound back, it would be the new file once renamed. Adds nothing (false)
// when the folder cannot be listed or holds more than kMaxHomeEntries
// others.
bool seal_home(const fs::path& home, const std::set<std::string>& denied, std::vector<std::string>& a,
               std::vector<base::UniqueFd>& fds) {
  base::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  // The listing owns a copy: `dir` stays for the openat calls.
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  struct Entry {
    std::string name;
    base::UniqueFd fd;                // what is bound back
    std::optional<std::string> link;  // or the target of a link
  };
  std::vector<Entry> entries;
  bool fits = true;
  while (const dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.ends_with(".tmp") || denied.contains(name)) continue;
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
  ::closedir(listing);
  if (!fits) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  a.insert(a.end(), {"--tmpfs", home.string()});
  for (Entry& e : entries) {
    const std::string dest = (home / e.name).string();
    if (e.link) {
      a.insert(a.end(), {"--symlink", *e.link, dest});
    } else {
      a.insert(a.end(), {"--ro-bind-fd", pass(fds, std::move(e.fd)), dest});
    }
  }
  a.insert(a.end(), {"--remount-ro", home.string()});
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
    const std::optional<fs::path>& home) {
  auto filter = pipe_with(confined_syscall_filter_bytes());
  if (!filter) return base::Fail(std::move(filter).error());
  // Under root the user namespace alone would leave the command every
  // capability inside it; dropping them all is what makes `umount` of a
  // mask or a remount of / fail, for root and others alike.
  std::vector<std::string> a = {"--ro-bind", "/", "/", "--dev", "/dev", "--unshare-user",
                                "--disable-userns", "--cap-drop", "ALL", "--unshare-pid",
                                "--unshare-net", "--proc", "/proc", "--die-with-parent",
                                "--seccomp", pass(fds, std::move(*filter))};
  const fs::path w = canonical_or_same(root);
  auto mask = [&](const fs::path& d) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) return;  // bwrap cannot mask what is not there
    if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--tmpfs", d.string()});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", d.string()});
    }
  };
  // The writable roots: the real temporary directories (so that a command
  // sees the files the other tools wrote there, and they see its files),
  // then the workspace with its protected entries. Masks inside a writable
  // root come after them, which would otherwise expose them again.
  const bool writable = mode == SandboxMode::kWorkspaceWrite;
  std::vector<fs::path> temp_roots;
  if (writable) {
    for (const fs::path& t : writable_roots(mode, std::nullopt)) {
      std::error_code ec;
      if (fs::is_directory(t, ec)) temp_roots.push_back(t);
    }
  }
  auto inside_writable = [&](const fs::path& d) {
    if (!writable) return false;
    if (starts_with(d, w)) return true;
    return std::any_of(temp_roots.begin(), temp_roots.end(),
                       [&](const fs::path& t) { return starts_with(d, t); });
  };
  // The home's own denied entries go with the home (seal_home), unless the
  // home holds the workspace or is masked whole.
  std::optional<fs::path> seal;
  std::set<std::string> home_denied;
  if (home) {
    const fs::path h = canonical_or_same(*home);
    bool apart = !starts_with(w, h);
    for (const fs::path& d : deny_read) {
      if (starts_with(h, d)) apart = false;
      if (d.parent_path() == h) home_denied.insert(d.filename().string());
    }
    if (apart && !home_denied.empty()) seal = h;
  }
  bool sealed = false;
  // Masks in place: the sealed home first, then what lies inside it.
  auto masks = [&](bool in_writable) {
    if (seal && inside_writable(*seal) == in_writable) sealed = seal_home(*seal, home_denied, a, fds);
    for (const fs::path& d : deny_read) {
      if (inside_writable(d) != in_writable || (sealed && d.parent_path() == *seal)) continue;
      mask(d);
    }
  };
  masks(false);
  if (writable) {
    for (const fs::path& t : temp_roots) a.insert(a.end(), {"--bind", t.string(), t.string()});
    a.insert(a.end(), {"--bind", root.string(), root.string()});
    protect_entries(root, protected_paths, a, fds);
    masks(true);
  }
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

base::Result<ConfinementPlan, std::string> confine_with(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, const std::vector<fs::path>& read_grants,
    std::vector<std::string> argv, std::optional<SandboxRunner> runner, bool deny_read_resolved,
    const std::optional<fs::path>& home) {
  if (mode == SandboxMode::kDangerFullAccess) {
    return ConfinementPlan{std::move(argv), {}, false, SandboxRunner::kNone, {}};
  }
  if (!runner) {
    return base::Fail("sandbox runner unavailable for " + std::string(mode_name(mode)) +
                      " -- refusing to run unconfined");
  }
  const std::vector<fs::path> d = deny_read_resolved ? deny_read : resolve_deny_read(root, deny_read);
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
      auto offends = [](const fs::path& p) {
        std::string t = text_of(p);
        return t.find(')') != std::string::npos || t.find('"') != std::string::npos;
      };
      std::vector<fs::path> check = roots;
      check.insert(check.end(), d.begin(), d.end());
      check.insert(check.end(), roots.begin(), roots.end());
      check.insert(check.end(), g.begin(), g.end());
      check.insert(check.end(), protected_paths.begin(), protected_paths.end());
      {
        for (const fs::path& p : check) {
          if (offends(p)) {
            return base::Fail("seatbelt: refusing to build a profile from a path with SBPL "
                              "metacharacters: " + text_of(p));
          }
        }
      }
      std::vector<std::string> out = {"/usr/bin/sandbox-exec", "-p",
                                      seatbelt_profile(mode, root, d, protected_paths, g), "--"};
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, {}};
    }
    case SandboxRunner::kBwrap: {
      if (confined_syscall_filter().empty()) return base::Fail(std::string(kNoFilter));
      std::vector<base::UniqueFd> fds;
      auto args = bwrap_args(mode, root, d, protected_paths, fds, home);
      if (!args) return base::Fail(std::move(args).error());
      std::vector<std::string> out = {"bwrap"};
      for (auto& s : *args) out.push_back(std::move(s));
      for (const fs::path& grant : g) {
        if (names_regular_file(grant)) out.insert(out.end(), {"--ro-bind", grant.string(), grant.string()});
      }
      out.push_back("--");
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, std::move(fds)};
    }
    case SandboxRunner::kLandlock:
      // The child restricts its own writes; reads of credential locations
      // and protected paths inside the workspace are not enforced.
      return ConfinementPlan{std::move(argv), denial_markers_for(*runner), true, *runner, {}};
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

std::optional<std::string> classify_runner_failure(SandboxRunner runner, bool exited_normally,
                                                   int exit_code, std::string_view stderr_text) {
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
    case SandboxRunner::kNone: return ConfinementPlan{std::move(argv), {}, true, SandboxRunner::kNone, {}};
    case SandboxRunner::kSeatbelt: {
      std::vector<std::string> out = {"/usr/bin/sandbox-exec", "-p",
                                      std::string(kSeatbeltIsolatedProfile) + std::string(kSeatbeltDeviceWrites),
                                      "--"};
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, {}};
    }
    case SandboxRunner::kBwrap: {
      if (confined_syscall_filter().empty()) return base::Fail(std::string(kNoFilter));
      std::vector<base::UniqueFd> fds;
      auto args = bwrap_args(SandboxMode::kReadOnly, "/", deny_read_beside("/", deny_read), {}, fds, home);
      if (!args) return base::Fail(std::move(args).error());
      std::vector<std::string> out = {"bwrap"};
      for (auto& s : *args) out.push_back(std::move(s));
      out.insert(out.end(), {"--unshare-net", "--"});
      out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
      return ConfinementPlan{std::move(out), denial_markers_for(*runner), false, *runner, std::move(fds)};
    }
    case SandboxRunner::kLandlock:
      return ConfinementPlan{std::move(argv), denial_markers_for(*runner), true, *runner, {}};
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

// The kernel's structures as of ABI 4 (Debian 12's headers predate the
// network fields).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
};
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3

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

}  // namespace

int landlock_abi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

LandlockRestriction::LandlockRestriction(LandlockRestriction&& o) noexcept
    : ruleset_fd(std::exchange(o.ruleset_fd, -1)),
      denies_network(o.denies_network),
      syscall_filter(o.syscall_filter) {}
LandlockRestriction& LandlockRestriction::operator=(LandlockRestriction&& o) noexcept {
  if (this != &o) {
    if (ruleset_fd >= 0) ::close(ruleset_fd);
    ruleset_fd = std::exchange(o.ruleset_fd, -1);
    denies_network = o.denies_network;
    syscall_filter = o.syscall_filter;
  }
  return *this;
}
LandlockRestriction::~LandlockRestriction() {
  if (ruleset_fd >= 0) ::close(ruleset_fd);
}

int LandlockRestriction::apply_in_child() const {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return install_syscall_filter(syscall_filter);
}

base::Result<LandlockRestriction, std::string> landlock_restriction(
    const std::vector<fs::path>& writable) {
  const int abi = landlock_abi();
  if (abi <= 0) return base::Fail(std::string("Landlock is not supported by this kernel"));
  const std::uint64_t fs_access = write_access(abi);
  RulesetAttr attr{fs_access, abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0};
  const std::size_t attr_size = abi >= 4 ? sizeof(RulesetAttr) : sizeof(std::uint64_t);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (fd < 0) return base::Fail("landlock_create_ruleset: " + std::system_category().message(errno));
  LandlockRestriction r;
  r.ruleset_fd = static_cast<int>(fd);
  r.syscall_filter = confined_syscall_filter();
  if (r.syscall_filter.empty()) return base::Fail(std::string(kNoFilter));
  ::fcntl(r.ruleset_fd, F_SETFD, FD_CLOEXEC);
  r.denies_network = abi >= 4;
  auto add = [&](const fs::path& p, std::uint64_t access) -> bool {
    int pfd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (pfd < 0) return true;  // nothing to allow where nothing exists
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = pfd;
    long rc = ::syscall(SYS_landlock_add_rule, r.ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(pfd);
    return rc == 0;
  };
  for (const fs::path& w : writable) {
    if (!add(w, fs_access)) return base::Fail("landlock_add_rule " + w.string() + ": " + std::system_category().message(errno));
  }
  const std::uint64_t file_write = LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kFsTruncate : 0);
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/tty"}) {
    add(dev, file_write);  // a device that cannot be added stays read-only
  }
  return r;
}

}  // namespace brelm::security
