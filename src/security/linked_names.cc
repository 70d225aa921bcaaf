#include "security/linked_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "security/paths.h"

namespace brelm::security {

namespace {

struct Wanted {
  std::vector<std::pair<dev_t, ino_t>> ids;  // sorted
  std::vector<nlink_t> links;                // beside ids, as counted now
  std::vector<std::size_t> outside;          // names to find beside ids
  bool cut = false;                          // the places' walk stopped at a bound
};

Wanted wanted_of(const base::PlaceSet& places) {
  Wanted w;
  std::vector<base::LinkedOut> out = places.linked_out(&w.cut);
  std::sort(out.begin(), out.end(),
            [](const base::LinkedOut& a, const base::LinkedOut& b) { return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino); });
  for (const base::LinkedOut& f : out) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) continue;
    w.ids.emplace_back(f.dev, f.ino);
    w.links.push_back(st.st_nlink);
    w.outside.push_back(st.st_nlink > f.names_inside ? st.st_nlink - f.names_inside : 0);
  }
  return w;
}

// Whether each name still is one of the wanted files.
bool still_theirs(const std::vector<fs::path>& found, const std::vector<std::pair<dev_t, ino_t>>& ids) {
  for (const fs::path& p : found) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !std::binary_search(ids.begin(), ids.end(), std::pair(st.st_dev, st.st_ino))) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<fs::path>, std::string> LinkedNames::find(const fs::path& root, const base::PlaceSet& places,
                                                                   std::string_view what) {
  const Wanted w = wanted_of(places);
  if (w.ids.empty() && !w.cut) return std::vector<fs::path>{};
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(root); it != kept_.end() && it->second.wanted == w.ids && it->second.links == w.links &&
                                    still_theirs(it->second.found, w.ids)) {
      return it->second.found;
    }
  }
  std::set<dev_t> devices;
  for (const auto& id : w.ids) devices.insert(id.first);
  std::size_t missing = 0;
  for (std::size_t n : w.outside) missing += n;
  std::vector<fs::path> found;
  std::vector<std::size_t> left = w.outside;
  bool whole = true;
  std::vector<fs::path> todo{root};
  std::vector<base::DirEntry> entries;
  std::size_t seen = 0;
  // A places' walk cut short knows not all of their linked files: then any
  // linked file here may be one.
  bool unknown = false;
  // The places' own names are no other names: a workspace that holds the
  // places (the home) holds them too.
  const fs::path real_root = resolve_physical(root);
  auto in_places = [&](const fs::path& named) {
    const fs::path real = real_root / named.lexically_relative(root);
    return std::any_of(places.roots().begin(), places.roots().end(),
                       [&](const fs::path& r) { return starts_with(real, r); });
  };
  while (!todo.empty() && (missing > 0 || (w.cut && !unknown))) {
    const fs::path dir = std::move(todo.back());
    todo.pop_back();
    if (dir != root && in_places(dir)) continue;
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      whole = false;
      continue;
    }
    struct stat dst {};
    if (::fstat(fd.get(), &dst) != 0 || (!w.cut && !devices.contains(dst.st_dev))) continue;
    entries.clear();
    bool short_read = false;
    if (!base::read_dir_entries(fd.get(), entries, kMaxEntries - seen, &short_read) || short_read) whole = false;
    seen += entries.size();
    if (seen >= kMaxEntries) {
      whole = false;
      break;
    }
    for (const base::DirEntry& e : entries) {
      if (e.type == DT_DIR) {
        todo.push_back(dir / e.name);
        continue;
      }
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(dir / e.name);
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
      if (in_places(dir / e.name)) continue;
      if (w.cut) unknown = true;
      auto it = std::lower_bound(w.ids.begin(), w.ids.end(), std::pair(st.st_dev, st.st_ino));
      if (it == w.ids.end() || *it != std::pair(st.st_dev, st.st_ino)) continue;
      found.push_back(dir / e.name);
      std::size_t& n = left[static_cast<std::size_t>(it - w.ids.begin())];
      if (n > 0) {
        --n;
        --missing;
      }
    }
  }
  // What a walk cut short did not see may be one of those names; the other
  // names of a file may also lie outside this folder altogether, which a
  // whole walk tells.
  if (unknown) {
    // The cause lies in the places, not in the workspace.
    return base::Fail("[sandbox: a file in the workspace with several names (hard links) may be " +
                      std::string(what) +
                      ": a folder among those places cannot be read whole (its permissions, or too many "
                      "entries); commands are refused until it can be]");
  }
  if (!whole && (missing > 0 || w.cut)) {
    return base::Fail("[sandbox: " + std::string(what) +
                      " may have another name (a hard link) in the workspace that could not "
                      "be looked for; commands are refused until it is removed or the workspace can be read whole]");
  }
  std::lock_guard lock(mu_);
  if (kept_.size() >= 64) kept_.clear();
  kept_[root] = Kept{w.ids, w.links, found};
  return found;
}

}  // namespace brelm::security
