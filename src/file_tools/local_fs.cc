/*
 * Carries out file reads, writes, edits, stats and searches on local disk for the tools. Each
 * LocalFs method first resolves its path, then runs a blocking body on the pool, with failures
 * returned as FsError values. Bodies open a file or folder once and put the judge's question about
 * what was opened, not about the name asked for. Writes and edits hold a lock on the resolved
 * path, find their target with write_target and replace it through a temporary file. An edit goes
 * through only if the name still leads to the unchanged file it read.
 */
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
#include "base/opened_file.h"
#include "base/private_file.h"
#include "base/process_init.h"
#include "base/text_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "file_tools/fs_paths.h"
#include "file_tools/search.h"
#include "protocol/naming.h"
#include "security/file_judge.h"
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

// Returns 0 on success and the errno otherwise, so callers can declare and test the result in one
// condition.
int stat_follow(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The refusal of a file the call's judge does not let it read.
FsError read_refused(const std::string& resolved, const std::string& real) {
  // Shows both the name that was asked for and the real path behind it, since the two differ when
  // a link is involved.
  return FsError::sandbox_denied(protocol::display::display_path(resolved) + " leads to " +
                                 protocol::display::display_path(real) +
                                 ", a sensitive location (credentials, the agent's own files or "
                                 "/proc) that this call was not approved to read");
}

FsError write_refused(const std::string& resolved, const std::string& real) {
  return FsError::sandbox_denied(protocol::display::display_path(resolved) + " leads to " +
                                 protocol::display::display_path(real) +
                                 ", outside the places this call may write");
}

// Opens the file a read operation names, once, and judges what was opened:
// missing is "not found", anything but a regular file the refusal that
// names its kind (a FIFO is refused before it is opened, and the type is
// checked again on the descriptor), a file the judge refuses "sandbox
// denied".
base::Result<base::OpenedFile, FsError> open_for_read(const std::string& resolved,
                                                      const security::FileJudge* judge) {
  // The type is looked up by name first because opening a FIFO can block until a writer appears.
  // The name may change before the open, so this result only filters; the decisions below rest on
  // the descriptor.
  struct stat st;
  if (int err = stat_follow(resolved, st)) return base::Fail(path_error(err, resolved));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(FsError::io(not_regular_read_message(resolved, st.st_mode), EINVAL));
  }
  auto file = base::open_file(resolved);
  if (!file) return base::Fail(path_error_or_io(file.error(), resolved));
  // The judge sees the opened file, so a link swapped after the stat above cannot change which
  // file is judged and then read. A null judge means no check is made.
  if (judge != nullptr && !judge->may_read(*file)) return base::Fail(read_refused(resolved, file->real_path));
  if (!S_ISREG(file->st.st_mode)) {
    return base::Fail(FsError::io(not_regular_read_message(resolved, file->st.st_mode), EINVAL));
  }
  return std::move(*file);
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
    // A cancelled wait must unwind the coroutine; turned into an FsError it would look like an
    // ordinary failed operation to the caller.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return base::Fail(FsError::io(fixed.empty() ? failure : std::string(fixed)));
}

// ---- read ----------------------------------------------------------------

struct LineReader {
  // Lines still to pass over before the page starts; finish counts it down to zero.
  std::uint64_t skip;
  std::uint64_t limit;
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  bool truncated = false;
  // Bytes of the line being read, gathered over as many buffers as it spans and capped at
  // kMaxLineRawBytes. The flag cut records that some were dropped.
  std::string raw;
  bool cut = false;
  // Finished lines so far, including those before and after the page; it becomes total_lines and
  // decides whether the offset was in range.
  std::uint64_t seen = 0;

  // False before the page starts, once it holds limit lines, and once its byte budget is spent.
  // From then on lines are only counted, and their bytes are not stored.
  bool collecting() const { return skip == 0 && lines.size() < limit && !truncated; }

