#include "persistence/replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "json/tokenizer.h"
#include "log/log.h"
#include "session_log/codec.h"

namespace brelm::persistence {

namespace sl = session_log;

namespace {

// Replay's events are the session log's, whichever component reads it.
constexpr std::string_view kTarget = "session_log::session_log";
constexpr size_t kChunk = 1 << 20;

// A byte buffer taken from the system directly, not from the allocator:
// replay's read buffers are large and short-lived, and run on threads of
// their own, whose heaps would keep their pages after the open.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size) { grow(size, 0); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  char* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }

  // At least `size` bytes, the first `keep` of them kept. False when the
  // system has no memory to give.
  bool grow(size_t size, size_t keep) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (keep > 0) std::memcpy(p, data_, keep);
    release();
    data_ = static_cast<char*>(p);
    size_ = size;
    return true;
  }

 private:
  void release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The same over a string the caller keeps from one file to the next: a
// reader of many small files takes no pages from the system per file (an
// unmapping costs every thread of the process a TLB flush).
class ReusedBuffer {
 public:
  ReusedBuffer(std::string& text, size_t size) : text_(text) { grow(size, 0); }
  char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool ok() const { return true; }
  bool grow(size_t size, size_t) {
    if (text_.size() < size) text_.resize(size);
    return true;
  }

 private:
  std::string& text_;
};

// Calls on_line(line) for each line of `fd` that starts at an offset in
// [from, to), without its line end; the last one may run past `to`. A line
// starts at offset 0 and after each "\n".
template <class OnLine, class Buffer = PageBuffer>
base::Result<void, base::IoError> for_each_line_at(int fd, uint64_t from, uint64_t to,
                                                   OnLine&& on_line, Buffer&& buf = PageBuffer(kChunk)) {
  if (!buf.ok()) return base::Fail(base::io_error("", ENOMEM));
  size_t start = 0;         // first byte of the line being collected, in buf
  size_t filled = 0;        // bytes read into buf
  uint64_t buf_offset = 0;  // file offset of buf[0]
  uint64_t pos = from;      // next file offset to read
  bool in_line = from == 0;  // else the bytes up to the first "\n" at or after from-1 are passed
  if (!in_line) pos = from - 1;
  buf_offset = pos;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  for (;;) {
    if (filled == buf.size()) {
      // Full: the line being collected moves to the front, or the buffer
      // doubles for a line longer than it.
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, filled - start);
        filled -= start;
        buf_offset += start;
        start = 0;
      } else if (!buf.grow(buf.size() * 2, filled)) {
        return base::Fail(base::io_error("", ENOMEM));
      }
    }
    ssize_t n = ::pread(fd, buf.data() + filled, buf.size() - filled, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("", errno));
    }
    if (n == 0) break;
    pos += static_cast<uint64_t>(n);
    const size_t scan_from = filled;
    filled += static_cast<size_t>(n);
    const std::string_view text(buf.data(), filled);
    for (size_t nl = text.find('\n', scan_from); nl != std::string_view::npos;
         nl = text.find('\n', start)) {
      if (in_line) emit(text.substr(start, nl - start));
      in_line = true;
      start = nl + 1;
      if (buf_offset + start >= to) return {};
    }
    if (!in_line) {
      if (buf_offset + filled >= to) return {};  // no line starts in the range
      start = filled;  // still inside the line begun before the range
    }
  }
  if (in_line && start < filled) emit(std::string_view(buf.data() + start, filled - start));
  return {};
}

base::Result<base::UniqueFd, base::IoError> open_read(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::io_error("", errno));
  return fd;
}

// One complete JSON value, then nothing but white space.
bool is_one_json_value(std::string_view line) {
  json::Tokenizer t(line);
  if (!t.skip_value()) return false;
  return t.next() == json::Token::kEnd;
}

// The non-empty lines that start in [from, to) of `fd`.
base::Result<size_t, base::IoError> count_lines(int fd, uint64_t from, uint64_t to) {
  size_t n = 0;
  auto r = for_each_line_at(fd, from, to, [&](std::string_view line) { n += !line.empty(); });
  if (!r) return base::Fail(std::move(r).error());
  return n;
}

