#include "file_tools/local_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "base/io_error.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "file_tools/fs_paths.h"
#include "file_tools/search.h"
#include "protocol/naming.h"
#include "security/tool_path.h"

namespace brelm::file_tools {

using tools::EditOutput;
using tools::FileFingerprint;
using tools::FileStat;
using tools::FsError;
using tools::FsResult;
using tools::ReadOutput;
using tools::WriteExpectation;
using tools::WriteOutput;

namespace {

constexpr std::string_view kBlankOldString =
    "old_string must not be empty or whitespace-only \u2014 provide the exact text to replace (use "
    "write to replace the whole file)";

FsError io_from_errno(int err) { return FsError::io(base::io_error("", err).message, err); }

// ENOENT is the one "not found" kind; every other failure is an I/O error.
FsError path_error(int err, const std::string& resolved) {
  if (err == ENOENT) return FsError::not_found(resolved);
  return io_from_errno(err);
}

FsError path_error_or_io(const base::IoError& e, const std::string& resolved) {
  if (e.code == ENOENT) return FsError::not_found(resolved);
  return FsError::io(e.message, e.code);
}

int stat_follow(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Opens the file a read operation names: missing is "not found", anything
// but a regular file the refusal that names its kind. FIFOs are never
// opened for reading, so the call cannot block on one.
base::Result<base::UniqueFd, FsError> open_for_read(const std::string& resolved) {
  struct stat st;
  if (int err = stat_follow(resolved, st)) return base::Fail(path_error(err, resolved));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(FsError::io(not_regular_read_message(resolved, st.st_mode), EINVAL));
  }
  mode_t mode = st.st_mode;
  const int fd = open_regular_at(AT_FDCWD, resolved.c_str(), &mode);
  if (fd < 0) {
    if (errno == EINVAL) return base::Fail(FsError::io(not_regular_read_message(resolved, mode), EINVAL));
    return base::Fail(path_error(errno, resolved));
  }
  return base::UniqueFd(fd);
}

// Runs `fn` on the pool. A task that ends abnormally becomes an I/O error:
// with `fixed` as its text when given, else the failure's own description.
// Cancellation of the awaiting coroutine is passed on.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(async::BlockingPool& pool, F fn, std::string_view fixed = {}) {
  std::string failure;
  try {
    co_return co_await pool.spawn_blocking(std::move(fn));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return base::Fail(FsError::io(fixed.empty() ? failure : std::string(fixed)));
}

// ---- read ----------------------------------------------------------------

struct LineReader {
  std::uint64_t skip;
  std::uint64_t limit;
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  bool truncated = false;
  std::string raw;
  bool cut = false;
  std::uint64_t seen = 0;

  bool collecting() const { return skip == 0 && lines.size() < limit && !truncated; }

  void append(const char* p, std::size_t n) {
    if (!collecting()) return;
    const std::size_t room = kMaxLineRawBytes - raw.size();
    if (n > room) {
      n = room;
      cut = true;
    }
    raw.append(p, n);
  }

  // One finished line. Lines that are not candidates are never decoded.
  base::Result<void, FsError> finish() {
    ++seen;
    if (!collecting()) {
      if (skip > 0) --skip;
    } else {
      auto text = finish_line();
      if (!text) return base::Fail(std::move(text.error()));
      collect(std::move(*text));
    }
    raw.clear();
    cut = false;
    return {};
  }

