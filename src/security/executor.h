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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "protocol/settings.h"
#include "security/home_places.h"
#include "security/syscall_filter.h"

namespace brelm::security {

namespace fs = std::filesystem;
using protocol::SandboxMode;

enum class SandboxRunner : std::uint8_t { kNone, kSeatbelt, kBwrap, kLandlock, kWindowsAcl };

// "None", "Seatbelt", "Bwrap", "Landlock", "WindowsAcl".
std::string_view runner_name(SandboxRunner runner);

struct LandlockRestriction;
struct GitBaseline;
class MountStep;

struct ConfinementPlan {
  std::vector<std::string> argv;  // program first
  // Lower-case texts whose presence in the command's standard error means
  // that the sandbox refused something.
  std::vector<std::string> denial_markers;
  // The runner enforces the isolation only in part (Landlock: protected
  // entries inside the workspace stay writable, among others).
  bool partial = false;
  SandboxRunner runner = SandboxRunner::kNone;
  // Descriptors the runner reads at its start (bubblewrap: the pipe
  // holding the system-call filter, the end its status is written to, then
  // the protected entries it binds): whoever starts the plan gives
  // runner_fds[i] to the process as descriptor 3 + i
  // (process::Command::fds). Owned by the plan.
  std::vector<base::UniqueFd> runner_fds;
  // bubblewrap: the reading end of its status (runner_started).
  base::UniqueFd status;
  // Landlock: what the child applies to itself between fork and exec
  // (apply_in_child), built with the plan.
  std::shared_ptr<const LandlockRestriction> landlock;
  // What must live as long as the command runs (placeholders made for it).
  std::vector<std::shared_ptr<void>> held = {};
  // The workspace's git folders when the plan was made, for what the
  // command makes or changes in them to be judged after it (git_entries.h).
  std::shared_ptr<const GitBaseline> git_baseline = {};
  // The lock of the baseline's judgement record, held until the command
  // has started (and then by its supervisor, where it has one).
  base::UniqueFd judgement_lock = {};
  // bubblewrap: the places it masks, each there when the plan was made.
  // One removed before bubblewrap mounts over it (another account's home
  // deleted meanwhile) makes it fail before the command runs; a new plan
  // leaves it out.
  std::vector<fs::path> masked = {};
  // bubblewrap: the mounts made before it starts (mount_step.h), when the
  // plan was asked for them and the step works here. Whoever starts the
  // plan runs it in the child (MountStep::apply_in_child) before exec;
  // without it the protected entries are not kept, nor, where the step
  // makes the command's tree, anything but the machine's root.
  std::shared_ptr<const MountStep> mount_step = {};
};

std::vector<std::string> denial_markers_for(SandboxRunner runner);

// The runner this machine offers: Bwrap when `bwrap --ro-bind / / true`
// runs, else Landlock when the kernel supports it, else none. (Seatbelt on
// macOS builds.)
std::optional<SandboxRunner> probe_runner();

// The directories a confined command may write under `mode`: for
// workspace-write the workspace root (when there is one) and the agent's
// temporary folder (agent_temp.h), or without one the temporary directory
// and /tmp, resolved, sorted, without repeats; nothing for the other modes.
std::vector<fs::path> writable_roots(SandboxMode mode, const std::optional<fs::path>& root);

// The working directory of a command: the root, or `cwd` as tool_path()
// makes it (trimmed, an absolute one unchanged, a relative one joined to the
// root, /tmp the agent's); the refusal "workdir contains a NUL byte".
base::Result<fs::path, std::string> resolve_workspace(const fs::path& root,
                                                      const std::optional<std::string>& cwd);

// An entry a plan keeps in place beside the protected paths (a
// repository's git folder holds several), with what stands in for it.
struct ProtectedEntry {
  fs::path path;  // below the workspace root
  // Missing, it gets an empty read-only folder in its place (a
  // repository's hooks, which git would have made).
  bool placeholder_dir = false;
  // A symbolic link, whose replacement no mount can stop: its folder is
  // bound read-only instead (never the workspace itself), and what it
  // leads to inside the workspace is kept as well.
  bool folder_if_link = false;
};

// What a plan needs beside the mode, the paths and the command.
struct ConfineOptions {
  // Kept in place beside the protected paths, under workspace-write.
  std::vector<ProtectedEntry> entries;
  // The deny-read list is what resolve_deny_read gave for this root and is
  // taken as it is.
  bool deny_read_resolved = false;
  // Who refuses the socket calls; with a supervisor, the caller starts the
  // command with the notifying filter and answers it (socket_refusals.h).
  SocketRefusal sockets = SocketRefusal::kInFilter;
  // Where the command starts (resolve_workspace's answer): bubblewrap is
  // told its name inside, where the agent's temporary folder is /tmp.
  std::optional<fs::path> workdir;
  // Places a command may read but never change (confine_with).
  std::vector<fs::path> read_only;
  // Which of the read-only and deny-read places are files: one missing
  // inside a writable root gets an empty read-only file in its place
  // (removed after the command), so that what reads it meanwhile finds an
  // empty file rather than a folder.
  std::vector<fs::path> read_only_files;
  // The agent's home: under bubblewrap the deny-read entries right inside
  // it are masked with it (bwrap_args).
  std::optional<fs::path> home;
  // The user's home folders with what their start-up links lead to
  // (home_places.h): one inside a writable root keeps its start-up places
  // from commands (bwrap_args; under Landlock only a workspace that is the
  // home itself), and one whose walk was not whole is kept read-only whole.
  UserHomes user_homes;
  // The caller runs the plan's mount step in the child (ConfinementPlan::
  // mount_step): under bubblewrap under workspace-write the protected
  // entries' binds, and mostly the command's whole tree, are made by it
  // where it works here (mount_step_available), else by bubblewrap.
  bool mount_step = false;
};

// The confined form of `argv`. `protected_paths` come joined to the root
// already; the other lists are absolute. A deny-read location that contains
// the workspace is left out (the workspace stays readable); one inside it
// is masked all the same. `options.read_only`: places (their links
// resolved) a command may read but never change, wherever they lie:
// brelm's homes, kept read-only inside a writable root as a protected
// entry is (see bwrap_args; a denied subpath under Seatbelt; Landlock
// cannot). Fails with the refusal text when the mode needs confinement
// that no runner provides. Under Landlock the plan holds the restriction
// (the ruleset is built here, which reads the folders above the deny-read
// locations).
base::Result<ConfinementPlan, std::string> confine_with(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, const std::vector<fs::path>& read_grants,
    std::vector<std::string> argv, std::optional<SandboxRunner> runner,
    const ConfineOptions& options = {});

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
// user namespace, the system-call filter read from descriptor 3, its status written to
// descriptor 4 when asked (runner_started), masks for the deny-read paths
// (refusing writes as they refuse reads: a folder's an empty tmpfs made
// read-only, a file's the null device on a mount without devices), and in
// workspace-write the agent's temporary folder bound at /tmp (or without
// one the real temporary directories) and the writable root bound
// writable, with the protected entries and read-only places inside them
// kept in place (below); then the single read-grant files through their
// masks. Deny-read paths that do not exist are skipped (bwrap cannot bind
// a missing source). The descriptors the arguments name are appended to
// `fds` (descriptor 3 + i for fds[i]): the filter's pipe first, the status
// pipe's writing end (its reading end goes to `extras.status`), then one
// per kept mount. Fails when a pipe or descriptor cannot be had.
//
// The caller starts bubblewrap leading a session of its own
// (process::Command::new_session), which leaves the command no controlling
// terminal. bubblewrap is not asked for a session of its own: the init of
// its pid namespace would then leave the caller's process group, and a
// SIGKILL to that group (a job's stop, brelm's exit) would miss it whenever
// bubblewrap's own parent-death signal was not yet armed, leaving the
// command running with nobody to stop it. Kept in the group, the init dies
// with it, and the kernel ends everything in its namespace.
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
// entry unprotected (a mount would land on the link's target, and the link
// itself could still be replaced), but for an entry that asks for its
// folder then (ProtectedEntry::folder_if_link). A repository's missing
// `.git/hooks` (and an entry that asks) gets an empty read-only directory
// in its place (the mount point bubblewrap makes for it stays behind, as
// git would have made it). Other missing entries are skipped: a command
// may create them, and they are kept in place from the next command on.
// (An empty mount point at the top of the workspace would make `git clean
// -fdx` fail in every project.)
//
// With `extras.step`, the binds of what was judged (the pins, the
// read-only entries, a home's entries bound back) go to that mount step,
// made before bubblewrap starts (mount_step.h), and the rest stays in the
// arguments: one plan decides which mount wins either way.
//
// A read-only place inside a writable root (the workspace or a temporary
// directory) is kept so as well, and when it is missing an empty read-only
// folder (or file) stands at its first missing component, so that nothing
// can be made there: brelm makes it before the command and removes it once
// no command stands on it (placeholders.h). The folders on the way to a
// mask inside a writable root are pinned too, so that a credential folder
// cannot be moved aside and made anew. Nothing below a read-only mount is
// pinned writable.
//
// The deny-read entries right inside the agent's `home` are masked with
// the home itself: an empty folder takes its place, into which its other
// entries are bound back read-only from descriptors of what was listed
// (links made again as links; writes' temporaries, "*.tmp", left out),
// and which is made read-only at the end. A mask bound onto a file leaves
// with the file when another file is renamed over it, as every write of
// the agent's settings, summaries and credentials does: the new file would
// be readable in a running sandbox, and one renamed while bubblewrap sets
// up fails the start. So inside a sandbox the home's denied entries are
// missing, and the home shows what it held at the start and cannot be
// written. A home that holds the workspace, lies inside a masked place or
// out of sight, or holds more than 256 other entries keeps the masks entry
// by entry.
//
// A home folder of the user inside a writable root keeps its start-up
// places (home_places.h) from commands without leaving anything on disk:
// the home is bound read-only from a descriptor (the folders on the way
// pinned), and each of its other entries, folder or regular file, is
// bound back writable onto itself. So a command can neither change,
// rename nor remove a hidden entry or "bin", nor make a missing one (nor
// any other new entry at the top of the home); it writes inside the
// home's other folders and into its other files in place (which, as
// mount points, cannot be renamed or removed). What a link among the
// start-up places of a home leads to inside a writable root
// (UserHome::link_targets), wherever the home lies, is kept read-only in
// place. A home with more than 1024 such entries, or whose start-up
// places were not walked whole, stays read-only whole. A missing
// credential or brelm place inside a read-only home needs nothing more;
// one elsewhere in a writable root gets a placeholder (above).
struct BwrapExtras {
  std::vector<fs::path> read_only;    // places kept read-only (confine_with)
  std::vector<fs::path> read_only_files;  // ConfineOptions::read_only_files
  std::vector<fs::path> read_grants;  // single files readable through their masks
  std::vector<ProtectedEntry> entries;
  SocketRefusal sockets = SocketRefusal::kInFilter;
  base::UniqueFd* status = nullptr;  // asks for bubblewrap's status
  std::optional<fs::path> home;      // the agent's home (above)
  UserHomes user_homes;  // the user's home folders (below)
  // Where the placeholders made for the command go, to be held while it
  // runs (placeholders.h); none made without it.
  std::vector<std::shared_ptr<void>>* held = nullptr;
  std::vector<fs::path>* masked = nullptr;  // receives the places masked
  // Receives the binds of the kept entries (pins, read-only entries, a
  // home's entries bound back) in place of their arguments, and where it
  // can (runner_path below) the root, /dev and the writable places: the
  // caller makes them before bubblewrap starts (mount_step.h).
  MountStep* step = nullptr;
  // With a step, the path bubblewrap is started from: the step makes the
  // whole tree only where that path lies outside what it covers (/tmp,
  // /dev), since bubblewrap is started inside its namespace.
  std::optional<fs::path> runner_path;
};
base::Result<std::vector<std::string>, std::string> bwrap_args(
    SandboxMode mode, const fs::path& root, const std::vector<fs::path>& deny_read,
    const std::vector<fs::path>& protected_paths, std::vector<base::UniqueFd>& fds,
    const BwrapExtras& extras = {});

// Whether bubblewrap started the command, from what it wrote to its status
// pipe (the plan's `status`): it reports the command's exit only for a
// command it started. Read once the runner has exited; never blocks.
bool runner_started(int status_fd);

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

// A failure of the runner itself before the command ran: "the sandbox
// runner failed before the command ran: " and the runner's own words (its
// lines of `stderr_text`). bubblewrap: it exited with 1 without starting
// the command (`started`, from runner_started); Windows: the helper's
// line. nullopt everywhere else.
std::optional<std::string> classify_runner_failure(SandboxRunner runner, bool exited_normally,
                                                   int exit_code, std::string_view stderr_text,
                                                   std::optional<bool> started = std::nullopt);

// The fixed isolation of the code host: reads allowed, no writes, no
// network, whatever the session's mode. Under bubblewrap the `deny_read`
// locations (with their links resolved) are masked as well, those right
// inside the agent's `home` with it as bwrap_args masks them (other
// runners cannot mask reads).
base::Result<ConfinementPlan, std::string> confine_isolated(
    std::vector<std::string> argv, std::optional<SandboxRunner> runner,
    const std::vector<fs::path>& deny_read = {}, const std::optional<fs::path>& home = std::nullopt);

// The runner that can enforce that isolation here: probe_runner()'s, when a
// confined `true` runs and exits 0.
std::optional<SandboxRunner> probe_isolated_runner();

// Landlock support: whether the kernel offers it (its ABI version), and the
// restriction a child applies to itself between fork and exec:
//   - no capability: no_new_privs, the ambient and bounding sets emptied
//     and the process's own sets cleared, so that root keeps none through
//     exec either (the bounding set and the secure bits can be changed only
//     where the process may: an unprivileged one has nothing to drop);
//   - writes only beneath `writable` (plus the null and random devices),
//     and /dev/shm, which POSIX semaphores need (Python's multiprocessing);
//   - reads of files refused in the `deny_read` locations and in /dev but
//     for its null, random and standard devices (so no terminal is read):
//     Landlock only grants, so every entry of the folders above a denied
//     location is granted on its own. A denied location inside a writable
//     root stays readable (the root's grant covers it, and new files beside
//     it must be readable). Listing folders is left open;
//   - on ABI 4 and later no TCP connect or bind, and on ABI 6 and later no
//     signal to a process outside the sandbox and no abstract UNIX socket
//     outside it;
//   - the system-call filter of syscall_filter.h for the machine's network
//     (every socket refused), with the socket refusals handed to a
//     supervisor when `sockets` says so (the notifying filter's listener is
//     sent over the channel apply_in_child is given).
// The ruleset is built here in the parent; the child's hook only calls
// async-signal-safe system calls.
int landlock_abi();
// The one warning of the Landlock fallback: what stays open at this ABI.
std::string landlock_warning(int abi);
struct LandlockRestriction {
  int ruleset_fd = -1;  // owned; closed by the destructor
  int abi = 0;
  int last_cap = -1;  // the kernel's highest capability number
  std::span<const sock_filter> syscall_filter;  // installed after Landlock
  std::span<const sock_filter> notify_filter;   // empty: no supervisor
  LandlockRestriction() = default;
  LandlockRestriction(LandlockRestriction&&) noexcept;
  LandlockRestriction& operator=(LandlockRestriction&&) noexcept;
  ~LandlockRestriction();
  // Runs in the child: no_new_privs, the capabilities, restrict_self, then
  // the system-call filters, the notifying one's listener sent over
  // `notify_channel` (needed when there is a notify_filter). A child given
  // numbered descriptors (process::Command::fds) may find the ruleset's
  // number taken: it is then passed among them, at `ruleset_at`. 0 or an
  // errno.
  int apply_in_child(int notify_channel = -1, int ruleset_at = -1) const;
};
base::Result<LandlockRestriction, std::string> landlock_restriction(
    const std::vector<fs::path>& writable, const std::vector<fs::path>& deny_read = {},
    SocketRefusal sockets = SocketRefusal::kInFilter);

}  // namespace brelm::security
