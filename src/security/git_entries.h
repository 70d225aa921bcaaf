// The entries of a repository's git folder through which the user's own
// git could be made to run what a command chose, which a confined command
// must not change: a complete list of what git takes code or another
// repository from, kept out of a command's reach, rather than a list of
// what ordinary work writes (git writes lock files, states and refs of any
// name beside them, so no mount could allow those alone).
//
// For a git folder G (the workspace's `.git`, a nested repository's, each
// submodule's under G/modules at any depth, each linked worktree's under
// G/worktrees):
//   - G/config (every command git runs on its own: core.fsmonitor,
//     core.hooksPath, filters, the pager), G/hooks, and G/config.worktree,
//     which the configuration can enable;
//   - G/commondir, which hands config, hooks, objects and refs to another
//     folder, and G/gitdir, which names a worktree's own;
//   - G/info (attributes, excludes, grafts).
// An entry that is a symbolic link leaves its folder read-only for the
// command (the link cannot be kept from being replaced otherwise). A
// missing `hooks` gets an empty read-only folder, as git would have made
// it; a missing `commondir` a placeholder naming the folder itself
// (git reads that as no redirection) that brelm makes before the command
// and removes once no command of any brelm process uses it; a missing
// `config.worktree`, where the configuration enables it, an empty one
// (an empty configuration, as git would make it).
//
// A `.git` file (a submodule's or a linked worktree's working folder) is
// kept read-only by the plan; the git folder it names is listed when it
// lies inside the workspace.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "security/executor.h"
#include "security/nested_repos.h"

