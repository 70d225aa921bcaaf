// The user's home folders and their start-up places: what the user's
// shell, login, editor, git, desktop and PATH look-ups take from the home
// the next time they run (every hidden entry at the top of a home, with
// everything below it, "bin", "node_modules", which Node takes modules
// from for every project below the home, and "Library", where macOS
// finds what it starts at login). The agent changes none of them without
// the user: the file tools refuse them, and commands get the home folder
// read-only with its other entries bound back writable (executor.h).
//
// Pure apart from the look-ups of the user's homes. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace brelm::security {

namespace fs = std::filesystem;

// The user's home folders: $HOME and the account's home (the user
// database's) where they differ, each resolved physically, without
// repeats; resolved once per $HOME for the process.
std::vector<fs::path> user_home_folders();

// The folders the user's programs take their start-up files from that the
// environment moves out of the hidden entries of the home:
// $XDG_CONFIG_HOME, $XDG_DATA_HOME (autostart entries, desktop files)
// and $XDG_BIN_HOME, where each is set to an absolute path; as given.
std::vector<fs::path> start_up_folders_elsewhere();

// Whether an entry at the top of a home folder named `name` is a start-up
// place: a hidden entry (".bashrc", ".config", ".local", ...), "bin",
// "node_modules" or "Library".
bool is_start_up_name(std::string_view name);

// What the symbolic links among the start-up places of `home` (resolved)
// lead to elsewhere in the home, outside its start-up places: a dotfile
// manager's `~/.bashrc -> dotfiles/bashrc`, `~/.config/nvim ->
// ../dotfiles/nvim`. The links at the top of the home and right inside its
// ".config", each resolved; at most 4096 entries of each folder read.
std::vector<fs::path> start_up_link_targets(const fs::path& home);

// Whether a write of the physically resolved `resolved` changes a start-up
// place of one of `homes` (resolved): it lies in one (existing or not), or
// in what a link among them leads to (start_up_link_targets), except what
// lies in the workspace `resolved_root` when the workspace was chosen
// inside that place (a workspace in ~/.config/nvim is the user's).
bool in_start_up_place(const fs::path& resolved, const std::vector<fs::path>& homes,
                       const std::optional<fs::path>& resolved_root);

}  // namespace brelm::security
