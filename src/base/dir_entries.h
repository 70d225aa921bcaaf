// One directory's entries read through a descriptor, for walkers and
// listings of trees that may come from anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace brelm::base {

struct DirEntry {
  std::string name;        // the raw name bytes
  unsigned char type = 0;  // DT_*, of the entry itself (a link is DT_LNK)
  ino_t ino = 0;           // the entry's inode in this directory
};

// Appends the entries of the open directory `dir_fd` ("." and ".." left
// out) in the order the system yields them, at most `max_entries`; an
// entry whose type cannot be had is skipped, and a failing read ends the
// list with what was read (and sets `*cut_short` when given: a listing
// that must be whole can refuse it), as does stopping at `max_entries`
// with entries left. `dir_fd` stays open and the caller's.
// False when the directory cannot be read at all.
bool read_dir_entries(int dir_fd, std::vector<DirEntry>& out,
                      std::size_t max_entries = std::numeric_limits<std::size_t>::max(),
                      bool* cut_short = nullptr);

// The same, keeping only the entries `keep` takes: at most `max_kept` of
// them, from at most `max_read` entries read (past either bound with an
// entry left, `*cut_short` is set). For a walker that needs a folder's
// subfolders only: a folder of many files is read whole without holding
// their names.
bool read_dir_entries_if(int dir_fd, std::vector<DirEntry>& out, bool (*keep)(const DirEntry&),
                         std::size_t max_kept, std::size_t max_read, bool* cut_short = nullptr);

}  // namespace brelm::base
