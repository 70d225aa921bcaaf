/*
 * Works in stages: read_records cuts the log into lines, LineReader decodes and reduces each one,
 * and the reduced records are then moved into trace::stored_session_records, which hands finished
 * records to a callback. The two output modes differ in that callback: one prints at once, the
 * other collects text and a count for write_out. A bad line costs only a warning, while a read
 * error ends the command before any record is output.
 */
#include "cmd/brelm/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/clock.h"
#include "base/escape.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "persistence/factory.h"
#include "session_log/codec.h"
#include "telemetry/identity.h"
#include "trace/behavior_records.h"
#include "trace/record.h"
#include "trace/sidecar.h"

namespace brelm::cmd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 1 << 20;

void write_stderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Decodes one line of a stored log into `records`; a line that does not
// decode is reported and skipped.
class LineReader {
 public:
  explicit LineReader(const fs::path& path) : shown_path_(base::display_path(path)) {}

  // The view may point into the caller's chunk or pending buffer, so it is good only for this
  // call.
  void take(std::string_view line) {
    // Drops one carriage return, so logs with CRLF line ends decode too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool utf8 = base::is_valid_utf8(line);
    // Blank when nothing but white space: decided at its first other
    // character, not by trimming the whole line.
    if (utf8 && base::trim_white_space_start(line).empty()) return;
    // Counted before decoding, so a skipped line uses up its number, while blank lines have
    // already returned: "a", an empty line and "b" give 1 and 2.
    ++number_;
    if (!utf8) {
      skip("stream did not contain valid UTF-8");
      return;
    }
    auto entry = session_log::read_log_entry(line);
    if (!entry) {
      skip(entry.error().display());
      return;
    }
    records_.push_back(trace::reduce(*entry));
  }

  // Empties the reader, so call it once, after the last line.
  std::vector<trace::FoldRecord> take_records() { return std::move(records_); }

 private:
  void skip(std::string_view reason) {
    // The reason may quote the log's text: it cannot drive the terminal.
    write_stderr(base::escape_controls(
                     fmt::format("warning: {}:{} skipped ({})", shown_path_, number_, reason)) +
                 "\n");
  }

  const std::string shown_path_;
  uint64_t number_ = 0;
  std::vector<trace::FoldRecord> records_;
};

// The reduced records of the log at `path`, read a chunk at a time.
base::Result<std::vector<trace::FoldRecord>, base::IoError> read_records(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The context is left empty because run_trace adds "read" and the path.
  if (!fd) return base::Fail(base::io_error("", errno));
  LineReader reader(path);
  std::vector<char> chunk(kReadChunk);
  std::string pending;  // a line cut by the end of a chunk
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("", errno));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    // With chunks "ab\ncd" and "e\nf", the first gives "ab" and leaves "cd" pending; the second
    // completes "cde" and leaves "f" for the end of the file.
    for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      if (pending.empty()) {
        // A line that lies wholly inside the chunk is passed on without a copy.
        reader.take(data.substr(0, end));
      } else {
        pending.append(data.substr(0, end));
        reader.take(pending);
        pending.clear();
      }
      data.remove_prefix(end + 1);
    }
    // Appends rather than assigns, because a line longer than a chunk gathers here over several
    // reads.
    pending.append(data);
  }
  // A last line without a newline is still tried; if it was torn, it ends as a warning.
  if (!pending.empty()) reader.take(pending);
  return reader.take_records();
}

base::Status write_out(const fs::path& out, const std::string& text) {
  auto fail = [&out](int err) {
    return base::Fail(base::Error(base::io_error("", err).message)
                          .wrap("write " + base::display_path(out)));
  };
  // Opening already empties an existing file, so run_trace gets here only once all records are
  // made: a bad id or an unreadable log leaves the old content alone. The mode applies only when
  // the file is created.
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 with text left makes no progress and sets no errno, so it is reported as EIO
    // instead of looping.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some write errors surface only at close, where a destructor could not
  // return them.
  if (fd.close() != 0) return fail(errno);
  return {};
}

// The identity the records show: the home's installation id, else an id
// for this run only (nothing is stored).
protocol::ClientIdentity trace_identity(const fs::path& home) {
  std::optional<std::string> id = telemetry::read_installation_id(home);
  return telemetry::behavior_client_identity(id ? std::move(*id)
                                                : base::Uuid::new_v4().to_string());
}

}  // namespace

base::Status run_trace(const app::Cli& cli, const app::TraceArgs& args) {
  auto loaded = app::load_configuration(cli, "resolve home");
  if (!loaded) return base::Fail(loaded.error());
  const fs::path home = loaded->config.paths.home;
  const fs::path session_dir = loaded->config.paths.session_dir;

  auto parsed = base::parse_uuid(args.session_id);
  if (!parsed) {
    return base::Fail(base::Error(parsed.error().message)
                          .wrap("not a session id (uuid): " + args.session_id));
  }
  const base::Uuid id = *parsed;

  auto found = persistence::find_session_log(session_dir, id);
  // Two different outcomes: a failed search means the directory could not be used, while success
  // with an empty optional means it holds no log for this id.
  if (!found) {
    return base::Fail(base::Error("session dir not found: " + base::display_path(session_dir) +
                                  " (check --home / config paths)"));
  }
  if (!*found) {
    return base::Fail(base::Error("no session log for " + id.to_string() + " under " +
                                  base::display_path(session_dir)));
  }
  const fs::path log_path = **found;

  auto records = read_records(log_path);
  if (!records) {
    return base::Fail(
        base::Error(records.error().message).wrap("read " + base::display_path(log_path)));
  }

  // Taken once, so the whole run works with a single time.
  const int64_t now = base::unix_millis(base::real_clock()->now());
  const protocol::ClientIdentity identity = trace_identity(home);
  if (!args.out) {
    // Each record is written as it is made, not kept.
    trace::stored_session_records(std::move(*records), id, identity, now,
                                  [](const trace::BehaviorRecord& r) {
                                    std::fwrite(r.line.data(), 1, r.line.size(), stdout);
                                    std::fputc('\n', stdout);
                                  });
    std::fflush(stdout);
    return {};
  }
  // The file gets its content in one write.
  size_t count = 0;
  std::string text;
  const size_t turns = trace::stored_session_records(
      std::move(*records), id, identity, now, [&text, &count](const trace::BehaviorRecord& r) {
        text += r.line;
        text += '\n';
        ++count;
      });
  // A log that yields no record still writes one newline, while the summary says 0 records.
  if (count == 0) text = "\n";
  auto written = write_out(*args.out, text);
  if (!written) return written;
  // The newline is added after escaping, so that it stays a real line end while control characters
  // in the path do not reach the terminal.
  write_stderr(base::escape_controls(fmt::format("{} records, {} turns -> {}", count, turns,
                                                 base::display_path(*args.out))) +
               "\n");
  return {};
}

}  // namespace brelm::cmd
