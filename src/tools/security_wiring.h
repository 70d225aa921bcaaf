// The tool framework's side of the security policy: the policy object of a
// turn built from the configuration and the session's state, and the lists
// of locations tools must not read (also the shell's deny-read list) or may
// read although they are protected.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/opened_file.h"
#include "config/config.h"
#include "security/rule.h"

namespace brelm::tools {

namespace fs = std::filesystem;

struct SecurityInputs {
  protocol::SandboxMode sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  protocol::ApprovalPolicy approval_policy = protocol::ApprovalPolicy::kAsk;
  config::McpToolsApproval mcp_tools_approval = config::McpToolsApproval::kAsk;
  std::optional<fs::path> workspace_root;
  std::vector<fs::path> sensitive_read_roots;  // sensitive_read_roots(config)
  std::vector<fs::path> read_only_places;      // read_only_places(config)
  std::vector<std::string> extra_protected_write_paths;
  std::vector<fs::path> read_grants;  // session_read_grants(...)
  friend bool operator==(const SecurityInputs&, const SecurityInputs&) = default;
};

// The locations a configuration keeps tools out of, with their links
// resolved: sensitive_read_roots(config), each resolved physically (a
// location that is a link stands for its target), repeats left out, the
// user's credential locations first; and the place set over them, whose
// identities were read when the list was resolved.
struct SensitivePlaces {
  std::vector<fs::path> roots;
  std::shared_ptr<const base::PlaceSet> set;
  // read_only_places(config), resolved alike.
  std::vector<fs::path> read_only;
  // Of those, the files (configuration_files(config)).
  std::vector<fs::path> read_only_files;
};

// The SensitivePlaces of `config`, resolved once per process for the same
// lists of locations: every session, step and service that keeps files out
// of them shares the one resolution (each reads every component of some
// sixty paths). A configuration whose list differs (a settings edit of the
// extra deny-read entries, another home) gets its own, resolved once in its
// turn; the last few lists are kept. A later call checks the folders the
// link walks read (one lstat each) and resolves the list again when one
// changed (a link made in a place): callers that keep the answer keep the
// links as they were. Blocking; thread-safe (a caller that comes while
// its list is being resolved waits for that resolution).
std::shared_ptr<const SensitivePlaces> sensitive_places(const config::Config& config);

// The rule-based policy of one turn. Resolves paths: blocking.
std::shared_ptr<const security::RuleSecurity> build_security(const SecurityInputs& inputs);
// The same with the sensitive locations resolved already (sensitive_places
// of the session's configuration): `inputs.sensitive_read_roots` is not
// read, and only the workspace, temporary folders and read grants are
// resolved.
std::shared_ptr<const security::RuleSecurity> build_security(const SecurityInputs& inputs,
                                                             const SensitivePlaces& places);

// The agent's own secret and settings files, then the configured extra
// deny-read entries as given.
std::vector<fs::path> agent_home_sensitive_paths(const config::Config& config);

// The user's credential locations (resolved), the agent's own secret
// files, the agent home's session data (sessions, uploads, logs, ...), the
// session, log and preset folders where they are configured elsewhere, and
// the same secret files and session data of the user's other brelm homes
// (brelm_homes); the latter as configured.
std::vector<fs::path> sensitive_read_roots(const config::Config& config);

// Every brelm home of the user (config::user_brelm_homes of the active
// one, from this process's environment), as configured.
std::vector<fs::path> brelm_homes(const config::Config& config);

// What tools may read but not change without the user, beside the
// sensitive places (which they may do neither to): every brelm home whole
// (settings, presets, approvals, instructions, skills, ...), the cache
// folder, the start-up folders the environment names elsewhere
// (security::start_up_folders_elsewhere) and configuration_files(); as
// configured.
std::vector<fs::path> read_only_places(const config::Config& config);

// The files brelm takes its own configuration or code from, wherever they
// lie (a project may keep them in its repository): the configuration and
// settings files it was started with (`--config`, `--settings`), the
// settings file the configuration names, the MCP approvals beside it, the
// credential file, the extra certificate authorities, the code host and
// PowerShell programs; as configured.
std::vector<fs::path> configuration_files(const config::Config& config);

// The session, log and preset folders of the configuration, as configured.
std::vector<fs::path> configured_folders(const config::Config& config);

// The refusal to start when one of configured_folders() holds `workspace`
// (both with their links resolved): the tools keep out of those folders,
// so they would keep out of the workspace too. Blocking.
std::optional<std::string> folder_holding_workspace(const config::Config& config,
                                                    const fs::path& workspace);

// The line a start shows when `workspace` is the user's home folder, holds
// it, or holds one of `homes` (brelm's homes): what the agent may change
// there (the home's other files and folders) and what stays out of its
// reach (the home's start-up places, brelm's homes, the credential
// places). `remedy` tells how to work in another folder. None otherwise.
// Blocking (resolves the paths).
std::optional<std::string> home_folder_notice(const fs::path& workspace, const std::vector<fs::path>& homes,
                                              std::string_view remedy);

// The line a start shows when `workspace` lies inside one of the user's
// credential places (~/.ssh/project, say): the agent may read and change
// the workspace's files, while the rest of the place stays out of its
// reach. None otherwise. Blocking.
std::optional<std::string> credential_place_notice(const fs::path& workspace, std::string_view remedy);

// The granted paths a session may read: regular files inside the agent
// home's "uploads" folder, compared by canonical path (links resolved);
// everything else is dropped. Blocking.
std::vector<fs::path> session_read_grants(const config::Config& config,
                                          const std::vector<fs::path>& granted);

}  // namespace brelm::tools
