#include "file_tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <cerrno>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_tools/fs_paths.h"
#include "file_tools/walker.h"
#include "security/file_judge.h"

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
  bool sensitive = false;  // a sensitive file under another name: not searched
};

// A file to search: opened already (a linked file, judged when the walk
// met it), or a name in a folder the walk listed, opened without following
// a link when its turn comes.
struct Candidate {
  std::string path;  // as the result shows it
  base::UniqueFd opened;
  std::shared_ptr<const base::UniqueFd> dir;
  std::string name;
};

FileHits search_file(LineSearcher& searcher, const GrepPattern& pattern, Candidate& c,
                     const security::FileJudge* judge, std::uint64_t keep) {
  FileHits hits;
  base::UniqueFd fd = std::move(c.opened);
  if (!fd) {
    struct stat st {};
    fd.reset(open_regular_at(c.dir->get(), c.name.c_str(), nullptr, O_NOFOLLOW, &st));
    if (!fd) return hits;
    if (judge != nullptr && judge->refuses_identity(st)) {
      hits.sensitive = true;
      return hits;
    }
  }
  hits.ok = searcher.search(fd.get(), pattern, [&](const LineHit& hit) {
    ++hits.count;
    if (hits.lines.size() < keep) hits.lines.push_back(shown_line(hit, pattern));
  });
  return hits;
}

// Searches the candidates of a walk while the walk goes on. The walking
// thread puts them in a window of slots in walk order; worker threads
// search them as they come (the walker too, when the window is full), and
// the walker merges the finished ones in walk order, so the result is the
// same as one thread's. The workers start once the walk has found enough
// files to be worth them. The window bounds what is in flight: its
// candidates, their kept lines, and the descriptors they hold.
class GrepRun {
 public:
  GrepRun(const GrepPattern& pattern, std::uint64_t limit, unsigned max_threads,
          const security::FileJudge* judge)
      : pattern_(pattern), limit_(limit), judge_(judge), slots_(kWindow) {
    threads_ = std::clamp(std::thread::hardware_concurrency(), 1u,
                          max_threads == 0 ? kMaxThreads : std::min(max_threads, kMaxThreads));
    searchers_.push_back(std::make_unique<LineSearcher>());
  }
  ~GrepRun() { stop_workers(); }
  GrepRun(const GrepRun&) = delete;
  GrepRun& operator=(const GrepRun&) = delete;

  void add(Candidate c) {
    const std::size_t i = tail_.load(std::memory_order_relaxed);
    Slot& slot = slots_[i % kWindow];
    // Descriptors in flight: each linked file's own, and the folder of
    // each run of names from one folder (counted at the run's first name).
    slot.held = (c.opened ? 1 : 0) + (c.dir && c.dir != last_dir_ ? 1 : 0);
    if (c.dir) last_dir_ = c.dir;
    held_ += slot.held;
    slot.c = std::move(c);
    publish(i + 1);
    if (workers_.empty() && threads_ > 1 && i + 1 >= kParallelFrom) start_workers();
    while (i + 1 - head_ >= kWindow || held_ >= kMaxHeld) make_room();
  }

  void skip_sensitive() { ++out_.skipped_links; }

  tools::GrepOutput finish() {
    while (head_ < tail_.load(std::memory_order_relaxed)) make_room();
    stop_workers();
    return std::move(out_);
  }

  // A single file, searched at once.
  void add_one(Candidate c) {
    merge(c.path, search_file(*searchers_[0], pattern_, c, judge_, limit_));
  }

 private:
  static constexpr std::size_t kWindow = 512;       // candidates in flight
  static constexpr std::size_t kMaxHeld = 64;       // open descriptors in flight
  static constexpr std::size_t kParallelFrom = 16;  // fewer files: one thread
  static constexpr unsigned kMaxThreads = 8;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Slot {
    Candidate c;
    FileHits hits;
    std::size_t held = 0;
    std::atomic<std::uint32_t> done{0};
  };

  // Makes candidates below `tail` claimable and wakes a sleeping worker.
  void publish(std::size_t tail) {
    tail_.store(tail);
    if (sleepers_.load() > 0) {
      epoch_.fetch_add(1);
      epoch_.notify_all();
    }
  }

  // The next candidate nobody searches yet; kNone when there is none.
  std::size_t try_claim() {
    std::size_t i = next_claim_.load();
    while (i < tail_.load()) {
      if (next_claim_.compare_exchange_weak(i, i + 1)) return i;
    }
    return kNone;
  }

