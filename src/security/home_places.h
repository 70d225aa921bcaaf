// The user's home folders and their start-up places: what the user's
// shell, login, editor, git, desktop and PATH look-ups take from the home
// the next time they run (every hidden entry at the top of a home, with
// everything below it, "bin", "node_modules", which Node takes modules
// from for every project below the home, and "Library", where macOS
// finds what it starts at login). The agent changes none of them without
// the user: the file tools refuse them, and commands get the home folder
// read-only with its other entries bound back writable (executor.h).
//
// A start-up place may hold symbolic links to files kept elsewhere (a
// dotfile manager's `~/.bashrc -> dotfiles/bashrc`,
// `~/.config/nvim/init.lua -> ~/dotfiles/nvim/init.lua`): what they lead
// to is kept as the place is. The links are found by one walk of every
// start-up place of a home, made once per process (bounded in entries and
// depth, no link followed); a walk that stops at a bound or cannot read a
// folder has not seen every link, and then the home is kept whole
// (UserHome::seen_whole).
//
// Pure apart from the look-ups and walks of the user's homes. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/opened_file.h"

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
// "node_modules" or "Library" (in any case where the file system folds it).
bool is_start_up_name(std::string_view name, bool fold_case = false);

// What the user's environment names for the user's programs to take code
// or start-up files from, beside the hidden entries of `home`: the folders
// of the search lists (PATH, PYTHONPATH, LD_LIBRARY_PATH, PERL5LIB,
// RUBYLIB, NODE_PATH), the folders and files named one each (ZDOTDIR,
// BASH_ENV, ENV, GIT_CONFIG_GLOBAL, GIT_TEMPLATE_DIR, PYTHONSTARTUP,
// PYTHONUSERBASE, INPUTRC) and the programs named as the first word of a
// command (EDITOR, VISUAL, PAGER, GIT_EDITOR, GIT_PAGER, GIT_SSH,
// GIT_SSH_COMMAND, the *_ASKPASS ones, BROWSER, SHELL); the absolute ones,
// as given. A `~` leading a search-list entry, a program's word or the
// names of INPUTRC, BASH_ENV and ENV is expanded as the shell does (bash
// expands it in PATH entries at each look-up, `~0/bin` and `~+/bin` to the
// folder it stands in; git runs an editor through the shell; readline
// expands INPUTRC), and the `$NAME`s of BASH_ENV, ENV and the programs'
// words, which the shells expand before reading the file or running it. A relative search-list
// entry (`bin`, `.`, an empty one, `~+/bin`) names a folder below wherever
// the user stands at each look-up: the one below `home` is taken, where a
// new shell stands; any other folder the user stands in is not. A
// `~/scripts` on PATH runs at the user's every look-up of a command, as
// `~/bin` does.
std::vector<fs::path> environment_code_places(const fs::path& home);

// How far the walk of a home's start-up places goes.
struct StartUpWalk {
  std::size_t max_entries = 200'000;  // entries read in all
  std::size_t max_depth = 32;         // folders below the top of the home
};

// A home folder of the user with what its start-up places lead to.
struct UserHome {
  fs::path home;  // resolved
  // What the symbolic links anywhere among the home's start-up places lead
  // to outside them, resolved (a dangling link's target as it would be
  // made): neither the home itself nor a folder holding it, which would
  // keep everything.
  std::vector<fs::path> link_targets;
  // The walk read every folder of the start-up places: false when it
  // stopped at a bound or could not read one. Unseen links may lead
  // anywhere in the home, so then the whole home is kept where it lies in
  // the workspace (in_start_up_place, and the commands' plans).
  bool seen_whole = true;
  // The home's file system takes names differing in case for one entry.
  bool fold_case = false;
  // What environment_code_places(home) names inside the home, resolved, but
  // for what the start-up places hold already: kept as the start-up
  // places are, where the workspace is the home or holds it (in a
  // workspace inside the home, a project's own `.venv/bin` on PATH stays
  // the project's).
  std::vector<fs::path> environment_places;
};

// Walks the start-up places of the resolved `home` within `bounds`.
UserHome walk_user_home(const fs::path& home, const StartUpWalk& bounds = {});

// The user's homes as one description that plans and judges share: never
// changed once made (a new one replaces it), so each command takes a
// reference to it rather than a copy of every home's links and places.
// Null holds no home.
using UserHomes = std::shared_ptr<const std::vector<UserHome>>;

// What `homes` holds: none when null.
const std::vector<UserHome>& homes_in(const UserHomes& homes);

// user_home_folders(), each walked: once per home for the process (a link
// the user makes among the start-up places later is not seen until the
// next start). The same description while user_home_folders() names the
// same homes; another $HOME gets one of its own.
UserHomes user_homes();

// Whether a write of the physically resolved `resolved` changes a start-up
// place of one of `homes`: it lies in one (existing or not), in what a
// link among them leads to, or, when the workspace `resolved_root` is that
// home or holds it, in one of its environment_places or anywhere in a home
// whose walk was not whole; except what
// lies in the workspace when the workspace was chosen inside such a place
// (a workspace in ~/.config/nvim is the user's).
bool in_start_up_place(const fs::path& resolved, const std::vector<UserHome>& homes,
                       const std::optional<fs::path>& resolved_root);

// The places of `h` whose files' other names (hard links) a command must
// not write through: the home's hidden files at its top and its ".config",
// ".local/bin" and "bin", where the files the user's shell, login, editor
// and PATH look-ups take live. Package stores that hand their files to
// projects as hard links (pnpm's, uv's cache) are not among them: those
// names in a project are the project's.
std::vector<fs::path> start_up_files_with_names(const UserHome& h);

// Those places of user_homes(), as one set for the process (its index of
// linked files is built at the first question).
std::shared_ptr<const base::PlaceSet> start_up_file_places();

// Whether the file at `resolved` exists and is one of `files` (such a set)
// under another name: a hard link of a start-up file, which a write would
// change or part from the file the user's programs take. False without a
// set.
bool names_start_up_file(const fs::path& resolved, const base::PlaceSet* files);

}  // namespace brelm::security