// A line that did not read as a record: its slot and why.
struct Unread {
  size_t slot = 0;
  std::string error;
};

// A tool's output stands twice in a log: in its tool_result record and in
// the tool message that hands it to the model, written after the results
// of its step. A live session holds one copy for both (the message's block
// shares the record's texts); replay shares them again as it reads, so that
// a replayed log holds what the live one held and the duplicate is freed
// at once, its memory taken by the next record.
class ToolOutputSharing {
 public:
  // `entry` stays where it is while later entries are read.
  void read(LogEntry& entry) {
    if (auto* r = std::get_if<sl::ToolResult>(&entry.kind)) {
      // Its structured result's copy of the output shares the rendered
      // text, as it did when the call was made.
      protocol::share_output_text(r->result);
      if (pending_.size() == kMaxPending) {
        pending_.erase(pending_.begin(), pending_.begin() + kMaxPending / 2);
      }
      pending_.push_back(&r->result);
      return;
    }
    auto* m = std::get_if<sl::Message>(&entry.kind);
    if (m == nullptr || pending_.empty()) return;
    bool any = false;
    for (auto& block : m->message.content) {
      auto* t = std::get_if<protocol::ToolResultData>(&block.value);
      if (t == nullptr) continue;
      any = true;
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        const protocol::ToolResultData& r = **it;
        if (r.tool_call_id != t->tool_call_id) continue;
        if (!t->rendered.same_as(r.rendered) && *t->rendered == *r.rendered) {
          t->rendered = r.rendered;
        }
        if (!t->canonical.same_as(r.canonical) && *t->canonical == *r.canonical) {
          t->canonical = r.canonical;
        }
        break;
      }
    }
    if (any) pending_.clear();
  }

 private:
  static constexpr size_t kMaxPending = 1024;
  std::vector<const protocol::ToolResultData*> pending_;
};

// Reads the non-empty lines that start in [from, to) of `fd` as records
// into `slots` (as many as count_lines found), noting those that do not
// read.
base::Result<void, base::IoError> read_lines(int fd, uint64_t from, uint64_t to,
                                             std::span<LogEntry> slots, std::vector<Unread>& unread) {
  size_t next = 0;
  ToolOutputSharing sharing;
  auto r = for_each_line_at(fd, from, to, [&](std::string_view line) {
    // A line written between the count and now is left for the next open.
    if (line.empty() || next == slots.size()) return;
    auto entry = sl::read_log_entry(line);
    if (entry) {
      slots[next] = std::move(*entry);
      sharing.read(slots[next]);
    } else {
      unread.push_back({next, std::move(entry.error().message)});
    }
    ++next;
  });
  // Lines cut off the file between the count and now hold no record.
  for (; next < slots.size(); ++next) unread.push_back({next, "the line was gone when read"});
  return r;
}

