#include "security/rule.h"

#include <algorithm>
#include <functional>

#include "base/escape.h"
#include "base/io_error.h"
#include "base/held_secrets.h"
#include "base/utf8.h"
#include "security/executor.h"
#include "protocol/naming.h"
#include "security/git_entries.h"
#include "security/home_places.h"
#include "security/paths.h"
#include "security/tool_path.h"

namespace brelm::security {

namespace {

using json::Value;

bool is_path_tool(std::string_view t) {
  return t == "read" || t == "grep" || t == "glob" || t == "edit" || t == "write" ||
         t == "present" || t == "read_image";
}
bool is_write_tool(std::string_view t) { return t == "write" || t == "edit"; }
bool is_sensitive_read_tool(std::string_view t) {
  return t == "read" || t == "grep" || t == "glob" || t == "read_image";
}
bool is_walk_tool(std::string_view t) { return t == "grep" || t == "glob"; }

// A path that would make Windows authenticate to another host: a share
// ("\\server\share") or its long form ("\\?\UNC\..."); the verbatim
// ("\\?\C:") and device ("\\.\") forms are local.
bool is_network_path(std::string_view p) {
  if (p.size() >= 7 && p.substr(0, 7) == "\\\\?\\UNC") return true;
  if (p.substr(0, 2) != "\\\\") return false;
  if (p.size() < 4) return true;
  std::string_view head = p.substr(0, 4);
  return head != "\\\\?\\" && head != "\\\\.\\";
}

const std::string* string_member(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Whether the way to `p` (as the tool will act on it) goes through a place
// `kept` holds: by the path as written, or by any link on the way, a link
// made after the places were resolved included. Only a path with a link
// in it needs the walk.
bool written_way_kept(const fs::path& p, const fs::path& resolved, const std::function<bool(const fs::path&)>& kept) {
  const fs::path lexical(protocol::path::normalize_lexical(p.native()));
  // Without a link on the way the resolved path is the written one, which
  // the caller judges.
  if (!lexical.is_absolute() || lexical.native() == resolved.native()) return false;
  return kept(lexical) || way_reaches(lexical, kept);
}

}  // namespace

std::string sandbox_denial_line(SandboxMode mode) {
  return "[sandbox: file access denied under " + std::string(mode_name(mode)) + " mode]";
}

std::string sandbox_escalation_line(std::string_view operation) {
  return "[sandbox: escalation available \u2014 retry this exact " + std::string(operation) +
         " once with sandbox_permissions (the narrowest wider mode that suffices) + "
         "justification; the approval prompt asks the user]";
}

std::string sandbox_no_escalation_line() {
  return "[sandbox: no escalation under the never approval policy \u2014 nobody can approve a "
         "wider mode; work within this one]";
}

std::string sandbox_denial(SandboxMode mode, std::string_view operation, bool can_escalate) {
  return sandbox_denial_after(sandbox_denial_line(mode), operation, can_escalate);
}

std::string sandbox_socket_denial_line(bool unix_socket) {
  return unix_socket ? "[sandbox: UNIX sockets are not available in the sandbox]"
                     : "[sandbox: the network is not available in the sandbox]";
}

std::string sandbox_denial_after(std::string first_line, std::string_view operation, bool can_escalate) {
  return first_line + "\n" + (can_escalate ? sandbox_escalation_line(operation) : sandbox_no_escalation_line());
}

RuleSecurity::Fields RuleSecurity::with_workspace_root(SandboxMode mode, bool approval_never,
                                                       std::optional<fs::path> workspace_root) {
  return with_workspace_root(mode, approval_never, std::move(workspace_root), home_protected_dirs());
}

RuleSecurity::Fields RuleSecurity::with_workspace_root(SandboxMode mode, bool approval_never,
                                                       std::optional<fs::path> workspace_root,
                                                       std::vector<fs::path> sensitive_dirs) {
  Fields f;
  f.writable_roots = writable_roots(SandboxMode::kWorkspaceWrite, workspace_root);
  f.sensitive_dirs = std::move(sensitive_dirs);
  f.user_homes = user_homes();
  f.start_up_files = start_up_file_places();
  f.protected_writes = protected_write_paths({});
  f.workspace_root = std::move(workspace_root);
  f.approval_never = approval_never;
  f.mode = mode;
  f.mcp_tools_approval = config::McpToolsApproval::kAsk;
  return f;
}

RuleSecurity::RuleSecurity(Fields fields) : f_(std::move(fields)) {
  if (f_.workspace_root) resolved_root_ = resolve_physical(*f_.workspace_root);
  for (const fs::path& d : f_.sensitive_dirs) {
    // A workspace that lies inside a credential location (a project in
    // ~/.env, say) is the user's choice of where to work: that location
    // does not hold the workspace's own files back.
    if (resolved_root_ && starts_with(*resolved_root_, d)) {
      holding_root_.push_back(d);
      continue;
    }
    deny_read_.push_back(d);
    inside_root_.push_back(resolved_root_ && starts_with(d, *resolved_root_));
  }
  // Every process's environment, memory and open files, under any of the
  // spellings (self, thread-self, a pid): never read without the user.
  const fs::path proc("/proc");
  if (!(resolved_root_ && starts_with(*resolved_root_, proc)) &&
      std::none_of(deny_read_.begin(), deny_read_.end(), [&](const fs::path& d) { return same_path(d, proc); })) {
    deny_read_.push_back(proc);
    inside_root_.push_back(false);
  }
  auto places = std::make_shared<FileJudge::Places>();
  places->sensitive = base::PlaceSet(deny_read_);
  places->read_grants = f_.read_grants;
  places->resolved_root = resolved_root_;
  places->writable_roots = f_.writable_roots;
  places->protected_writes = f_.protected_writes;
  places->read_only = f_.read_only_places;
  places->holding_root = holding_root_;
  places->user_homes = f_.user_homes;
  places->start_up_files = f_.start_up_files;
  places_ = std::move(places);
}

std::shared_ptr<const FileJudge> RuleSecurity::file_judge(SandboxMode mode, bool approved) const {
  if (mode == SandboxMode::kDangerFullAccess) return nullptr;
  const FileJudge::Writes writes =
      mode == SandboxMode::kReadOnly ? FileJudge::Writes::kNowhere : FileJudge::Writes::kWritableArea;
  return std::make_shared<const FileJudge>(places_, approved, writes);
}

asio::awaitable<CheckResult> RuleSecurity::check(std::string_view tool,
                                                 const json::Value& arguments) const {
  co_return decide(tool, arguments);
}

asio::awaitable<CheckResult> RuleSecurity::check_under_mode(std::string_view tool,
                                                            const json::Value& arguments,
                                                            SandboxMode mode) const {
  co_return evaluate(tool, arguments, mode);
}

SecurityDecision RuleSecurity::decide(std::string_view tool, const json::Value& arguments) const {
  if (tool.size() >= 5 && tool.substr(0, 5) == "mcp__") {
    switch (f_.mcp_tools_approval) {
      case config::McpToolsApproval::kAsk: return SecurityDecision::ask();
      case config::McpToolsApproval::kAllow: return SecurityDecision::allow();
      case config::McpToolsApproval::kNever:
        return SecurityDecision::deny(
            "MCP tool calls are disabled (mcp_tools_approval: never) \u2014 set "
            "security.mcp_tools_approval: ask|allow in settings.yaml");
    }
  }
  const SandboxMode mode = f_.mode;
  const std::string* requested = arguments.is_object() ? string_member(arguments, "sandbox_permissions") : nullptr;
  if (requested && *requested == mode_name(mode)) return evaluate(tool, arguments, mode);
  if (arguments.is_object()) {
    const bool has_permissions = arguments.find("sandbox_permissions") != nullptr;
    const Value* justification = arguments.find("justification");
    if (justification && !has_permissions) {
      if (justification->is_string() && !base::trim_white_space(justification->as_string()).empty()) {
        return SecurityDecision::deny(
            "INVALID_ARGUMENTS: invalid escalation: justification is only valid together with "
            "sandbox_permissions");
      }
    } else if (justification && has_permissions) {
      if (!justification->is_string()) {
        return SecurityDecision::deny(
            "INVALID_ARGUMENTS: invalid escalation: sandbox_permissions requires a justification");
      }
      if (base::trim_white_space(justification->as_string()).empty()) {
        return SecurityDecision::deny(
            "INVALID_ARGUMENTS: invalid justification: expected a non-empty sentence");
      }
    } else if (has_permissions) {
      return SecurityDecision::deny(
          "INVALID_ARGUMENTS: invalid escalation: sandbox_permissions requires a justification");
    }
  }
  if (requested) {
    bool escalation = false;
    if (*requested == "danger-full-access") {
      escalation = mode != SandboxMode::kDangerFullAccess;
    } else if (*requested == "workspace-write") {
      escalation = mode == SandboxMode::kReadOnly;
    } else {
      return SecurityDecision::deny("invalid sandbox_permissions: " + base::quote_debug(*requested));
    }
    if (escalation) {
      if (f_.approval_never) return SecurityDecision::deny("escalation denied (never policy)");
      return SecurityDecision::ask(kept_place_note(tool, arguments));
    }
  }
  return evaluate(tool, arguments, mode);
}

SecurityDecision RuleSecurity::evaluate(std::string_view tool, const json::Value& arguments,
                                        SandboxMode mode) const {
  if (mode == SandboxMode::kDangerFullAccess) return SecurityDecision::allow();
  const bool path_tool = is_path_tool(tool);
  // Every path is judged as the tool will act on it: trimmed, joined onto
  // the workspace, refused when it holds a NUL byte.
  std::vector<ToolPath> paths;
  if (path_tool) {
    std::vector<std::string_view> texts = extract_all_paths(arguments);
    const std::size_t judged = texts.size();
    if (const std::string* p = arguments.is_object() ? string_member(arguments, "path") : nullptr) {
      texts.push_back(*p);
    }
    for (std::string_view text : texts) {
      auto p = tool_path(text, root_text());
      if (!p) return SecurityDecision::deny("INVALID_ARGUMENTS: path " + p.error());
      paths.push_back(std::move(*p));
    }
    // `path` names what a walk reads; only the credential rule looks at it.
    paths.resize(judged);
  }
  for (const ToolPath& p : paths) {
    if (is_network_path(p.text)) {
      return SecurityDecision::deny("UNC/network paths are not allowed (" + std::string(p.text) +
                                    "): they can make Windows authenticate to the named host; "
                                    "use a local path instead");
    }
  }
  if (is_sensitive_read_tool(tool) && read_call_is_sensitive(tool, arguments)) {
    if (f_.approval_never) {
      return SecurityDecision::deny(sensitive_read_what(arguments) + " is not allowed under the never approval policy");
    }
    return SecurityDecision::ask(kept_place_note(tool, arguments));
  }
  if (tool == "web_fetch") {
    if (const std::string* url = arguments.is_object() ? string_member(arguments, "url") : nullptr) {
      if (auto channel = url_exfil_channel(*url)) {
        if (f_.approval_never) {
          return SecurityDecision::deny(
              "web_fetch is not allowed under the never approval policy: the URL can carry data "
              "out via its " +
              std::string(*channel));
        }
        return SecurityDecision::ask();
      }
      // A short path, a fragment or a host label can carry a key as well,
      // in clear or encoded: the URL is compared with what this process
      // holds (the keys it sends, its environment's secrets).
      if (url_holds_secret(*url, *base::held_secrets())) {
        if (f_.approval_never) {
          return SecurityDecision::deny(
              "web_fetch is not allowed under the never approval policy: the URL holds the value "
              "of a credential");
        }
        return SecurityDecision::ask();
      }
    }
  }
  if (mode == SandboxMode::kReadOnly) {
    if (is_write_tool(tool)) {
      return SecurityDecision::deny(sandbox_denial(mode, "operation", !f_.approval_never));
    }
    return SecurityDecision::allow();
  }
  if (!is_write_tool(tool)) return SecurityDecision::allow();
  for (const ToolPath& p : paths) {
    // Without a workspace only absolute paths under the temporary
    // directories can be judged inside.
    if (!f_.workspace_root && !p.is_absolute()) {
      return SecurityDecision::deny(sandbox_denial(mode, "operation", !f_.approval_never));
    }
    const fs::path resolved = resolve_physical(p.path);
    bool inside = resolved_root_ && starts_with(resolved, *resolved_root_);
    for (const fs::path& root : f_.writable_roots) inside = inside || starts_with(resolved, root);
    // A credential or brelm's own file, whether it exists yet or not, and
    // wherever it lies (the workspace may be the user's home folder).
    auto kept = [&](const fs::path& at) {
      return kept_from_writes(at, deny_read_, f_.read_only_places, resolved_root_);
    };
    if (kept(resolved) || written_way_kept(p.path, resolved, kept)) {
      return SecurityDecision::deny(sandbox_denial_after(
          sandbox_denial_line(mode) + "\n" + kept_place_line(p.path, resolved), "operation", !f_.approval_never));
    }
    if (!inside || in_protected_dir(resolved) || in_start_up_place(resolved, homes_in(f_.user_homes), resolved_root_) ||
        names_start_up_file(resolved, f_.start_up_files.get())) {
      return SecurityDecision::deny(sandbox_denial(mode, "operation", !f_.approval_never));
    }
  }
  return SecurityDecision::allow();
}

std::vector<std::string_view> RuleSecurity::extract_all_paths(const json::Value& arguments) {
  std::vector<std::string_view> out;
  if (!arguments.is_object()) return out;
  if (const std::string* p = string_member(arguments, "file_path")) out.push_back(*p);
  if (const Value* files = arguments.find("files"); files && files->is_array()) {
    for (const Value& f : files->as_array()) {
      if (!f.is_object()) continue;
      if (const std::string* p = string_member(f, "path")) out.push_back(*p);
    }
  }
  return out;
}

std::optional<std::string_view> RuleSecurity::root_text() const {
  if (!f_.workspace_root) return std::nullopt;
  return std::string_view(f_.workspace_root->native());
}

bool RuleSecurity::path_is_sensitive(std::string_view path, bool walk) const {
  auto p = tool_path(path, root_text());
  // A path with a NUL byte names nothing that could be judged.
  if (!p) return true;
  if (!p->is_absolute() && !f_.workspace_root) return false;
  const fs::path r = resolve_physical(p->path);
  for (const fs::path& g : f_.read_grants) {
    if (same_path(r, g)) return false;
  }
  // In a place that holds the workspace, outside the workspace.
  auto beside_workspace = [&](const fs::path& at) {
    return std::any_of(holding_root_.begin(), holding_root_.end(), [&](const fs::path& d) {
      return starts_with(at, d) && !starts_with(at, *resolved_root_);
    });
  };
  auto in_place = [&](const fs::path& at) {
    return beside_workspace(at) ||
           std::any_of(deny_read_.begin(), deny_read_.end(), [&](const fs::path& d) { return starts_with(at, d); });
  };
  if (beside_workspace(r) || written_way_kept(p->path, r, in_place)) return true;
  for (std::size_t i = 0; i < deny_read_.size(); ++i) {
    const fs::path& d = deny_read_[i];
    if (starts_with(r, d)) return true;
    if (starts_with(d, r)) {
      // Listing an ancestor of a credential location reaches into it,
      // unless the caller walks and skips such locations itself.
      if (walk && inside_root_[i]) continue;
      return true;
    }
  }
  return false;
}

std::string RuleSecurity::kept_place_text(const fs::path& written, const fs::path& resolved) const {
  // The place named as the user knows it: where the path (or a link on its
  // way) leads.
  const fs::path lexical(protocol::path::normalize_lexical(written.native()));
  std::optional<fs::path> home;
  for (const fs::path& h : f_.read_only_places) {
    auto in = [&](const fs::path& at) { return starts_with(at, h) && !(resolved_root_ && starts_with(*resolved_root_, h) && starts_with(at, *resolved_root_)); };
    if (in(resolved) || in(lexical) || way_reaches(lexical, in)) home = h;
    if (home) break;
  }
  const std::string name = base::display_path(written);
  if (home) {
    return name + " is brelm's own configuration (its home " + base::display_path(*home) +
           "), which only the user changes";
  }
  return name + " is in a credential place, which only the user changes";
}

std::string RuleSecurity::kept_place_line(const fs::path& written, const fs::path& resolved) const {
  return "[sandbox: " + kept_place_text(written, resolved) + "]";
}

std::string RuleSecurity::kept_place_note(std::string_view tool, const json::Value& arguments) const {
  if (!arguments.is_object()) return {};
  if (is_write_tool(tool)) {
    for (std::string_view text : extract_all_paths(arguments)) {
      auto p = tool_path(text, root_text());
      if (!p || (!p->is_absolute() && !f_.workspace_root)) continue;
      const fs::path resolved = resolve_physical(p->path);
      auto kept = [&](const fs::path& at) {
        return kept_from_writes(at, deny_read_, f_.read_only_places, resolved_root_);
      };
      if (kept(resolved) || written_way_kept(p->path, resolved, kept)) return kept_place_text(p->path, resolved);
    }
    return {};
  }
  if (!read_call_is_sensitive(tool, arguments)) return {};
  const std::string* p = string_member(arguments, "file_path");
  if (p == nullptr) p = string_member(arguments, "path");
  if (p == nullptr) p = string_member(arguments, "pattern");
  if (p == nullptr) return {};
  std::string name = *p;
  if (auto t = tool_path(*p, root_text())) name = base::display_path(t->path);
  switch (sensitive_read_kind(arguments)) {
    case SensitiveRead::kProcess: return name + " is process state under /proc";
    case SensitiveRead::kBrelm: return name + " is one of brelm's own files (its keys, settings and sessions)";
    case SensitiveRead::kCredential: break;
  }
  return name + " is in a credential place";
}

RuleSecurity::SensitiveRead RuleSecurity::sensitive_read_kind(const json::Value& arguments) const {
  const std::string* p = string_member(arguments, "file_path");
  if (p == nullptr) p = string_member(arguments, "path");
  std::optional<fs::path> resolved;
  if (p != nullptr) {
    if (auto t = tool_path(*p, root_text()); t && (t->is_absolute() || f_.workspace_root)) {
      resolved = resolve_physical(t->path);
    }
  }
  if (resolved && starts_with(*resolved, fs::path("/proc"))) return SensitiveRead::kProcess;
  if (resolved && std::any_of(f_.read_only_places.begin(), f_.read_only_places.end(),
                              [&](const fs::path& h) { return starts_with(*resolved, h); })) {
    return SensitiveRead::kBrelm;
  }
  return SensitiveRead::kCredential;
}

std::string RuleSecurity::sensitive_read_what(const json::Value& arguments) const {
  switch (sensitive_read_kind(arguments)) {
    case SensitiveRead::kProcess: return "reading process state under /proc (memory maps, environments, open files)";
    case SensitiveRead::kBrelm: return "reading brelm's own files (its keys, settings and sessions)";
    case SensitiveRead::kCredential: break;
  }
  return "reading credential files";
}

bool RuleSecurity::read_call_is_sensitive(std::string_view tool, const json::Value& arguments) const {
  if (!is_sensitive_read_tool(tool) || !arguments.is_object()) return false;
  const bool walk = is_walk_tool(tool);
  if (const std::string* p = string_member(arguments, "file_path"); p && path_is_sensitive(*p, walk)) {
    return true;
  }
  if (const std::string* p = string_member(arguments, "path"); p && path_is_sensitive(*p, walk)) {
    return true;
  }
  if (tool == "glob") {
    if (const std::string* pattern = string_member(arguments, "pattern")) {
      std::string_view prefix = std::string_view(*pattern).substr(0, pattern->find_first_of("*?[{"));
      if (!prefix.empty() && prefix.front() == '/') return path_is_sensitive(prefix, walk);
    }
  }
  return false;
}

bool RuleSecurity::path_in_protected_dir(std::string_view path) const {
  if (!resolved_root_) return false;
  auto p = tool_path(path, root_text());
  if (!p) return true;
  return in_protected_dir(resolve_physical(p->path));
}

bool RuleSecurity::in_protected_dir(const fs::path& r) const {
  return security::in_protected_dir(r, resolved_root_, f_.protected_writes) ||
         (resolved_root_ && in_place_named_by_git_configuration(r, *resolved_root_));
}

std::vector<fs::path> RuleSecurity::deny_read_roots() const { return deny_read_; }

std::vector<fs::path> RuleSecurity::sensitive_dirs_inside_workspace() const {
  std::vector<fs::path> out;
  if (!resolved_root_) return out;
  for (const fs::path& d : f_.sensitive_dirs) {
    if (starts_with(d, *resolved_root_) && !starts_with(*resolved_root_, d)) out.push_back(d);
  }
  return out;
}

}  // namespace brelm::security
