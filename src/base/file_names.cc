/*
 * Asks the system whether a folder's names fold case, and compares single names and whole paths by
 * that answer, which callers pass on as `fold`.
 */
#include "base/file_names.h"

#include <unistd.h>

namespace brelm::base {

bool names_fold_case(const std::filesystem::path& folder) {
#if defined(__APPLE__)
  const long sensitive = ::pathconf(folder.c_str(), _PC_CASE_SENSITIVE);
  // An error (-1) counts as folding, like a plain 0.
  return sensitive != 1;
#else
  (void)folder;
  return false;
#endif
}

bool same_entry_name(std::string_view a, std::string_view b, bool fold) {
  if (!fold) return a == b;
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix, bool fold) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // Whole components are compared, so .configx does not start with .config; a path shorter than
    // the prefix fails.
    if (p == path.end() || !same_entry_name(p->native(), q->native(), fold)) return false;
  }
  return true;
}

}  // namespace brelm::base
