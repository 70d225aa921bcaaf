#include "tools/security_wiring.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base/io_error.h"
#include "config/loader.h"
#include "log/log.h"
#include "security/home_places.h"
#include "security/paths.h"

namespace brelm::tools {

namespace {

constexpr std::string_view kLogTarget = "tools::security";

void append_unique(std::vector<fs::path>& list, fs::path p) {
  for (const fs::path& e : list) {
    if (security::same_path(e, p)) return;
  }
  list.push_back(std::move(p));
}

// Whether resolving a resolved credential location again gives it back.
// It does unless the home's own path climbs with "..": then the lexical
// rest after the last existing folder may name a folder that exists (and
// may be a link) once the climb is folded away.
bool resolves_to_itself(const std::optional<fs::path>& home) {
  if (!home) return true;
  for (const fs::path& part : *home) {
    if (part == "..") return false;
  }
  return true;
}

// The user's credential locations `home_dirs` (resolved already, each kept
// as it is), then `roots` resolved physically, without repeats.
std::vector<fs::path> resolved_roots(std::vector<fs::path> home_dirs, const std::vector<fs::path>& roots) {
  std::unordered_set<std::string> settled;
  if (resolves_to_itself(security::home_directory())) {
    for (const fs::path& dir : home_dirs) settled.insert(dir.native());
  }
  std::vector<fs::path> out = std::move(home_dirs);
  for (const fs::path& root : roots) {
    // Already listed, as it is: the credential locations lead the list.
    if (settled.contains(root.native())) continue;
    append_unique(out, security::resolve_physical(root));
  }
  return out;
}

// A home's session data and what else it keeps of the user's.
constexpr const char* kHomeDataNames[] = {"sessions", "uploads", "logs", "workspaces.json",
                                          "session-summaries.json", "behavior", "metrics", "presets",
                                          "jobs"};

// `roots` followed by where the links inside them lead (a dotfile
// manager's credential file, a stow-style skills folder): a place's entry
// that is a link keeps its target as the place keeps the entry.
// A place whose links could not all be read keeps its home whole (said
// once a folder for the process). `walked` gets the folders read.
std::vector<fs::path> with_link_targets(std::vector<fs::path> roots,
                                        std::vector<security::FolderStamp>* walked = nullptr) {
  static std::mutex mu;
  static std::set<fs::path> told;  // guarded by mu
  std::vector<fs::path> unseen;
  roots = security::places_with_link_targets(std::move(roots), security::machine_homes(), {}, &unseen, walked);
  for (const fs::path& folder : unseen) {
    {
      std::lock_guard lock(mu);
      if (!told.insert(folder).second) continue;
    }
    BRELM_WARN(kLogTarget, "the links in a protected folder could not all be read: the home that holds it is kept "
                           "whole outside the workspace",
               {{"folder", base::display_path(folder)}});
  }
  return roots;
}

std::vector<fs::path> sensitive_read_roots(const config::Config& config, std::vector<fs::path> home_dirs) {
  std::vector<fs::path> out = std::move(home_dirs);
  for (fs::path& p : agent_home_sensitive_paths(config)) out.push_back(std::move(p));
  const fs::path& home = config.paths.home;
  for (const char* name : kHomeDataNames) out.push_back(home / name);
  auto add_new = [&out](const fs::path& p) {
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& e) { return e == p; })) out.push_back(p);
  };
  // The session, log and preset folders wherever they are configured: they
  // hold every session's text and the log files.
  for (const fs::path& folder : configured_folders(config)) add_new(folder);
  // The other homes of the user keep their keys and sessions as this one.
  const std::vector<fs::path> homes = brelm_homes(config);
  for (std::size_t i = 1; i < homes.size(); ++i) {
    for (const char* name : {".credentials.yaml", "auth-secret", "settings.yaml", "config.yaml"}) {
      add_new(homes[i] / name);
    }
    for (const char* name : kHomeDataNames) add_new(homes[i] / name);
  }
  return out;
}

std::shared_ptr<const security::RuleSecurity> security_of(const SecurityInputs& in,
                                                          std::vector<fs::path> sensitive_dirs,
                                                          std::vector<fs::path> read_only) {
  auto fields = security::RuleSecurity::with_workspace_root(
      in.sandbox_mode, in.approval_policy == protocol::ApprovalPolicy::kNever, in.workspace_root,
      std::move(sensitive_dirs));
  fields.read_only_places = std::move(read_only);
  fields.mcp_tools_approval = in.mcp_tools_approval;
  for (const fs::path& grant : in.read_grants) {
    append_unique(fields.read_grants, security::resolve_physical(grant));
  }
  fields.protected_writes = security::protected_write_paths(in.extra_protected_write_paths);
  return std::make_shared<const security::RuleSecurity>(std::move(fields));
}

}  // namespace

