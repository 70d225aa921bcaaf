// The workspace methods: the registry of known workspace folders
// (workspace/list, add, remove, rename), the in-app folder browser
// (workspace/browse), the native folder dialog (workspace/pick) and the
// acknowledgement of an open request (session/open-workspace-path).
//
// Paths come from clients: one holding a NUL names nothing (the system
// would read it only up to the NUL), and a folder listing stops after
// kMaxBrowseEntries entries. File-system work runs on the blocking pool.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "protocol/admin_requests.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/summaries.h"
#include "serde/error.h"
#include "server/state.h"
#include "server/workspaces.h"

namespace brelm::rpc::internal {

namespace {

namespace fs = std::filesystem;

// Handlers that take arguments parse them into a request record first and answer a parse failure
// with bad_args, before any shared state is touched. The list, add, remove and rename handlers end
// in list_result, so each answers with the records that state.workspaces gave back. Add, browse
// and open first pass the path through path_kind, which runs its stat on the blocking pool. The
// handlers keep nothing between calls; the registry lives behind state.workspaces.
constexpr size_t kMaxBrowseEntries = 50'000;

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// kMissing covers every failed stat, such as a dangling link or a parent folder that may not be
// searched, not just a name that is absent.
enum class PathKind : uint8_t { kMissing, kDirectory, kOther };

// What `path` names, links followed; a path holding a NUL names nothing.
boost::asio::awaitable<PathKind> path_kind(const server::AppState& state, std::string path) {
  // The NUL test has to look at the whole string before c_str() is used: "/srv\0x" would otherwise
  // be checked as "/srv".
  if (holds_nul(path) || !state.blocking) co_return PathKind::kMissing;
  // The closure owns the path, because it runs on another thread while this coroutine is
  // suspended.
  auto query = [path = std::move(path)] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
    return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
  };
  const PathKind kind = co_await state.blocking->spawn_blocking(std::move(query));
  co_return kind;
}

// With no records the reply still has "items", as an empty array, so clients can rely on the
// member.
RemoteResult list_result(const std::vector<server::WorkspaceRecord>& records) {
  json::Array items;
  items.reserve(records.size());
  for (const server::WorkspaceRecord& r : records) {
    json::Object item;
    item.insert_or_assign("path", r.path);
    item.insert_or_assign("name", r.name);
    item.insert_or_assign("added_at", r.added_at);
    item.insert_or_assign("last_used_at", r.last_used_at);
    items.push_back(std::move(item));
  }
  json::Object out;
  out.insert_or_assign("items", std::move(items));
  return RemoteResult::ok(std::move(out));
}

// The sub-folders of `folder` (links to folders too), sorted by name bytes;
// at most kMaxBrowseEntries entries are read. Blocks.
std::vector<protocol::WorkspaceBrowseEntry> list_sub_folders(const std::string& folder) {
  std::vector<protocol::WorkspaceBrowseEntry> out;
  // O_DIRECTORY makes the open fail if the path has stopped being a folder since path_kind looked
  // at it. UniqueFd closes the descriptor on both returns.
  const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<base::DirEntry> entries;
  // A folder that cannot be opened or read gives the same empty list as one without sub-folders.
  // The cap counts files too, since the kind of an entry is checked only afterwards.
  if (!fd.valid() || !base::read_dir_entries(fd.get(), entries, kMaxBrowseEntries)) return out;
  for (const base::DirEntry& e : entries) {
    struct stat st {};
    // Looked up relative to the open descriptor, so a rename of the folder midway does not matter.
    // Flags of 0 follow links; an entry that vanished or a dangling link is skipped and the
    // listing goes on.
    if (::fstatat(fd.get(), e.name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Names on disk are bytes and need not be UTF-8, while the reply is JSON. The conversion comes
    // after fstatat, which needs the raw name.
    out.push_back(protocol::WorkspaceBrowseEntry{base::utf8_lossy((fs::path(folder) / e.name).native()),
                                                 base::utf8_lossy(e.name)});
  }
  // Byte order puts capitals first: "Zoo" sorts before "abc". Names that became equal through the
  // conversion keep the order they were read in.
  std::stable_sort(out.begin(), out.end(),
                   [](const protocol::WorkspaceBrowseEntry& a, const protocol::WorkspaceBrowseEntry& b) {
                     return a.name < b.name;
                   });
  return out;
}

// True for a path without a parent: nothing but the root (and "." parts).
bool is_root_folder(std::string_view path) {
  // Works on the text alone. "/" has no parts and "/./" has only "." and an empty one, so both are
  // the root; "/usr" has the part "usr" and is not.
  for (const fs::path& part : fs::path(path).relative_path()) {
    if (!part.empty() && part != ".") return false;
  }
  return true;
}

std::string home_folder() {
  // An empty HOME counts as unset; the user database is asked next, and "/" is the last resort.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

}  // namespace

// Collects the summaries of all listed sessions on every call and hands their folders to
// ensure_bootstrapped. The records are read only after that, so the reply shows whatever it added.
Reply handle_workspace_list(const server::AppState& state) {
  std::vector<std::string> cwds;
  const std::vector<protocol::SessionSummary> summaries = co_await collect_session_summaries(state);
  for (const protocol::SessionSummary& s : summaries) {
    // Duplicates are passed on: two sessions in one folder give it twice. A session without a
    // folder gives nothing.
    if (s.cwd && !s.cwd->empty()) cwds.push_back(*s.cwd);
  }
  co_await state.workspaces->ensure_bootstrapped(std::move(cwds));
  const std::vector<server::WorkspaceRecord> records = co_await state.workspaces->records();
  co_return list_result(records);
}

Reply handle_workspace_add(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::WorkspaceAddRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // A reference into `request`, which lives in the coroutine frame and so outlasts the awaits.
  // path_kind gets a copy, so the path is still intact for the error text and for touch.
  const std::string& path = request->path;
  // The test for empty must come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') co_return bad_request("path must be absolute: " + path);
  const PathKind kind = co_await path_kind(state, path);
  if (kind != PathKind::kDirectory) co_return bad_request("not a readable directory: " + path);
  const std::vector<server::WorkspaceRecord> records = co_await state.workspaces->touch(path);
  co_return list_result(records);
}

// The path is not looked up on disk, so a folder that has since been deleted can still be named
// here.
Reply handle_workspace_remove(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::WorkspaceRemoveRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::vector<server::WorkspaceRecord> records =
      co_await state.workspaces->remove(std::move(request->path));
  co_return list_result(records);
}

Reply handle_workspace_rename(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::WorkspaceRenameRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::vector<server::WorkspaceRecord> records =
      co_await state.workspaces->rename(std::move(request->path), std::move(request->name));
  co_return list_result(records);
}

Reply handle_workspace_browse(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::WorkspaceBrowseRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::string folder;
  // An absent path and an empty one differ: the first opens the home folder, the second is refused
  // as not absolute.
  if (request->path) {
    folder = *request->path;
    if (folder.empty() || folder.front() != '/') co_return bad_request("path must be absolute: " + folder);
  } else {
    folder = home_folder();
  }
  // This also establishes that state.blocking is set, since path_kind reports kMissing without a
  // pool; the listing below dereferences it with no test of its own.
  const PathKind kind = co_await path_kind(state, folder);
  if (kind != PathKind::kDirectory) co_return bad_request("not a readable directory: " + folder);
  std::vector<protocol::WorkspaceBrowseEntry> entries;
  auto listing = [folder] { return list_sub_folders(folder); };
  try {
    std::vector<protocol::WorkspaceBrowseEntry> read = co_await state.blocking->spawn_blocking(std::move(listing));
    entries = std::move(read);
  } catch (const std::exception&) {
    entries.clear();  // a failed listing is an empty one
  }
  json::Array listed;
  listed.reserve(entries.size());
  for (const protocol::WorkspaceBrowseEntry& e : entries) listed.push_back(protocol::record_value(e));
  json::Object out;
  out.insert_or_assign("path", base::utf8_lossy(folder));
  out.insert_or_assign("entries", std::move(listed));
  out.insert_or_assign("is_root", is_root_folder(folder));
  co_return RemoteResult::ok(std::move(out));
}

// Each outcome is an ok reply, so clients must read "available". A picker that fails adds a
// "reason"; one that succeeds without a folder gives true and no "path".
Reply handle_workspace_pick(const server::AppState& state) {
  json::Object out;
  if (!state.folder_picker) {
    out.insert_or_assign("available", false);
    co_return RemoteResult::ok(std::move(out));
  }
  auto picked = co_await state.folder_picker->pick_folder();
  if (picked) {
    out.insert_or_assign("available", true);
    if (*picked) out.insert_or_assign("path", std::move(**picked));
  } else {
    out.insert_or_assign("available", false);
    out.insert_or_assign("reason", std::move(picked.error()));
  }
  co_return RemoteResult::ok(std::move(out));
}

Reply handle_open_workspace_path(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionOpenWorkspacePathRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // A missing action is accepted just like "reveal"; another value gets the error text of an
  // unknown variant.
  if (request->action && *request->action != "reveal") {
    co_return bad_args("invalid args: ", serde::unknown_variant(*request->action, "`reveal`"));
  }
  // Files pass as well as folders here, unlike in add and browse, which insist on kDirectory.
  const PathKind kind = co_await path_kind(state, request->path);
  if (kind == PathKind::kMissing) co_return bad_request("path does not exist: " + request->path);
  json::Object out;
  out.insert_or_assign("opened", true);
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal
