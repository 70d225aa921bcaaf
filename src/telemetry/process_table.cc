/*
 * Turns the stat files under /proc into a table of processes that can be looked up by pid. The
 * constructor reads what stays fixed: the boot time, the clock ticks per second and the page size,
 * which parse_proc_stat() needs to convert the raw fields. Each refresh() rebuilds the table from
 * nothing, getting its lines through read_process(), from a descriptor held since an earlier
 * refresh or from a newly opened one. keep_open() only names the pids to hold; their descriptors
 * are stored during the next refresh().
 */
#include "telemetry/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/text_file.h"

namespace brelm::telemetry {

namespace {

// The longest stat line is well under this (the name is at most 64 bytes).
constexpr std::size_t kStatBufferBytes = 4096;

// True only when the whole text is a number that fits: "42a", an empty text and an overflow all
// fail. After a failure `out` may hold a partial value (42 for "42a"), so callers must not use it.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Gives 0 when the btime line is missing or unreadable; start times then count from the boot
// instead of 1970.
std::int64_t read_boot_time(const std::filesystem::path& root) {
  auto text = base::read_regular_file(root / "stat", 1u << 20);
  if (!text) return 0;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("btime ")) {
      std::int64_t value = 0;
      return parse_number(line.substr(6), value) ? value : 0;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

}  // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view line, std::int64_t boot_time,
                                           std::uint64_t ticks_per_second,
                                           std::uint64_t page_size) {
  // "pid (name) state ppid ...": the name may hold spaces and parentheses,
  // so it ends at the last ')'.
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  if (!parse_number(line.substr(0, open), info.pid)) return std::nullopt;
  // For "4242 (a) b) (c) S", open is 4 and close is 14, so the name is the 8 bytes from position 6
  // on: "a) b) (c".
  info.name = std::string(line.substr(open + 2, close - open - 2));

  // Fields from the state on: 0 state, 1 ppid, 11 utime, 12 stime,
  // 19 starttime, 21 rss.
  std::string_view rest = line.substr(close + 1);
  std::string_view fields[22];
  std::size_t count = 0;
  while (count < 22) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // A short line has no rss field, and zero ticks would divide by zero below.
  if (count < 22 || ticks_per_second == 0) return std::nullopt;
  std::uint64_t utime = 0, stime = 0, start_ticks = 0;
  // Read as signed so that a negative value parses and becomes 0 below; an unsigned type would
  // reject the whole line.
  std::int64_t ppid = 0, rss = 0;
  if (!parse_number(fields[1], ppid) || !parse_number(fields[11], utime) ||
      !parse_number(fields[12], stime) || !parse_number(fields[19], start_ticks) ||
      !parse_number(fields[21], rss)) {
    return std::nullopt;
  }
  info.parent_pid = ppid > 0 ? static_cast<std::uint32_t>(ppid) : 0;
  // Multiplied before dividing to keep the milliseconds: 25 ticks at 100 per second give 250 ms,
  // where dividing first would give 0.
  info.cpu_time_ms = (utime + stime) * 1000 / ticks_per_second;
  info.start_time = boot_time + static_cast<std::int64_t>(start_ticks / ticks_per_second);
  info.memory_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * page_size : 0;
  return info;
}

ProcessTable::ProcessTable(std::filesystem::path proc_root, std::size_t max_open)
    : root_(std::move(proc_root)), max_open_(max_open) {
  root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // A soft limit of 1024 descriptors leaves at most 256 for this table.
    max_open_ = std::min<std::size_t>(max_open_, limit.rlim_cur / 4);
  }
  if (const long t = ::sysconf(_SC_CLK_TCK); t > 0) ticks_ = static_cast<std::uint64_t>(t);
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) page_size_ = static_cast<std::uint64_t>(p);
  boot_time_ = read_boot_time(root_);
}

ProcessTable::ProcessTable(ProcessTable&&) noexcept = default;
ProcessTable& ProcessTable::operator=(ProcessTable&&) noexcept = default;
ProcessTable::~ProcessTable() = default;

std::uint32_t ProcessTable::logical_cores() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// The pointer leads into processes_ and is good only until the next refresh(); a pid not in the
// table gives null.
const ProcessInfo* ProcessTable::find(std::uint32_t pid) const {
  const auto it = index_.find(pid);
  return it == index_.end() ? nullptr : &processes_[it->second];
}

void ProcessTable::keep_open(std::span<const std::uint32_t> pids) {
  keep_ = std::unordered_set<std::uint32_t>(pids.begin(), pids.end());
  std::erase_if(open_, [this](const auto& entry) { return !keep_.contains(entry.first); });
}

std::optional<ProcessInfo> ProcessTable::read_process(std::uint32_t pid, std::string& buffer) {
  if (auto it = open_.find(pid); it != open_.end()) {
    const ssize_t n = ::pread(it->second.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      auto info = parse_proc_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                  boot_time_, ticks_, page_size_);
      if (info) return info;
    }
    // The process it belonged to has ended; the id may be another's now.
    open_.erase(it);
  }
  char name[32];
  // The six bytes held back are for "/stat" and its terminating null. A 32-bit pid has at most ten
  // digits, so the buffer suffices.
  const auto [end, ec] = std::to_chars(name, name + sizeof(name) - 6, pid);
  std::memcpy(end, "/stat", 6);
  base::UniqueFd fd(::openat(root_fd_.get(), name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  auto info = parse_proc_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                              boot_time_, ticks_, page_size_);
  // Past max_open_ a process is still read, but its file is opened anew each time.
  if (info && keep_.contains(pid) && open_.size() < max_open_) open_.emplace(pid, std::move(fd));
  return info;
}

void ProcessTable::refresh() {
  // Cleared before the checks, so a /proc that can't be opened gives an empty table, not the
  // previous one.
  processes_.clear();
  index_.clear();
  if (!root_fd_) return;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
  if (!dir) return;
  std::string buffer(kStatBufferBytes, '\0');
  while (const struct dirent* entry = ::readdir(dir.get())) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    // Only names that are numbers throughout are processes; "self" and "stat" fail on the first
    // character.
    if (name.empty() || name[0] < '1' || name[0] > '9' || !parse_number(name, pid)) continue;
    auto info = read_process(pid, buffer);
    if (!info) continue;
    // Must come before the push_back: the size now is the position the entry is about to take.
    index_.emplace(pid, processes_.size());
    processes_.push_back(std::move(*info));
  }
  // Files of processes that have ended.
  std::erase_if(open_, [this](const auto& entry) { return !index_.contains(entry.first); });
}

}  // namespace brelm::telemetry
