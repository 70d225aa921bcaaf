/*
 * Probes a path with `stat`, so a dangling symbolic link counts as absent, and appends suffixes
 * without adding a separator.
 */
#include "settings/detail/files.h"

#include <sys/stat.h>

namespace brelm::settings::detail {

bool can_stat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace brelm::settings::detail
