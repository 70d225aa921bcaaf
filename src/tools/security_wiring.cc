#include "tools/security_wiring.h"

#include <sys/stat.h>

#include <system_error>

#include "security/paths.h"

namespace brelm::tools {

namespace {

void append_unique(std::vector<fs::path>& list, fs::path p) {
  for (const fs::path& e : list) {
    if (security::same_path(e, p)) return;
  }
  list.push_back(std::move(p));
}

}  // namespace

std::shared_ptr<const security::RuleSecurity> build_security(const SecurityInputs& in) {
  auto fields = security::RuleSecurity::with_workspace_root(
      in.sandbox_mode, in.approval_policy == protocol::ApprovalPolicy::kNever, in.workspace_root);
  fields.mcp_tools_approval = in.mcp_tools_approval;
  for (const fs::path& root : in.sensitive_read_roots) {
    append_unique(fields.sensitive_dirs, security::resolve_physical(root));
  }
  for (const fs::path& grant : in.read_grants) {
    append_unique(fields.read_grants, security::resolve_physical(grant));
  }
  fields.protected_writes = security::protected_write_paths(in.extra_protected_write_paths);
  return std::make_shared<const security::RuleSecurity>(std::move(fields));
}

std::vector<fs::path> agent_home_sensitive_paths(const config::Config& config) {
  const fs::path& home = config.paths.home;
  std::vector<fs::path> out;
  out.push_back(config.credentials ? *config.credentials : home / ".credentials.yaml");
  out.push_back(home / "auth-secret");
  out.push_back(config.paths.settings_file);
  out.push_back(home / "config.yaml");
  for (const std::string& extra : config.security.extra_deny_read) out.emplace_back(extra);
  return out;
}

std::vector<fs::path> sensitive_read_roots(const config::Config& config) {
  std::vector<fs::path> out = security::home_protected_dirs();
  for (fs::path& p : agent_home_sensitive_paths(config)) out.push_back(std::move(p));
  const fs::path& home = config.paths.home;
  for (const char* name : {"sessions", "uploads", "logs", "workspaces.json",
                           "session-summaries.json", "behavior", "metrics", "presets"}) {
    out.push_back(home / name);
  }
  return out;
}

std::vector<fs::path> session_read_grants(const config::Config& config,
                                          const std::vector<fs::path>& granted) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path uploads = fs::canonical(config.paths.home / "uploads", ec);
  if (ec) return out;
  for (const fs::path& g : granted) {
    if (g.native().find('\0') != std::string::npos) continue;
    fs::path canonical = fs::canonical(g, ec);
    if (ec || !security::starts_with(canonical, uploads)) continue;
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace brelm::tools