  void search(std::size_t i, LineSearcher& searcher, const GrepPattern& pattern) {
    Slot& slot = slots_[i % kWindow];
    // Lines past what the merged files have kept already are never shown.
    const std::uint64_t keep = limit_ - std::min(limit_, kept_.load(std::memory_order_relaxed));
    slot.hits = search_file(searcher, pattern, slot.c, judge_, keep);
    slot.done.store(1);
    if (walker_waiting_.load()) slot.done.notify_one();
  }

  void work(LineSearcher& searcher, const GrepPattern& pattern) {
    for (;;) {
      const std::uint32_t epoch = epoch_.load();
      if (const std::size_t i = try_claim(); i != kNone) {
        search(i, searcher, pattern);
        continue;
      }
      if (stopping_.load()) return;
      sleepers_.fetch_add(1);
      // Published or stopped since this worker looked: look again.
      if (epoch_.load() == epoch && next_claim_.load() >= tail_.load() && !stopping_.load()) {
        epoch_.wait(epoch);
      }
      sleepers_.fetch_sub(1);
    }
  }

  void start_workers() {
    for (unsigned t = 1; t < threads_; ++t) {
      searchers_.push_back(std::make_unique<LineSearcher>());
      patterns_.push_back(std::make_unique<GrepPattern>(pattern_.fresh_copy()));
      workers_.emplace_back([this, searcher = searchers_.back().get(), pattern = patterns_.back().get()] {
        work(*searcher, *pattern);
      });
    }
  }

  void stop_workers() {
    if (workers_.empty()) return;
    stopping_.store(true);
    epoch_.fetch_add(1);
    epoch_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

  // Merges what is finished at the head of the window; when nothing is,
  // searches a candidate nobody has taken, or else waits for the head.
  void make_room() {
    const std::size_t before = head_;
    while (head_ < tail_.load(std::memory_order_relaxed) && slots_[head_ % kWindow].done.load() != 0) {
      Slot& slot = slots_[head_ % kWindow];
      merge(slot.c.path, std::move(slot.hits));
      held_ -= slot.held;
      slot.c = Candidate{};
      slot.hits = FileHits{};
      slot.done.store(0);
      ++head_;
    }
    if (head_ != before) return;
    if (const std::size_t i = try_claim(); i != kNone) return search(i, *searchers_[0], pattern_);
    Slot& head = slots_[head_ % kWindow];
    walker_waiting_.store(true);
    head.done.wait(0);
    walker_waiting_.store(false);
  }

  // A file that failed midway counts as not searched.
  void merge(const std::string& path, FileHits hits) {
    if (hits.sensitive) ++out_.skipped_links;
    if (!hits.ok) return;
    out_.total_matches += hits.count;
    const std::uint64_t kept = kept_.load(std::memory_order_relaxed);
    const std::uint64_t room = limit_ - std::min(limit_, kept);
    if (hits.lines.size() > room) hits.lines.resize(static_cast<std::size_t>(room));
    kept_.store(kept + hits.lines.size(), std::memory_order_relaxed);
    if (!hits.lines.empty()) out_.files.push_back(tools::GrepFileMatches{path, std::move(hits.lines)});
  }

  const GrepPattern& pattern_;
  const std::uint64_t limit_;
  const security::FileJudge* judge_;
  unsigned threads_ = 1;
  std::vector<Slot> slots_;
  // searchers_[0] is the walker's; one more per worker, each with its own
  // copy of the pattern.
  std::vector<std::unique_ptr<LineSearcher>> searchers_;
  std::vector<std::unique_ptr<GrepPattern>> patterns_;
  std::vector<std::thread> workers_;

  // Candidates [head_, tail_) are in the window; [next_claim_, tail_) are
  // not taken yet. head_, held_, last_dir_ and out_ are the walker's own.
  std::size_t head_ = 0;
  std::atomic<std::size_t> tail_{0};
  std::atomic<std::size_t> next_claim_{0};
  std::atomic<std::uint64_t> kept_{0};  // lines kept by the merged files
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> walker_waiting_{false};
  std::atomic<bool> stopping_{false};
  std::size_t held_ = 0;
  std::shared_ptr<const base::UniqueFd> last_dir_;
  tools::GrepOutput out_;
};

}  // namespace

