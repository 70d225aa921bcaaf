// Workspace instruction files: standing instructions that projects and
// users keep for the agent in plain files (AGENTS.md, CLAUDE.md) in the
// workspace's directories and in the program's home directory.
//
// reconcile_instructions() finds which files apply to a session, reads
// them through an InstructionFs and builds one user-role message wrapped in
// a system reminder that tells the model only what changed against what it
// can still see in the conversation: a file that appeared (set), changed
// (replace) or disappeared (remove). The turn engine runs it at the start
// of every turn (baseline flag set, no touched paths) and after every step
// whose tool calls read, wrote or edited files (flag clear, touched paths =
// their `file_path` arguments), and appends the message before the next
// model call.
//
// What the model has seen is always taken from the visible session log
// (visible_instruction_changes), so a compaction or rewind that hides
// earlier instruction messages makes their files appear again as set. The
// per-session version map only saves re-reading unchanged files.
//
// Workspace files are untrusted: LocalInstructionFs reads regular files
// only, bounded in size; a file it cannot read counts as absent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/runtime.h"
#include "base/io_error.h"
#include "base/opened_file.h"
#include "base/result.h"
#include "protocol/message.h"
#include "protocol/source.h"

namespace brelm::derive {
class IndexedRecords;  // record_index.h
}

namespace brelm::prompt {

using protocol::source::InstructionChange;

// The largest instruction file read; a longer one counts as unreadable.
inline constexpr uint64_t kMaxInstructionFileBytes = 1 << 20;

struct ReconcileConfig {
  std::string cwd = ".";  // the session's working directory
  std::vector<std::string> instruction_files = {"AGENTS.md", "CLAUDE.md"};
  std::vector<std::string> project_root_markers = {".git"};
  std::optional<std::string> user_global;  // the user-global AGENTS.md
  uint64_t max_bytes = 65536;              // the largest reminder text
};

// File access of the reconciliation. Implementations must be safe to call
// from several sessions' tasks at once.
class InstructionFs {
 public:
  virtual ~InstructionFs() = default;
  // The whole file as UTF-8 text. `workspace`: the session's working
  // directory (a place that holds it is the user's own choice).
  virtual boost::asio::awaitable<base::Result<std::string, base::IoError>> read(
      std::string path, std::string workspace) = 0;
  // Whether the path's metadata (links followed) can be read.
  virtual boost::asio::awaitable<bool> exists(std::string path) = 0;
  // A token that changes whenever the file changes; nullopt when the file
  // cannot be examined.
  virtual boost::asio::awaitable<std::optional<std::string>> version(std::string path) = 0;
  // The path with symbolic links resolved (those of its nearest existing
  // ancestor, the rest appended again); nullopt when nothing resolves.
  virtual boost::asio::awaitable<std::optional<std::string>> real_path(std::string path) = 0;
  // A reconciliation's metadata in one go, for file systems where each
  // call is a trip to another thread: the index of the first of `markers`
  // that `exists` (probed in order, none after it; nullopt when none),
  // then the `version` of each path `targets` names for that index, in
  // order. `targets` only computes, and owns what it reads: it may run on
  // another thread.
  struct Survey {
    std::optional<std::size_t> marker;
    std::vector<std::optional<std::string>> versions;
  };
  using SurveyTargets = std::function<std::vector<std::string>(std::optional<std::size_t>)>;
  virtual boost::asio::awaitable<Survey> survey(std::vector<std::string> markers,
                                                SurveyTargets targets);
};

// The local disk, every call on the blocking pool (which must outlive
// this). read: the file is opened once and judged as opened: a regular
// file of at most kMaxInstructionFileBytes, valid UTF-8, that does not lie
// in a sensitive place, wherever a link leads (the places given, less any
// that holds the workspace, and anything on a proc file system); a file
// refused for what it is (sensitive, a FIFO, a device) is skipped with one
// warning naming it. version: "<mtime in ns since the epoch (0 before
// it)>:<length>".
class LocalInstructionFs final : public InstructionFs {
 public:
  // `sensitive`: the places no instruction file may be read from (the
  // user's credential locations, the agent's own files, its session and log
  // folders; tools::sensitive_places), shared; none when null.
  explicit LocalInstructionFs(async::BlockingPool& pool,
                              std::shared_ptr<const base::PlaceSet> sensitive = nullptr);
  ~LocalInstructionFs() override;
  boost::asio::awaitable<base::Result<std::string, base::IoError>> read(
      std::string path, std::string workspace) override;
  boost::asio::awaitable<bool> exists(std::string path) override;
  boost::asio::awaitable<std::optional<std::string>> version(std::string path) override;
  boost::asio::awaitable<std::optional<std::string>> real_path(std::string path) override;
  // One blocking job.
  boost::asio::awaitable<Survey> survey(std::vector<std::string> markers,
                                        SurveyTargets targets) override;

 private:
  struct Judged;  // the places and the files warned of
  async::BlockingPool& pool_;
  std::shared_ptr<Judged> judged_;
};

// What the reconciliation last read of one file.
struct InstructionVersionState {
  std::string display;
  std::string version;
  std::string digest;
  std::string trimmed_digest;
  friend bool operator==(const InstructionVersionState&, const InstructionVersionState&) = default;
};
// Per session: display -> state. The turn engine keeps one per session.
using InstructionVersions = std::unordered_map<std::string, InstructionVersionState>;

// An instruction file that takes part in one reconciliation.
struct ScopeFile {
  std::string display;
  std::string content;
};

// Scope -> the newest visible change for it.
using VisibleInstructionChanges = std::map<std::string, InstructionChange>;

// SHA-1 of the text as 40 lower-case hex digits; the trimmed form first
// removes leading and trailing Unicode white space.
std::string instruction_digest(std::string_view text);
std::string trimmed_instruction_digest(std::string_view text);

// The display's parent part ("" for a single component).
std::string dir_key_of(std::string_view display);
// "$Y_LORN_HOME": the directory key of the user-global file, whose
// display is that key followed by "/AGENTS.md".
std::string user_global_dir_key();

// The directories whose instruction files apply, in order: the project
// root down to `cwd`, then, for each touched path that lies under `cwd`
// (relative ones taken from `cwd`; compared after lexical normalisation),
// each directory from just below `cwd` down to its parent not yet listed.
// Lexical only: reconcile_instructions resolves links of paths outside
// `cwd` before calling it.
std::vector<std::string> desired_directories(std::string_view cwd, std::string_view project_root,
                                             const std::vector<std::string>& touched);

// The newest visible change per scope in `records` (messages hidden by a
// compaction or rewind do not count).
VisibleInstructionChanges visible_instruction_changes(const derive::IndexedRecords& records);

// The reminder text for `changes`; shortened (removals left out, files
// until the first that does not fit) when longer than `max_bytes`.
std::string render_changes(const std::vector<InstructionChange>& changes,
                           const std::vector<ScopeFile>& files, uint64_t max_bytes,
                           bool baseline);

// The compact JSON that identifies what a baseline was computed from.
std::string baseline_identity(const ReconcileConfig& config, std::string_view project_root);

// Runs one reconciliation; `versions` is updated in place. Returns the
// message to append, or nullopt when nothing changed.
boost::asio::awaitable<std::optional<protocol::Message>> reconcile_instructions(
    const ReconcileConfig& config, InstructionVersions& versions,
    const VisibleInstructionChanges& visible, InstructionFs& fs,
    const std::vector<std::string>& touched, bool baseline);

}  // namespace brelm::prompt
