#include "trace/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "json/tokenizer.h"
#include "log/log.h"

namespace brelm::trace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSinkTarget = "behavior_trace::sink";

base::IoError not_regular(const fs::path& path) {
  return base::IoError(base::display_path(path) + ": not a regular file", EINVAL);
}

// Opens `path` without following a link at its end and checks that it is a
// regular file; its size goes to `size`.
base::Result<base::UniqueFd, base::IoError> open_regular(const fs::path& path, int flags,
                                                         off_t& size) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return base::Fail(base::io_error(base::display_path(path), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::io_error(base::display_path(path), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(not_regular(path));
  size = st.st_size;
  return fd;
}

int truncate_to(int fd, off_t length) {
  int r = 0;
  while ((r = ::ftruncate(fd, length)) != 0 && errno == EINTR) {
  }
  return r;
}

// The value of the member `key` of one record line, when it is a string.
struct SchemaLine {
  bool schema = false;
  std::optional<std::string> record_id;
};

// Reads one line as a record: an object whose "log_schema" is this schema
// (and its "record_id" when that is a string). Any other line, also one
// that is not JSON, is no record.
SchemaLine read_schema_line(std::string_view line) {
  SchemaLine out;
  json::Tokenizer t(line);
  if (t.next() != json::Token::kBeginObject) return out;
  std::optional<bool> schema;
  std::optional<std::string> id;
  for (;;) {
    const json::Token k = t.next();
    if (k == json::Token::kEndObject) break;
    if (k != json::Token::kKey) return out;
    const std::string_view key = t.string();
    if (key == "log_schema" || key == "record_id") {
      const bool is_schema = key == "log_schema";
      const json::Token v = t.peek();
      if (v == json::Token::kString) {
        t.next();
        if (is_schema) {
          schema = t.string() == kBehaviorLogSchema;
        } else {
          id = t.take_string();
        }
        continue;
      }
      if (is_schema) {
        schema = false;
      } else {
        id.reset();
      }
    }
    if (!t.skip_value()) return out;
  }
  if (t.next() != json::Token::kEnd) return out;
  out.schema = schema.value_or(false);
  if (out.schema) out.record_id = std::move(id);
  return out;
}

// The record ids of a sidecar's complete lines, or none when its first
// non-blank line is not a record of this schema.
std::optional<RecordIds> scan_record_ids(std::string_view text) {
  RecordIds ids;
  bool first = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trim_white_space(line).empty()) continue;
    SchemaLine read = read_schema_line(line);
    if (first) {
      first = false;
      if (!read.schema) return std::nullopt;
    }
    if (read.record_id) ids.insert(std::move(*read.record_id));
  }
  return ids;
}

}  // namespace

std::string sidecar_file_name(const base::Uuid& session) {
  return session.to_string() + ".behavior.jsonl";
}

base::Result<RecordIds, base::IoError> LocalJsonlAppendSink::open(const base::Uuid& session) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return base::Fail(base::io_error(base::display_path(dir_), ec.value()));
  (void)::chmod(dir_.c_str(), 0700);

  const fs::path path = path_of(session);
  off_t size = 0;
  auto opened = open_regular(path, O_RDWR | O_CREAT, size);
  if (!opened) return base::Fail(std::move(opened).error());
  const int fd = opened->get();
  while (::fchmod(fd, 0600) != 0 && errno == EINTR) {
  }

  std::string text;
  text.resize(static_cast<size_t>(size));
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(got + 65536);  // grew meanwhile
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error(base::display_path(path), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);

  const size_t last_line_end = text.rfind('\n');
  size_t cut = last_line_end == std::string::npos ? 0 : last_line_end + 1;
  const std::string_view complete(text.data(), cut);
  std::optional<RecordIds> ids = base::is_valid_utf8(complete)
                                     ? scan_record_ids(complete)
                                     : scan_record_ids(base::utf8_lossy(complete));
  if (!ids) {
    BRELM_WARN(kSinkTarget, "behavior sidecar is not behavior-trace/v3 \u2014 starting it over",
               {{"path", base::display_path(path)}});
    ids.emplace();
    cut = 0;
  }
  if (cut < text.size() && truncate_to(fd, static_cast<off_t>(cut)) != 0) {
    return base::Fail(base::io_error(base::display_path(path), errno));
  }
  return std::move(*ids);
}

base::Result<void, base::IoError> LocalJsonlAppendSink::append(
    const base::Uuid& session, const BehaviorRecords& records) {
  const fs::path path = path_of(session);
  off_t size = 0;
  auto opened = open_regular(path, O_WRONLY | O_APPEND, size);
  if (!opened) return base::Fail(std::move(opened).error());
  const int fd = opened->get();
  // The lines with their ends, block by block as they are in the list.
  for (const std::string& block : records.blocks()) {
    size_t done = 0;
    while (done < block.size()) {
      const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      base::IoError error = n == 0 ? base::IoError("failed to write whole buffer", EIO)
                                   : base::io_error(base::display_path(path), errno);
      // A batch is in the file whole or not at all.
      (void)truncate_to(fd, size);
      return base::Fail(std::move(error));
    }
  }
  return {};
}

base::Result<void, base::IoError> LocalJsonlAppendSink::remove(const base::Uuid& session) {
  const fs::path path = path_of(session);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::io_error(base::display_path(path), errno));
  }
  return {};
}

}  // namespace brelm::trace
