#include "sdk/internal/outbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

namespace brelm::sdk::internal {
namespace {

// What the writer takes at a time: enough lines to keep the pipe full, few
// enough that bytes go back to their accounts soon.
constexpr std::size_t kWriteBytes = 256u << 10;
constexpr std::size_t kWriteSegments = 256;
// At most this much per blocking write (a terminal, a file): a write to a
// host that reads slowly returns often.
constexpr std::size_t kBlindWrite = 64u << 10;
// A write a pipe with room for one more page always takes whole.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

// Pipes and sockets: written without blocking, so that the writer waits
// in poll, where the stop can end its wait.
bool waits_in_poll(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pipe whose ends neither block nor pass to children.
void make_wake_pipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return;  // the writer then polls the descriptor alone
  for (int fd : fds) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

}  // namespace

Outbox::Outbox(bool nowait_writes) : nowait_offered_(nowait_writes) {
  make_wake_pipe(wake_read_, wake_write_);
}

std::shared_ptr<OutboxAccount> Outbox::account() {
  auto made = std::make_shared<OutboxAccount>();
  std::lock_guard lock(mu_);
  std::erase_if(accounts_, [](const std::weak_ptr<OutboxAccount>& a) { return a.expired(); });
  accounts_.push_back(made);
  return made;
}

bool Outbox::push(const std::shared_ptr<OutboxAccount>& account, std::string lines) {
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    account->queued_ += lines.size();
    queue_.push_back(Segment{std::move(lines), account});
    poke = waiting_ == Waiting::kForLines;  // one waiting for room cannot write them sooner
    if (poke) waiting_ = Waiting::kNo;
  }
  if (poke) poke_writer();
  return true;
}

bool Outbox::wake_at_most(OutboxAccount& account, std::size_t bytes) {
  // Stored before the count is read, and the writer reads it after
  // lowering the count: one of the two sees the other.
  account.wake_at_.store(bytes);
  if (account.queued_.load() > bytes && !finished()) return false;
  account.wake_at_.store(OutboxAccount::kNoWake);
  return true;
}

boost::asio::awaitable<bool> Outbox::push_within(std::shared_ptr<OutboxAccount> account,
                                                 std::string lines, std::size_t room) {
  for (;;) {
    const std::size_t queued = account->queued();
    if (queued == 0 || queued + lines.size() <= room || room_waived_.load()) break;
    if (finished()) co_return false;
    if (!wake_at_most(*account, room / 2)) co_await account->wake().notified();
  }
  co_return push(account, std::move(lines));
}

void Outbox::waive_room() {
  room_waived_.store(true);
  wake_all();
}

void Outbox::finish() {
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    poke = waiting_ == Waiting::kForLines;
    if (poke) waiting_ = Waiting::kNo;
  }
  if (poke) poke_writer();
  wake_all();
}

bool Outbox::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool Outbox::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void Outbox::last_call() {
  last_call_.store(true);
  finish();
  // A writer waiting for room looks again, and ends at once when it stands
  // at a line's end.
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    poke = std::exchange(waiting_, Waiting::kNo) != Waiting::kNo;
  }
  if (poke) poke_writer();
}

void Outbox::drop_rest(std::size_t done) {
  uint64_t lines = 0, bytes = 0;
  auto count = [&](std::string_view b) {
    bytes += b.size();
    lines += static_cast<uint64_t>(std::count(b.begin(), b.end(), '\n'));
  };
  for (const Segment& s : taken_) {
    const std::size_t skip = std::min(done, s.bytes.size());
    done -= skip;
    count(std::string_view(s.bytes).substr(skip));
  }
  for (const Segment& s : queue_) count(s.bytes);
  dropped_lines_ += lines;
  dropped_bytes_ += bytes;
}