namespace brelm::security {

namespace fs = std::filesystem;

// A file as it stood: its device, inode and change time, which a command
// cannot set back (its modification time it can: `touch -d`).
struct FileMark {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec changed{};
};

// What git's configurations name in a workspace, as
// named_by_git_configuration finds it: the places, and those of them that
// are files.
struct GitNamedPlaces {
  std::vector<fs::path> places;
  std::vector<fs::path> files;
};

// The git folders of a workspace as list_git_folders lists them, with what
// a command's baseline reads in each (mark_git_folders) and what their
// configurations name, read while the listing has the folder open.
struct GitListing {
  std::vector<fs::path> folders;     // sorted
  std::vector<fs::path> configured;  // those holding a `config`, sorted
  std::vector<FileMark> step_lists;  // the stopped states' lists of steps
  bool cut = false;                  // some could not be listed whole
  std::optional<GitNamedPlaces> named;
};

struct GitEntries {
  std::vector<ProtectedEntry> entries;
  // The placeholders made for this command, held until it has ended.
  std::vector<std::shared_ptr<void>> held;
  // The workspace's own `.git` is a symbolic link, which no mount keeps
  // from being replaced: the command gets the workspace read-only.
  bool workspace_read_only = false;
  // The git folders whose entries were listed.
  std::vector<fs::path> folders;
  // Some could not be listed whole (a bound, permission bits): kept whole
  // by the plan, and unseen by a listing.
  bool cut = false;
  // The git folders listed as the entries were made (add_workspace_git_entries),
  // for the baseline to take instead of listing them again.
  std::optional<GitListing> listing;
};

// Adds the entries of the repository whose working folder is `repo` (the
// workspace `root` or a folder below it holding `.git`).
void add_git_entries(const fs::path& root, const fs::path& repo, GitEntries& out);

// A repository a command makes carries what the command wrote in it,
// which mounts made before cannot keep: after each command, the git
// folders that were not there before it are judged, and what in them
// would have the user's git run a command (a configuration beyond what
// `git init`, `git clone`, `git remote` and a user's name write, hooks but
// git's samples, a `commondir` naming another folder) is renamed aside
// ("config.brelm-set-aside"), which the command's result tells.
//
// The git folders of the workspace's repository and the `nested` ones,
// sorted: add_workspace_git_entries' without making anything, a `.git`
// file's folder wherever it lies.
std::vector<fs::path> list_git_folders(const fs::path& root, const NestedRepos& nested, bool* cut = nullptr);
// Sets aside what would run a command in each folder of `after` not in
// `before` (both sorted); one notice per folder that had any.
std::vector<std::string> set_aside_new_git_folders(const std::vector<fs::path>& before,
                                                   const std::vector<fs::path>& after);

// What git's configurations name for it to take hooks, programs or more
// configuration from (`core.hooksPath`, `include.path`,
// `includeIf.*.path`, followed through the files they include, and the
// program of a setting git runs, such as `core.fsmonitor`, a filter's
// `clean`, an alias, where named by its path), read from the
// configuration of each of `folders` (git folders) and from the user's
// own (global and system) ones: those that lie inside the workspace
// `root`, outside every git folder, resolved, with the symbolic links on
// the way there. A project that keeps its hooks in `.githooks` has the
// user's git run them at the next commit, as it would `.git/hooks`: they
// are git's entries as much. `files` gets those that are files, not
// folders (an included configuration, a program): missing, an empty file
// stands in for one, as git reads a missing include as none.
std::vector<fs::path> named_by_git_configuration(const fs::path& root, const std::vector<fs::path>& folders,
                                                 std::vector<fs::path>* files = nullptr);
// Whether the physically resolved `resolved` lies in what the
// configurations of the repositories holding it inside the workspace at
// `resolved_root` (and the user's own) name so: the file tools' side of
// the same.
bool in_place_named_by_git_configuration(const fs::path& resolved, const fs::path& resolved_root);

// A rebase, cherry-pick or revert a command leaves stopped holds the steps
// the command gave it, which the user's `git rebase --continue` runs. The
// lists of steps of the stopped states in `folders` before the command:
std::vector<FileMark> mark_step_lists(const std::vector<fs::path>& folders);
// In each of `folders`, a state (`rebase-merge`, `sequencer`) whose list
// of steps is not one of `before` as it stood (written or changed since)
// and runs a command (`exec`) is renamed aside; one notice each.
std::vector<std::string> set_aside_stopped_sequences(const std::vector<fs::path>& folders,
                                                     const std::vector<FileMark>& before);

// Where no mount keeps git's entries from a command (Landlock), they are
// judged after it instead: each entry of a git folder (config,
// config.worktree, commondir, gitdir, and each entry of hooks and info) as
// it stood before the command, with the bytes of the small files, so that
// one the command changed can be set aside and the user's put back.
struct EntryMark {
  fs::path gitdir;
  std::string name;     // in it: "config", "hooks/post-checkout"
  FileMark file;        // lstat's; dev 0 when it did not exist
  FileMark target;      // stat's, for a symbolic link
  mode_t mode = 0;
  std::optional<std::string> text;  // a regular file's bytes (bounded)
  bool folder = false;  // hooks or info
  bool listed = true;   // a folder whose entries were all marked
};
std::vector<EntryMark> mark_entries(const std::vector<fs::path>& folders);
// What of `before` a command changed and would have the user's git run
// something or go elsewhere is set aside: a configuration now holding a
// setting beyond runs_nothing's that it did not hold (the one before put
// back), a changed `commondir` or `gitdir` (put back), a hook or an entry
// of `info` made or changed (a sample excepted), a `hooks` or `info`
// replaced. One notice per folder that had any.
std::vector<std::string> set_aside_changed_entries(const std::vector<EntryMark>& before);

// The git folders as they stood when a command's plan was made, judged
// after it (judge_git_folders).
struct GitBaseline {
  fs::path root;
  // Those holding a configuration, sorted: one without (set aside, a
  // linked worktree's) is judged as a new one would be.
  std::vector<fs::path> folders;
  std::vector<FileMark> step_lists;
  // Marked where no mount keeps the entries (`entries` asked).
  std::vector<EntryMark> entries;
  // Some git folders could not be listed whole: what lies there cannot be
  // judged.
  bool cut = false;
  // Where it was written for a later start (write_judgement_record), when
  // it was; not itself written.
  std::optional<fs::path> record;
  // Every git folder listed, linked worktrees' too, for what their
  // configurations name (named_by_git_configuration); not written either.
  std::vector<fs::path> listed;
  // The folders the commands skip that the command had read-only, as
  // they could not be listed whole (skipped_watch.h); not written.
  std::vector<fs::path> read_only_blind;
  // Judged at a later start from a record: when the record was made. Only
  // what was made or changed since is the command's (a git folder made,
  // an entry or a stopped sequence changed); older ones are the user's,
  // whatever the record names.
  std::optional<timespec> since;
};
// `listed`: the workspace's git folders as they were just listed
// (GitEntries::listing), else they are listed here.
GitBaseline mark_git_folders(const fs::path& root, const NestedRepos& nested, bool entries,
                             std::optional<GitListing> listed = std::nullopt);
// Sets aside what the command made or left since `before` (new git
// folders, stopped sequences, changed entries where marked): the notices.
// `skipped_repos`: repositories below the folders the walk skips that the
// command made or changed (skipped_watch.h), judged as new ones.
std::vector<std::string> judge_git_folders(const GitBaseline& before, const NestedRepos& nested,
                                           const std::vector<fs::path>& skipped_repos = {});

// A command's baseline outlives a brelm that is killed while the command
// runs: it is written beside the agent's temporary folder (out of a
// command's sight) when the command starts, removed once the command was
// judged, and the next brelm to start judges what one a killed process
// left names. Written with its lock taken: a command whose processes a
// supervisor ends (Landlock's, process::Command::supervised) has the
// supervisor hold it (held_by_supervisor) until they have all ended, and
// every judgement waits for it, so that nothing the command started
// writes after it. Nullopt without a temporary folder or when it could
// not be written.
struct JudgementRecord {
  fs::path path;
  base::UniqueFd lock;  // the record's, locked
};
std::optional<JudgementRecord> write_judgement_record(const GitBaseline& baseline);
// How long a judgement waits for the processes of the command it judges
// to end: their supervisor ends them at once, this bounds a stuck one.
inline constexpr std::chrono::milliseconds kRecordWait{5000};
// Waits, at most `bound`, until no one holds the lock of the judgement
// record `record`; false when someone still does then (the record is then
// judged all the same and kept, for a later start to judge again).
bool record_let_go(const fs::path& record, std::chrono::milliseconds bound = kRecordWait);
// Judges the command the record `name` in the folder `dir` names as its
// end would have (a whole walk for nested repositories), once its
// processes have ended (as record_let_go waits), then removes the record:
// the notices. Whoever can write in that folder could plant one: a record
// is read only when it is a regular file of this user's, private, with one
// link, opened without following a link and bounded in size (else it is
// left as it is, unread, and said in the log); a record naming a place
// outside its own root, or an entry outside a git folder, is removed
// unjudged; and what it names is acted on only where it was made or
// changed after the record itself was (GitBaseline::since).
std::vector<std::string> judge_recorded(int dir, const std::string& name,
                                        std::chrono::milliseconds bound = kRecordWait);
// Whether the entry `name` beside the agent's temporary folder `folder`
// is one of its judgement records.
bool is_judgement_record(std::string_view name, std::string_view folder);

// The placeholders outlive a process that is killed: each one made is
// noted in a record beside the agent's temporary folder (agent_temp.h, in
// the machine's temporary directory, out of a command's sight), and the
// next brelm to start removes those of a process that is gone. Removes the
// placeholders the record `name` in the folder `dir` names that are still
// placeholders, made after the record, and held by no command, then the
// record when none is left; false when some stay. Read as judge_recorded
// reads its records: one that is not to be trusted is left unread, and a
// `commondir` is removed only from a git folder.
bool remove_recorded_placeholders(int dir, const std::string& name);
// The record of this process's placeholders: beside its temporary folder.
fs::path placeholder_record(const fs::path& agent_temp);
// The folder beside it that keeps this process's `commondir` placeholders
// between the commands that use them (lent to a git folder while one
// does), removed with the temporary folder, and by the next start when
// the process is gone.
fs::path placeholder_stash(const fs::path& agent_temp);
// The names' beginnings of the temporary folders and of the stashes.
inline constexpr std::string_view kAgentTempPrefix = "brelm-tmp-";
inline constexpr std::string_view kStashPrefix = "brelm-stash-";

// The first nested repositories given their entries one by one; the .git
// of each further one is kept read-only whole.
inline constexpr std::size_t kReposWithEntries = 64;

// The entries of the workspace `root`'s repository and of the `nested`
// ones: the first kReposWithEntries as add_git_entries gives them, the
// `.git` of the rest read-only whole, and each folder the walk did not see
// whole read-only (it may hold git folders); a workspace whose own `.git`
// is a symbolic link is read-only (workspace_read_only); and the listing
// of the git folders (`listing`), made in the same visits where a
// repository's `.git` is a folder (a `.git` file or link is listed apart:
// the listing names the folder it leads to wherever it lies). The refusal
// text when the walk was cut short: what it did not see cannot be kept.
std::optional<std::string> add_workspace_git_entries(const fs::path& root, const NestedRepos& nested,
                                                     GitEntries& out);

}  // namespace brelm::security