std::shared_ptr<const SensitivePlaces> sensitive_places(const config::Config& config) {
  // One entry per list of locations as configured; whichever caller comes
  // first resolves it, outside the map's lock, and resolves it again when
  // a folder its link walks read has changed since (a link made there).
  struct Entry {
    std::mutex mu;  // one resolution at a time; guards the rest
    std::shared_ptr<const SensitivePlaces> places;
    std::vector<security::FolderStamp> walked;
  };
  constexpr std::size_t kKept = 8;
  static std::mutex mu;

  static std::map<std::pair<std::vector<fs::path>, std::vector<fs::path>>, std::shared_ptr<Entry>>
      kept;  // guarded by mu

  std::vector<fs::path> home_dirs = security::home_protected_dirs();
  auto configured = std::make_pair(sensitive_read_roots(config, home_dirs), read_only_places(config));
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu);
    auto it = kept.find(configured);
    if (it == kept.end()) {
      if (kept.size() >= kKept) kept.clear();  // their holders keep them
      it = kept.emplace(configured, std::make_shared<Entry>()).first;
    }
    entry = it->second;
  }
  std::lock_guard lock(entry->mu);
  if (!entry->places || security::folders_moved(entry->walked)) {
    auto places = std::make_shared<SensitivePlaces>();
    std::vector<security::FolderStamp> walked, walked_read_only;
    places->roots = with_link_targets(resolved_roots(std::move(home_dirs), configured.first), &walked);
    places->set = std::make_shared<const base::PlaceSet>(places->roots);
    places->read_only = with_link_targets(resolved_roots({}, configured.second), &walked_read_only);
    places->read_only_files = resolved_roots({}, configuration_files(config));
    // The next start reads a configuration file by the name it was given:
    // a symbolic link on the way there, replaced, would hand it another.
    for (const fs::path& file : configuration_files(config)) {
      for (fs::path& link : security::links_on_the_way(file)) append_unique(places->read_only, std::move(link));
    }
    walked.insert(walked.end(), walked_read_only.begin(), walked_read_only.end());
    entry->places = std::move(places);
    entry->walked = std::move(walked);
  }
  return entry->places;
}

std::shared_ptr<const security::RuleSecurity> build_security(const SecurityInputs& in) {
  return security_of(in, with_link_targets(resolved_roots(security::home_protected_dirs(), in.sensitive_read_roots)),
                     with_link_targets(resolved_roots({}, in.read_only_places)));
}

std::shared_ptr<const security::RuleSecurity> build_security(const SecurityInputs& in,
                                                             const SensitivePlaces& places) {
  return security_of(in, places.roots, places.read_only);
}

std::vector<fs::path> agent_home_sensitive_paths(const config::Config& config) {
  const fs::path& home = config.paths.home;
  std::vector<fs::path> out;
  out.push_back(config.credentials ? *config.credentials : home / ".credentials.yaml");
  out.push_back(home / "auth-secret");
  out.push_back(config.paths.settings_file);
  // The home's own settings file stays brelm's when --settings names another.
  if (config.paths.settings_file != home / "settings.yaml") out.push_back(home / "settings.yaml");
  out.push_back(home / "config.yaml");
  for (const std::string& extra : config.security.extra_deny_read) out.emplace_back(extra);
  return out;
}

std::vector<fs::path> sensitive_read_roots(const config::Config& config) {
  return sensitive_read_roots(config, security::home_protected_dirs());
}

std::vector<fs::path> brelm_homes(const config::Config& config) {
  return config::user_brelm_homes(config.paths.home, config::HomeEnvironment::process());
}

std::vector<fs::path> read_only_places(const config::Config& config) {
  std::vector<fs::path> out = brelm_homes(config);
  // The sandbox probe's answer kept there decides how the next start
  // confines commands.
  if (std::none_of(out.begin(), out.end(),
                   [&](const fs::path& h) { return security::starts_with(config.paths.cache_dir, h); })) {
    out.push_back(config.paths.cache_dir);
  }
  // Where the environment moves the user's start-up files out of the
  // home's hidden entries.
  for (fs::path& folder : security::start_up_folders_elsewhere()) {
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& h) { return security::starts_with(folder, h); })) {
      out.push_back(std::move(folder));
    }
  }
  for (fs::path& file : configuration_files(config)) {
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& h) { return security::starts_with(file, h); })) {
      out.push_back(std::move(file));
    }
  }
  return out;
}