  void append(const char* p, std::size_t n) {
    if (!collecting()) return;
    // Cannot underflow, as raw never grows past kMaxLineRawBytes. One huge line therefore costs
    // bounded memory however long it is.
    const std::size_t room = kMaxLineRawBytes - raw.size();
    if (n > room) {
      n = room;
      cut = true;
    }
    raw.append(p, n);
  }

  // One finished line. Lines that are not candidates are never decoded.
  base::Result<void, FsError> finish() {
    // Counted before anything else, so skipped lines and lines past the page also add to the
    // total.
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
      // The byte cap may have split a multi-byte character, so a strict check could reject a valid
      // file here; the lossy form accepts the broken tail.
      text = base::utf8_lossy(raw);
    } else {
      // Only lines of the page get this far, so invalid bytes in a skipped or later line do not
      // fail the read.
      if (!base::is_valid_utf8(raw)) {
        return base::Fail(FsError::io(
            "file is not valid UTF-8 text (likely a binary file such as an image or archive); read "
            "only returns text files",
            EILSEQ));
      }
      text = std::move(raw);
      raw = std::string();
    }
    // Drops the CR of a CRLF ending; the LF was already left out by the caller's scan.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A cut line gets the truncation note even if its decoded text is within the character limit,
    // because part of it is missing either way.
    if (cut || base::count_scalars(text) > kMaxLineChars) {
      std::size_t pos = 0;
      // Advances by whole characters, so the cut never lands inside a UTF-8 sequence: with a limit
      // of 2, "aéb" ends at byte 3, after the two-byte "é".
      for (std::size_t i = 0; i < kMaxLineChars && pos < text.size(); ++i) {
        pos += base::utf8_decode_at(text, pos).length;
      }
      text.resize(pos);
      text += "... (line truncated to " + std::to_string(kMaxLineChars) + " chars)";
    }
    return text;
  }

  void collect(std::string text) {
    // Counts the newline between lines but not the line-number prefix: lines of 3 and 4 bytes make
    // 3 + 1 + 4 = 8.
    const std::size_t total = bytes + text.size() + (lines.empty() ? 0 : 1);
    if (total > kMaxPageBytes) {
      // The line that does not fit is left out whole, and the flag stops collecting, so a shorter
      // line after it cannot slip in and leave a gap in the numbering.
      truncated = true;
      return;
    }
    bytes = total;
    lines.push_back(std::move(text));
  }
};

FsResult<ReadOutput> read_text_blocking(const std::string& resolved, const security::FileJudge* judge,
                                        std::uint64_t skip, std::uint64_t limit) {
  auto file = open_for_read(resolved, judge);
  if (!file) return base::Fail(std::move(file.error()));
  const base::UniqueFd* fd = &file->fd;

  LineReader r{skip, limit, {}, 0, false, {}, false, 0};
  char buf[8192];
  // Bounds the bytes scanned, not only those returned, because the loop reads on after the page is
  // full in order to count the file's lines.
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
      // No newline in the rest of the buffer: the piece is kept in the reader and the line goes on
      // with the next read.
      if (nl == nullptr) {
        r.append(p, static_cast<std::size_t>(end - p));
        break;
      }
      r.append(p, static_cast<std::size_t>(nl - p));
      if (auto f = r.finish(); !f) return base::Fail(std::move(f.error()));
      p = nl + 1;
    }
  }
  // Finishes a last line that has no newline, so "a\nb" and "a\nb\n" both count two lines. An
  // empty file has none.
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
    // Numbers are those of the file, not of the page: with skip 9 the first line returned is shown
    // as 10.
    std::snprintf(num, sizeof num, "%6" PRIu64 "\t", skipped + 1 + i);
    out.content += num;
    out.content += r.lines[i];
    out.content += '\n';
  }
  out.total_lines = r.seen;
  out.lines_returned = r.lines.size();
  out.truncated_by_bytes = r.truncated;
  // Taken after the content, of the file read: a change in between makes
  // it newer than what was read, never older.
  struct stat after;
  if (::fstat(fd->get(), &after) == 0) out.fingerprint = fingerprint_of(after);
  return out;
}

