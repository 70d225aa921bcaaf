// Files private to the user (mode 0600), and atomic replacement of a file's
// whole content.
//
// Session logs and other state must not become readable by other users,
// whatever mode an older file had. open_append_private() opens a file for
// appending and narrows a too-open mode; write_private() replaces a file
// atomically through a fresh private temporary beside it, so a reader (or a
// crash) sees either the whole old content or the whole new one.
// replace_file() is the general form for files whose format fixes the
// temporary's name (e.g. "settings.yaml.tmp").
//
// All functions here block on file-system calls: async callers run them on
// the blocking pool. They keep no state and may run concurrently; callers
// that share a temporary name (replace_file with a fixed name) must
// serialise their own writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace brelm::base {

// The warning a caller logs (with the fields `path` and `error`) when
// open_append_private() could not narrow a file's mode.
inline constexpr std::string_view kPermissionHealWarning =
    "writer: could not heal session log permissions to 0600";

struct PrivateAppendFile {
  UniqueFd fd;  // write-only, O_APPEND, close-on-exec
  // Set when the file's status could not be read or its mode not narrowed
  // to 0600; the file is open and usable all the same.
  std::optional<IoError> heal_failure;
};

// Opens `path` for appending, creating it with mode 0600 (less the umask)
// when missing. An existing file with any group or other permission bit
// is set to 0600; one without them keeps its mode (0700 stays 0700).
// Fails only when the open fails (missing directory, no permission, a NUL
// byte in the path).
Result<PrivateAppendFile, IoError> open_append_private(const std::filesystem::path& path);

// The temporary write_private() uses for `path` and `id`: in the same
// directory, "." + base name + "." + id's 32 hex digits + ".tmp". The base
// name is the last component as text (invalid UTF-8 as U+FFFD), or "log"
// when the path has none (it ends in "..", or is "/"); then the name is
// appended to the path instead.
std::filesystem::path private_temp_path(const std::filesystem::path& path, const Uuid& id);

// Replaces the content of `path` with `bytes`: writes a fresh temporary
// (private_temp_path with a random v4 id; exclusive create, mode 0600),
// syncs it to the device, closes it and renames it over `path`. On any
// failure the temporary is removed and `path` is untouched. The directory
// itself is not synced. The result is a 0600 file even when the replaced
// one was more open.
Result<void, IoError> write_private(const std::filesystem::path& path, std::string_view bytes);

// The step of replace_file() that failed.
enum class ReplaceStep { kCreate, kWrite, kSync, kClose, kRename };

struct ReplaceError : IoError {
  ReplaceStep step = ReplaceStep::kCreate;

  ReplaceError() = default;
  ReplaceError(IoError e, ReplaceStep s) : IoError(std::move(e)), step(s) {}
};

struct ReplaceOptions {
  // Permission bits of the temporary, hence of the replaced file: set
  // exactly, whatever the umask.
  mode_t mode = 0600;
  // True: fail with EEXIST when `temp` exists (it belongs to another
  // writer). False: whatever exists under `temp` (a leftover of a crash,
  // even a symbolic link) is removed first, never followed or reused; the
  // caller must hold the lock that serialises writers of that name.
  bool exclusive = false;
  bool sync = true;  // sync the temporary's data before the rename
};

// Writes `bytes` to a new `temp` (created exclusively, never through a
// symbolic link, with exactly `options.mode`), then renames `temp` over
// `path` (same file system: keep `temp` in `path`'s directory). On any
// failure a temporary this call created is removed (errors of that removal
// are ignored) and the error names the failed step. A write that makes no
// progress fails with "failed to write whole buffer".
Result<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temp, std::string_view bytes,
                                        const ReplaceOptions& options = {});
// The same with `path` and `temp` relative to the folder `dir_fd` (names in
// it, typically), so that the folder a caller judged is the folder written.
Result<void, ReplaceError> replace_file_at(int dir_fd, const std::filesystem::path& path,
                                           const std::filesystem::path& temp, std::string_view bytes,
                                           const ReplaceOptions& options = {});

}  // namespace brelm::base
