/*
 * Keeps one descriptor open for the current UTC date and writes text to it. Both open() and
 * append() go through open_for(), which creates the directory, prunes old files and opens the
 * date's file, replacing the stored descriptor, date and path only once the open has succeeded.
 * append() compares dates on each call, so a roll-over happens with the first text after midnight,
 * not at midnight itself.
 */
#include "log/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <tuple>
#include <vector>

#include "log/format.h"

namespace brelm::log {
namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, at most four here, so the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Creation time, or modification time where the file system has none.
std::chrono::nanoseconds creation_time(const std::filesystem::path& path) {
  struct statx stx {};
  // A link is not followed. A file that cannot be examined gets time zero and so sorts among the
  // oldest.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    return std::chrono::nanoseconds::zero();
  }
  // The returned mask tells whether the file system supplied a creation time.
  const struct statx_timestamp& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

bool is_dated_log_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // Eleven is the dot plus ten characters of date: in ".2025-03-14" the dashes are at 5 and 8.
  if (name.size() != 11 || name[0] != '.' || name[5] != '-' || name[8] != '-') return false;
  const std::string_view y = name.substr(1, 4), m = name.substr(6, 2), d = name.substr(9, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const std::chrono::year_month_day date{std::chrono::year(number(y)),
                                         std::chrono::month(static_cast<unsigned>(number(m))),
                                         std::chrono::day(static_cast<unsigned>(number(d)))};
  // Rejects well-formed but impossible dates such as 2025-02-29.
  return date.ok();
}

void prune_log_files(const std::filesystem::path& dir, std::string_view prefix,
                     std::size_t max_files) {
  if (max_files == 0) return;
  struct Entry {
    std::chrono::nanoseconds created;
    std::string name;
  };
  std::vector<Entry> files;
  std::error_code ec;
  // An error ends the listing, and the files found so far are still pruned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_dated_log_name(name, prefix)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file needs the second test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    files.push_back(Entry{creation_time(it->path()), name});
  }
  if (files.size() < max_files) return;
  // Files made within one tick of the file system's clock share a creation
  // time; their dates then decide, older first.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    // With a common prefix, names in year-month-day form sort by date.
    return std::tie(a.created, a.name) < std::tie(b.created, b.name);
  });
  // Leaves room for the file about to be opened: with 5 files and a limit of 3, 5 - 2 = 3 are
  // deleted.
  const std::size_t excess = files.size() - (max_files - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::filesystem::remove(dir / files[i].name, ec);
  }
}

RollingFileAppender::RollingFileAppender(RollingFileOptions options)
    : options_(std::move(options)) {}

RollingFileAppender::~RollingFileAppender() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<RollingFileAppender>, base::Error> RollingFileAppender::open(
    RollingFileOptions options) {
  std::unique_ptr<RollingFileAppender> appender(new RollingFileAppender(std::move(options)));
  auto opened = appender->open_for(utc_date(appender->options_.clock->now()));
  if (!opened) return base::Fail(std::move(opened).error());
  return appender;
}

base::Status RollingFileAppender::open_for(const std::string& date) {
  // This error is not checked; a missing directory shows up when the open below fails.
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  prune_log_files(options_.dir, options_.prefix, options_.max_files);
  std::filesystem::path path = options_.dir / (options_.prefix + "." + date);
  // O_APPEND keeps earlier lines of the same day, and the mode applies only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::errno_error("open " + path.string(), errno));
  // Closed only now, so that a failed open leaves the old file in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  path_ = std::move(path);
  return {};
}

void RollingFileAppender::append(std::string_view text) {
  const std::string today = utc_date(options_.clock->now());
  if (today != date_) {
    // When the new file cannot be opened the old one keeps receiving
    // lines; the next append tries again.
    (void)open_for(today);
  }
  if (fd_ < 0) return;
  // write may take only part of the text; the loop goes on with the remainder. An interrupted call
  // is repeated, while any other error drops what is left.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace brelm::log