// ---- write ---------------------------------------------------------------

// How many links a write follows to the file it replaces.
constexpr int kMaxWriteLinks = 40;

// Where a write lands: the folder that holds the file, opened and judged,
// and the file's name in it. Every later step works in that folder.
struct WriteTarget {
  base::OpenedFile dir;
  std::string name;
};

// Adds a slash only where one is needed, so "/" and "a" give "/a" rather than "//a".
std::string join_name(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Makes the missing folders above the file `path` names, one at a time
// below the deepest folder that exists, never through a link; the place
// they make is judged before the first one is made.
base::Result<void, FsError> make_folders(const std::string& resolved, const std::string& parent,
                                         std::string_view name, const security::FileJudge* judge) {
  // Components to create, outermost first. Each round moves the last part of up to the front: for
  // "/ws/a/b" with only "/ws" present, the list grows from [b] to [a, b] before "/ws" opens.
  std::vector<std::string> missing;
  std::string up = parent;
  base::Result<base::OpenedFile, base::IoError> base_dir = base::Fail(base::io_error("", ENOENT));
  for (;;) {
    const std::size_t slash = up.rfind('/');
    if (slash == std::string::npos) {
      missing.insert(missing.begin(), up);
      up = ".";
    } else {
      missing.insert(missing.begin(), up.substr(slash + 1));
      up = slash == 0 ? "/" : up.substr(0, slash);
    }
    base_dir = base::open_file(up, base::OpenKind::kDirectory);
    if (base_dir) break;
    // Only a missing folder is worth climbing past. Other errors, such as a denied permission, end
    // the search, and so does failure at "/" or ".", where nothing is left to remove.
    if (base_dir.error().code != ENOENT || up == "/" || up == ".") {
      return base::Fail(FsError::io(base_dir.error().message, base_dir.error().code));
    }
  }
  // Builds the final path from the real path of the existing folder, so links above it are already
  // resolved. It is normalized before judging because the missing parts may contain "..".
  std::string planned = base_dir->real_path;
  for (const std::string& c : missing) planned = join_name(planned, c);
  planned = protocol::path::normalize_lexical(join_name(planned, name));
  if (judge != nullptr && !judge->may_write(planned)) return base::Fail(write_refused(resolved, planned));
  base::UniqueFd cur = std::move(base_dir->fd);
  for (const std::string& c : missing) {
    // Doubled slashes leave empty components; like "." they name the current folder and need no
    // step.
    if (c.empty() || c == ".") continue;
    // A folder that has appeared meanwhile is accepted here. If it is not a real folder, the open
    // below fails.
    if (c != ".." && ::mkdirat(cur.get(), c.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Fail(io_from_errno(errno));
    }
    int next;
    do {
      // Each step is relative to the folder just opened, and O_NOFOLLOW refuses a link in its
      // place. Going by full path instead would let a swapped folder lead the next mkdirat
      // elsewhere.
      next = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) return base::Fail(io_from_errno(errno));
    // Closes the folder above and makes the new one the base for the next component.
    cur.reset(next);
  }
  return {};
}

// The folder and name a write of `resolved` replaces: through a final
// symbolic link, the file it leads to (a dangling link is replaced
// itself); the folder opened once and judged. nullopt: a folder above the
// file is missing (made when `make_missing`, then opened and judged anew).
FsResult<std::optional<WriteTarget>> write_target(const std::string& resolved,
                                                  const security::FileJudge* judge, bool make_missing) {
  std::string path = resolved;
  // Each round handles one candidate path: it either returns a target or goes on with the path a
  // link gave or with folders just made. hop grows in both cases, which bounds the loop.
  for (int hop = 0;; ++hop) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in "/", "." or ".." names a folder, which a write cannot replace.
    if (name.empty() || name == "." || name == "..") return base::Fail(FsError::not_regular_file(resolved));
    auto dir = base::open_file(parent, base::OpenKind::kDirectory);
    if (!dir) {
      if (dir.error().code != ENOENT) return base::Fail(FsError::io(dir.error().message, dir.error().code));
      // Leaves the disk untouched, so write_blocking can check the caller's expectation before any
      // folder is made.
      if (!make_missing) return std::optional<WriteTarget>();
      if (hop > kMaxWriteLinks) return base::Fail(io_from_errno(ELOOP));
      if (auto made = make_folders(resolved, parent, name, judge); !made) return base::Fail(std::move(made.error()));
      // Folders are made at most once. If the parent is missing again in the next round, the
      // result is nullopt instead of another attempt.
      make_missing = false;
      continue;
    }
    struct stat lst;
    if (::fstatat(dir->fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
      struct stat st;
      // Follows the link, so success means it leads somewhere. A dangling link fails here and
      // falls through, which makes the link itself the entry to replace.
      if (::fstatat(dir->fd.get(), name.c_str(), &st, 0) == 0) {
        // Hops 0 to 39 may each follow a link; a 41st is refused, which also ends a chain that
        // keeps changing while it is followed.
        if (hop >= kMaxWriteLinks) return base::Fail(io_from_errno(ELOOP));
        auto target = base::read_link_at(dir->fd.get(), name.c_str());
        if (!target) return base::Fail(io_from_errno(errno));
        // A relative target counts from the folder that holds the link: "../x" found in "/ws/sub"
        // becomes "/ws/sub/../x", and the next round opens its parent.
        path = target->starts_with('/') ? *target : join_name(dir->real_path, *target);
        continue;
      }
    }
    const std::string real = protocol::path::normalize_lexical(join_name(dir->real_path, name));
    // Judged on the opened folder's real path plus the name, which is where the rename will land,
    // not on the path that was asked for.
    if (judge != nullptr && !judge->may_write(real)) return base::Fail(write_refused(resolved, real));
    return std::optional<WriteTarget>(WriteTarget{std::move(*dir), std::move(name)});
  }
}

// Replaces the target's content through a private temporary in the same
// folder, renamed over it there. A file that existed keeps its permission
// bits; a new one gets what the user's own files get (0666 less the
// umask they started with).
base::Result<void, FsError> write_atomic(const WriteTarget& t, std::string_view content,
                                         std::optional<mode_t> keep) {
  // 0666 less a umask of 022 gives 0644 for a new file.
  const mode_t mode = keep.value_or(0666 & ~base::user_umask());
  const std::filesystem::path temp = base::private_temp_path(t.name, base::Uuid::new_v4());
  auto r = base::replace_file_at(t.dir.fd.get(), t.name, temp, content,
                                 base::ReplaceOptions{.mode = mode, .exclusive = true, .sync = true});
  if (!r) return base::Fail(FsError::io(r.error().message, r.error().code));
  return {};
}

// Looks the name up again after the rename, as the replacement is a new file with its own stat
// data. nullopt means it could not be examined; the write itself still counts as done.
std::optional<FileFingerprint> fingerprint_at(const WriteTarget& t) {
  struct stat st;
  if (::fstatat(t.dir.fd.get(), t.name.c_str(), &st, 0) != 0) return std::nullopt;
  return fingerprint_of(st);
}

FsResult<WriteOutput> write_blocking(const std::string& resolved, std::string_view content,
                                     const WriteExpectation& expect, const security::FileJudge* judge) {
  // First pass with make_missing off: a write refused by its expectation below must not leave new
  // folders behind.
  auto found = write_target(resolved, judge, false);
  if (!found) return base::Fail(std::move(found.error()));
  struct stat st;
  bool exists = false;
  if (*found) {
    const WriteTarget& t = **found;
    // st is filled only on success and is meaningful only while exists is true; the later uses
    // check that flag first.
    if (::fstatat(t.dir.fd.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link here leads nowhere (write_target follows the others).
      if (!S_ISLNK(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) return base::Fail(FsError::not_regular_file(resolved));
        exists = true;
      }
    } else if (errno != ENOENT) {
      return base::Fail(io_from_errno(errno));
    }
  }
  // Checked under the path's lock and before anything is changed. kAbsent refuses to replace a
  // file that is already there; kVersion needs one whose fingerprint is still the expected one.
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
  // Reached only when a folder was missing and the expectation allows a new file. The second call
  // makes the folders and judges the opened one again.
  if (!*found) {
    found = write_target(resolved, judge, true);
    if (!found) return base::Fail(std::move(found.error()));
    if (!*found) return base::Fail(io_from_errno(ENOENT));
  }
  const WriteTarget& t = **found;
  std::optional<mode_t> keep;
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky.
  if (exists) keep = st.st_mode & 07777;
  if (auto w = write_atomic(t, content, keep); !w) return base::Fail(std::move(w.error()));
  // The second value tells the caller whether a file was replaced (true) or created.
  return WriteOutput{fingerprint_at(t), exists};
}

// ---- edit ----------------------------------------------------------------

std::string convert_to_crlf(std::string_view text) {
  // Existing CRLF pairs are reduced to LF first so that they are not doubled: "a\r\nb\n" becomes
  // "a\nb\n", then "a\r\nb\r\n". A lone CR stays as it is.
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
  const security::FileJudge* judge = req.judge.get();
  auto file = base::open_file(resolved);
  if (!file) return base::Fail(path_error_or_io(file.error(), resolved));
  if (judge != nullptr && !judge->may_read(*file)) return base::Fail(read_refused(resolved, file->real_path));
  // Taken from the descriptor before reading. The check before the write compares against it, so a
  // change made while the text was read or edited is noticed.
  const FileFingerprint first = fingerprint_of(file->st);
  if (req.expected && *req.expected != first) return base::Fail(FsError::stale_version(resolved));

  auto text = base::read_regular_fd(file->fd.get());
  if (text && !base::is_valid_utf8(*text)) {
    // Put into the same error form as a failed read, so one return below serves both.
    text = base::Fail(base::IoError("stream did not contain valid UTF-8", EILSEQ));
  }
  if (!text) return base::Fail(path_error_or_io(text.error(), resolved));
  std::string file_text = std::move(*text);

  std::string_view old_text = req.old_text;
  std::string_view new_text = req.new_text;
  // converted owns the strings that the two views point to afterwards, so it must live until the
  // replacement loop is done.
  auto converted = match_line_endings(file_text, old_text, new_text);
  if (converted) {
    old_text = converted->first;
    new_text = converted->second;
  }

  std::size_t count = 0;
  std::string out;
  std::size_t pos = 0;
  // Counts matches left to right without overlap: "aa" in "aaaa" is found at 0 and 2. old_text
  // must not be empty, or find would return the same position for ever; LocalFs::edit refuses
  // blank text before this runs.
  for (;;) {
    const std::size_t hit = file_text.find(old_text, pos);
    if (hit == std::string::npos) break;
    ++count;
    if (count == 1 || req.replace_all) {
      out.append(file_text, pos, hit - pos);
      out.append(new_text);
    } else {
      // Without replace_all, later matches are copied unchanged. The loop still goes on so that
      // the error can give the full count; out is then thrown away.
      out.append(file_text, pos, hit - pos + old_text.size());
    }
    pos = hit + old_text.size();
  }
  out.append(file_text, pos, std::string::npos);
  const std::string shown = protocol::display::display_path(req.path);
  if (count == 0) return base::Fail(FsError::io("old_string not found in " + shown));
  if (count > 1 && !req.replace_all) {
    return base::Fail(FsError::io("old_string appears " + std::to_string(count) + " times in " + shown +
                                  "; set replace_all=true"));
  }

  // The file the name leads to now must be the one read, unchanged.
  auto found = write_target(resolved, judge, false);
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return base::Fail(FsError::stale_version(resolved));
  const WriteTarget& t = **found;
  struct stat st;
  if (::fstatat(t.dir.fd.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(io_from_errno(errno));
  }
  // Device and inode show whether the name still leads to the same file, the fingerprint whether
  // its content may have changed. Both are needed: another file put in its place has a different
  // inode, while an in-place write keeps it.
  if (st.st_dev != file->st.st_dev || st.st_ino != file->st.st_ino || fingerprint_of(st) != first) {
    return base::Fail(FsError::stale_version(resolved));
  }
  if (auto w = write_atomic(t, out, st.st_mode & 07777); !w) return base::Fail(std::move(w.error()));
  return EditOutput{fingerprint_at(t), std::move(out)};
}

// The root of a glob or grep, opened once and judged: a folder is listed
// (and a file searched) through this descriptor. Anything that cannot be
// examined is "not found", as a missing root is.
FsResult<base::OpenedFile> open_search_root(const std::string& root, const security::FileJudge* judge) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::Fail(FsError::not_found(root));
  // Neither a folder nor a regular file: nothing to search, nothing opened.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    // Carries the stat data but no open descriptor, so the caller still learns the file type from
    // st.
    base::OpenedFile none;
    none.st = st;
    return none;
  }
  auto opened = base::open_file(root);
  if (!opened) return base::Fail(FsError::not_found(root));
  // A refusal is reported as such and not folded into "not found", so the caller can see why the
  // search did not run.
  if (judge != nullptr && !judge->may_read(*opened)) return base::Fail(read_refused(root, opened->real_path));
  return std::move(*opened);
}

}  // namespace

// Lets an edit written with LF match a file that uses CRLF. For the file "a\r\nb\r\n", old text
// "a\nb" becomes "a\r\nb", and the new text is converted too so the replaced lines keep the file's
// endings. nullopt means the texts are used as given.
std::optional<std::pair<std::string, std::string>> match_line_endings(std::string_view file,
                                                                      std::string_view old_text,
                                                                      std::string_view new_text) {
  if (old_text.find('\n') == std::string_view::npos || old_text.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  // A file with mixed endings may contain the LF text exactly; that match wins and nothing is
  // converted.
  if (file.find("\r\n") == std::string_view::npos || file.find(old_text) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string old_crlf = convert_to_crlf(old_text);
  if (file.find(old_crlf) == std::string_view::npos) return std::nullopt;
  return std::pair{std::move(old_crlf), convert_to_crlf(new_text)};
}

LocalFs::LocalFs(std::string root, async::BlockingPool& pool) : root_(std::move(root)), pool_(pool) {}

// A relative path counts from working_dir when one is given, else from the root. A path that is
// refused becomes an EINVAL error before any work reaches the pool.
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
                                                    tools::ReadOptions options, tools::FileJudgeRef judge) {
  // Offsets are 1-based: offset 5 skips 4 lines, while a missing offset or 0 starts at the first
  // line.
  const std::uint64_t skip = options.offset && *options.offset > 0 ? *options.offset - 1 : 0;
  const std::uint64_t limit = options.limit.value_or(kDefaultReadLines);
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), skip, limit, judge = std::move(judge)] {
    return read_text_blocking(resolved, judge.get(), skip, limit);
  };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<std::string>> LocalFs::read_bytes(std::string path,
                                                           std::optional<std::string> working_dir,
                                                           std::uint64_t limit, tools::FileJudgeRef judge) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), limit,
               judge = std::move(judge)]() -> FsResult<std::string> {
    auto file = open_for_read(resolved, judge.get());
    if (!file) return base::Fail(std::move(file.error()));
    const base::UniqueFd* fd = &file->fd;
    // Reads one byte past the limit, so the caller can tell a file that is too long from one that
    // just fits: limit 10 returns up to 11 bytes. UINT64_MAX is left alone because adding 1 would
    // wrap to 0.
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
                                                      std::string content, WriteExpectation expect,
                                                      tools::FileJudgeRef judge) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  std::string resolved = std::move(*resolved_path);
  // Taken before the body is queued, so writes and edits of the same resolved path run one after
  // another and waiting for the lock does not occupy a pool thread.
  auto hold = co_await locks_.lock(resolved);
  auto body = [resolved = std::move(resolved), content = std::move(content), expect, judge = std::move(judge),
               hold = std::move(hold)] { return write_blocking(resolved, content, expect, judge.get()); };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<EditOutput>> LocalFs::edit(tools::EditRequest request) {
  // Besides giving a clear message, this keeps an empty search text away from the loop in
  // edit_blocking.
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
                                                  std::optional<std::string> working_dir,
                                                  tools::FileJudgeRef judge) {
  auto resolved_path = resolve(path, working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), judge = std::move(judge)]() -> FsResult<FileStat> {
        struct stat st;
        if (int err = stat_follow(resolved, st)) return base::Fail(path_error(err, resolved));
        if (judge) {
          auto file = base::open_file(resolved);
          // A file the judge refuses is reported as "not found", unlike read, which answers with a
          // refusal that names the real path.
          if (file && !judge->may_read(*file)) return base::Fail(path_error(ENOENT, resolved));
        }
        return FileStat{resolved, static_cast<std::uint64_t>(st.st_size), mtime_ns(st),
                        S_ISDIR(st.st_mode)};
      };
  co_return co_await on_pool(pool_, std::move(body), "background task failed");
}

