#include "file_tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_tools/fs_paths.h"
#include "file_tools/walker.h"

namespace brelm::file_tools {
namespace {

// Whether a walk entry is a regular file, following a symbolic link; fills
// `st` when it had to ask.
bool is_regular(const WalkEntry& e, struct stat& st, bool& have_stat) {
  have_stat = false;
  if (e.type == DT_REG) return true;
  if (e.type != DT_LNK) return false;
  if (::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, 0) != 0) return false;
  have_stat = true;
  return S_ISREG(st.st_mode);
}

struct GrepState {
  const GrepPattern& pattern;
  std::uint64_t limit;
  LineSearcher searcher;
  tools::GrepOutput out;
  std::uint64_t kept = 0;

  void search(int dir_fd, const char* name, const std::function<std::string()>& path) {
    base::UniqueFd fd(open_regular_at(dir_fd, name));
    if (!fd) return;
    std::vector<tools::GrepLine> lines;
    const std::uint64_t total_before = out.total_matches;
    const std::uint64_t kept_before = kept;
    const bool ok = searcher.search(fd.get(), pattern, [&](std::uint64_t n, std::string_view line) {
      ++out.total_matches;
      if (kept < limit) {
        lines.push_back(tools::GrepLine{n, base::utf8_lossy(line)});
        ++kept;
      }
    });
    if (!ok) {
      // A file that failed midway counts as not searched.
      out.total_matches = total_before;
      kept = kept_before;
      return;
    }
    if (!lines.empty()) out.files.push_back(tools::GrepFileMatches{path(), std::move(lines)});
  }
};

}  // namespace

tools::GlobOutput glob_walk_blocking(const std::string& root, const GlobMatcher* matcher,
                                     std::string_view pattern, std::uint64_t limit,
                                     const std::vector<std::filesystem::path>& skip) {
  std::string_view fallback = pattern;
  while (fallback.starts_with("**/")) fallback.remove_prefix(3);

  struct Hit {
    std::string path;
    struct timespec time;
  };
  std::vector<Hit> hits;
  std::uint64_t budget = kGlobPathBudget;
  std::uint64_t total = 0;
  Walker(root, skip).walk([&](const WalkEntry& e) {
    if (budget == 0) return false;
    struct stat st;
    bool have_stat;
    if (!is_regular(e, st, have_stat)) return true;
    bool matched;
    if (matcher != nullptr) {
      matched = matcher->matches(e.rel) ||
                ((!matcher->suffix_only() || e.rel.empty()) && matcher->matches(e.path()));
    } else {
      const std::string rel = base::utf8_lossy(e.rel);
      matched = rel.find(fallback) != std::string::npos;
    }
    if (!matched) return true;
    if (!have_stat && ::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, 0) != 0) {
      st.st_mtim = {0, 0};
    }
    std::string path = e.path();
    budget -= std::min<std::uint64_t>(budget, path.size());
    hits.push_back(Hit{std::move(path), st.st_mtim});
    ++total;
    return true;
  });
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec : a.time.tv_nsec < b.time.tv_nsec;
  });
  tools::GlobOutput out;
  out.total_matched = total;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, hits.size()));
  out.paths.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.paths.push_back(std::move(hits[i].path));
  return out;
}

IncludeFilter::IncludeFilter(std::optional<std::string> include) : text_(std::move(include)) {
  if (text_) {
    if (auto g = GlobMatcher::compile(*text_, GlobMatcher::Syntax::kPaths)) glob_ = std::move(*g);
  }
}

bool IncludeFilter::passes(std::string_view name) const {
  if (!text_ || name.empty() || !base::is_valid_utf8(name)) return true;
  if (glob_) return glob_->matches(name);
  // A filter that does not compile still means what it plainly says.
  if (*text_ == "*") return true;
  if (text_->starts_with("*.")) return name.ends_with(std::string_view(*text_).substr(1));
  return name == *text_;
}

tools::GrepOutput grep_search_blocking(const std::string& resolved, mode_t mode,
                                       const GrepPattern& pattern,
                                       const std::optional<std::string>& include, std::uint64_t limit,
                                       const std::vector<std::filesystem::path>& skip) {
  GrepState state{pattern, limit, LineSearcher(), {}, 0};
  if (S_ISREG(mode)) {
    state.search(AT_FDCWD, resolved.c_str(), [&] { return resolved; });
  } else if (S_ISDIR(mode)) {
    const IncludeFilter filter(include);
    Walker(resolved, skip).walk([&](const WalkEntry& e) {
      struct stat st;
      bool have_stat;
      if (!is_regular(e, st, have_stat) || !filter.passes(e.name)) return true;
      const std::string name(e.name);
      state.search(e.dir_fd, name.c_str(), [&] { return e.path(); });
      return true;
    });
  }
  return std::move(state.out);
}

}  // namespace brelm::file_tools