  base::Result<std::string, FsError> finish_line() {
    std::string text;
    if (cut) {
      text = base::utf8_lossy(raw);
    } else {
      if (!base::is_valid_utf8(raw)) {
        return base::Fail(FsError::io(
            "file is not valid UTF-8 text (likely a binary file such as an image or archive); read "
            "only returns text files",
            EILSEQ));
      }
      text = std::move(raw);
      raw = std::string();
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (cut || base::count_scalars(text) > kMaxLineChars) {
      std::size_t pos = 0;
      for (std::size_t i = 0; i < kMaxLineChars && pos < text.size(); ++i) {
        pos += base::utf8_decode_at(text, pos).length;
      }
      text.resize(pos);
      text += "... (line truncated to " + std::to_string(kMaxLineChars) + " chars)";
    }
    return text;
  }

  void collect(std::string text) {
    const std::size_t total = bytes + text.size() + (lines.empty() ? 0 : 1);
    if (total > kMaxPageBytes) {
      truncated = true;
      return;
    }
    bytes = total;
    lines.push_back(std::move(text));
  }
};

FsResult<ReadOutput> read_text_blocking(const std::string& resolved, std::uint64_t skip,
                                        std::uint64_t limit) {
  auto fd = open_for_read(resolved);
  if (!fd) return base::Fail(std::move(fd.error()));

  LineReader r{skip, limit, {}, 0, false, {}, false, 0};
  char buf[8192];
  std::uint64_t left = kMaxReadScan;
  bool any = false;
  char last = '\n';
  while (left > 0) {
    const ssize_t n = read_retrying(fd->get(), buf, std::min<std::uint64_t>(sizeof buf, left));
    if (n < 0) return base::Fail(io_from_errno(errno));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    any = true;
    last = buf[n - 1];
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        r.append(p, static_cast<std::size_t>(end - p));
        break;
      }
      r.append(p, static_cast<std::size_t>(nl - p));
      if (auto f = r.finish(); !f) return base::Fail(std::move(f.error()));
      p = nl + 1;
    }
  }
  if (any && last != '\n') {
    if (auto f = r.finish(); !f) return base::Fail(std::move(f.error()));
  }
  if (left == 0) r.truncated = true;

  const std::uint64_t skipped = skip;
  if ((skipped + 1 > r.seen) && !(skipped == 0 && r.seen == 0)) {
    return base::Fail(FsError::io("offset " + std::to_string(skipped + 1) + " is out of range for \"" +
                                  protocol::display::display_path(resolved) + "\" (" +
                                  std::to_string(r.seen) + " lines)"));
  }
  ReadOutput out;
  char num[32];
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    std::snprintf(num, sizeof num, "%6" PRIu64 "\t", skipped + 1 + i);
    out.content += num;
    out.content += r.lines[i];
    out.content += '\n';
  }
  out.total_lines = r.seen;
  out.lines_returned = r.lines.size();
  out.truncated_by_bytes = r.truncated;
  return out;
}

// ---- write ---------------------------------------------------------------

// Replaces `path`'s content through a private temporary beside the file the
// path names (a symbolic link's target), keeping the old permission bits.
base::Result<void, FsError> write_atomic(const std::string& path, std::string_view content) {
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  std::optional<mode_t> keep;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) keep = st.st_mode & 07777;
  const std::filesystem::path temp = base::private_temp_path(target, base::Uuid::new_v4());
  auto r = base::replace_file(target, temp, content,
                              base::ReplaceOptions{.mode = keep.value_or(0600), .exclusive = true,
                                                   .sync = true});
  if (!r) return base::Fail(FsError::io(r.error().message, r.error().code));
  return {};
}

