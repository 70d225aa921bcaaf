#include "security/home_places.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "security/paths.h"

namespace brelm::security {

std::vector<fs::path> user_home_folders() {
  static std::mutex mu;
  static std::map<std::string, std::vector<fs::path>> resolved;  // by $HOME
  const char* env = std::getenv("HOME");
  const std::string key = env != nullptr ? env : "";
  {
    std::lock_guard lock(mu);
    if (auto it = resolved.find(key); it != resolved.end()) return it->second;
  }
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& home) {
    // "/" is no home to keep start-up places of: the whole machine would be.
    if (!home.is_absolute()) return;
    fs::path r = resolve_physical(home);
    if (r == r.root_path()) return;
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& e) { return same_path(e, r); })) {
      out.push_back(std::move(r));
    }
  };
  if (!key.empty()) add(fs::path(key));
  if (std::optional<fs::path> account = account_home(::getuid())) add(*account);
  std::lock_guard lock(mu);
  return resolved.try_emplace(key, std::move(out)).first->second;
}

std::vector<fs::path> start_up_folders_elsewhere() {
  std::vector<fs::path> out;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_BIN_HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/' && fs::path(value) != fs::path(value).root_path()) out.emplace_back(value);
  }
  return out;
}

bool is_start_up_name(std::string_view name) {
  return (name.size() > 1 && name.front() == '.' && name != "..") || name == "bin" || name == "node_modules" ||
         name == "Library";
}

namespace {

// The first component of `p` below `home` is a start-up place's.
bool below_start_up_name(const fs::path& p, const fs::path& home) {
  if (!starts_with(p, home) || same_path(p, home)) return false;
  const fs::path rel = p.lexically_relative(home);
  return !rel.empty() && is_start_up_name(rel.begin()->native());
}

}  // namespace

std::vector<fs::path> start_up_link_targets(const fs::path& home) {
  std::vector<fs::path> out;
  auto links_in = [&](const fs::path& folder, bool top) {
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<base::DirEntry> listed;
    if (!dir || !base::read_dir_entries(dir.get(), listed, 4096)) return;
    for (const base::DirEntry& e : listed) {
      if (top && !is_start_up_name(e.name)) continue;
      struct stat st {};
      if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
      std::error_code ec;
      const fs::path target = fs::canonical(folder / e.name, ec);
      if (ec || !starts_with(target, home) || same_path(target, home) || below_start_up_name(target, home)) continue;
      if (std::none_of(out.begin(), out.end(), [&](const fs::path& t) { return same_path(t, target); })) {
        out.push_back(target);
      }
    }
  };
  links_in(home, true);
  links_in(home / ".config", false);
  return out;
}

bool in_start_up_place(const fs::path& resolved, const std::vector<fs::path>& homes,
                       const std::optional<fs::path>& resolved_root) {
  for (const fs::path& home : homes) {
    if (!starts_with(resolved, home) || same_path(resolved, home)) continue;
    const fs::path rel = resolved.lexically_relative(home);
    if (rel.empty()) continue;
    if (is_start_up_name(rel.begin()->native())) {
      const fs::path place = home / *rel.begin();
      if (resolved_root && starts_with(*resolved_root, place) && starts_with(resolved, *resolved_root)) continue;
      return true;
    }
    for (const fs::path& target : start_up_link_targets(home)) {
      if (!starts_with(resolved, target)) continue;
      if (resolved_root && starts_with(*resolved_root, target) && starts_with(resolved, *resolved_root)) continue;
      return true;
    }
  }
  return false;
}

}  // namespace brelm::security
