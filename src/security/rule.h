// RuleSecurity: the rule-based security policy of one turn. It refuses
// writes outside the allowed area under the session's sandbox mode (with
// the one-call escalation protocol: the model may retry with
// `sandbox_permissions` and a `justification`, which asks the user), asks
// before credential files are read or a URL that can carry data out is
// fetched, refuses network paths, and gates MCP tools by their approval
// setting.
//
// Built once per turn and never changed afterwards; shared read-only by the
// turn's concurrent calls. Its checks resolve paths through the file system
// (a few stat calls) and complete without suspending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "protocol/settings.h"
#include "security/file_judge.h"
#include "security/home_places.h"
#include "security/security.h"

namespace brelm::security {

namespace fs = std::filesystem;

// The two marker lines of a sandbox denial that offers escalation; the shell
// tool writes them with the word "command" where the policy writes
// "operation".
std::string sandbox_denial_line(SandboxMode mode);
std::string sandbox_escalation_line(std::string_view operation);
// What stands in place of the escalation line when nobody can approve a
// wider mode (the never approval policy).
std::string sandbox_no_escalation_line();
// The denial line and the escalation line (or, without escalation, its
// stand-in), joined by a line feed.
std::string sandbox_denial(SandboxMode mode, std::string_view operation, bool can_escalate = true);
// The first line of a command's denial when the system-call filter refused
// a socket: "[sandbox: UNIX sockets are not available in the sandbox]", or
// for another family "[sandbox: the network is not available in the
// sandbox]".
std::string sandbox_socket_denial_line(bool unix_socket);
// `first_line` and the escalation line (or its stand-in).
std::string sandbox_denial_after(std::string first_line, std::string_view operation, bool can_escalate);

class RuleSecurity final : public Security {
 public:
  struct Fields {
    std::vector<fs::path> writable_roots;
    // Never read without the user, nor written: credential locations,
    // brelm's own secrets and sessions.
    std::vector<fs::path> sensitive_dirs;
    // Read freely, never written without the user: brelm's homes (their
    // settings, skills, instructions, approvals) and cache. Resolved.
    std::vector<fs::path> read_only_places;
    // The user's home folders (user_homes(), walked once for the
    // process), whose start-up places are never written without the user
    // either (in_start_up_place).
    UserHomes user_homes;
    // Their start-up files, whose other names (hard links) are not
    // written either (start_up_file_places()); none when absent.
    std::shared_ptr<const base::PlaceSet> start_up_files;
    std::vector<fs::path> read_grants;
    std::vector<std::string> protected_writes;
    std::optional<fs::path> workspace_root;
    bool approval_never = false;
    SandboxMode mode = SandboxMode::kWorkspaceWrite;
    config::McpToolsApproval mcp_tools_approval = config::McpToolsApproval::kAsk;
  };

  // The policy of a session: writable roots from the workspace root (or,
  // without one, only the temporary directories), the user's credential
  // locations as sensitive directories, the built-in protected write paths,
  // no grants, MCP tools asked.
  static Fields with_workspace_root(SandboxMode mode, bool approval_never,
                                    std::optional<fs::path> workspace_root);
  // The same with the credential locations already resolved
  // (home_protected_dirs()), for a caller that needs them too.
  static Fields with_workspace_root(SandboxMode mode, bool approval_never,
                                    std::optional<fs::path> workspace_root,
                                    std::vector<fs::path> sensitive_dirs);

  explicit RuleSecurity(Fields fields);

  asio::awaitable<CheckResult> check(std::string_view tool,
                                     const json::Value& arguments) const override;
  asio::awaitable<CheckResult> check_under_mode(std::string_view tool,
                                                const json::Value& arguments,
                                                SandboxMode mode) const override;
  SandboxMode sandbox_mode() const override { return f_.mode; }
  std::vector<fs::path> read_grants() const override { return f_.read_grants; }
  bool can_escalate() const override { return !f_.approval_never; }
  // Every credential location except one that holds the workspace, and
  // /proc: walks skip them wherever they meet them.
  std::vector<fs::path> deny_read_roots() const override;
  std::shared_ptr<const FileJudge> file_judge(SandboxMode mode, bool approved) const override;

  // The synchronous forms of the two checks.
  SecurityDecision decide(std::string_view tool, const json::Value& arguments) const;
  SecurityDecision evaluate(std::string_view tool, const json::Value& arguments,
                            SandboxMode mode) const;

  // `file_path`, then the `path` of every element of `files`, as given;
  // every check judges them through tool_path().
  static std::vector<std::string_view> extract_all_paths(const json::Value& arguments);
  bool read_call_is_sensitive(std::string_view tool, const json::Value& arguments) const;
  // What a sensitive read of `arguments` would read, for its refusal:
  // process state under /proc, brelm's own files, or credential files.
  std::string sensitive_read_what(const json::Value& arguments) const;
  // What a refused write into a kept place is told: brelm's own
  // configuration (naming its home) or a credential place, as the line
  // the refusal adds ("[sandbox: ...]") or as the bare sentence.
  std::string kept_place_line(const fs::path& written, const fs::path& resolved) const;
  std::string kept_place_text(const fs::path& written, const fs::path& resolved) const;
  // The sentence the approval dialog of `tool`'s call shows: the first
  // path it writes into a kept place, else the first sensitive path it
  // reads, said as what it is; empty when it reaches none.
  std::string kept_place_note(std::string_view tool, const json::Value& arguments) const;
  // The path checks take a tool's argument text and judge the path that
  // tool_path() makes of it against the workspace root.
  // Whether reading `path` reaches into (or lists) a credential location.
  // `walk`: the caller walks a tree and skips sensitive locations inside
  // the workspace on its own, so being their ancestor is no reason to ask.
  bool path_is_sensitive(std::string_view path, bool walk = false) const;
  bool path_in_protected_dir(std::string_view path) const;
  // The sensitive locations that lie inside the workspace, for walks to
  // skip; empty without a workspace root.
  std::vector<fs::path> sensitive_dirs_inside_workspace() const;

  const Fields& fields() const { return f_; }

 private:
  enum class SensitiveRead : std::uint8_t { kProcess, kBrelm, kCredential };
  // What a sensitive read of `arguments` reaches (sensitive_read_what).
  SensitiveRead sensitive_read_kind(const json::Value& arguments) const;
  std::optional<std::string_view> root_text() const;
  // path_in_protected_dir of a physically resolved path.
  bool in_protected_dir(const fs::path& resolved) const;
  Fields f_;
  std::optional<fs::path> resolved_root_;
  // The credential locations that do not hold the workspace, in order, and
  // whether each lies inside it: fixed for the policy, asked of every path.
  std::vector<fs::path> deny_read_;
  std::vector<bool> inside_root_;
  // The sensitive places that hold the workspace: the workspace is the
  // user's choice, the rest of such a place stays sensitive.
  std::vector<fs::path> holding_root_;
  // What the judges of this policy's calls share.
  std::shared_ptr<const FileJudge::Places> places_;
};

}  // namespace brelm::security