// Runs part(i) for every i < parts on up to `parts` threads (the caller's
// one included); the first failure, in part order, is the answer, and what a
// part throws is rethrown on the caller's thread.
template <class Part>
base::Result<void, base::IoError> on_threads(uint64_t parts, Part&& part) {
  std::vector<std::optional<base::Result<void, base::IoError>>> results(parts);
  std::vector<std::exception_ptr> thrown(parts);
  auto run = [&](uint64_t i) {
    try {
      results[i] = part(i);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (uint64_t i = 1; i < parts; ++i) helpers.emplace_back(run, i);
    run(0);
  }
  for (uint64_t i = 0; i < parts; ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (!*results[i]) return base::Fail(std::move(*results[i]).error());
  }
  return {};
}

// The file's lines read as records into `entries`, in file order, on up to
// `options.max_threads` threads, each taking one stretch of the file. The
// lines are counted first, so that every record is read straight into its
// place in one allocation: records are large and a log holds many, so a
// second copy of them, or a vector's spare room, would cost more than the
// file. The slots of lines that did not read are in `unread`, in order.
base::Result<void, base::IoError> read_all_lines(const std::filesystem::path& path,
                                                 const ReplayOptions& options,
                                                 std::vector<LogEntry>& entries,
                                                 std::vector<Unread>& unread) {
  auto fd = open_read(path);
  if (!fd) return base::Fail(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::io_error("", errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t per = std::max<uint64_t>(options.bytes_per_thread, 1);
  const uint64_t parts =
      std::clamp<uint64_t>(size / per, 1, std::max<unsigned>(options.max_threads, 1));
  auto bound = [&](uint64_t i) { return i == parts ? UINT64_MAX : size / parts * i; };
  std::vector<size_t> counts(parts);
  auto counted = on_threads(parts, [&](uint64_t i) -> base::Result<void, base::IoError> {
    auto n = count_lines(fd->get(), bound(i), bound(i + 1));
    if (!n) return base::Fail(std::move(n).error());
    counts[i] = *n;
    return {};
  });
  if (!counted) return counted;
  std::vector<size_t> first(parts + 1, entries.size());
  for (uint64_t i = 0; i < parts; ++i) first[i + 1] = first[i] + counts[i];
  entries.resize(first[parts]);
  std::vector<std::vector<Unread>> unread_of(parts);
  auto read = on_threads(parts, [&](uint64_t i) {
    std::span<LogEntry> slots(entries.data() + first[i], counts[i]);
    auto r = read_lines(fd->get(), bound(i), bound(i + 1), slots, unread_of[i]);
    for (Unread& u : unread_of[i]) u.slot += first[i];
    return r;
  });
  if (!read) return read;
  for (auto& part : unread_of) {
    for (Unread& u : part) unread.push_back(std::move(u));
  }
  return {};
}

}  // namespace

base::Result<void, base::IoError> for_each_log_line(
    const std::filesystem::path& path, std::string& buffer,
    const std::function<void(std::string_view)>& on_line) {
  auto fd = open_read(path);
  if (!fd) return base::Fail(std::move(fd).error());
  // Most logs fit the buffer and are read in one go, without asking for
  // their size first; a larger one is read in the buffer's chunks, which
  // grow only for a line longer than them.
  constexpr size_t kSmallLogs = 64 << 10;
  return for_each_line_at(
      fd->get(), 0, UINT64_MAX,
      [&](std::string_view line) {
        if (!line.empty()) on_line(line);
      },
      ReusedBuffer(buffer, std::max(kSmallLogs, buffer.size())));
}

LogResult<ReplayReport> replay_from_disk(SessionLogInner& inner,
                                         const std::filesystem::path& path,
                                         const ReplayOptions& options) {
  ReplayReport report;
  std::vector<Unread> unread;
  const size_t from = inner.entries.size();
  auto read = read_all_lines(path, options, inner.entries, unread);
  if (!read) {
    inner.entries.resize(from);
    return base::Fail(LogError::io(read.error()));
  }
  // Folded in file order; the slots of unread lines close up in place.
  size_t kept = from;
  auto next_unread = unread.begin();
  for (size_t i = from; i < inner.entries.size(); ++i) {
    if (next_unread != unread.end() && next_unread->slot == i) {
      ++report.skipped;
      BRELM_WARN(kTarget, "session log replay: skipping unparseable line (torn write?)",
                 {{"error", next_unread->error}});
      ++next_unread;
      continue;
    }
    LogEntry& entry = inner.entries[i];
    if (entry.kind.index() == sl::kUnknownKind) {
      if (!entry.ignorable) {
        inner.entries.resize(kept);
        return base::Fail(LogError::unknown_entry_type());
      }
      BRELM_WARN(kTarget,
                 "session log replay: keeping ignorable unknown entry as a tombstone (newer "
                 "build?)",
                 {{"path", base::display_path(path)}, {"seq", entry.seq}});
    }
    inner.next_seq = std::max(inner.next_seq, entry.seq + 1);
    fold_entry(inner, entry, FoldMode::kReplay);
    if (kept != i) inner.entries[kept] = std::move(entry);
    ++kept;
  }
  inner.entries.resize(kept);
  if (report.skipped > 0) {
    BRELM_WARN(kTarget, "session log replay: skipped unparseable lines on cold resume",
               {{"skipped", report.skipped}, {"path", base::display_path(path)}});
  }

  // Prunes recorded in the log take effect again, in log order, all in one
  // pass: each pass first checks the whole log's order, which a log with
  // many prunes would otherwise pay once per prune record.
  std::vector<sl::PruneRecord> prunes;
  bool any_prune = false;
  for (const LogEntry& e : inner.entries) {
    if (const auto* p = std::get_if<sl::CompactionPrune>(&e.kind)) {
      prunes.insert(prunes.end(), p->prunes.begin(), p->prunes.end());
      any_prune = true;
    }
  }
  if (any_prune) apply_prunes(inner.entries, prunes);

  // Compaction brackets cut off by a crash are reported, not repaired.
  bool open = false;
  uint64_t unpaired = 0;
  for (const LogEntry& e : inner.entries) {
    if (std::holds_alternative<sl::CompactionStart>(e.kind)) open = true;
    else if (std::holds_alternative<sl::CompactionEnd>(e.kind)) open = false;
    else if (const auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) {
      if (s->span_start_seq == 0 && s->span_end_seq == 0 && !open) ++unpaired;
    }
  }
  if (open || unpaired > 0) {
    BRELM_WARN(kTarget,
               "session log replay: orphaned compaction bracket(s) (torn write mid-transaction?) "
               "— shadowing is keyed on summaries, the surface stays intact",
               {{"unclosed_starts", open ? 1 : 0},
                {"unpaired_summaries", unpaired},
                {"path", base::display_path(path)}});
  }

  if (any_prune) {
    // The counters follow the texts the prunes left.
    inner.tool_result_bytes = inner.reasoning_bytes = inner.code_cell_bytes = 0;
    SessionLogInner counted;
    for (const LogEntry& e : inner.entries) fold_entry(counted, e, FoldMode::kReplay);
    inner.tool_result_bytes = counted.tool_result_bytes;
    inner.reasoning_bytes = counted.reasoning_bytes;
    inner.code_cell_bytes = counted.code_cell_bytes;
  }
  return report;
}

base::Result<uint64_t, base::IoError> repair_log_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::io_error("", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::io_error("", errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The tail: everything after the last "\n", read backwards in chunks.
  std::string tail;
  uint64_t start = size;
  std::string chunk(64 * 1024, '\0');
  while (start > 0) {
    const uint64_t n = std::min<uint64_t>(start, chunk.size());
    const uint64_t at = start - n;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd.get(), chunk.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::io_error("", errno));
      if (r == 0) return base::Fail(base::io_error("", EIO));  // shrank under us
      got += static_cast<size_t>(r);
    }
    const std::string_view piece(chunk.data(), n);
    const size_t nl = piece.rfind('\n');
    if (nl != std::string_view::npos) {
      tail.insert(0, piece.substr(nl + 1));
      start = at + nl + 1;
      break;
    }
    tail.insert(0, piece);
    start = at;
  }
  if (tail.empty() || is_one_json_value(tail)) return uint64_t{0};
  for (;;) {
    if (::ftruncate(fd.get(), static_cast<off_t>(start)) == 0) break;
    if (errno != EINTR) return base::Fail(base::io_error("", errno));
  }
  for (;;) {
    if (::fdatasync(fd.get()) == 0) break;
    if (errno != EINTR) return base::Fail(base::io_error("", errno));
  }
  return size - start;
}

namespace {

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string_view> repair_leftover_owner(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kHexDigits = 32;
  // '.' + owner + '.' + digits + suffix, the owner not empty.
  if (name.size() < 1 + 1 + 1 + kHexDigits + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const size_t digits_at = name.size() - kSuffix.size() - kHexDigits;
  if (name[digits_at - 1] != '.' || !is_lower_hex(name.substr(digits_at, kHexDigits))) return std::nullopt;
  return name.substr(1, digits_at - 2);
}

}  // namespace brelm::persistence