Outbox::Dropped Outbox::abandon() {
  Dropped dropped{dropped_lines_.load(), dropped_bytes_.load()};
  auto count = [&](std::string_view bytes) {
    dropped.bytes += bytes.size();
    dropped.lines += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  };
  std::vector<Segment> queued;
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    abandoned_ = true;
    poke = std::exchange(waiting_, Waiting::kNo) != Waiting::kNo;  // it wakes and ends
    // The write in progress: what it has not written yet (it may still
    // write a little of it, which then counts as dropped all the same).
    std::size_t done = taken_done_.load();
    for (const Segment& s : taken_) {
      const std::size_t skip = std::min(done, s.bytes.size());
      done -= skip;
      count(std::string_view(s.bytes).substr(skip));
    }
    queued.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  for (const Segment& s : queued) count(s.bytes);
  release(queued);
  if (poke) poke_writer();
  wake_all();
  return dropped;
}

std::chrono::nanoseconds Outbox::stalled_for() const {
  const int64_t since = stalled_since_.load();
  return since == 0 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(steady_ns() - since);
}

void Outbox::release(std::vector<Segment>& written) {
  for (Segment& s : written) {
    OutboxAccount& a = *s.account;
    const std::size_t left = (a.queued_ -= s.bytes.size());
    std::size_t at = a.wake_at_.load();
    if (left <= at && at != OutboxAccount::kNoWake &&
        a.wake_at_.compare_exchange_strong(at, OutboxAccount::kNoWake)) {
      a.wake_.notify_one();
    }
  }
  written.clear();
}

void Outbox::wake_all() {
  std::vector<std::shared_ptr<OutboxAccount>> woken;
  {
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<OutboxAccount>& a : accounts_) {
      if (std::shared_ptr<OutboxAccount> held = a.lock()) woken.push_back(std::move(held));
    }
  }
  for (const std::shared_ptr<OutboxAccount>& a : woken) a->wake_.notify_one();
}

void Outbox::poke_writer() const {
  if (!wake_write_) return;
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);  // a full pipe holds a wake already
}

Outbox::Woken Outbox::wait_on(int fd, short events) {
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return Woken::kAbandoned;
    // Lines queued meanwhile, or the end: nothing to wait for.
    if (events == 0 && (!queue_.empty() || finished_)) return Woken::kPoked;
    waiting_ = events == 0 ? Waiting::kForLines : Waiting::kForRoom;
  }
  // With no events asked of `fd`, poll still reports its error and
  // hang-up (a pipe whose reader is gone, a socket its peer closed, a
  // terminal hung up); a file or /dev/null reports nothing.
  pollfd fds[2] = {{fd, events, 0}, {wake_read_.get(), POLLIN, 0}};
  const nfds_t count = wake_read_ ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds, count, wake_read_ ? -1 : 100);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (wake_read_ && (fds[1].revents & POLLIN) != 0) {
    char drain[64];
    while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
    }
  }
  std::lock_guard lock(mu_);
  waiting_ = Waiting::kNo;
  if (abandoned_) return Woken::kAbandoned;
  if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Woken::kHungUp;
  return Woken::kPoked;
}

Outbox::Woken Outbox::wait_for_room(int fd) {
  // Room already: no stall.
  pollfd now{fd, POLLOUT, 0};
  if (::poll(&now, 1, 0) == 1 && (now.revents & POLLOUT) != 0) return Woken::kPoked;
  int64_t none = 0;
  (void)stalled_since_.compare_exchange_strong(none, steady_ns());
  return wait_on(fd, POLLOUT);
}

ssize_t Outbox::blind_write(int fd, const std::vector<iovec>& slice, bool polled) {
  // A write that may block (only a terminal or a file, where polled is
  // false) counts as a stall until it returns.
  if (!polled) {
    int64_t none = 0;
    (void)stalled_since_.compare_exchange_strong(none, steady_ns());
  }
  return ::writev(fd, slice.data(), static_cast<int>(slice.size()));
}

