#include "file_tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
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

// One file's part of a grep: its lines (at most `keep`) and its count.
struct FileHits {
  std::vector<tools::GrepLine> lines;
  std::uint64_t count = 0;
  bool ok = false;
};

FileHits search_file(LineSearcher& searcher, const GrepPattern& pattern, int dir_fd, const char* name,
                     std::uint64_t keep) {
  FileHits hits;
  base::UniqueFd fd(open_regular_at(dir_fd, name));
  if (!fd) return hits;
  hits.ok = searcher.search(fd.get(), pattern, [&](std::uint64_t n, std::string_view line) {
    ++hits.count;
    if (hits.lines.size() < keep) hits.lines.push_back(tools::GrepLine{n, base::utf8_lossy(line)});
  });
  return hits;
}

// Searches the candidates of a walk in batches; the files of a batch are
// searched by several threads when there are enough of them, and merged
// in walk order, so the result is the same as one thread's.
class GrepRun {
 public:
  GrepRun(const GrepPattern& pattern, std::uint64_t limit, unsigned max_threads)
      : pattern_(pattern), limit_(limit) {
    threads_ = std::clamp(std::thread::hardware_concurrency(), 1u,
                          max_threads == 0 ? kMaxThreads : std::min(max_threads, kMaxThreads));
  }

  void add(std::string path) {
    batch_.push_back(std::move(path));
    if (batch_.size() == kBatch) flush();
  }

  tools::GrepOutput finish() {
    flush();
    return std::move(out_);
  }

  // A single file, searched at once.
  void add_one(int dir_fd, const char* name, const std::string& path) {
    merge(path, search_file(searchers_[0], pattern_, dir_fd, name, limit_ - kept_));
  }

 private:
  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kParallelFrom = 16;  // fewer files: one thread
  static constexpr unsigned kMaxThreads = 4;

  void flush() {
    if (batch_.empty()) return;
    const std::uint64_t keep = limit_ - kept_;
    std::vector<FileHits> hits(batch_.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](LineSearcher& searcher) {
      for (std::size_t i; (i = next.fetch_add(1)) < batch_.size();) {
        hits[i] = search_file(searcher, pattern_, AT_FDCWD, batch_[i].c_str(), keep);
      }
    };
    const unsigned n = batch_.size() >= kParallelFrom ? threads_ : 1;
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < n; ++t) helpers.emplace_back(work, std::ref(searchers_[t]));
    work(searchers_[0]);
    for (auto& h : helpers) h.join();
    for (std::size_t i = 0; i < batch_.size(); ++i) merge(batch_[i], std::move(hits[i]));
    batch_.clear();
  }

  // A file that failed midway counts as not searched.
  void merge(const std::string& path, FileHits hits) {
    if (!hits.ok) return;
    out_.total_matches += hits.count;
    const std::uint64_t room = limit_ - kept_;
    if (hits.lines.size() > room) hits.lines.resize(static_cast<std::size_t>(room));
    kept_ += hits.lines.size();
    if (!hits.lines.empty()) out_.files.push_back(tools::GrepFileMatches{path, std::move(hits.lines)});
  }

  const GrepPattern& pattern_;
  std::uint64_t limit_;
  std::uint64_t kept_ = 0;
  unsigned threads_ = 1;
  LineSearcher searchers_[kMaxThreads];
  std::vector<std::string> batch_;
  tools::GrepOutput out_;
};

}  // namespace

tools::GlobOutput glob_walk_blocking(const std::string& root, const GlobMatcher* matcher,
                                     std::string_view pattern, std::uint64_t limit,
                                     std::vector<std::filesystem::path> skip) {
  std::string_view fallback = pattern;
  while (fallback.starts_with("**/")) fallback.remove_prefix(3);

  struct Hit {
    std::string path;
    struct timespec time;
  };
  std::vector<Hit> hits;
  std::uint64_t budget = kGlobPathBudget;
  std::uint64_t total = 0;
  Walker(root, std::move(skip)).walk([&](const WalkEntry& e) {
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
                                       std::vector<std::filesystem::path> skip,
                                       unsigned max_threads) {
  GrepRun run(pattern, limit, max_threads);
  if (S_ISREG(mode)) {
    run.add_one(AT_FDCWD, resolved.c_str(), resolved);
  } else if (S_ISDIR(mode)) {
    const IncludeFilter filter(include);
    Walker(resolved, std::move(skip)).walk([&](const WalkEntry& e) {
      struct stat st;
      bool have_stat;
      if (is_regular(e, st, have_stat) && filter.passes(e.name)) run.add(e.path());
      return true;
    });
  }
  return run.finish();
}

}  // namespace brelm::file_tools
