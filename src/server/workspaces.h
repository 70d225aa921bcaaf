// The list of workspaces (project folders) clients offer to start sessions
// in, most recently used first, and the hook of a native folder dialog.
//
// WorkspaceRegistry keeps the list: one record per folder, identified by
// canonicalize_lexical() (its real path, else the text as given) and named
// by derive_name(). It is read through a WorkspaceStore once and cached,
// seeded once from the working directories of existing sessions
// (ensure_bootstrapped), and changed by touch, remove and rename. Every
// change is one read-modify-save under the registry's async mutex, so
// changes never interleave; the cache takes the new list whether or not
// the save succeeded.
//
// "workspaces.json" in the home directory (LocalFsWorkspaceStore):
//   {
//     "initialized": true,
//     "items": [
//       {"path": "/w/a", "name": "a", "added_at": <Unix ms>, "last_used_at": <Unix ms>}
//     ]
//   }
// two-space indented, keys in this order, no line end after the last
// brace; every key required, unknown keys skipped, a key twice fails.
// A missing file is the empty state (initialized false, no items); an
// unreadable one is too, with a warning. Saves replace the file through a
// fresh private temporary. Log target "server::workspace_registry":
//   "workspace store <path>: unreadable (<error>); starting empty"
//   "workspace store <path>: save failed (<error>); list stays in memory"
//
// Thread-safety: all operations may be called from any task at once. The
// cache's mutex is held only to read or replace it, never across a wait.
// Path resolution and file I/O run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/sync.h"
#include "base/clock.h"
#include "base/result.h"
#include "serde/error.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::server {

struct WorkspaceRecord {
  std::string path;
  std::string name;
  int64_t added_at = 0;      // Unix ms
  int64_t last_used_at = 0;  // Unix ms
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

struct WorkspaceState {
  bool initialized = false;  // seeded or changed once
  std::vector<WorkspaceRecord> items;
  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

std::string write_workspace_state(const WorkspaceState& state);
serde::Result<WorkspaceState> read_workspace_state(std::string_view text);

// The real path of `path` (links and "." / ".." resolved), or the text as
// given when it cannot be had; without a verbatim prefix; invalid UTF-8 as
// U+FFFD. Blocks on the file system.
std::string canonicalize_lexical(std::string_view path);

// The last component, trailing "/" and "\" dropped (both separate
// components); "workspace" when nothing is left.
std::string derive_name(std::string_view path);

// Strips verbatim prefixes from the paths of lists written by earlier
// versions (renaming records whose name was their old path) and keeps the
// first record of each path.
void migrate_legacy_verbatim(WorkspaceState& state);

class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;
  virtual boost::asio::awaitable<WorkspaceState> load() = 0;
  virtual boost::asio::awaitable<void> save(const WorkspaceState& state) = 0;
};

class InMemoryWorkspaceStore final : public WorkspaceStore {
 public:
  boost::asio::awaitable<WorkspaceState> load() override;
  boost::asio::awaitable<void> save(const WorkspaceState& state) override;

 private:
  std::mutex mu_;
  WorkspaceState state_;  // guarded by mu_
};

// File work runs on `pool`, which must outlive the store.
class LocalFsWorkspaceStore final : public WorkspaceStore {
 public:
  LocalFsWorkspaceStore(std::filesystem::path path, async::BlockingPool& pool)
      : path_(std::move(path)), pool_(pool) {}
  boost::asio::awaitable<WorkspaceState> load() override;
  boost::asio::awaitable<void> save(const WorkspaceState& state) override;

 private:
  const std::filesystem::path path_;
  async::BlockingPool& pool_;
};

// The largest workspaces.json read; a larger one is unreadable.
inline constexpr uint64_t kMaxWorkspaceFileBytes = 16ull << 20;

class WorkspaceRegistry {
 public:
  // `pool` resolves paths; it must outlive the registry.
  WorkspaceRegistry(std::shared_ptr<WorkspaceStore> store, async::BlockingPool& pool,
                    std::shared_ptr<const base::Clock> clock = base::real_clock());

  // The current state (loaded and migrated on first use).
  boost::asio::awaitable<WorkspaceState> load_records();
  boost::asio::awaitable<std::vector<WorkspaceRecord>> records();
  // Marks the folder used now: its record moves to the front (keeping its
  // name and added_at), or a new one is added there. Any text is taken.
  boost::asio::awaitable<std::vector<WorkspaceRecord>> touch(std::string path);
  // Removes the records of the path as given and as resolved.
  boost::asio::awaitable<std::vector<WorkspaceRecord>> remove(std::string path);
  // Renames the first record of the path (as given or resolved) to the
  // trimmed name; a name of white space only changes and saves nothing.
  boost::asio::awaitable<std::vector<WorkspaceRecord>> rename(std::string path, std::string name);
  // Seeds an uninitialised list once from `paths` (empty ones skipped,
  // verbatim prefixes stripped, first appearance kept, newest first).
  boost::asio::awaitable<void> ensure_bootstrapped(std::vector<std::string> paths);

 private:
  boost::asio::awaitable<std::string> resolve(std::string path);
  // Saves `state` as the new list (marked initialized) and caches it.
  boost::asio::awaitable<std::vector<WorkspaceRecord>> commit(WorkspaceState state);
  int64_t now_ms() const;

  const std::shared_ptr<WorkspaceStore> store_;
  async::BlockingPool& pool_;
  const std::shared_ptr<const base::Clock> clock_;
  async::Mutex changes_;  // held across each change's read, modify and save
  std::mutex mu_;
  std::optional<WorkspaceState> cached_;  // guarded by mu_
};

// The hook of workspace/pick: a folder, nothing when the user cancelled,
// or why no dialog could be shown.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>>
  pick_folder() = 0;
};

// The serve run's picker: no native dialog on this platform; clients browse
// through the server instead.
class NativeFolderPicker final : public FolderPicker {
 public:
  boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>> pick_folder()
      override;
};

// The default until the serve run installs its picker.
class NoDialogFolderPicker final : public FolderPicker {
 public:
  boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>> pick_folder()
      override;
};

// "native folder dialog unavailable on <platform> — use the in-app browser"
std::string native_picker_unavailable();

}  // namespace brelm::server
