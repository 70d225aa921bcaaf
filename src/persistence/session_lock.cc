/*
 * Shares one file lock per session among the holders in this process, counted in held_ under mu_.
 * The first acquire takes the lock file, later ones only raise the count. Each guard keeps the
 * registry alive and gives its share back on release; the last share out drops the lock.
 */
#include "persistence/session_lock.h"

#include <fmt/format.h>

#include "log/log.h"
#include "protocol/naming.h"

namespace brelm::persistence {

SessionLockGuard& SessionLockGuard::operator=(SessionLockGuard&& o) noexcept {
  if (this != &o) {
    // Must come first: the old share is returned through the registry and id overwritten below.
    release();
    registry_ = std::move(o.registry_);
    session_id_ = o.session_id_;
  }
  return *this;
}

void SessionLockGuard::release() {
  // Emptying registry_ first makes a second release a no-op.
  if (auto r = std::exchange(registry_, nullptr)) r->release(session_id_);
}

std::shared_ptr<SessionLockRegistry> SessionLockRegistry::create() {
  return std::shared_ptr<SessionLockRegistry>(new SessionLockRegistry());
}

base::Result<SessionLockGuard, LogError> SessionLockRegistry::acquire(
    const base::Uuid& session_id, const std::filesystem::path& lock_path) {
  // Held across the file attempt, so two first acquires cannot both try the file.
  std::lock_guard lock(mu_);
  // A session already held ignores lock_path.
  if (auto it = held_.find(session_id); it != held_.end()) {
    ++it->second.refs;
    return SessionLockGuard(shared_from_this(), session_id);
  }
  auto taken = base::FileLock::try_acquire(lock_path);
  if (!taken) return base::Fail(LogError::io(taken.error()));
  if (!*taken) {
    // 0 means the holder could not be read.
    const uint32_t holder = base::FileLock::holder(lock_path).value_or(0);
    BRELM_WARN("persistence::session_lock",
               fmt::format("session log is held by another {} process", protocol::product::kDisplayName),
               {{"session_id", session_id.to_string()},
                {"sidecar", base::display_path(lock_path)},
                {"holder_pid", holder}});
    return base::Fail(LogError::busy(holder));
  }
  // The holder's pid in the lock file, for the processes it refuses; a
  // failed write only leaves them without it.
  (void)(*taken)->note_holder();
  held_.emplace(session_id, Held{1, std::move(**taken)});
  return SessionLockGuard(shared_from_this(), session_id);
}

size_t SessionLockRegistry::holders(const base::Uuid& session_id) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(session_id);
  return it == held_.end() ? 0 : it->second.refs;
}

void SessionLockRegistry::release(const base::Uuid& session_id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(session_id);
  if (it == held_.end()) return;
  // With two guards, 2 to 1 keeps the entry and 1 to 0 erases it.
  if (--it->second.refs == 0) held_.erase(it);  // closing the descriptor gives the flock back
}

}  // namespace brelm::persistence