Outbox::Woken Outbox::write_taken(int fd, bool polled) {
  std::vector<iovec> iov;
  iov.reserve(taken_.size());
  for (const Segment& s : taken_) {
    if (!s.bytes.empty()) iov.push_back(iovec{const_cast<char*>(s.bytes.data()), s.bytes.size()});
  }
  std::vector<iovec> slice;
  std::size_t first = 0;
  bool at_line_end = true;  // the batch holds whole lines
  while (first < iov.size()) {
    // After a last call the line in progress is finished, and no other
    // begun.
    std::size_t to_line_end = std::numeric_limits<std::size_t>::max();
    if (last_call_.load()) {
      if (at_line_end) return Woken::kLastCall;
      const void* nl = std::memchr(iov[first].iov_base, '\n', iov[first].iov_len);
      if (nl != nullptr) {
        to_line_end = static_cast<std::size_t>(static_cast<const char*>(nl) -
                                               static_cast<const char*>(iov[first].iov_base)) + 1;
      }
    }
    // A pipe or a socket takes what it has room for now (RWF_NOWAIT), or,
    // where the system does not offer that, one page once poll says there
    // is room for it: the writer never blocks in a write to a host that
    // does not read.
    std::size_t limit = !polled   ? kBlindWrite
                        : nowait_ ? std::numeric_limits<std::size_t>::max()
                                  : kAtomicWrite;
    if (polled && !nowait_) {
      const Woken woken = wait_for_room(fd);
      if (woken != Woken::kPoked) return woken;
    }
    limit = std::min(limit, to_line_end);
    slice.clear();
    for (std::size_t i = first; i < iov.size() && limit > 0 && slice.size() < IOV_MAX; ++i) {
      slice.push_back(iov[i]);
      if (slice.back().iov_len > limit) slice.back().iov_len = limit;
      limit -= slice.back().iov_len;
    }
    ssize_t n = 0;
#ifdef RWF_NOWAIT
    if (polled && nowait_) {
      n = ::pwritev2(fd, slice.data(), static_cast<int>(slice.size()), -1, RWF_NOWAIT);
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        nowait_ = false;  // an older system: one page at a time after poll
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const Woken woken = wait_for_room(fd);
        if (woken != Woken::kPoked) return woken;
        continue;
      }
    } else {
      n = blind_write(fd, slice, polled);
    }
#else
    n = blind_write(fd, slice, polled);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_errno_.store(errno);
    if (n <= 0) return Woken::kHungUp;
    if (stalled_since_.exchange(0) != 0) ++stalls_ended_;
    taken_done_ += static_cast<std::size_t>(n);
    written_ += static_cast<uint64_t>(n);
    {
      // Whether the last byte written ends a line.
      std::size_t k = static_cast<std::size_t>(n);
      for (const iovec& v : slice) {
        if (k <= v.iov_len) {
          at_line_end = static_cast<const char*>(v.iov_base)[k - 1] == '\n';
          break;
        }
        k -= v.iov_len;
      }
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Woken::kPoked;
}

void Outbox::run_writer(int fd) {
  const bool polled = waits_in_poll(fd);
#ifdef RWF_NOWAIT
  nowait_ = polled && nowait_offered_;
#endif
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      if (abandoned_) return;
      if (queue_.empty() && finished_) return;  // everything is written
      idle = queue_.empty();
      std::size_t bytes = 0;
      taken_done_.store(0);
      while (!queue_.empty() && bytes < kWriteBytes && taken_.size() < kWriteSegments) {
        bytes += queue_.front().bytes.size();
        taken_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (idle) {
      const Woken woken = wait_on(fd, 0);
      if (woken == Woken::kAbandoned) return;
      if (woken == Woken::kHungUp) break;
      continue;
    }
    const Woken woken = write_taken(fd, polled);
    std::vector<Segment> written;
    std::vector<Segment> left;
    {
      std::lock_guard lock(mu_);
      if (abandoned_) return;  // what it held was counted as dropped
      if (woken == Woken::kLastCall) {
        drop_rest(taken_done_.load());
        finished_ = true;
        left.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
      written.swap(taken_);
      taken_done_.store(0);
    }
    release(written);
    release(left);
    if (woken == Woken::kLastCall) {
      wake_all();
      return;
    }
    if (woken == Woken::kHungUp) break;
  }
  // The host closed its end: nothing more reaches it.
  std::vector<Segment> left;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    broken_ = true;
    left.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  release(left);
  wake_all();
}

}  // namespace brelm::sdk::internal
