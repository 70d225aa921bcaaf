// FsBackend: the one way the file tools (read, write, edit, glob, grep,
// present, read_image) and the read-before-write guard reach the disk. One
// shared instance per process, built at start-up over the workspace
// directory; the tools keep their own reference and the call context
// carries one for the guard.
//
// Paths are POSIX byte strings. A relative tool path resolves against the
// call's working directory when one is given, else against `root()`;
// nothing confines a path to the root (that is the security policy's job).
//
// Every operation but `root` is a coroutine; the arguments are taken by
// value, so the caller need not keep anything alive. Implementations must
// allow any number of concurrent calls; writes and edits of one resolved
// path are serialised by the implementation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace brelm::security {
class FileJudge;  // security/file_judge.h
}

namespace brelm::tools {

namespace asio = boost::asio;

// The judge of the files one call opens (ToolContext::file_judge); null:
// nothing is judged.
using FileJudgeRef = std::shared_ptr<const security::FileJudge>;

__extension__ typedef unsigned __int128 u128;

// The version of a file as the backend last saw it: modification time in
// nanoseconds since the epoch (0 when unknown or before the epoch) and
// length. Taken from metadata that follows symbolic links.
struct FileFingerprint {
  u128 mtime_ns = 0;
  std::uint64_t len = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

struct FileStat {
  std::string path;  // the resolved path
  std::uint64_t len = 0;
  std::optional<u128> modified_ns;
  bool is_dir = false;
};

// The one error of the seam. `display()` is what the model is shown.
struct FsError {
  enum class Kind : std::uint8_t {
    kIo,              // "io error: <message>"
    kNotFound,        // "not found: <path>"
    kNotRegularFile,  // "not a regular file: <path>"
    kSandboxDenied,   // "sandbox denied: <message>"
    kStaleVersion,    // "FS_STALE_VERSION: file changed since it was read: <path>"
    kNotObserved,     // "FS_NOT_OBSERVED: file exists but has not been read: <path>"
  };
  Kind kind = Kind::kIo;
  std::string text;  // the message of kIo / kSandboxDenied; the path otherwise
  int code = 0;      // errno of kIo when the system gave one

  static FsError io(std::string message, int code = 0) { return {Kind::kIo, std::move(message), code}; }
  static FsError not_found(std::string path) { return {Kind::kNotFound, std::move(path), 0}; }
  static FsError not_regular_file(std::string path) { return {Kind::kNotRegularFile, std::move(path), 0}; }
  static FsError sandbox_denied(std::string message) { return {Kind::kSandboxDenied, std::move(message), 0}; }
  static FsError stale_version(std::string path) { return {Kind::kStaleVersion, std::move(path), 0}; }
  static FsError not_observed(std::string path) { return {Kind::kNotObserved, std::move(path), 0}; }

  std::string display() const;
  friend bool operator==(const FsError&, const FsError&) = default;
};

template <class T>
using FsResult = base::Result<T, FsError>;

struct ReadOptions {
  std::optional<std::uint64_t> offset;  // 1-based first line
  std::optional<std::uint64_t> limit;   // lines; absent: 2000
};

struct ReadOutput {
  std::string content;  // numbered lines
  std::uint64_t total_lines = 0;
  std::uint64_t lines_returned = 0;
  bool truncated_by_bytes = false;
  // Taken after the content; absent when that metadata query failed.
  std::optional<FileFingerprint> fingerprint;
};

// What a write requires of its target.
struct WriteExpectation {
  enum class Kind : std::uint8_t {
    kUnchecked,  // nothing
    kAbsent,     // must not exist
    kVersion,    // must still carry `fingerprint`
  };
  Kind kind = Kind::kUnchecked;
  FileFingerprint fingerprint;

