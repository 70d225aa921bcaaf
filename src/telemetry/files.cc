/*
 * Writes a whole buffer to a descriptor, resuming after short writes and interrupted calls.
 */
#include "telemetry/internal/files.h"

#include <unistd.h>

#include <cerrno>

namespace brelm::telemetry::internal {

base::Result<void, base::IoError> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("write", errno));
    }
    // A zero-byte write makes no progress, so it becomes an error instead of an endless loop.
    if (n == 0) return base::Fail(base::IoError("write: failed to write whole buffer", EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brelm::telemetry::internal
