// Session locks: at most one process writes a session's log.
//
// Each log has a lock file beside it (session id + ".jsonl.lock", mode
// 0600); the process holding an exclusive flock on it owns the log and
// writes its pid into it, so that a refused process can name it. Taking
// the lock never waits: another holder gives LogError::Busy at once.
// Within a process the registry counts holders per session, so the same
// session can be locked again (deletion does this) and the flock goes
// only with the last guard. The lock file stays on
// disk; only deleting the session removes it.
//
// Thread-safe. acquire() and the guard's release make short blocking
// system calls (open, flock, close) under the registry mutex: async callers
// run them on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/file_lock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "persistence/error.h"

namespace brelm::persistence {

class SessionLockRegistry;

// Proof that this process holds one session's lock. Move-only; dropping it
// releases one hold.
class SessionLockGuard {
 public:
  SessionLockGuard(SessionLockGuard&& o) noexcept = default;
  SessionLockGuard& operator=(SessionLockGuard&& o) noexcept;
  ~SessionLockGuard() { release(); }

  const base::Uuid& session_id() const { return session_id_; }
  // Gives the hold back now (the destructor then does nothing).
  void release();

 private:
  friend class SessionLockRegistry;
  SessionLockGuard(std::shared_ptr<SessionLockRegistry> r, base::Uuid id)
      : registry_(std::move(r)), session_id_(id) {}
  std::shared_ptr<SessionLockRegistry> registry_;
  base::Uuid session_id_;
};

class SessionLockRegistry : public std::enable_shared_from_this<SessionLockRegistry> {
 public:
  static std::shared_ptr<SessionLockRegistry> create();

  // Takes the lock of `session_id` on `lock_path`: Busy when another
  // process holds it (a warning is logged; the error names the holder's
  // pid when the lock file holds it), Io when the lock file cannot be
  // opened or locked.
  base::Result<SessionLockGuard, LogError> acquire(const base::Uuid& session_id,
                                                   const std::filesystem::path& lock_path);

  // Holders of `session_id` in this process (0: not held).
  size_t holders(const base::Uuid& session_id) const;

 private:
  friend class SessionLockGuard;
  SessionLockRegistry() = default;
  void release(const base::Uuid& session_id);

  struct Held {
    size_t refs = 0;
    base::FileLock lock;
  };
  mutable std::mutex mu_;
  std::unordered_map<base::Uuid, Held> held_;  // guarded by mu_
};

}  // namespace brelm::persistence
