// Test double of FileOps: the real calls, with failures scripted per call
// kind. Test-only (header-only).
#pragma once

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "persistence/file_ops.h"

namespace brelm::persistence::test {

// Each override holds mu_ only while it reads and updates its script and calls the real operation
// after the lock is gone, so a slow disk never blocks a thread that sets up the next fault.
// open_append and tail have no script and go straight through.
class FaultyFileOps final : public FileOps {
 public:
  // What the next write_some call does: write `take` bytes and fail the
  // call after it with `error` (a short write), or fail at once when `take`
  // is 0; {0, 0} lets the call through.
  struct WriteFault {
    size_t take = 0;  // bytes written before failing (a short write)
    int error = 0;    // then fail the following call with this errno
  };

  void fail_next_write(WriteFault f) {
    std::lock_guard lock(mu_);
    // Faults queue up and are used in order, so {0, 0} followed by {0, EIO} lets one write pass
    // and fails the second.
    write_faults_.push_back(f);
  }
  void fail_syncs(int n, int error = EIO) {
    std::lock_guard lock(mu_);
    // The count replaces what is left of an earlier one instead of adding to it, so 0 cancels the
    // failures still to come.
    sync_failures_ = n;
    sync_error_ = error;
  }
  // Every file sync waits until release_syncs() (a disk that stops
  // answering).
  void hold_syncs() {
    std::lock_guard lock(mu_);
    syncs_held_ = true;
  }
  void release_syncs() {
    {
      std::lock_guard lock(mu_);
      syncs_held_ = false;
    }
    // Several syncs may be waiting, and all of them have to wake.
    cv_.notify_all();
  }
  void fail_dir_syncs(int n) {
    std::lock_guard lock(mu_);
    dir_sync_failures_ = n;
  }
  // The directories synced so far, in order.
  std::vector<std::filesystem::path> synced_dirs() const {
    std::lock_guard lock(mu_);
    return synced_dirs_;
  }
  void fail_truncates(int n) {
    std::lock_guard lock(mu_);
    truncate_failures_ = n;
  }
  void fail_removes(int n, int error = EBUSY) {
    std::lock_guard lock(mu_);
    remove_failures_ = n;
    remove_error_ = error;
  }
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  int removes() const {
    std::lock_guard lock(mu_);
    return removes_;
  }

  base::Result<base::PrivateAppendFile, base::IoError> open_append(
      const std::filesystem::path& path) override {
    return real_file_ops().open_append(path);
  }
  base::Result<size_t, base::IoError> write_some(int fd, std::string_view bytes) override {
    std::optional<WriteFault> f;
    {
      std::lock_guard lock(mu_);
      // The second half of a short write comes before the queue and uses up no entry. With {3,
      // ENOSPC} and 10 bytes, the first call returns 3 and the next one fails with ENOSPC.
      if (pending_error_) {
        int e = std::exchange(pending_error_, 0);
        return base::Fail(base::io_error("write", e));
      }
      if (!write_faults_.empty()) {
        f = write_faults_.front();
        write_faults_.pop_front();
      }
    }
    if (!f || (f->take == 0 && f->error == 0)) return real_file_ops().write_some(fd, bytes);
    if (f->take == 0) return base::Fail(base::io_error("write", f->error));
    // A take larger than the buffer writes all of it, and the error still follows on the next
    // call.
    auto n = real_file_ops().write_some(fd, bytes.substr(0, std::min(f->take, bytes.size())));
    std::lock_guard lock(mu_);
    // An error of 0 leaves nothing pending, which gives a short write with no failure after it.
    pending_error_ = f->error;
    return n;
  }
  base::Result<void, base::IoError> sync(int fd) override {
    {
      std::unique_lock lock(mu_);
      // The wait gives up mu_ while it blocks, so release_syncs() and the other calls can still
      // get in. Failures scripted during the hold apply to the held syncs, because the count is
      // read afterwards.
      cv_.wait(lock, [&] { return !syncs_held_; });
      // Failed syncs are counted too, but one still held is not.
      ++syncs_;
      if (sync_failures_ > 0) {
        --sync_failures_;
        return base::Fail(base::io_error("fdatasync", sync_error_));
      }
    }
    return real_file_ops().sync(fd);
  }
  base::Result<void, base::IoError> sync_dir(const std::filesystem::path& dir) override {
    {
      std::lock_guard lock(mu_);
      // Recorded ahead of the failure check, so a failed attempt is listed as well.
      synced_dirs_.push_back(dir);
      if (dir_sync_failures_ > 0) {
        --dir_sync_failures_;
        return base::Fail(base::io_error("fsync", EIO));
      }
    }
    return real_file_ops().sync_dir(dir);
  }
  base::Result<void, base::IoError> truncate(int fd, uint64_t size) override {
    {
      std::lock_guard lock(mu_);
      if (truncate_failures_ > 0) {
        --truncate_failures_;
        return base::Fail(base::io_error("ftruncate", EIO));
      }
    }
    return real_file_ops().truncate(fd, size);
  }
  base::Result<Tail, base::IoError> tail(const std::filesystem::path& path) override {
    return real_file_ops().tail(path);
  }
  base::Result<void, base::IoError> remove(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mu_);
      // Counts attempts: four scripted failures and then a success make five.
      ++removes_;
      if (remove_failures_ > 0) {
        --remove_failures_;
        return base::Fail(base::io_error("unlink", remove_error_));
      }
    }
    return real_file_ops().remove(path);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool syncs_held_ = false;
  int dir_sync_failures_ = 0;
  std::vector<std::filesystem::path> synced_dirs_;
  std::deque<WriteFault> write_faults_;
  int pending_error_ = 0;
  int sync_failures_ = 0, sync_error_ = EIO;
  int truncate_failures_ = 0;
  int remove_failures_ = 0, remove_error_ = EBUSY;
  int syncs_ = 0, removes_ = 0;
};

}  // namespace brelm::persistence::test
