// LocalFs: the file-system backend over the local disk, built once at
// start-up over the workspace directory and shared by every session.
//
// Every file-system call runs on the blocking pool; the coroutines only
// await it. Each operation opens the file (or folder) it acts on once
// (base::open_file), has the call's judge look at what was opened, and
// reads, lists or writes through that descriptor, so that no link flipped
// meanwhile can send it elsewhere. Writes and edits hold the resolved
// path's mutation lock from their first metadata query to their last,
// check the version the caller expects under it, and replace the file
// atomically in the judged folder (a private temporary there, synced, given
// the old file's permission bits or, for a new file, 0666 less the user's
// umask, renamed over the target; through a symbolic link the link's target
// is replaced). Reads, stats, globs and greps take no lock.
//
// Thread-safety: all operations may run concurrently. `pool` must outlive
// the backend.
#pragma once

#include <string>

#include "async/runtime.h"
#include "file_tools/mutation_locks.h"
#include "tools/fs_backend.h"

namespace brelm::file_tools {

namespace asio = boost::asio;

// Limits of one `read` page.
inline constexpr std::uint64_t kDefaultReadLines = 2000;
inline constexpr std::size_t kMaxLineChars = 2000;
inline constexpr std::size_t kMaxLineRawBytes = 8004;
inline constexpr std::size_t kMaxPageBytes = 51200;
inline constexpr std::uint64_t kMaxReadScan = 268'435'456;  // 256 MiB

class LocalFs final : public tools::FsBackend {
 public:
  LocalFs(std::string root, async::BlockingPool& pool);

  asio::awaitable<tools::FsResult<tools::ReadOutput>> read(std::string path,
                                                           std::optional<std::string> working_dir,
                                                           tools::ReadOptions options,
                                                           tools::FileJudgeRef judge = nullptr) override;
  asio::awaitable<tools::FsResult<std::string>> read_bytes(std::string path,
                                                           std::optional<std::string> working_dir,
                                                           std::uint64_t limit,
                                                           tools::FileJudgeRef judge = nullptr) override;
  asio::awaitable<tools::FsResult<tools::WriteOutput>> write(std::string path,
                                                             std::optional<std::string> working_dir,
                                                             std::string content,
                                                             tools::WriteExpectation expect,
                                                             tools::FileJudgeRef judge = nullptr) override;
  asio::awaitable<tools::FsResult<tools::EditOutput>> edit(tools::EditRequest request) override;
  asio::awaitable<tools::FsResult<tools::FileStat>> stat(std::string path,
                                                         std::optional<std::string> working_dir,
                                                         tools::FileJudgeRef judge = nullptr) override;
  asio::awaitable<tools::FsResult<tools::GlobOutput>> glob(tools::GlobRequest request) override;
  asio::awaitable<tools::FsResult<tools::GrepOutput>> grep(tools::GrepRequest request) override;
  const std::string& root() const override { return root_; }

  // The disk path of a tool path: security::tool_path() against the
  // working directory, else the root; a NUL byte is an I/O error.
  tools::FsResult<std::string> resolve(std::string_view path,
                                       const std::optional<std::string>& working_dir) const;

 private:
  std::string root_;
  async::BlockingPool& pool_;
  MutationLocks locks_;
};

// When `old_text` was typed with LF line ends but the file uses CR LF: the
// old and new texts converted to CR LF, provided the file then contains the
// old text. nullopt: use the texts as given.
std::optional<std::pair<std::string, std::string>> match_line_endings(std::string_view file,
                                                                      std::string_view old_text,
                                                                      std::string_view new_text);

}  // namespace brelm::file_tools
