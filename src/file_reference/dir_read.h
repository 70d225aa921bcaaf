// Reading one directory's entries through a descriptor, bounded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brelm::file_reference {

struct DirEntry {
  std::string name;           // the raw name bytes
  unsigned char type = 0;     // DT_* as the directory gave it (DT_UNKNOWN: ask)
};

// The entries of the open directory `dir_fd` ("." and ".." left out) in
// the order the system yields them, at most `max_entries`; an entry that
// fails to read ends the list with what was read. `dir_fd` stays open and
// the caller's.
std::vector<DirEntry> read_dir_entries(int dir_fd, std::size_t max_entries);

// The entry's type without following a link: DT_DIR, DT_REG, DT_LNK, ...;
// DT_UNKNOWN when it cannot be had.
unsigned char entry_type(int dir_fd, const DirEntry& entry);

}  // namespace brelm::file_reference
