// How the file system compares the names of a folder's entries: byte for
// byte on Linux, without regard to case on macOS' default volumes, where
// "~/.BASHRC" opens "~/.bashrc". Every comparison of an entry's name
// against a name the system keeps goes through here, so that no platform's
// rule is spelled out elsewhere.
//
// Pure but for names_fold_case, which asks the file system. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace brelm::base {

// Whether the file system holding `folder` (an existing folder) takes two
// names differing only in case for one entry. False on Linux, whatever
// the folder; on macOS, what the volume says, and true (the default's
// answer) where it cannot be asked.
bool names_fold_case(const std::filesystem::path& folder);

// Whether the entry names `a` and `b` name the same entry: equal, or equal
// but for the case of ASCII letters where `fold`.
bool same_entry_name(std::string_view a, std::string_view b, bool fold);

// Whether the path `path` lies below or is `prefix`, component by
// component, each compared as same_entry_name does.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix, bool fold);

}  // namespace brelm::base
