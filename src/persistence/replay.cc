#include "persistence/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/private_file.h"
#include "base/unique_fd.h"
#include "json/tokenizer.h"
#include "log/log.h"
#include "session_log/codec.h"

namespace brelm::persistence {

namespace sl = session_log;

namespace {

constexpr std::string_view kTarget = "persistence";
constexpr size_t kChunk = 1 << 20;

// Calls on_line(line) for each line of the file, without its line end.
template <class OnLine>
base::Result<void, base::IoError> for_each_line(const std::filesystem::path& path,
                                                OnLine&& on_line) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::io_error("", errno));
  std::string buf;
  size_t start = 0;  // first byte of the line being collected
  std::string chunk(kChunk, '\0');
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("", errno));
    }
    if (n == 0) break;
    buf.erase(0, start);
    start = 0;
    const size_t scan_from = buf.size();
    buf.append(chunk.data(), static_cast<size_t>(n));
    for (size_t nl = buf.find('\n', scan_from); nl != std::string::npos;
         nl = buf.find('\n', start)) {
      emit(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
  }
  if (start < buf.size()) emit(std::string_view(buf).substr(start));
  return {};
}

// One complete JSON value, then nothing but white space.
bool is_one_json_value(std::string_view line) {
  json::Tokenizer t(line);
  if (!t.skip_value()) return false;
  return t.next() == json::Token::kEnd;
}

}  // namespace

LogResult<ReplayReport> replay_from_disk(SessionLogInner& inner,
                                         const std::filesystem::path& path) {
  ReplayReport report;
  std::optional<LogError> stop;
  auto read = for_each_line(path, [&](std::string_view line) {
    if (stop || line.empty()) return;
    auto entry = sl::read_log_entry(line);
    if (!entry) {
      ++report.skipped;
      if (!is_one_json_value(line)) ++report.invalid_json;
      BRELM_WARN(kTarget, "session log replay: skipping unparseable line (torn write?)",
                 {{"error", entry.error().message}});
      return;
    }
    if (entry->kind.index() == sl::kUnknownKind) {
      if (!entry->ignorable) {
        stop = LogError::unknown_entry_type();
        return;
      }
      BRELM_WARN(kTarget,
                 "session log replay: keeping ignorable unknown entry as a tombstone (newer build?)",
                 {{"path", base::display_path(path)}, {"seq", entry->seq}});
    }
    inner.next_seq = std::max(inner.next_seq, entry->seq + 1);
    fold_entry(inner, *entry, FoldMode::kReplay);
    inner.entries.push_back(std::move(*entry));
  });
  if (!read) return base::Fail(LogError::io(read.error()));
  if (stop) return base::Fail(std::move(*stop));
  if (report.skipped > 0) {
    BRELM_WARN(kTarget, "session log replay: skipped unparseable lines on cold resume",
               {{"skipped", report.skipped}, {"path", base::display_path(path)}});
  }

  // Prunes recorded in the log take effect again, in log order.
  bool any_prune = false;
  for (size_t i = 0; i < inner.entries.size(); ++i) {
    if (const auto* p = std::get_if<sl::CompactionPrune>(&inner.entries[i].kind)) {
      std::vector<sl::PruneRecord> prunes = p->prunes;  // apply_prunes may touch this entry's list
      apply_prunes(inner.entries, prunes);
      any_prune = true;
    }
  }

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

base::Result<void, base::IoError> repair_log_file(const std::filesystem::path& path) {
  std::string kept;
  bool dropped = false;
  auto read = for_each_line(path, [&](std::string_view line) {
    if (line.empty() || !is_one_json_value(line)) {
      dropped = dropped || !line.empty();
      return;
    }
    kept.append(line);
    kept.push_back('\n');
  });
  if (!read) return read;
  if (!dropped) return {};
  if (kept.empty()) kept.push_back('\n');
  return base::write_private(path, kept);
}

}  // namespace brelm::persistence
