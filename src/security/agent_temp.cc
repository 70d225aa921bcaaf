#include "security/agent_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/dir_entries.h"
#include "security/git_entries.h"
#include "security/paths.h"

namespace brelm::security {

namespace {

constexpr std::string_view kPrefix = kAgentTempPrefix;

std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<fs::path>& installed() {
  static std::optional<fs::path> path;  // guarded by installed_mu()
  return path;
}

// Removes the folders below `parent` that a process made which no longer
// holds them: each is locked by its maker for its whole life. What that
// process's commands left in the workspace's git folders unjudged (it was
// killed) is judged first: the notices.
std::vector<std::string> remove_abandoned(const fs::path& parent) {
  std::vector<std::string> notices;
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return notices;
  std::vector<base::DirEntry> entries;
  base::read_dir_entries(dir.get(), entries, 100000);
  // Each record is opened in the folder held here, never by a name that
  // could lead elsewhere (records.h).
  auto judge_records_of = [&](const std::string& folder) {
    for (const base::DirEntry& r : entries) {
      if (is_judgement_record(r.name, folder)) {
        for (std::string& n : judge_recorded(dir.get(), r.name)) notices.push_back(std::move(n));
      }
    }
  };
  for (const base::DirEntry& e : entries) {
    // The placeholders a process kept between its commands: gone with it.
    if (e.name.starts_with(kStashPrefix)) {
      const std::string folder = std::string(kPrefix) + e.name.substr(kStashPrefix.size());
      struct stat st {}, own {};
      if (::fstatat(dir.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
          ::fstatat(dir.get(), e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode) &&
          own.st_uid == ::geteuid()) {
        std::error_code ec;
        fs::remove_all(parent / e.name, ec);
      }
      continue;
    }
    if (!e.name.starts_with(kPrefix)) continue;
    // The records a process left: its folder gone with it (removed at its
    // exit, or just below).
    if (const std::size_t judge = e.name.find(".judge-"); judge != std::string::npos &&
                                                          is_judgement_record(e.name, e.name.substr(0, judge))) {
      struct stat st {};
      if (::fstatat(dir.get(), e.name.substr(0, judge).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        for (std::string& n : judge_recorded(dir.get(), e.name)) notices.push_back(std::move(n));
      }
      continue;
    }
    constexpr std::string_view kRecord = ".placeholders";
    if (e.name.ends_with(kRecord)) {
      const std::string folder = e.name.substr(0, e.name.size() - kRecord.size());
      struct stat st {};
      if (::fstatat(dir.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        (void)remove_recorded_placeholders(dir.get(), e.name);
      }
      continue;
    }
    if (e.type != DT_DIR) continue;
    base::UniqueFd held(::openat(dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process lives
    judge_records_of(e.name);
    (void)remove_recorded_placeholders(dir.get(), placeholder_record(e.name).string());
    std::error_code ec;
    fs::remove_all(parent / e.name, ec);
    fs::remove_all(placeholder_stash(parent / e.name), ec);
  }
  return notices;
}

// Removes the placeholders this process noted beside its folder `temp`,
// and those it kept between commands.
void remove_own_placeholders(const fs::path& temp) {
  base::UniqueFd dir(::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)remove_recorded_placeholders(dir.get(), placeholder_record(temp.filename()).string());
  std::error_code ec;
  fs::remove_all(placeholder_stash(temp), ec);
}

}  // namespace

base::Result<std::unique_ptr<AgentTempDir>, std::string> AgentTempDir::make(std::optional<fs::path> parent) {
  std::error_code ec;
  const fs::path where = parent ? *parent : fs::temp_directory_path(ec);
  if (ec) return base::Fail("no temporary directory: " + ec.message());
  std::vector<std::string> judged = remove_abandoned(where);
  std::unique_ptr<AgentTempDir> out(new AgentTempDir());
  out->judged_at_start_ = std::move(judged);
  // Until its maker holds it, another brelm starting at the same moment
  // takes a new folder for one abandoned and removes it: the folder is
  // ours only once it is locked and its name still leads to it. A folder
  // lost that way is made again under a new name.
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = where.string();
    name += '/';
    name.append(kPrefix);
    name.append("XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) {
      return base::Fail("cannot make the agent's temporary folder in " + where.string() + ": " +
                        std::system_category().message(errno));
    }
    out->lock_.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool locked = out->lock_ && ::flock(out->lock_.get(), LOCK_EX | LOCK_NB) == 0;
    const int why = errno;
    struct stat held {}, named {};
    if (locked && ::fstat(out->lock_.get(), &held) == 0 && held.st_nlink > 0 &&
        ::lstat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      break;
    }
    out->lock_.reset();
    if (attempt == 4) {
      return base::Fail("cannot hold the agent's temporary folder " + name + ": " +
                        std::system_category().message(locked ? ENOENT : why));
    }
  }
  out->path_ = resolve_physical(name);
  std::lock_guard lock(installed_mu());
  installed() = out->path_;
  return out;
}

AgentTempDir::~AgentTempDir() {
  if (path_.empty()) return;
  {
    std::lock_guard lock(installed_mu());
    if (installed() == path_) installed().reset();
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
  // Those no command holds any more; the rest at the next start.
  remove_own_placeholders(path_);
}

std::vector<std::string> remove_abandoned_agent_temp() {
  std::error_code ec;
  const fs::path where = fs::temp_directory_path(ec);
  if (ec) return {};
  return remove_abandoned(where);
}

std::optional<fs::path> agent_temp_dir() {
  std::lock_guard lock(installed_mu());
  return installed();
}

void remove_agent_temp_dir() {
  std::optional<fs::path> path;
  {
    std::lock_guard lock(installed_mu());
    path = std::exchange(installed(), std::nullopt);
  }
  std::error_code ec;
  if (path) {
    fs::remove_all(*path, ec);
    remove_own_placeholders(*path);
  }
}

std::string in_agent_temp(std::string path, std::optional<std::string_view> keep) {
  constexpr std::string_view kTmp = "/tmp";
  if (!path.starts_with(kTmp) || (path.size() > kTmp.size() && path[kTmp.size()] != '/')) return path;
  const std::optional<fs::path> temp = agent_temp_dir();
  if (!temp) return path;
  if (keep && starts_with(fs::path(path), fs::path(*keep))) return path;
  // Already the folder's own name: it is what the agent means.
  if (starts_with(fs::path(path), *temp)) return path;
  const std::string mapped = temp->string() + path.substr(kTmp.size());
  if (path.size() == kTmp.size()) return mapped;
  // An entry of the machine's /tmp that the agent has none of beside it is
  // the user's: named as it is (the file tools may read it where the policy
  // lets them, and write it nowhere, /tmp being no writable root).
  const std::size_t end = path.find('/', kTmp.size() + 1);
  const std::string first = path.substr(kTmp.size() + 1, end == std::string::npos ? std::string::npos : end - kTmp.size() - 1);
  struct stat st {};
  // A workspace in /tmp has its folders made in the agent's as the mount
  // points of its own: those are no namesakes.
  const bool above_keep = keep && starts_with(fs::path(*keep), fs::path(std::string(kTmp) + "/" + first));
  if (!above_keep && ::lstat((*temp / first).c_str(), &st) == 0) return mapped;
  if (::lstat((std::string(kTmp) + "/" + first).c_str(), &st) == 0) return path;
  return mapped;
}

}  // namespace brelm::security