  static WriteExpectation unchecked() { return {}; }
  static WriteExpectation absent() { return {Kind::kAbsent, {}}; }
  static WriteExpectation version(FileFingerprint f) { return {Kind::kVersion, f}; }
};

struct WriteOutput {
  std::optional<FileFingerprint> fingerprint;  // after the write
  bool existed = false;
};

struct EditRequest {
  std::string path;
  std::optional<std::string> working_dir;
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  std::optional<FileFingerprint> expected;  // none: no version check
  FileJudgeRef judge{};
};

struct EditOutput {
  std::optional<FileFingerprint> fingerprint;  // after the edit
  std::string new_content;
};

struct GlobRequest {
  std::string pattern;
  std::optional<std::string> search_dir;  // none: the backend's root
  std::uint64_t limit = 100;
  // Locations the walk must not enter or list (sensitive places inside the
  // tree), as physical paths.
  std::vector<std::filesystem::path> skip;
  FileJudgeRef judge;
};

struct GlobOutput {
  std::vector<std::string> paths;  // oldest first, at most `limit`
  std::uint64_t total_matched = 0;
};

struct GrepRequest {
  std::string pattern;
  std::string path;
  std::optional<std::string> working_dir;
  std::optional<std::string> include;  // glob over file names
  std::uint64_t limit = 250;
  std::vector<std::filesystem::path> skip;  // as for GlobRequest
  FileJudgeRef judge;
};

struct GrepLine {
  std::uint64_t line_number = 0;  // 1-based
  // The whole line with its line terminator, if any; for a line too long
  // to show whole (`cut`), the part around its match, without terminator.
  std::string text;
  bool cut = false;
  // When `cut`: the bytes [cut_from, cut_to) of the line are in `text`, of
  // `line_bytes` (0 when the line is longer than the searcher reads whole).
  std::uint64_t cut_from = 0;
  std::uint64_t cut_to = 0;
  std::uint64_t line_bytes = 0;
  friend bool operator==(const GrepLine&, const GrepLine&) = default;
};

struct GrepFileMatches {
  std::string path;
  std::vector<GrepLine> lines;
};

struct GrepOutput {
  std::vector<GrepFileMatches> files;  // in search order; only files with kept lines
  std::uint64_t total_matches = 0;     // every matching line, kept or not
  // Linked files the walk did not search because they lead to a sensitive
  // location.
  std::uint64_t skipped_links = 0;
};

class FsBackend {
 public:
  virtual ~FsBackend() = default;

  // The operations that read or write a file open it once and act on what
  // they opened; `judge` (or the request's) judges that file, and a file it
  // refuses is FsError::kSandboxDenied.

  // One page of a text file as numbered lines.
  virtual asio::awaitable<FsResult<ReadOutput>> read(std::string path,
                                                     std::optional<std::string> working_dir,
                                                     ReadOptions options,
                                                     FileJudgeRef judge = nullptr) = 0;
  // The file's first bytes: at most limit + 1 of them, so that the caller
  // can tell a file at the limit from a larger one.
  virtual asio::awaitable<FsResult<std::string>> read_bytes(std::string path,
                                                            std::optional<std::string> working_dir,
                                                            std::uint64_t limit,
                                                            FileJudgeRef judge = nullptr) = 0;
  // Creates or replaces the whole file atomically, if `expect` holds.
  virtual asio::awaitable<FsResult<WriteOutput>> write(std::string path,
                                                       std::optional<std::string> working_dir,
                                                       std::string content,
                                                       WriteExpectation expect,
                                                       FileJudgeRef judge = nullptr) = 0;
  // Replaces exact text in an existing file atomically.
  virtual asio::awaitable<FsResult<EditOutput>> edit(EditRequest request) = 0;
  // With a judge, a file it would not let the call read is answered as a
  // missing one: whether a credential file exists is not told either.
  virtual asio::awaitable<FsResult<FileStat>> stat(std::string path,
                                                   std::optional<std::string> working_dir,
                                                   FileJudgeRef judge = nullptr) = 0;
  // Files below a directory whose paths match a glob, oldest first.
  virtual asio::awaitable<FsResult<GlobOutput>> glob(GlobRequest request) = 0;
  // Lines matching a regular expression, grouped by file.
  virtual asio::awaitable<FsResult<GrepOutput>> grep(GrepRequest request) = 0;
  // The directory relative paths resolve against without a working directory.
  virtual const std::string& root() const = 0;
};

}  // namespace brelm::tools
