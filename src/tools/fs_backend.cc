/*
 * Picks a fixed prefix by error kind and appends either the raw message or the path as
 * display_path formats it; the errno in `code` is not printed.
 */
#include "tools/fs_backend.h"

#include "protocol/naming.h"

namespace brelm::tools {

std::string FsError::display() const {
  switch (kind) {
    case Kind::kIo:
      return "io error: " + text;
    case Kind::kNotFound:
      return "not found: " + protocol::display::display_path(text);
    case Kind::kNotRegularFile:
      return "not a regular file: " + protocol::display::display_path(text);
    case Kind::kSandboxDenied:
      return "sandbox denied: " + text;
    case Kind::kStaleVersion:
      return "FS_STALE_VERSION: file changed since it was read: " + protocol::display::display_path(text);
    case Kind::kNotObserved:
      return "FS_NOT_OBSERVED: file exists but has not been read: " +
             protocol::display::display_path(text);
  }
  // Reached only if `kind` holds none of the enumerators; the text then goes out without a prefix.
  return text;
}

}  // namespace brelm::tools