asio::awaitable<FsResult<tools::GlobOutput>> LocalFs::glob(tools::GlobRequest request) {
  // Without a search folder the empty path is resolved, with the root as its base.
  auto root_path = resolve(request.search_dir.value_or(std::string()), std::nullopt);
  if (!root_path) co_return base::Fail(std::move(root_path).error());
  std::string root = std::move(*root_path);
  std::optional<GlobMatcher> matcher;
  // A pattern that does not compile is no error here: the walk then gets a null matcher together
  // with the pattern's text.
  if (auto m = GlobMatcher::compile(request.pattern, GlobMatcher::Syntax::kPaths)) matcher = std::move(*m);
  // mutable because the body moves skip and the opened root out of its own state; it can therefore
  // run only once.
  auto body = [root = std::move(root), matcher = std::move(matcher),
               request = std::move(request)]() mutable -> FsResult<tools::GlobOutput> {
    auto opened = open_search_root(root, request.judge.get());
    if (!opened) return base::Fail(std::move(opened.error()));
    return glob_walk_blocking(root, matcher ? &*matcher : nullptr, request.pattern, request.limit,
                              std::move(request.skip), std::move(*opened));
  };
  co_return co_await on_pool(pool_, std::move(body));
}

asio::awaitable<FsResult<tools::GrepOutput>> LocalFs::grep(tools::GrepRequest request) {
  // Unlike in glob, a bad pattern ends the call here, with the compiler's message and before any
  // file is touched.
  auto pattern = GrepPattern::compile(request.pattern);
  if (!pattern) co_return base::Fail(FsError::io(pattern.error()));
  auto resolved_path = resolve(request.path, request.working_dir);
  if (!resolved_path) co_return base::Fail(std::move(resolved_path).error());
  auto body = [resolved = std::move(*resolved_path), pattern = std::move(*pattern),
               request = std::move(request)]() mutable -> FsResult<tools::GrepOutput> {
    auto opened = open_search_root(resolved, request.judge.get());
    if (!opened) return base::Fail(std::move(opened.error()));
    // Copied out first: opened is moved from in the call below, and the order in which arguments
    // are evaluated is not fixed.
    const mode_t mode = opened->st.st_mode;
    return grep_search_blocking(resolved, mode, pattern, request.include, request.limit,
                                std::move(request.skip), 0, std::move(*opened), request.judge.get());
  };
  co_return co_await on_pool(pool_, std::move(body));
}

}  // namespace brelm::file_tools