std::vector<fs::path> configuration_files(const config::Config& config) {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& p) {
    if (!p.empty() && std::none_of(out.begin(), out.end(), [&](const fs::path& e) { return e == p; })) {
      out.push_back(p);
    }
  };
  for (const fs::path& p : config.paths.read_from) add(p);
  add(config.paths.settings_file);
  for (const fs::path& p : config.paths.read_from) add(p.parent_path() / "mcp-project-approvals.yaml");
  add(config.paths.settings_file.parent_path() / "mcp-project-approvals.yaml");
  add(config.credentials ? *config.credentials : config.paths.home / ".credentials.yaml");
  if (config.network.extra_ca_file) add(*config.network.extra_ca_file);
  if (config.code_mode.host_path) add(*config.code_mode.host_path);
  if (config.shell.pwsh_path) add(*config.shell.pwsh_path);
  return out;
}

std::vector<fs::path> configured_folders(const config::Config& config) {
  return {config.paths.session_dir, config.paths.log_dir, config.paths.preset_dir};
}

std::optional<std::string> folder_holding_workspace(const config::Config& config,
                                                    const fs::path& workspace) {
  std::error_code ec;
  const fs::path ws = security::resolve_physical(fs::absolute(workspace, ec));
  static constexpr const char* kNames[] = {"session folder", "log folder", "preset folder"};
  const std::vector<fs::path> folders = configured_folders(config);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::path folder = security::resolve_physical(fs::absolute(folders[i], ec));
    if (!security::starts_with(ws, folder)) continue;
    return std::string("the ") + kNames[i] + " " + base::display_path(folders[i]) + " holds the workspace " +
           base::display_path(workspace) +
           ": the file tools keep out of that folder, so they could not work on the workspace -- "
           "choose a workspace outside it, or configure the folder elsewhere";
  }
  return std::nullopt;
}

std::optional<std::string> home_folder_notice(const fs::path& workspace, const std::vector<fs::path>& homes,
                                              std::string_view remedy) {
  std::error_code ec;
  const fs::path ws = security::resolve_physical(fs::absolute(workspace, ec));
  std::string what;
  bool user_home = false;
  bool whole = true;
  // $HOME and the account's home, where they differ; walked here, at the
  // start, once for the process.
  const security::UserHomes user_homes = security::user_homes();
  for (const security::UserHome& home : *user_homes) {
    if (security::same_path(ws, home.home)) {
      what = "is your home folder";
    } else if (security::starts_with(home.home, ws)) {
      what = "holds your home folder " + base::display_path(home.home);
    }
    user_home = !what.empty();
    whole = home.seen_whole;
    if (user_home) break;
  }
  for (const fs::path& h : homes) {
    if (!what.empty()) break;
    if (security::starts_with(security::resolve_physical(fs::absolute(h, ec)), ws)) {
      what = "holds brelm's home " + base::display_path(h);
    }
  }
  if (what.empty()) return std::nullopt;
  if (!user_home) {
    return "the workspace " + base::display_path(workspace) + " " + what +
           ": the agent may change its other files; brelm's own files and your credentials stay protected -- " +
           std::string(remedy);
  }
  if (!whole) {
    return "the workspace " + base::display_path(workspace) + " " + what +
           ": its hidden entries hold more files than brelm looks through for links to the home's other "
           "files (or folders it cannot read), so the agent may change nothing in the home; brelm's own files "
           "and your credentials stay protected -- " + std::string(remedy);
  }
  return "the workspace " + base::display_path(workspace) + " " + what +
         ": the agent may change the home's folders and files such as projects/ or notes.txt (commands make "
         "no new entry at its top); its hidden entries (the start-up files of your shell, login, git, editor "
         "and desktop: .bashrc, .profile, .config, .local), bin, node_modules, brelm's own files and your "
         "credentials stay protected -- " + std::string(remedy);
}

std::optional<std::string> credential_place_notice(const fs::path& workspace, std::string_view remedy) {
  std::error_code ec;
  const fs::path ws = security::resolve_physical(fs::absolute(workspace, ec));
  for (const fs::path& place : security::home_protected_dirs()) {
    if (!security::starts_with(ws, place)) continue;
    return "the workspace " + base::display_path(workspace) + " lies inside the credential place " +
           base::display_path(place) +
           ": the agent may read and change the workspace's files; the rest of that place stays out of its "
           "reach -- " + std::string(remedy);
  }
  return std::nullopt;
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
