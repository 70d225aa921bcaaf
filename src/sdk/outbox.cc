#include "sdk/internal/outbox.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brelm::sdk::internal {
namespace {

// What one writev takes: enough lines to keep the pipe full, few enough
// that bytes go back to their accounts soon.
constexpr std::size_t kWriteBytes = 256u << 10;
constexpr std::size_t kWriteSegments = 256;

// Writes every segment whole; false when a write fails.
template <class Segments>
bool write_all(int fd, const Segments& segments) {
  std::vector<iovec> iov;
  iov.reserve(segments.size());
  for (const auto& s : segments) {
    if (!s.bytes.empty()) iov.push_back(iovec{const_cast<char*>(s.bytes.data()), s.bytes.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<OutboxAccount> Outbox::account() {
  auto made = std::make_shared<OutboxAccount>();
  std::lock_guard lock(mu_);
  std::erase_if(accounts_, [](const std::weak_ptr<OutboxAccount>& a) { return a.expired(); });
  accounts_.push_back(made);
  return made;
}

bool Outbox::push(const std::shared_ptr<OutboxAccount>& account, std::string lines) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    account->queued_ += lines.size();
    queue_.push_back(Segment{std::move(lines), account});
  }
  ready_.notify_one();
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
    if (queued == 0 || queued + lines.size() <= room) break;
    if (finished()) co_return false;
    if (!wake_at_most(*account, room / 2)) co_await account->wake().notified();
  }
  co_return push(account, std::move(lines));
}

void Outbox::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  ready_.notify_all();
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

void Outbox::run_writer(int fd) {
  std::vector<Segment> taken;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !queue_.empty() || finished_; });
      if (queue_.empty()) return;  // finished, and everything is written
      std::size_t bytes = 0;
      while (!queue_.empty() && bytes < kWriteBytes && taken.size() < kWriteSegments) {
        bytes += queue_.front().bytes.size();
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const bool ok = write_all(fd, taken);
    release(taken);
    if (!ok) break;
  }
  // The host closed its end: nothing more reaches it.
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    broken_ = true;
    taken.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  release(taken);
  wake_all();
}

}  // namespace brelm::sdk::internal
