// The agent's own temporary folder: what /tmp is to the commands and file
// tools of this process, so that the user's entries in the machine's /tmp
// (a terminal multiplexer's socket, a file another program will write
// through a predictable name) are not the agent's to remove, replace or
// link.
//
// One private folder (0700, an unpredictable name in the machine's
// temporary directory) per brelm process, made at start-up, removed at
// exit; one left by a process that died is removed by the next start,
// with the git placeholders that process left in repositories
// (git_entries.h).
// Under bubblewrap it is bound at /tmp and TMPDIR is /tmp; under Landlock,
// which cannot move a folder, TMPDIR names it and the machine's /tmp is
// read-only; the file tools take a path under /tmp as the same path in
// it (or, for an entry of the machine's /tmp that the agent's folder has
// no namesake of, the user's own entry). Without one (tests, or a start
// that could not make it), /tmp and
// the temporary directory are the machine's, writable under
// workspace-write.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brelm::security {

namespace fs = std::filesystem;

// Owns the folder: makes and installs it for the process, and removes it
// when destroyed (or at remove_agent_temp_dir, whichever comes first).
class AgentTempDir {
 public:
  // Removes the folders of processes that are gone, then makes this one's
  // below `parent` (the machine's temporary directory by default).
  static base::Result<std::unique_ptr<AgentTempDir>, std::string> make(
      std::optional<fs::path> parent = std::nullopt);
  AgentTempDir(const AgentTempDir&) = delete;
  AgentTempDir& operator=(const AgentTempDir&) = delete;
  ~AgentTempDir();
  const fs::path& path() const { return path_; }
  // What the commands of a killed process had left in git folders, set
  // aside at this start (git_entries.h): the notices.
  const std::vector<std::string>& judged_at_start() const { return judged_at_start_; }

 private:
  AgentTempDir() = default;
  fs::path path_;
  std::vector<std::string> judged_at_start_;
  base::UniqueFd lock_;  // held while the folder is in use
};

// Removes what processes that are gone left in the machine's temporary
// directory (their folders, the git placeholders they noted, their
// commands' judgements, run first) without making a folder: for a start
// that needs none. The judgements' notices.
std::vector<std::string> remove_abandoned_agent_temp();

// The installed folder (its real path); nullopt without one.
std::optional<fs::path> agent_temp_dir();

// Removes the installed folder now: for an exit that runs no destructors.
void remove_agent_temp_dir();

// `path` (absolute, without "." components) as the agent means it: /tmp
// and what lies under it are the same names in the agent's folder, except
// what lies inside `keep` (the workspace, which may itself be under /tmp)
// and an entry of the machine's /tmp of which the agent's folder has no
// namesake (the user's own, which the file tools may read where the
// policy lets them but write nowhere: /tmp is no writable root; the
// folders above `keep` that bubblewrap makes in the agent's folder as its
// mount points are no namesakes). Unchanged
// without a folder, or for other paths. Looks the first name up in both.
std::string in_agent_temp(std::string path, std::optional<std::string_view> keep);

}  // namespace brelm::security
