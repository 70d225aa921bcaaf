#include "tools/job_output_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "base/dir_entries.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "log/log.h"

namespace brelm::tools {

namespace {

constexpr std::string_view kLogTarget = "tools::jobs::spool";
constexpr std::string_view kSuffix = ".out";
constexpr std::string_view kTempSuffix = ".out.tmp";
constexpr std::string_view kEndSuffix = ".end";
constexpr std::string_view kEndTempSuffix = ".end.tmp";
// Room for the line that counts the dropped bytes (or for an ended job's
// final text with the line that says how it ended), and then some.
constexpr std::uint64_t kMaxFileBytes = std::max(kJobOutputCap, kJobResultCap) + 4096;
// Entries looked at by one sweep at most.
constexpr std::size_t kMaxSweptEntries = 100'000;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Removes the job files under `dir` last changed longer than `age` ago:
// those of jobs whose process died and whose session was never resumed.
void sweep(int dir, std::chrono::hours age) {
  std::vector<base::DirEntry> entries;
  if (!base::read_dir_entries(dir, entries, kMaxSweptEntries)) return;
  const auto now = std::chrono::system_clock::now();
  for (const base::DirEntry& e : entries) {
    const bool ours = ends_with(e.name, kSuffix) || ends_with(e.name, kTempSuffix) ||
                      ends_with(e.name, kEndSuffix) || ends_with(e.name, kEndTempSuffix);
    if (e.type != DT_REG || !ours) continue;
    struct stat st {};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - changed > age) (void)::unlinkat(dir, e.name.c_str(), 0);
  }
}

// Replaces `name` under `dir` by `bytes` through a temporary beside it.
auto replace_kept(int dir, const std::string& name, const std::string& bytes) {
  base::ReplaceOptions options;
  options.sync = false;  // a crash of the process, not of the machine, is what this is for
  return base::replace_file_at(dir, name, name + ".tmp", bytes, options);
}

// The file `name` under `dir` when it is a regular file of at most the
// cap (plus a line); none when missing, empty or anything else.
std::optional<std::string> read_kept(int dir, const std::string& name) {
  // A regular file of ours only: never through a link, never waiting on a
  // FIFO put in its place.
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) {
      BRELM_WARN(kLogTarget, "kept job output unreadable",
                 {{"file", name}, {"error", base::io_error("", errno).message}});
    }
    return std::nullopt;
  }
  auto text = base::read_regular_fd(fd.get(), kMaxFileBytes);
  if (!text) {
    BRELM_WARN(kLogTarget, "kept job output unreadable", {{"file", name}, {"error", text.error().message}});
    return std::nullopt;
  }
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string kept_output_name(const JobId& id) { return id.to_string() + std::string(kSuffix); }
std::string ended_output_name(const JobId& id) { return id.to_string() + std::string(kEndSuffix); }

// ---- one job ---------------------------------------------------------------------------

KeptJobOutput::KeptJobOutput(std::shared_ptr<JobOutputSpool> spool, const JobId& id,
                             asio::any_io_executor ex)
    : spool_(std::move(spool)), id_(id), name_(kept_output_name(id)), ex_(std::move(ex)) {}

void KeptJobOutput::touch() {
  if (ended_.load()) return;
  touched_.store(true);
  if (scheduled_.exchange(true)) return;
  (void)async::spawn(ex_, write_later(shared_from_this()));
}

void KeptJobOutput::finish(std::optional<std::string> ended) {
  if (ended_.exchange(true)) return;
  // Never touched and nothing to keep: no write ever started, and none
  // will now.
  if (!touched_.load() && !ended) return;
  if (ended) spool_->pending_ends_.fetch_add(1);
  (void)async::spawn(ex_, remove_file(shared_from_this(), std::move(ended)));
}

asio::awaitable<void> KeptJobOutput::write_later(std::shared_ptr<KeptJobOutput> self) {
  try {
    co_await spool_->timer_->sleep_for(spool_->options_.interval);
    auto job = [self] { self->write_now(); };
    co_await spool_->pool_.spawn_blocking(std::move(job));
  } catch (...) {
    // Stopped with the runtime or its pool: the process is ending.
  }
}