tools::GlobOutput glob_walk_blocking(const std::string& root, const GlobMatcher* matcher,
                                     std::string_view pattern, std::uint64_t limit,
                                     std::vector<std::filesystem::path> skip,
                                     std::optional<base::OpenedFile> opened) {
  std::string_view fallback = pattern;
  while (fallback.starts_with("**/")) fallback.remove_prefix(3);

  struct Hit {
    std::string path;
    struct timespec time;
  };
  std::vector<Hit> hits;
  std::uint64_t budget = kGlobPathBudget;
  std::uint64_t total = 0;
  Walker(root, std::move(skip), std::move(opened)).walk([&](const WalkEntry& e) {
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

tools::GrepLine shown_line(const LineHit& hit, const GrepPattern& pattern) {
  std::string_view body = hit.text;
  if (!hit.window && body.ends_with('\n')) body.remove_suffix(1);
  // Bytes never outnumber characters: a short line is shown whole.
  if (!hit.window && body.size() <= kMaxShownLineChars) {
    return tools::GrepLine{hit.line_number, base::utf8_lossy(hit.text)};
  }
  if (!hit.window && base::count_scalars(body) <= kMaxShownLineChars) {
    return tools::GrepLine{hit.line_number, base::utf8_lossy(hit.text)};
  }
  std::size_t at = 0;
  if (hit.match_at) {
    at = std::min(*hit.match_at, body.size());
  } else if (const auto m = pattern.find_in_line(body)) {
    at = m->first;
  }
  // Back over up to `chars` characters from `pos` (a character boundary).
  const auto back = [&](std::size_t pos, std::size_t chars) {
    for (; pos > 0 && chars > 0; --chars) {
      do --pos;
      while (pos > 0 && !base::is_char_boundary(body, pos));
    }
    return pos;
  };
  while (at > 0 && !base::is_char_boundary(body, at)) --at;
  // Near the line's end the part starts earlier, so that it is as wide.
  std::size_t from = std::min(back(at, kShownBeforeMatch), back(body.size(), kMaxShownLineChars));
  std::size_t to = from;
  for (std::size_t n = 0; n < kMaxShownLineChars && to < body.size(); ++n) {
    to += base::utf8_decode_at(body, to).length;
  }
  tools::GrepLine line{hit.line_number, base::utf8_lossy(body.substr(from, to - from)), true};
  line.cut_from = hit.window_from + from;
  line.cut_to = hit.window_from + to;
  line.line_bytes = !hit.window ? body.size() : hit.window_ends_line ? hit.window_from + body.size() : 0;
  return line;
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
                                       unsigned max_threads, std::optional<base::OpenedFile> opened,
                                       const security::FileJudge* judge) {
  GrepRun run(pattern, limit, max_threads, judge);
  if (S_ISREG(mode)) {
    Candidate one{resolved, {}, nullptr, {}};
    if (opened) {
      one.opened = std::move(opened->fd);
    } else {
      one.opened.reset(open_regular_at(AT_FDCWD, resolved.c_str()));
    }
    if (one.opened) run.add_one(std::move(one));
  } else if (S_ISDIR(mode)) {
    const IncludeFilter filter(include);
    std::shared_ptr<const base::UniqueFd> dir;
    std::uint64_t dir_seq = 0;
    Walker(resolved, std::move(skip), std::move(opened)).walk([&](const WalkEntry& e) {
      if ((e.type != DT_REG && e.type != DT_LNK) || !filter.passes(e.name)) return true;
      const std::string name(e.name);
      if (e.type == DT_LNK) {
        // Followed only to a regular file, which is opened and judged now:
        // what is searched later is what was judged here.
        struct stat st {};
        if (::fstatat(e.dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return true;
        auto target = base::open_file_at(e.dir_fd, e.dir_real(), name);
        if (!target || !S_ISREG(target->st.st_mode)) return true;
        if (judge != nullptr && !judge->may_read(*target)) {
          run.skip_sensitive();
          return true;
        }
        run.add(Candidate{e.path(), std::move(target->fd), nullptr, {}});
        return true;
      }
      if (!dir || e.dir_seq != dir_seq) {
        dir = std::make_shared<const base::UniqueFd>(::fcntl(e.dir_fd, F_DUPFD_CLOEXEC, 0));
        dir_seq = e.dir_seq;
      }
      if (*dir) run.add(Candidate{e.path(), {}, dir, name});
      return true;
    });
  }
  return run.finish();
}

}  // namespace brelm::file_tools
