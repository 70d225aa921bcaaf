/*
 * Keeps, for each workspace, the hash under which a project MCP server was approved, and uses it
 * to split a project's servers into approved and pending. load() gives callers of the same path
 * one shared object, filled from a YAML file; queries then use the copy in memory, guarded by mu_,
 * and do not read the file again. approve() merges that copy with the file, writes the result and
 * only then replaces the copy. Without a path the approvals live in memory alone.
 */
#include "settings/approvals.h"

#include <cerrno>
#include <system_error>

#include "base/private_file.h"
#include "log/log.h"
#include "serde/serde.h"
#include "base/file_lock.h"
#include "base/text_file.h"
#include "settings/detail/files.h"
#include "yaml/emitter.h"

namespace brelm::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kApprovalsTarget = "config::mcp_project_approvals";
constexpr const char* kUnreadable = "project MCP approvals unreadable -- treating as none approved";

// The file's approvals; none when there is no file. The error is the text
// the warning shows.
base::Result<std::optional<ApprovalMap>, std::string> read_approvals(const fs::path& path) {
  auto text = base::read_text_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<ApprovalMap>();
    return base::Fail(text.error().message);
  }
  // Read as text-keyed mappings: a repeated key's later value wins.
  auto map = serde::from_yaml_text<ApprovalMap>(*text);
  if (!map) return base::Fail(map.error().display());
  return std::optional<ApprovalMap>(std::move(*map));
}

void warn_unreadable(const fs::path& path, const std::string& error) {
  BRELM_WARN(kApprovalsTarget, kUnreadable, {{"path", base::display_path(path)}, {"error", error}});
}

// An approval holds for one exact hash: with db stored as a1, a lookup of db with b2 is false, so
// a changed hash needs a new approval. Callers passing approved_ hold mu_.
bool holds(const ApprovalMap& map, const std::string& workspace, std::string_view name,
           std::string_view hash) {
  auto ws = map.find(workspace);
  if (ws == map.end()) return false;
  auto it = ws->second.find(std::string(name));
  return it != ws->second.end() && it->second == hash;
}

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

// Weak pointers let an instance go when its last user does; the emptied slot is filled again by
// the next load(). Access needs registry_mutex().
std::map<std::string, std::weak_ptr<ProjectApprovals>>& registry() {
  static std::map<std::string, std::weak_ptr<ProjectApprovals>> instances;
  return instances;
}

// Makes a/../b.yaml and b.yaml one key. Symbolic links are not resolved, so two links to one file
// give two instances.
std::string registry_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().native();
}

}  // namespace

fs::path ProjectApprovals::approvals_path_for(const fs::path& settings_file) {
  return settings_file.parent_path() / "mcp-project-approvals.yaml";
}

ProjectApprovals::ProjectApprovals(std::optional<fs::path> path, ApprovalMap approved)
    : path_(std::move(path)), approved_(std::move(approved)) {}

std::shared_ptr<ProjectApprovals> ProjectApprovals::load(const fs::path& path) {
  if (path.empty()) return std::make_shared<ProjectApprovals>(std::nullopt);
  // Held through the file read, so that two threads loading one path cannot each make an instance.
  // A live one is returned as it is, without a new read.
  std::lock_guard g(registry_mutex());
  auto& slot = registry()[registry_key(path)];
  if (auto live = slot.lock()) return live;
  ApprovalMap approved;
  auto read = read_approvals(path);
  if (!read) {
    warn_unreadable(path, read.error());
  } else if (*read) {
    approved = std::move(**read);
  }
  auto made = std::make_shared<ProjectApprovals>(path, std::move(approved));
  slot = made;
  return made;
}

bool ProjectApprovals::is_approved(const fs::path& workspace, std::string_view name,
                                   std::string_view hash) const {
  std::string ws = normalize_workspace(workspace);
  std::lock_guard g(mu_);
  return holds(approved_, ws, name, hash);
}

base::Result<void, base::IoError> ProjectApprovals::approve(const fs::path& workspace,
                                                            std::string_view name,
                                                            std::string_view hash) {
  std::string ws = normalize_workspace(workspace);
  std::lock_guard g(mu_);
  // Changes go into a copy, so a failure on the way out leaves approved_ as it was.
  ApprovalMap next = approved_;
  if (!path_) {
    next[ws][std::string(name)] = std::string(hash);
    approved_ = std::move(next);
    return {};
  }

  const fs::path& path = *path_;
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::Fail(base::IoError(ec.message(), ec.value()));
  }
  // The lock spans the second read and the replacement; otherwise another process could write
  // between them and its approval would be lost.
  auto lock = base::FileLock::acquire(fs::path(path).replace_extension("lock"));
  if (!lock) return base::Fail(std::move(lock).error());

  // Another process sharing the file may have approved servers since this
  // one read it; its entries are the newest, so they win over this copy.
  auto disk = read_approvals(path);
  if (!disk) {
    warn_unreadable(path, disk.error());
  } else if (*disk) {
    for (auto& [w, names] : **disk) {
      for (auto& [n, h] : names) next[w][n] = std::move(h);
    }
  }
  // Set after the merge so that the new hash beats the one on disk: with a1 in memory, b2 on disk
  // and c3 approved now, c3 is written. Entries found only in memory are kept.
  next[ws][std::string(name)] = std::string(hash);

  base::ReplaceOptions options;
  options.mode = 0600;  // the user's own decisions: private, like the settings
  auto st = base::replace_file(path, fs::path(path).replace_extension("tmp"), to_yaml_text(next),
                               options);
  if (!st) return base::Fail(base::IoError(st.error()));
  approved_ = std::move(next);
  return {};
}

std::pair<ProjectMcpServers, std::map<std::string, PendingProjectServer>>
ProjectApprovals::partition(const fs::path& workspace, ProjectMcpServers servers) const {
  std::string ws = normalize_workspace(workspace);
  ProjectMcpServers approved;
  std::map<std::string, PendingProjectServer> pending;
  for (auto& [name, cfg] : servers.servers) {
    auto h = servers.hashes.find(name);
    std::string hash = h == servers.hashes.end() ? std::string() : h->second;
    bool ok = false;
    // A server without a hash is never looked up and stays pending, even if an empty hash were
    // stored for it.
    if (!hash.empty()) {
      std::lock_guard g(mu_);
      ok = holds(approved_, ws, name, hash);
    }
    if (ok) {
      approved.hashes.emplace(name, std::move(hash));
      approved.servers.emplace(name, std::move(cfg));
    } else {
      pending.emplace(name, PendingProjectServer{std::move(cfg), std::move(hash)});
    }
  }
  return {std::move(approved), std::move(pending)};
}

ApprovalMap ProjectApprovals::snapshot() const {
  std::lock_guard g(mu_);
  return approved_;
}

// Entries are appended without a check for duplicates, which is enough because the keys of each
// source map are unique.
std::string ProjectApprovals::to_yaml_text(const ApprovalMap& approvals) {
  yaml::Mapping root;
  for (const auto& [ws, names] : approvals) {
    yaml::Mapping inner;
    for (const auto& [n, h] : names) inner.entries().emplace_back(yaml::Value(n), yaml::Value(h));
    root.entries().emplace_back(yaml::Value(ws), yaml::Value(std::move(inner)));
  }
  auto text = yaml::emit(yaml::Value(std::move(root)));
  // Texts and mappings of texts always have a YAML form.
  return text ? std::move(*text) : std::string("{}\n");
}

}  // namespace brelm::settings
