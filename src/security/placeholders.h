// What stands in, during a command, for a missing credential or brelm
// place inside a writable root, or a git folder's missing hooks: an empty
// folder (mode 0500) or an empty
// file (mode 0400) at the place's first missing component, which the
// command's sandbox binds read-only, so that the command cannot make the
// place. brelm makes it itself before the command and removes it once no
// command of any brelm process stands on it: each command that uses it
// holds a shared lock on it, and the last to let go removes it while it
// is still empty and still the one made. Each one made is noted in the
// record beside the agent's temporary folder (git_entries.h,
// placeholder_record), and the next brelm to start removes those a killed
// process left.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace brelm::security {

namespace fs = std::filesystem;

class PlacePlaceholder {
 public:
  // Makes the placeholder `name` (a folder, or a file when `file`) in the
  // folder `dir` (a descriptor, O_PATH will do; named `at` for the record),
  // or takes one already standing there (empty, of this user, with a
  // placeholder's mode), and holds it. nullptr when neither can be done
  // (something else is there, or it cannot be made).
  static std::shared_ptr<PlacePlaceholder> hold(int dir, const fs::path& at, const std::string& name, bool file);

  // A new O_PATH descriptor of the placeholder, for the sandbox to bind:
  // an open file of its own, which holds no lock (a sandbox outliving a
  // killed brelm for a moment must not keep the placeholder held).
  base::UniqueFd bind_fd() const;

  // Lets go and removes it when no other command holds it.
  ~PlacePlaceholder();
  PlacePlaceholder(const PlacePlaceholder&) = delete;
  PlacePlaceholder& operator=(const PlacePlaceholder&) = delete;

 private:
  PlacePlaceholder() = default;
  int dir_ = -1;   // owned
  int fd_ = -1;    // owned: the placeholder, locked shared
  std::string name_;
};

// The record's line for a placeholder made at `path`: the path behind a
// mark that no git folder's line (an absolute path) has.
std::string place_placeholder_line(const fs::path& path);
// Removes the placeholder a record's `line` names (place_placeholder_line)
// when it is still one, made at or after `since` (the record's making) and
// no command holds it; true when it is gone (or was never a placeholder to
// keep), false when a command still holds it. nullopt when the line is not
// a placeholder's.
std::optional<bool> remove_recorded_place_placeholder(std::string_view line, const timespec& since);

}  // namespace brelm::security
