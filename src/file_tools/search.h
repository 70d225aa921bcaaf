// The blocking bodies of the backend's glob and grep: each runs as one task
// on the blocking pool, over the walk of walker.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/opened_file.h"
#include "file_tools/glob.h"
#include "file_tools/searcher.h"
#include "tools/fs_backend.h"

namespace brelm::security {
class FileJudge;
}

namespace brelm::file_tools {

// The most path text one glob walk collects; the walk stops there.
inline constexpr std::uint64_t kGlobPathBudget = 20 * 1024 * 1024;

// Regular files below `root` (links to regular files included) whose path
// relative to the root, or else whose full path, `matcher` accepts; without
// a matcher (the pattern did not compile), those whose relative path ends
// with or contains `pattern` less its leading "**/" repeats. Oldest first
// (ties in walk order), at most `limit`; `total_matched` counts them all.
// `opened`: the root as the caller opened and judged it (else it is opened
// by name).
tools::GlobOutput glob_walk_blocking(const std::string& root, const GlobMatcher* matcher,
                                     std::string_view pattern, std::uint64_t limit,
                                     std::vector<std::filesystem::path> skip,
                                     std::optional<base::OpenedFile> opened = std::nullopt);

// The most characters of one matching line grep shows; a longer line is
// shown as this many around its first match.
inline constexpr std::size_t kMaxShownLineChars = 2000;
// Of those, how many come before the match (fewer at the line's start).
inline constexpr std::size_t kShownBeforeMatch = 500;

// A matching line as grep keeps it: whole, or cut around its match.
tools::GrepLine shown_line(const LineHit& hit, const GrepPattern& pattern);

// Whether a file name passes grep's include filter (see grep_search_blocking).
class IncludeFilter {
 public:
  explicit IncludeFilter(std::optional<std::string> include);
  bool passes(std::string_view name) const;

 private:
  std::optional<std::string> text_;
  std::optional<GlobMatcher> glob_;
};

// The lines `pattern` matches in `resolved`: the file itself when `mode`
// says regular file (the include filter is not applied), else every regular
// file of the walk whose name passes `include`; nothing for other kinds.
// Keeps the first `limit` lines in search order and counts them all. The
// files of a large walk are searched by up to four threads in batches and
// merged in walk order: the result is the same as one thread's.
// `max_threads` lowers that bound (0 keeps it).
//
// Every file is searched through a descriptor opened from the folder the
// walk listed, never by a name that could lead elsewhere by then. A linked
// file is opened and judged when the walk meets it: one whose target
// `judge` refuses (a sensitive location) is not searched but counted in
// `skipped_links`, as is a sensitive file under another name. `opened`:
// the root as the caller opened and judged it (else opened by name).
tools::GrepOutput grep_search_blocking(const std::string& resolved, mode_t mode,
                                       const GrepPattern& pattern,
                                       const std::optional<std::string>& include, std::uint64_t limit,
                                       std::vector<std::filesystem::path> skip,
                                       unsigned max_threads = 0,
                                       std::optional<base::OpenedFile> opened = std::nullopt,
                                       const security::FileJudge* judge = nullptr);

}  // namespace brelm::file_tools
