// Which project MCP servers the user approved, per workspace, bound to the
// exact entry content by its hash (emitters.h `entry_hash`): an entry that
// changes in any hashed field waits for approval again.
//
// File mcp-project-approvals.yaml beside settings.yaml: one document, a
// mapping from normalised workspace (project_mcp.h) to a mapping from
// server name to entry hash, both levels in ascending byte order; an empty
// set is written "{}". Nothing else is stored. Approvals are never
// removed.
//
// One instance per approvals file per process: `load` hands out the
// instance already loaded for that path while anyone still holds it, so
// the server's hubs and methods all share one. `approve` re-reads the file
// under an advisory lock ("mcp-project-approvals.lock") and merges it
// before the rewrite, so approvals written by another process sharing the
// home are kept (and become visible here) rather than overwritten.
//
// Thread-safe. `approve` blocks on file I/O (run it on the blocking pool);
// `is_approved` and `partition` only look at memory.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "base/result.h"
#include "config/mcp.h"
#include "settings/project_mcp.h"

namespace brelm::settings {

// A project server that is not approved.
struct PendingProjectServer {
  config::McpServerConfig server_config;  // as load_project_mcp returned it
  std::string hash;  // the hash to approve; empty when the load gave none
  friend bool operator==(const PendingProjectServer&, const PendingProjectServer&) = default;
};

// workspace -> server name -> entry hash
using ApprovalMap = std::map<std::string, std::map<std::string, std::string>>;

class ProjectApprovals {
 public:
  // The settings file's path with the file name "mcp-project-approvals.yaml".
  static std::filesystem::path approvals_path_for(const std::filesystem::path& settings_file);

  // The process's instance for `path`, read from the file when no live one
  // exists. Never fails: a missing or empty file is an empty set; an
  // unreadable or malformed one is logged (WARN, target
  // `config::mcp_project_approvals`) and taken as empty. An empty path
  // gives a fresh set that lives in memory only.
  static std::shared_ptr<ProjectApprovals> load(const std::filesystem::path& path);

  // Whether the workspace holds `name` with exactly this hash.
  bool is_approved(const std::filesystem::path& workspace, std::string_view name,
                   std::string_view hash) const;

  // Records the approval and rewrites the file (whole, through
  // "mcp-project-approvals.tmp" and a rename). On failure memory is left as
  // it was, so it never holds an approval the file lacks.
  base::Result<void, base::IoError> approve(const std::filesystem::path& workspace,
                                            std::string_view name, std::string_view hash);

  // Splits loaded servers into approved ones and pending ones (by name).
  std::pair<ProjectMcpServers, std::map<std::string, PendingProjectServer>> partition(
      const std::filesystem::path& workspace, ProjectMcpServers servers) const;

  const std::optional<std::filesystem::path>& approvals_path() const { return path_; }
  ApprovalMap snapshot() const;

  // The file's text for a set of approvals.
  static std::string to_yaml_text(const ApprovalMap& approvals);

  explicit ProjectApprovals(std::optional<std::filesystem::path> path, ApprovalMap approved = {});

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  ApprovalMap approved_;  // guarded by mu_
};

}  // namespace brelm::settings
