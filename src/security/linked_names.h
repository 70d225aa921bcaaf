// The other names, inside a folder commands may write, of the files of the
// sensitive places: hard links such as a `cp -al` snapshot of the home
// left in a workspace. A confined command reads and writes a file by any
// of its names, so each one found is masked as the place is (or, where
// the runner cannot mask a file, the command is refused).
//
// Only a place's file with more links than names inside the places can
// have one (base::PlaceSet::linked_out): on an ordinary home there is none
// and nothing is walked. Otherwise the folder is walked once (no link
// followed, only the file systems of those files), and the answer kept
// while the files keep their link counts and the names found stay theirs.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/opened_file.h"
#include "base/result.h"

namespace brelm::security {

namespace fs = std::filesystem;

class LinkedNames {
 public:
  // Entries one walk may read before it gives up.
  static constexpr std::size_t kMaxEntries = 2'000'000;

  // The names below `root` (as the plan names it) of the files of
  // `places` that have names outside them; a refusal that says why when a
  // walk could not see the whole folder while some name is still unfound,
  // naming the places' files as `what` ("a credential file").
  base::Result<std::vector<fs::path>, std::string> find(const fs::path& root, const base::PlaceSet& places,
                                                        std::string_view what = "a credential file");

 private:
  struct Kept {
    std::vector<std::pair<dev_t, ino_t>> wanted;  // with their link counts below
    std::vector<nlink_t> links;
    std::vector<fs::path> found;
  };
  std::mutex mu_;
  std::map<fs::path, Kept> kept_;  // guarded by mu_
};

}  // namespace brelm::security