std::optional<FileFingerprint> fingerprint_now(const std::string& resolved) {
  struct stat st;
  if (stat_follow(resolved, st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

FsResult<WriteOutput> write_blocking(const std::string& resolved, std::string_view content,
                                     const WriteExpectation& expect) {
  struct stat st;
  const bool exists = stat_follow(resolved, st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return base::Fail(FsError::not_regular_file(resolved));
  switch (expect.kind) {
    case WriteExpectation::Kind::kUnchecked:
      break;
    case WriteExpectation::Kind::kAbsent:
      if (exists) return base::Fail(FsError::not_observed(resolved));
      break;
    case WriteExpectation::Kind::kVersion:
      if (!exists || fingerprint_of(st) != expect.fingerprint) {
        return base::Fail(FsError::stale_version(resolved));
      }
      break;
  }
  const std::filesystem::path parent = std::filesystem::path(resolved).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Fail(FsError::io(base::io_error("", ec.value()).message, ec.value()));
  }
  if (auto w = write_atomic(resolved, content); !w) return base::Fail(std::move(w.error()));
  return WriteOutput{fingerprint_now(resolved), exists};
}

// ---- edit ----------------------------------------------------------------

std::string convert_to_crlf(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

FsResult<EditOutput> edit_blocking(const std::string& resolved, const tools::EditRequest& req) {
  struct stat st;
  if (int err = stat_follow(resolved, st)) return base::Fail(path_error(err, resolved));
  const FileFingerprint first = fingerprint_of(st);
  if (req.expected && *req.expected != first) return base::Fail(FsError::stale_version(resolved));

  auto text = base::read_text_file(resolved);
  if (!text) return base::Fail(path_error_or_io(text.error(), resolved));
  std::string file = std::move(*text);

  std::string_view old_text = req.old_text;
  std::string_view new_text = req.new_text;
  auto converted = match_line_endings(file, old_text, new_text);
  if (converted) {
    old_text = converted->first;
    new_text = converted->second;
  }

  std::size_t count = 0;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = file.find(old_text, pos);
    if (hit == std::string::npos) break;
    ++count;
    if (count == 1 || req.replace_all) {
      out.append(file, pos, hit - pos);
      out.append(new_text);
    } else {
      out.append(file, pos, hit - pos + old_text.size());
    }
    pos = hit + old_text.size();
  }
  out.append(file, pos, std::string::npos);
  const std::string shown = protocol::display::display_path(req.path);
  if (count == 0) return base::Fail(FsError::io("old_string not found in " + shown));
  if (count > 1 && !req.replace_all) {
    return base::Fail(FsError::io("old_string appears " + std::to_string(count) + " times in " + shown +
                                  "; set replace_all=true"));
  }

  if (int err = stat_follow(resolved, st)) return base::Fail(io_from_errno(err));
  if (fingerprint_of(st) != first) return base::Fail(FsError::stale_version(resolved));
  if (auto w = write_atomic(resolved, out); !w) return base::Fail(std::move(w.error()));
  return EditOutput{fingerprint_now(resolved), std::move(out)};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> match_line_endings(std::string_view file,
                                                                      std::string_view old_text,
                                                                      std::string_view new_text) {
  if (old_text.find('\n') == std::string_view::npos || old_text.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  if (file.find("\r\n") == std::string_view::npos || file.find(old_text) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string old_crlf = convert_to_crlf(old_text);
  if (file.find(old_crlf) == std::string_view::npos) return std::nullopt;
  return std::pair{std::move(old_crlf), convert_to_crlf(new_text)};
}

LocalFs::LocalFs(std::string root, async::BlockingPool& pool) : root_(std::move(root)), pool_(pool) {}

FsResult<std::string> LocalFs::resolve(std::string_view path,
                                       const std::optional<std::string>& working_dir) const {
  auto p = security::tool_path(path, working_dir ? std::string_view(*working_dir) : std::string_view(root_));
  if (!p) return base::Fail(FsError::io("path " + p.error(), EINVAL));
  return std::move(p->path);
}

// The blocking bodies below own copies of everything they use: a caller
// that gives up (a time-out drops the awaiting coroutine) does not stop a
// body that already runs. Writes and edits carry their path's lock along,
// so the lock is held until the body really ends. Each body is a named
// local: g++ 12 destroys a lambda temporary of a co_await expression twice.

asio::awaitable<FsResult<ReadOutput>> LocalFs::read(std::string path,
                                                    std::optional<std::string> working_dir,
                                                    tools::ReadOptions options) {
  const std::uint64_t skip = options.offset && *options.offset > 0 ? *options.offset - 1 : 0;
  const std::uint64_t limit = options.limit.value_or(kDefaultReadLines);
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), skip, limit] {
    auto out = read_text_blocking(resolved, skip, limit);
    // The fingerprint is taken after the content: a change in between
    // makes it newer than what was read, never older.
    if (out) out->fingerprint = fingerprint_now(resolved);
    return out;
  };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<std::string>> LocalFs::read_bytes(std::string path,
                                                           std::optional<std::string> working_dir,
                                                           std::uint64_t limit) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), limit]() -> FsResult<std::string> {
    auto fd = open_for_read(resolved);
    if (!fd) return base::Fail(std::move(fd.error()));
    const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
    std::string out;
    char buf[65536];
    while (out.size() < want) {
      const ssize_t n = read_retrying(fd->get(), buf, std::min<std::uint64_t>(sizeof buf, want - out.size()));
      if (n < 0) return base::Fail(path_error(errno, resolved));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<WriteOutput>> LocalFs::write(std::string path,
                                                      std::optional<std::string> working_dir,
                                                      std::string content, WriteExpectation expect) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  std::string resolved = std::move(*resolved_path);
  auto hold = co_await locks_.lock(resolved);
  auto body = [resolved = std::move(resolved), content = std::move(content), expect,
                                     hold = std::move(hold)] { return write_blocking(resolved, content, expect); };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<EditOutput>> LocalFs::edit(tools::EditRequest request) {
  if (base::trim_white_space(request.old_text).empty()) {
    co_return base::Fail(FsError::io(std::string(kBlankOldString)));
  }
  auto resolved_path = resolve(request.path, request.working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  std::string resolved = std::move(*resolved_path);
  auto hold = co_await locks_.lock(resolved);
  auto body = [resolved = std::move(resolved), request = std::move(request),
                                     hold = std::move(hold)] { return edit_blocking(resolved, request); };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<FileStat>> LocalFs::stat(std::string path,
                                                  std::optional<std::string> working_dir) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path)]() -> FsResult<FileStat> {
        struct stat st;
        if (int err = stat_follow(resolved, st)) return base::Fail(path_error(err, resolved));
        return FileStat{resolved, static_cast<std::uint64_t>(st.st_size), mtime_ns(st),
                        S_ISDIR(st.st_mode)};
      };
  co_return co_await on_pool(pool_, std::move(body), "background task failed");
}

asio::awaitable<FsResult<tools::GlobOutput>> LocalFs::glob(tools::GlobRequest request) {
  auto root_path = resolve(request.search_dir.value_or(std::string()), std::nullopt);
  if (!root_path) co_return base::Fail(std::move(root_path).error());
  std::string root = std::move(*root_path);
  std::optional<GlobMatcher> matcher;
  if (auto m = GlobMatcher::compile(request.pattern, GlobMatcher::Syntax::kPaths)) matcher = std::move(*m);
  auto body = [root = std::move(root), matcher = std::move(matcher),
                                     request = std::move(request)]() mutable -> FsResult<tools::GlobOutput> {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return base::Fail(FsError::not_found(root));
    return glob_walk_blocking(root, matcher ? &*matcher : nullptr, request.pattern, request.limit,
                              std::move(request.skip));
  };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<tools::GrepOutput>> LocalFs::grep(tools::GrepRequest request) {
  auto pattern = GrepPattern::compile(request.pattern);
  if (!pattern) co_return base::Fail(FsError::io(pattern.error()));
  auto resolved_path = resolve(request.path, request.working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path),
                                     pattern = std::move(*pattern),
                                     request = std::move(request)]() mutable -> FsResult<tools::GrepOutput> {
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0) return base::Fail(FsError::not_found(resolved));
    return grep_search_blocking(resolved, st.st_mode, pattern, request.include, request.limit,
                                std::move(request.skip));
  };
  co_return co_await on_pool(pool_, std::move(body));
}

}  // namespace brelm::file_tools
