// Opening a file for what it is, not for the name it was reached by.
//
// A check and the act it guards must concern the same file, and a name can
// be re-pointed between the two (a symbolic link flipped by a background
// command, a folder swapped for a link). open_file() resolves a name once,
// following ordinary symbolic links as the system does but never the
// "magic" links of /proc (a process's root, cwd, exe, fd/N: they reach
// anything without naming it), and reports what the descriptor really is:
// its path on disk, read back from the descriptor, its status, and whether
// it lives on a proc file system. Callers judge that and then read, list or
// create files through the same descriptor.
//
// Where the kernel has no openat2, or /proc is not mounted, the name is
// walked one component at a time with O_NOFOLLOW, links resolved here (at
// most 40; a link on a proc file system only when it is one of the plain
// ones such as "self"), and the path walked is the path reported.
//
// PlaceSet is a set of places that a caller keeps files out of (credential
// folders, the agent's own files): a file is in a place when its real path
// lies under it, or when it is that place, or a file below that folder,
// under another name (a hard link).
//
// Everything here blocks on the file system; it keeps no state but a probe
// of the kernel's support, made once, and the identities of the files
// below the folders of PlaceSets, read once per folder for the process.
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace brelm::base {

struct OpenedFile {
  UniqueFd fd;
  std::string real_path;  // absolute, every link resolved
  struct stat st {};      // of the descriptor
  bool on_proc = false;   // on a proc file system, wherever it is mounted
};

enum class OpenKind : std::uint8_t {
  kRead,       // read-only; a FIFO or device opens without blocking, never as a terminal
  kDirectory,  // read-only, a directory only (ENOTDIR otherwise)
};

// Opens `path`: absolute, or relative to the working directory. Fails with
// the system's error; ELOOP for a magic link or too many links; EINVAL for
// a NUL byte in the path.
Result<OpenedFile, IoError> open_file(std::string_view path, OpenKind kind = OpenKind::kRead);

// The same relative to the directory `dir_fd`, whose real path is
// `dir_real` (used only where the path must be walked here). An absolute
// `path` ignores both.
Result<OpenedFile, IoError> open_file_at(int dir_fd, std::string_view dir_real, std::string_view path,
                                         OpenKind kind = OpenKind::kRead);

// Opens `path` (relative to the folder `dir`, or absolute) as open_file
// does, and only if the file really lies below that folder: its real path
// under the folder's real path, whatever links led there. EXDEV when it
// lies elsewhere. For a store's own files, which nothing should re-point.
Result<OpenedFile, IoError> open_file_beneath(const std::filesystem::path& dir, std::string_view path,
                                              OpenKind kind = OpenKind::kRead);

// The target of the symbolic link `name` in the folder `dir_fd` (AT_FDCWD:
// `name` as a path; "" with an O_PATH descriptor of the link itself);
// nullopt when it is no link or cannot be read (errno tells).
std::optional<std::string> read_link_at(int dir_fd, const char* name);

// The real path of an open descriptor from /proc/self/fd; nullopt where
// that cannot be read. A file unlinked since it was opened is named as
// where it was.
std::optional<std::string> descriptor_path(int fd, const struct stat& st);

// How far a PlaceSet's walk of a folder goes for the files it knows by
// identity: this many entries, this many folders deep. A walk that stops
// at a bound has not seen every file: the place then holds every file with
// more than one link on its file system (what was not seen is protected).
inline constexpr std::size_t kMaxIndexedEntries = 2'000'000;
inline constexpr int kMaxIndexedDepth = 64;

// A regular file below a place folder that has more links than names the
// place's walk met: another name of it lies elsewhere.
struct LinkedOut {
  dev_t dev = 0;
  ino_t ino = 0;
  std::filesystem::path path;   // one of its names inside the place
  std::size_t names_inside = 0;  // names the walks of the places met
};

class PlaceSet {
 public:
  PlaceSet() = default;
  // `roots`: absolute paths with their links resolved. The identity of each
  // one that exists is read now.
  explicit PlaceSet(std::vector<std::filesystem::path> roots);

  // The real path lies under (or is) a root, or the file is a root or a
  // file below one under another name (holds_identity).
  bool holds(const OpenedFile& file) const;
  // The same, leaving out the roots that hold `except` (a real path): a
  // workspace someone chose to keep inside such a place is theirs.
  bool holds(const OpenedFile& file, std::string_view except) const;
  bool holds_path(std::string_view real_path) const;
  // The file is one of the roots, under whatever name; or it is a regular
  // file with more than one link (only such a file pays for this) and one
  // of the regular files below a root folder. The files of each folder that
  // have more than one link are indexed at the first such question, once
  // for the process (a file with one link has no other name to be asked
  // by): no link followed, no other file system entered, nothing on a
  // proc file system, within kMaxIndexedEntries and kMaxIndexedDepth. A
  // file linked there later is known by its path only.
  bool holds_identity(const struct stat& st) const;
  // The files of the places (the root files and the indexed ones) with
  // names outside them: more links now than the walks met names. Builds
  // every folder's index. `cut`: some walk stopped at a bound.
  std::vector<LinkedOut> linked_out(bool* cut = nullptr) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  bool empty() const { return roots_.empty(); }

 private:
  struct FolderIndex;  // opened_file.cc
  bool holds_identity_at(std::size_t i, const struct stat& st) const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::optional<std::pair<dev_t, ino_t>>> root_ids_;  // beside roots_
  std::vector<std::pair<dev_t, ino_t>> ids_;                      // sorted
  // Beside roots_: the index of each root that is a folder, shared by every
  // PlaceSet of the process that has that root.
  std::vector<std::shared_ptr<FolderIndex>> folders_;
};

namespace detail {
// Tests: makes open_file walk the components itself, as on a kernel
// without openat2 or a system without /proc.
void set_component_walk(bool on);
}  // namespace detail

}  // namespace brelm::base
