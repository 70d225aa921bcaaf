// Edits of settings.yaml in place: the one place where the running program
// changes the user's settings file.
//
// Six narrow edits, each touching one entry of one section:
//   mcp.servers    upsert_mcp_server, delete_mcp_server, set_mcp_enabled
//   llm.providers  upsert_llm_provider, delete_llm_provider
//   llm.default    set_default_model
// Every edit loads the whole file into a `yaml::Value`, changes one place
// and writes the whole tree back through "settings.yaml.tmp" and one rename
// (the temporary is synced before the rename). What survives an edit is
// what the tree holds: every key and value, key order, YAML tags. Comments,
// blank lines, quoting and layout are lost; the file comes out in the
// emitter's layout. Where keys land:
//   - replacing the value of an existing key keeps its place;
//   - a new key goes after the last key of its mapping;
//   - removing a key moves the last key of that mapping into the freed
//     place (servers a b c d e, delete b: a e c d).
// An edit that finds nothing to change writes nothing (the file keeps its
// modification time). A missing file is an empty document; an empty or
// comment-only file is not a mapping, and every edit of it fails.
//
// Concurrency: each load-edit-store cycle holds one process-wide mutex and
// an advisory lock on "settings.yaml.lock" beside the file, so concurrent
// edits, from this process or another one sharing the home directory, are
// applied one after the other and none is lost. The writer notifies
// nobody: the settings watcher notices the new file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "base/error.h"
#include "base/io_error.h"
#include "base/result.h"
#include "config/llm.h"
#include "config/mcp.h"
#include "yaml/value.h"

namespace brelm::settings {

// Texts (a path is shown with invalid UTF-8 replaced):
//   Io               "io error on <path>: <os error>"
//   Unparsable       "settings file <path> does not parse (refusing to overwrite): <yaml error>"
//   NotAMapping      "settings file <path> root is not a mapping"; with an
//                    empty path when a section the edit must store into
//                    has another kind ("settings file  root is not a mapping")
//   Serialize        "failed to serialize settings: <yaml error>"
//   EntryNotAMapping "serialized entry for '<entry>' is not a mapping"
struct SettingsWriterError : base::Error {
  enum class Kind : uint8_t { kIo, kUnparsable, kNotAMapping, kSerialize, kEntryNotAMapping };

  Kind kind = Kind::kIo;
  std::filesystem::path path;  // Io, Unparsable, NotAMapping
  std::string source;          // Io, Unparsable, Serialize: the cause's text
  int os_code = 0;             // Io: the errno value, when there is one
  std::string entry;           // EntryNotAMapping

  static SettingsWriterError io(std::filesystem::path path, const base::IoError& cause);
  static SettingsWriterError unparsable(std::filesystem::path path, std::string cause);
  static SettingsWriterError not_a_mapping(std::filesystem::path path);
  static SettingsWriterError serialize(std::string cause);
  static SettingsWriterError entry_not_a_mapping(std::string entry);

  // The variant with its fields: `NotAMapping { path: "" }`.
  std::string debug_string() const;
};

template <class T>
using WriterResult = base::Result<T, SettingsWriterError>;

// The blocking edits of one settings file. Keeps no cache: every call
// starts from the file on disk. Thread-safe (see the locking above); calls
// block on file I/O and must not run on runtime worker threads.
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path temp_path() const;  // "<path>.tmp"
  std::filesystem::path lock_path() const;  // "<path>.lock"

  // Stores the entry under mcp.servers.<name>: an existing entry is replaced
  // whole in its place, a new one appended. Always rewrites the file.
  WriterResult<void> upsert_mcp_server(std::string_view name,
                                       const config::McpServerConfig& entry);
  // True when the entry was there and the file was rewritten without it.
  // Removing the last server drops `servers`, then `mcp` when it is empty.
  WriterResult<bool> delete_mcp_server(std::string_view name);
  // True when the file was rewritten with the new `enabled`; false when the
  // server is missing or already holds that boolean.
  WriterResult<bool> set_mcp_enabled(std::string_view name, bool enabled);
  // Removes every provider item whose `id` is this id and appends the new
  // entry at the end. True when no item had the id (the route is new).
  WriterResult<bool> upsert_llm_provider(const config::ProviderProfile& profile);
  // True when at least one item was removed. Removing the last provider
  // drops `providers`, then `llm` when it is empty.
  WriterResult<bool> delete_llm_provider(std::string_view id);
  // Stores or (with none) clears llm.default; writes nothing when the file
  // already holds that value (keys in any order) or no default to clear.
  WriterResult<void> set_default_model(const std::optional<config::ModelSelection>& selection);

 private:
  // One load-edit-store cycle under both locks. `apply` edits the root
  // mapping and says whether it changed anything; it may run twice (when
  // the file's directory had to be created first) and must then give the
  // same answer for the same file.
  WriterResult<void> edit(const std::function<WriterResult<bool>(yaml::Mapping& root)>& apply);

  std::filesystem::path path_;
};

// What the server's methods hold: shared, of interface type, so that tests
// can stand in their own.
class SettingsWriter {
 public:
  virtual ~SettingsWriter() = default;

  virtual boost::asio::awaitable<WriterResult<void>> upsert_mcp_server(
      std::string name, config::McpServerConfig entry) = 0;
  virtual boost::asio::awaitable<WriterResult<bool>> delete_mcp_server(std::string name) = 0;
  virtual boost::asio::awaitable<WriterResult<bool>> set_mcp_enabled(std::string name,
                                                                     bool enabled) = 0;
  virtual boost::asio::awaitable<WriterResult<bool>> upsert_llm_provider(
      config::ProviderProfile profile) = 0;
  virtual boost::asio::awaitable<WriterResult<bool>> delete_llm_provider(std::string id) = 0;
  virtual boost::asio::awaitable<WriterResult<void>> set_default_model(
      std::optional<config::ModelSelection> selection) = 0;
};

// The file-backed writer: runs each edit of a SettingsFile on the blocking
// pool. Created once by the service graph with the path of settings.yaml.
// The pool must outlive every pending call. A successful result means the
// file on disk already holds the change. A cancelled call may still
// complete its edit.
class LocalSettingsWriter final : public SettingsWriter {
 public:
  LocalSettingsWriter(std::filesystem::path path, async::BlockingPool& pool);

  const std::filesystem::path& path() const { return file_->path(); }

  boost::asio::awaitable<WriterResult<void>> upsert_mcp_server(
      std::string name, config::McpServerConfig entry) override;
  boost::asio::awaitable<WriterResult<bool>> delete_mcp_server(std::string name) override;
  boost::asio::awaitable<WriterResult<bool>> set_mcp_enabled(std::string name,
                                                             bool enabled) override;
  boost::asio::awaitable<WriterResult<bool>> upsert_llm_provider(
      config::ProviderProfile profile) override;
  boost::asio::awaitable<WriterResult<bool>> delete_llm_provider(std::string id) override;
  boost::asio::awaitable<WriterResult<void>> set_default_model(
      std::optional<config::ModelSelection> selection) override;

 private:
  std::shared_ptr<SettingsFile> file_;  // shared with running pool jobs
  async::BlockingPool& pool_;
};

}  // namespace brelm::settings
