// A workspace's own MCP servers: <workspace>/.ylorn/mcp.yaml.
//
// The file travels with the repository, so its entries come from whoever
// wrote the repository, not from the user. It is read more strictly than
// settings.yaml: no `auth` blocks, at most kMaxProjectFileBytes, and alias
// expansion bounded by the node count of the tree it builds. Each accepted
// entry is fingerprinted with `entry_hash` (emitters.h); only entries whose
// exact hash the user approved start (approvals.h).
//
// Format: one document whose root mapping holds `servers`, a mapping from
// server name to an MCP entry as in settings.yaml (`type` accepted for
// `transport`). Problems with single entries are logged (target
// `config::mcp_project`, WARN) and the entry is skipped; only a file that
// cannot be read or parsed is an error.
//
// All functions are stateless and thread-safe; load_project_mcp blocks on
// file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/opened_file.h"
#include "base/result.h"
#include "config/loader.h"
#include "config/mcp.h"

namespace brelm::settings {

inline constexpr uint64_t kMaxProjectFileBytes = 1048576;

// The loaded servers of one workspace. Both maps hold the same names, in
// ascending byte order. Empty: the workspace has no project servers.
struct ProjectMcpServers {
  std::map<std::string, config::McpServerConfig> servers;
  std::map<std::string, std::string> hashes;  // name -> entry hash
  friend bool operator==(const ProjectMcpServers&, const ProjectMcpServers&) = default;
};

// <workspace>/.ylorn/mcp.yaml; no file-system access.
std::filesystem::path project_mcp_file(const std::filesystem::path& workspace);

// The key of a workspace in approvals and hubs: the path made absolute
// lexically (relative paths appended to the working directory; "." and
// repeated separators dropped; ".." kept; a trailing separator kept; a
// leading "//" kept), symbolic links not resolved, invalid UTF-8 as U+FFFD.
// The empty path, or a relative one when the working directory is
// unknown, is used unchanged.
std::string normalize_workspace(const std::filesystem::path& workspace);
// The same with the working directory given.
std::string normalize_workspace(const std::filesystem::path& workspace,
                                const std::filesystem::path& working_dir);

// Reads the project file. A file that cannot even be examined counts as
// absent (empty result). Errors carry the file's path: ConfigError::Io when
// it cannot be read, ConfigError::Yaml when it does not parse as one
// document, nests deeper than 128 levels, expands aliases into too many
// nodes ("repetition limit exceeded") or is larger than
// kMaxProjectFileBytes ("file larger than 1048576 bytes").
//
// Stdio entries are adjusted after hashing: a relative `cwd` is joined to
// the file's directory, and `Y_LORN_PROJECT_DIR` is added to `env` (with
// `workspace` as its value) unless the file sets it.
//
// The file is opened once and judged as opened: one that is not a regular
// file ("not a regular file"), lives on /proc, or lies in one of
// `sensitive` (wherever a link leads; places that hold the workspace
// excepted: "leads to a sensitive location ...") is not read, an Io error.
base::Result<ProjectMcpServers, config::ConfigError> load_project_mcp(
    const std::filesystem::path& file, const std::filesystem::path& workspace,
    const base::PlaceSet* sensitive = nullptr);

// The same over text already read from `file` (the size cap is the
// caller's); `file` names the file in errors and anchors relative `cwd`s.
base::Result<ProjectMcpServers, config::ConfigError> parse_project_mcp(
    std::string_view text, const std::filesystem::path& file,
    const std::filesystem::path& workspace);

// `base` with every project server put in by name (replacing a base server
// of the same name).
config::McpConfig merge_project_mcp(config::McpConfig base,
                                    const std::map<std::string, config::McpServerConfig>& project);

}  // namespace brelm::settings