asio::awaitable<void> KeptJobOutput::remove_file(std::shared_ptr<KeptJobOutput> self,
                                                 std::optional<std::string> ended) {
  const bool counted = ended.has_value();
  try {
    auto job = [self, ended = std::move(ended)] {
      std::lock_guard lock(self->mu_);
      // The end first: a crash between the two leaves the running copy,
      // which a resume reads as a cut job's.
      if (ended) {
        auto done = replace_kept(self->spool_->dir_.get(), ended_output_name(self->id_), *ended);
        if (!done) {
          BRELM_WARN(kLogTarget, "job end not kept on disk",
                     {{"file", ended_output_name(self->id_)}, {"error", done.error().message}});
        }
      }
      if (self->written_) (void)::unlinkat(self->spool_->dir_.get(), self->name_.c_str(), 0);
      self->written_ = false;
    };
    co_await spool_->pool_.spawn_blocking(std::move(job));
  } catch (...) {
  }
  if (counted) {
    spool_->pending_ends_.fetch_sub(1);
    spool_->end_written_.notify_one();
  }
}

void KeptJobOutput::write_now() {
  std::lock_guard lock(mu_);
  if (ended_.load()) return;
  // Cleared before the ring is read: what is appended after the read
  // schedules the next write.
  scheduled_.store(false);
  std::shared_ptr<OutputRing> ring = ring_.lock();
  if (!ring) return;
  OutputRing::Since all = ring->since(0);
  const std::uint64_t dropped = all.next - all.text.size();
  std::string bytes;
  if (dropped > 0) {
    bytes = "[" + std::to_string(dropped) + " earlier bytes of output were not kept]\n";
  }
  bytes += all.text;
  auto done = replace_kept(spool_->dir_.get(), name_, bytes);
  if (!done) {
    if (!warned_) {
      BRELM_WARN(kLogTarget, "job output not kept on disk",
                 {{"file", name_}, {"error", done.error().message}});
    }
    warned_ = true;
    return;
  }
  written_ = true;
  spool_->writes_.fetch_add(1, std::memory_order_relaxed);
}

// ---- the folder ------------------------------------------------------------------------

base::Result<std::shared_ptr<JobOutputSpool>, base::IoError> JobOutputSpool::open(
    const std::filesystem::path& dir, async::BlockingPool& pool,
    std::shared_ptr<async::Timer> timer, Options options) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::io_error(base::display_path(dir), errno));
  }
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::io_error(base::display_path(dir), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::io_error(base::display_path(dir), errno));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return base::Fail(base::io_error(base::display_path(dir), errno));
  }
  sweep(fd.get(), options.stale_after);
  return std::make_shared<JobOutputSpool>(std::move(fd), dir, pool, std::move(timer), options);
}

JobOutputSpool::JobOutputSpool(base::UniqueFd dir, std::filesystem::path path,
                               async::BlockingPool& pool, std::shared_ptr<async::Timer> timer,
                               Options options)
    : dir_(std::move(dir)),
      path_(std::move(path)),
      pool_(pool),
      timer_(std::move(timer)),
      options_(options) {}

JobOutputSpool::Kept JobOutputSpool::keep(const JobId& id, const asio::any_io_executor& ex) {
  auto keeper = std::make_shared<KeptJobOutput>(shared_from_this(), id, ex);
  auto ring = std::make_shared<OutputRing>(kJobOutputCap, [keeper] { keeper->touch(); });
  keeper->watch(ring);
  return Kept{std::move(ring), std::move(keeper)};
}

asio::awaitable<std::optional<std::string>> JobOutputSpool::left_output(JobId id) {
  auto self = shared_from_this();
  auto job = [self, id] { return read_kept(self->dir_.get(), kept_output_name(id)); };
  std::optional<std::string> kept = co_await pool_.spawn_blocking(std::move(job));
  co_return kept;
}

asio::awaitable<std::optional<std::string>> JobOutputSpool::ended_output(JobId id) {
  auto self = shared_from_this();
  auto job = [self, id] { return read_kept(self->dir_.get(), ended_output_name(id)); };
  std::optional<std::string> kept = co_await pool_.spawn_blocking(std::move(job));
  co_return kept;
}

asio::awaitable<void> JobOutputSpool::forget(JobId id) {
  auto self = shared_from_this();
  auto job = [self, id] {
    (void)::unlinkat(self->dir_.get(), kept_output_name(id).c_str(), 0);
    (void)::unlinkat(self->dir_.get(), ended_output_name(id).c_str(), 0);
  };
  co_await pool_.spawn_blocking(std::move(job));
}

asio::awaitable<void> JobOutputSpool::settle_left_output(JobId id, std::string ended) {
  auto self = shared_from_this();
  auto job = [self, id, ended = std::move(ended)] {
    auto done = replace_kept(self->dir_.get(), ended_output_name(id), ended);
    if (!done) {
      BRELM_WARN(kLogTarget, "job end not kept on disk",
                 {{"file", ended_output_name(id)}, {"error", done.error().message}});
    }
    (void)::unlinkat(self->dir_.get(), kept_output_name(id).c_str(), 0);
  };
  co_await pool_.spawn_blocking(std::move(job));
}

}  // namespace brelm::tools
