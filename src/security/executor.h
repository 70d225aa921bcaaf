// Confinement of the commands the agent runs for the model.
//
// A command is confined according to the session's sandbox mode by one of
// the runners the platform offers: bubblewrap (`bwrap`, mount namespaces:
// a read-only root, masked credential locations, a writable workspace and
// no network), Landlock (the child restricts its own writes; partial) or,
// on macOS, Seatbelt (`sandbox-exec` with a generated profile). The probe
// finds the runner once at start-up; every command then gets a fresh plan:
// the argument vector to spawn and the error texts that mean the sandbox
// refused something.
//
// Pure apart from file-system look-ups, except the probes, which start
// processes and block. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "protocol/settings.h"
#include "security/syscall_filter.h"

namespace brelm::security {

namespace fs = std::filesystem;
using protocol::SandboxMode;

enum class SandboxRunner : std::uint8_t { kNone, kSeatbelt, kBwrap, kLandlock, kWindowsAcl };

// "None", "Seatbelt", "Bwrap", "Landlock", "WindowsAcl".
std::string_view runner_name(SandboxRunner runner);

struct ConfinementPlan {
  std::vector<std::string> argv;  // program first
  // Lower-case texts whose presence in the command's standard error means
  // that the sandbox refused something.
  std::vector<std::string> denial_markers;
  // The runner enforces the isolation only in part (Landlock: writes are
  // confined, reads of credential locations are not).
  bool partial = false;
  SandboxRunner runner = SandboxRunner::kNone;
  // Descriptors the runner reads at its start (bubblewrap: the pipe
  // holding the system-call filter, then the protected entries it binds):
  // whoever starts the plan gives runner_fds[i] to the process as
  // descriptor 3 + i (process::Command::fds). Owned by the plan.
  std::vector<base::UniqueFd> runner_fds;
};

std::vector<std::string> denial_markers_for(SandboxRunner runner);

// The runner this machine offers: Bwrap when `bwrap --ro-bind / / true`
// runs, else Landlock when the kernel supports it, else none. (Seatbelt on
// macOS builds.)
std::optional<SandboxRunner> probe_runner();

// The directories a confined command may write under `mode`: for
// workspace-write the workspace root (when there is one), the temporary
// directory and /tmp, resolved, sorted, without repeats; nothing for the
// other modes.
std::vector<fs::path> writable_roots(SandboxMode mode, const std::optional<fs::path>& root);

// The working directory of a command: the root, or `cwd` as tool_path()
// makes it (trimmed, an absolute one unchanged, a relative one joined to the
// root); the refusal "workdir contains a NUL byte".
base::Result<fs::path, std::string> resolve_workspace(const fs::path& root,
                                                      const std::optional<std::string>& cwd);

// The confined form of `argv`. `protected_paths` come joined to the root
// already; the other lists are absolute. A deny-read location that contains
// the workspace is left out (the workspace stays readable); one inside it
// is masked all the same. Fails with the refusal text when the mode needs
// confinement that no runner provides. With `deny_read_resolved`, the
// list is what resolve_deny_read gave for this root and is taken as it is.
// `home` is the agent's home (bwrap_args: its denied entries go with it).
base::Result<ConfinementPlan, std::string> confine_with(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, const std::vector<fs::path>& read_grants,
    std::vector<std::string> argv, std::optional<SandboxRunner> runner,
    bool deny_read_resolved = false, const std::optional<fs::path>& home = std::nullopt);

// The deny-read locations a plan for `root` masks: each resolved
// physically, without those that contain the workspace. Reads every
// component of every path: a caller that confines many commands resolves
// its list once and passes it to deny_read_beside.
std::vector<fs::path> resolve_deny_read(const fs::path& root, const std::vector<fs::path>& deny_read);
// The same for locations whose links are resolved already: those of
// `resolved` that do not contain the workspace; only `root` is resolved.
std::vector<fs::path> deny_read_beside(const fs::path& root, const std::vector<fs::path>& resolved);

// bubblewrap's arguments for a mode: read-only root, fresh /dev and /proc,
// own user, pid and network namespaces with no capability and no further
// user namespace, the system-call filter read from descriptor 3, masks for
// the deny-read paths, and in workspace-write the real temporary
// directories (those of writable_roots) and the writable root bound
// writable, with its protected paths kept in place (below). Deny-read
// paths that do not exist are skipped (bwrap cannot bind a missing
// source). The descriptors the arguments name are appended to `fds`
// (descriptor 3 + i for fds[i]): the filter's pipe first, then one per
// protected mount. Fails when a pipe or descriptor cannot be had.
//
// A protected path inside the root is kept in place by mount points, which
// can be neither renamed nor removed: each directory on the way to it is
// bound onto itself (still writable), so `.git` cannot be swapped for a
// copy with other hooks, and the entry itself is bound read-only. Each is
// bound from a descriptor opened here component by component without
// following links, so that a command running beside this one cannot swap
// an entry for a link to a masked place before bubblewrap binds it. A file
// on the way (a `.git` file naming a repository elsewhere) is bound
// read-only in the entry's place. A symbolic link on the way leaves the
// entry unprotected: a mount would land on the link's target, and the link
// itself could still be replaced. A repository's missing `.git/hooks`
// gets an empty read-only directory in its place (the mount point
// bubblewrap makes for it stays behind, as git would have made it). Other
// missing entries are skipped: a command may create them, and they are
// kept in place from the next command on. (An empty mount point at the top
// of the workspace would make `git clean -fdx` fail in every project.)
//
// The deny-read entries right inside the agent's `home` are masked with
// the home itself: an empty read-only folder takes its place, into which
// its other entries are bound back read-only from descriptors of what was
// listed (links made again as links; writes' temporaries, "*.tmp", left
// out). A mask bound onto a file leaves with
// the file when another file is renamed over it, as every write of the
// agent's settings, summaries and credentials does: the new file would be
// readable in a running sandbox, and one renamed while bubblewrap sets up
// fails the start. So inside a sandbox the home's denied entries are
// missing, and the home shows what it held at the start and cannot be
// written. A home that holds the workspace, lies inside a masked place or
// holds more than 256 other entries keeps the masks entry by entry.
base::Result<std::vector<std::string>, std::string> bwrap_args(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, std::vector<base::UniqueFd>& fds,
    const std::optional<fs::path>& home = std::nullopt);

// The Seatbelt profile of a confined command (macOS).
std::string seatbelt_profile(SandboxMode mode, const fs::path& root,
                             const std::vector<fs::path>& deny_read,
                             const std::vector<fs::path>& protected_paths,
                             const std::vector<fs::path>& read_grants);
extern const std::string_view kSeatbeltBaseProfile;
extern const std::string_view kSeatbeltDeviceWrites;
extern const std::string_view kSeatbeltIsolatedProfile;

// "sandbox denied (matched: <marker>)" for the first marker found in the
// lower-cased `stderr_text`; nullopt when none occurs.
std::optional<std::string> classify_denial(std::string_view stderr_text,
                                           const std::vector<std::string>& markers);

// A failure of the runner itself before the command ran (Windows only);
// nullopt everywhere else.
std::optional<std::string> classify_runner_failure(SandboxRunner runner, bool exited_normally,
                                                   int exit_code, std::string_view stderr_text);

// The fixed isolation of the code host: reads allowed, no writes, no
// network, whatever the session's mode. Under bubblewrap the `deny_read`
// locations (with their links resolved) are masked as well, those inside
// the agent's `home` with it as bwrap_args masks them (other runners
// cannot mask reads).
base::Result<ConfinementPlan, std::string> confine_isolated(
    std::vector<std::string> argv, std::optional<SandboxRunner> runner,
    const std::vector<fs::path>& deny_read = {}, const std::optional<fs::path>& home = std::nullopt);

// The runner that can enforce that isolation here: probe_runner()'s, when a
// confined `true` runs and exits 0.
std::optional<SandboxRunner> probe_isolated_runner();

// Landlock support: whether the kernel offers it (its ABI version), and the
// restriction a child applies to itself between fork and exec: writes only
// beneath `writable` (plus the null and random devices); on ABI 4 and
// later, no TCP connect or bind; and the system-call filter of
// syscall_filter.h. The ruleset is built here in the parent; the returned
// hook only calls async-signal-safe system calls.
int landlock_abi();
// The warning of a Landlock-confined command: what Landlock leaves
// unconfined, the network included when it cannot deny it.
std::string landlock_partial_warning(bool denies_network);
struct LandlockRestriction {
  int ruleset_fd = -1;  // owned; closed by the destructor
  bool denies_network = false;
  std::span<const sock_filter> syscall_filter;  // installed after Landlock
  LandlockRestriction() = default;
  LandlockRestriction(LandlockRestriction&&) noexcept;
  LandlockRestriction& operator=(LandlockRestriction&&) noexcept;
  ~LandlockRestriction();
  // Runs in the child: no_new_privs, restrict_self, then the system-call
  // filter. 0 or an errno.
  int apply_in_child() const;
};
base::Result<LandlockRestriction, std::string> landlock_restriction(
    const std::vector<fs::path>& writable);

}  // namespace brelm::security
