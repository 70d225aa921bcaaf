// The daily log file: "<prefix>.<YYYY-MM-DD>" in a directory, the date
// being today's in UTC, appended to and rolled over at UTC midnight.
//
// On each append the appender reads its clock; the first append on a new
// UTC date opens that date's file (creating the directory again if it has
// gone). Before any file is opened, at start and at each roll-over, old
// files are pruned: when `max_files` (N) is not 0 and N or more dated files
// are present, the oldest by creation time (modification time where the
// file system keeps no creation time) are deleted until N - 1 remain, so
// that with the new file N exist. Only regular files named exactly
// "<prefix>.<valid date>" are ever counted or deleted.
//
// Used by the writer thread only: not thread-safe. Blocking file I/O.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "log/writer.h"

namespace brelm::log {

inline constexpr std::string_view kLogFilePrefix = "y-lorn.log";

struct RollingFileOptions {
  std::filesystem::path dir;
  std::string prefix = std::string(kLogFilePrefix);
  std::size_t max_files = 0;  // 0 keeps every file
  std::shared_ptr<const base::Clock> clock = base::real_clock();
};

class RollingFileAppender final : public Appender {
 public:
  // Prunes and opens today's file (created with mode 0600 when missing).
  // Fails with "open <path>: <reason>" when it cannot be opened.
  static base::Result<std::unique_ptr<RollingFileAppender>, base::Error> open(
      RollingFileOptions options);
  ~RollingFileAppender() override;

  void append(std::string_view text) override;

  // The file written to now.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RollingFileAppender(RollingFileOptions options);
  base::Status open_for(const std::string& date);

  RollingFileOptions options_;
  std::string date_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// True when `name` is "<prefix>.YYYY-MM-DD" with a real calendar date.
bool is_dated_log_name(std::string_view name, std::string_view prefix);

// Deletes the oldest dated log files of `dir` until fewer than `max_files`
// remain (nothing when `max_files` is 0). Errors are ignored.
void prune_log_files(const std::filesystem::path& dir, std::string_view prefix,
                     std::size_t max_files);

}  // namespace brelm::log
