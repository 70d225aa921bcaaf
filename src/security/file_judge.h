// FileJudge: what one tool call may do with the files it really opens.
//
// The policy judges a call on the path its argument names; by the time the
// tool acts, that name may lead elsewhere (a link flipped by a background
// command, a folder swapped for a link). So the tool opens the file once
// (base::open_file) and asks the judge about what it opened: a read is
// refused when the file is sensitive (a credential location, the agent's
// own files, anything on a proc file system) unless the user approved the
// call; a write is refused when the folder it would create the file in is
// outside the writable area or protected. The pipeline hands each call
// the judge of the decision it reached (Security::file_judge).
//
// Immutable once built; shared by the calls of a turn. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/opened_file.h"
#include "security/home_places.h"

namespace brelm::security {

class FileJudge {
 public:
  // What a policy fixes for all its calls.
  struct Places {
    // Sensitive locations that do not hold the workspace, with identities.
    base::PlaceSet sensitive;
    // Single sensitive files the session may read all the same.
    std::vector<std::filesystem::path> read_grants;
    // Where writes may go: the resolved workspace root and writable roots.
    std::optional<std::filesystem::path> resolved_root;
    std::vector<std::filesystem::path> writable_roots;
    std::vector<std::string> protected_writes;
    // Places never written without the user besides the sensitive ones:
    // brelm's homes and cache (see kept_from_writes).
    std::vector<std::filesystem::path> read_only;
    // Sensitive places that hold the workspace: what lies in them outside
    // the workspace is sensitive all the same.
    std::vector<std::filesystem::path> holding_root;
    // The user's home folders, whose start-up places are kept as well
    // (in_start_up_place).
    UserHomes user_homes;
    // Their start-up files (start_up_file_places()): another name of one
    // (a hard link) is not written either; none when absent.
    std::shared_ptr<const base::PlaceSet> start_up_files;
  };

  // `read_approved`: the user approved this call, so a sensitive file may
  // be read. `writes`: where the call may write (nowhere under read-only).
  // The widest mode judges nothing: its calls get no judge at all.
  enum class Writes : std::uint8_t { kWritableArea, kNowhere };
  FileJudge(std::shared_ptr<const Places> places, bool read_approved, Writes writes);

  // Whether the call may read `file`.
  bool may_read(const base::OpenedFile& file) const;
  // Whether a regular file a walk met below a folder it may list is a
  // sensitive file under another name (a hard link) the call may not read.
  bool refuses_identity(const struct stat& st) const;
  // Whether the call may create or replace the file at `real_target` (its
  // folder's real path joined with its name): inside the writable area,
  // not protected, not kept from writes (security::kept_from_writes), not
  // a start-up place, nor another name of a start-up file.
  bool may_write(const std::filesystem::path& real_target) const;

 private:
  bool sensitive(const base::OpenedFile& file) const;
  // In a sensitive place that holds the workspace, outside the workspace.
  bool beside_workspace(const base::OpenedFile& file) const;

  std::shared_ptr<const Places> places_;
  bool read_approved_;
  Writes writes_;
};

}  // namespace brelm::security
