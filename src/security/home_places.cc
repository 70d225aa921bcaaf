#include "security/home_places.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "security/paths.h"

namespace brelm::security {

namespace {

std::optional<fs::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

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
  if (std::optional<fs::path> account = account_home()) add(*account);
  std::lock_guard lock(mu);
  return resolved.try_emplace(key, std::move(out)).first->second;
}

bool is_start_up_name(std::string_view name) {
  return (name.size() > 1 && name.front() == '.' && name != "..") || name == "bin" || name == "node_modules" ||
         name == "Library";
}

bool in_start_up_place(const fs::path& resolved, const std::vector<fs::path>& homes,
                       const std::optional<fs::path>& resolved_root) {
  for (const fs::path& home : homes) {
    if (!starts_with(resolved, home) || same_path(resolved, home)) continue;
    const fs::path rel = resolved.lexically_relative(home);
    if (rel.empty() || !is_start_up_name(rel.begin()->native())) continue;
    const fs::path place = home / *rel.begin();
    if (resolved_root && starts_with(*resolved_root, place) && starts_with(resolved, *resolved_root)) continue;
    return true;
  }
  return false;
}

}  // namespace brelm::security
