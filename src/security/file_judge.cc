/*
 * Answers read and write questions from a file's real path or identity, against one shared set of
 * places. Reads go through sensitive(), which beside_workspace() widens to the workspace's
 * surroundings; approval skips that test. Writes ignore read approval: the mode, the writable area
 * and a chain of refusals decide.
 */
#include "security/file_judge.h"

#include <algorithm>

#include "protocol/naming.h"
#include "security/git_entries.h"
#include "security/home_places.h"
#include "security/paths.h"

namespace brelm::security {

namespace fs = std::filesystem;

FileJudge::FileJudge(std::shared_ptr<const Places> places, bool read_approved, Writes writes)
    : places_(std::move(places)), read_approved_(read_approved), writes_(writes) {}

bool FileJudge::sensitive(const base::OpenedFile& file) const {
  // Tested first, so no read grant can lift it.
  if (file.on_proc) return true;
  if (!beside_workspace(file) && !places_->sensitive.holds(file)) return false;
  // A grant matches one exact path, never what lies below it.
  for (const fs::path& grant : places_->read_grants) {
    if (grant.native() == file.real_path) return false;
  }
  return true;
}

bool FileJudge::beside_workspace(const base::OpenedFile& file) const {
  if (places_->holding_root.empty() || !places_->resolved_root) return false;
  const fs::path real(file.real_path);
  // With holding root /home/u and workspace /home/u/w, /home/u/x counts and /home/u/w/x does not.
  return !starts_with(real, *places_->resolved_root) &&
         std::any_of(places_->holding_root.begin(), places_->holding_root.end(),
                     [&](const fs::path& d) { return starts_with(real, d); });
}

bool FileJudge::may_read(const base::OpenedFile& file) const {
  return read_approved_ || !sensitive(file);
}

bool FileJudge::refuses_identity(const struct stat& st) const {
  // Read grants are matched by path, so they play no part here.
  return !read_approved_ && places_->sensitive.holds_identity(st);
}

bool FileJudge::may_write(const fs::path& real_target) const {
  if (writes_ == Writes::kNowhere) return false;
  const fs::path target(protocol::path::normalize_lexical(real_target.native()));
  bool inside = places_->resolved_root && starts_with(target, *places_->resolved_root);
  for (const fs::path& root : places_->writable_roots) inside = inside || starts_with(target, root);
  // Lying inside is required but not enough. Git's configuration is read anew on each call that
  // gets that far, so a hooks folder named since the places were fixed counts too.
  if (!inside || in_protected_dir(target, places_->resolved_root, places_->protected_writes) ||
      (places_->resolved_root && in_place_named_by_git_configuration(target, *places_->resolved_root)) ||
      kept_from_writes(target, places_->sensitive.roots(), places_->read_only, places_->resolved_root) ||
      in_start_up_place(target, homes_in(places_->user_homes), places_->resolved_root)) {
    return false;
  }
  // Replacing another name of a start-up file would part it from the file
  // the user's shell runs, which only the user decides.
  return !names_start_up_file(target, places_->start_up_files.get());
}

}  // namespace brelm::security
