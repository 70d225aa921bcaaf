/*
 * Edits the settings file by reading the whole document, changing the tree in memory and replacing
 * the file in one step. The methods of SettingsFile build their new node first and then pass a
 * callback to edit, which holds a process-wide mutex and a lock file around the read, the change
 * and the write. A callback returns whether it changed something; false or an error leaves the
 * file untouched. It can run twice, so it must reset what it reports through captured variables.
 * LocalSettingsWriter offers the same operations as coroutines that run them on a blocking pool.
 */
#include "settings/writer.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/private_file.h"
#include "base/file_lock.h"
#include "base/text_file.h"
#include "settings/detail/files.h"
#include "settings/emitters.h"

namespace brelm::settings {

namespace fs = std::filesystem;

// ---- errors -------------------------------------------------------------------

SettingsWriterError SettingsWriterError::io(fs::path path, const base::IoError& cause) {
  // The message is formatted before the path is moved into the error, since a moved-from path
  // would no longer name the file.
  SettingsWriterError e;
  e.message = fmt::format("io error on {}: {}", base::display_path(path), cause.message);
  e.kind = Kind::kIo;
  e.path = std::move(path);
  e.source = cause.message;
  e.os_code = cause.code;
  return e;
}

SettingsWriterError SettingsWriterError::unparsable(fs::path path, std::string cause) {
  SettingsWriterError e;
  e.message = fmt::format("settings file {} does not parse (refusing to overwrite): {}",
                          base::display_path(path), cause);
  e.kind = Kind::kUnparsable;
  e.path = std::move(path);
  e.source = std::move(cause);
  return e;
}

// Also used with an empty path for sections inside the document; only a wrong root kind is
// reported with the file's path.
SettingsWriterError SettingsWriterError::not_a_mapping(fs::path path) {
  SettingsWriterError e;
  e.message = fmt::format("settings file {} root is not a mapping", base::display_path(path));
  e.kind = Kind::kNotAMapping;
  e.path = std::move(path);
  return e;
}

SettingsWriterError SettingsWriterError::serialize(std::string cause) {
  SettingsWriterError e;
  e.message = "failed to serialize settings: " + cause;
  e.kind = Kind::kSerialize;
  e.source = std::move(cause);
  return e;
}

SettingsWriterError SettingsWriterError::entry_not_a_mapping(std::string entry) {
  SettingsWriterError e;
  e.message = fmt::format("serialized entry for '{}' is not a mapping", entry);
  e.kind = Kind::kEntryNotAMapping;
  e.entry = std::move(entry);
  return e;
}

// Shows the kind and its fields in one line, with quotes and backslashes escaped. A serialize
// error whose source is bad "x" becomes Serialize("bad \"x\"").
std::string SettingsWriterError::debug_string() const {
  auto q = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (kind) {
    case Kind::kIo:
      return fmt::format("Io {{ path: {}, source: {} }}", q(base::display_path(path)), q(source));
    case Kind::kUnparsable:
      return fmt::format("Unparsable {{ path: {}, source: {} }}", q(base::display_path(path)),
                         q(source));
    case Kind::kNotAMapping:
      return fmt::format("NotAMapping {{ path: {} }}", q(base::display_path(path)));
    case Kind::kSerialize:
      return fmt::format("Serialize({})", q(source));
    case Kind::kEntryNotAMapping:
      return fmt::format("EntryNotAMapping {{ entry: {} }}", q(entry));
  }
  // Reached only if kind holds a value that is none of the cases above.
  return message;
}

// ---- the edit frame ---------------------------------------------------------------

namespace {

// Edits of every settings file in this process run one at a time; the
// file lock does the same across processes. Held only on blocking-pool
// threads (or by blocking callers), never across a suspension.
std::mutex& process_edit_mutex() {
  static std::mutex mu;
  return mu;
}

// Despite the name, the root may be of any kind here; edit checks that it is a mapping. A parse
// failure is an error and not an empty document, otherwise the next write would wipe out what the
// user had.
WriterResult<yaml::Value> read_settings_mapping(const fs::path& path) {
  // A file whose metadata cannot be had is taken for an empty document.
  if (!detail::can_stat(path)) return yaml::Value::empty_mapping();
  auto text = base::read_text_file(path);
  if (!text) return base::Fail(SettingsWriterError::io(path, text.error()));
  auto value = yaml::load_value(*text);
  if (!value) return base::Fail(SettingsWriterError::unparsable(path, value.error().display()));
  return std::move(*value);
}

// The temporary name is fixed for each settings file, so two writers at once would collide on it;
// the locks held by edit prevent that. Mode 0600 keeps the file readable by its owner only.
WriterResult<void> write_file_atomically(const fs::path& path, const fs::path& temp,
                                         std::string_view text) {
  base::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = false;  // a temporary left by a crash is reused
  options.sync = true;
  auto r = base::replace_file(path, temp, text, options);
  if (r) return {};
  const base::ReplaceError& e = r.error();
  return base::Fail(
      SettingsWriterError::io(e.step == base::ReplaceStep::kRename ? path : temp, e));
}

// An existing directory is no error, so this can be called before each write. A bare file name has
// no parent and needs nothing created.
WriterResult<void> create_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::Fail(SettingsWriterError::io(path, base::IoError(ec.message(), ec.value())));
  return {};
}

// The mapping under `key` (appended empty when absent), looked through
// tags; NotAMapping with an empty path when it has another kind.
WriterResult<yaml::Mapping*> ensure_section_mapping(yaml::Mapping& parent, std::string_view key) {
  yaml::Value* v = parent.find(key);
  if (!v) v = parent.insert(key, yaml::Value::empty_mapping()).first;
  yaml::Value& inner = v->untagged();
  if (!inner.is_mapping()) return base::Fail(SettingsWriterError::not_a_mapping({}));
  return &inner.as_mapping();
}

// A mapping (through tags) under `key`, or null.
yaml::Mapping* find_mapping(yaml::Mapping& parent, std::string_view key) {
  yaml::Value* v = parent.find(key);
  if (!v || !v->untagged().is_mapping()) return nullptr;
  return &v->untagged().as_mapping();
}

// Null and empty strings do not count as empty containers, so pruning leaves them in place.
bool is_empty_container(const yaml::Value& v) {
  const yaml::Value& u = v.untagged();
  return (u.is_mapping() && u.as_mapping().empty()) ||
         (u.is_sequence() && u.as_sequence().empty());
}

// Drops the child a removal left empty, then the section when nothing else
// is in it.
void prune_empty_section(yaml::Mapping& root, std::string_view section, std::string_view child) {
  yaml::Mapping* s = find_mapping(root, section);
  if (!s) return;
  if (const yaml::Value* c = s->find(child); c && is_empty_container(*c)) s->remove(child);
  if (s->empty()) root.remove(section);
}

// An item that is not a mapping, or whose id is not a string, never matches and so survives every
// upsert and delete: `id: 7` is not the id "7".
bool provider_matches(const yaml::Value& item, std::string_view id) {
  const yaml::Value& u = item.untagged();
  if (!u.is_mapping()) return false;
  const yaml::Value* v = u.as_mapping().find("id");
  return v && v->untagged().is_string() && v->untagged().as_string() == id;
}

// Removes the matching items, keeping the others in order; returns how many.
size_t remove_providers(yaml::Sequence& items, std::string_view id) {
  size_t before = items.size();
  std::erase_if(items, [&](const yaml::Value& v) { return provider_matches(v, id); });
  return before - items.size();
}

// Lets callers reject a node of the wrong shape before edit takes any lock or touches the file.
WriterResult<yaml::Value> checked_entry(yaml::Value built, std::string_view entry_name) {
  if (!built.untagged().is_mapping()) {
    return base::Fail(SettingsWriterError::entry_not_a_mapping(std::string(entry_name)));
  }
  return built;
}

}  // namespace

SettingsFile::SettingsFile(fs::path path) : path_(std::move(path)) {}

// Both side files sit next to the settings file, which keeps the final rename within one
// directory.
fs::path SettingsFile::temp_path() const { return detail::with_suffix(path_, ".tmp"); }
fs::path SettingsFile::lock_path() const { return detail::with_suffix(path_, ".lock"); }

// Runs at most two rounds. If the lock file cannot exist yet for want of a directory, the first
// round works without a lock and only finds out whether there is anything to write; if so, the
// directory is created and the second round reads and applies again under the lock. A no-op edit
// therefore creates no directory.
WriterResult<void> SettingsFile::edit(
    const std::function<WriterResult<bool>(yaml::Mapping& root)>& apply) {
  // Taken before the file lock and kept across both rounds, so other threads of this process wait
  // here until the whole edit is over.
  std::lock_guard process_lock(process_edit_mutex());
  for (int attempt = 0;; ++attempt) {
    // The result has two levels: an error means locking failed, while a success holding no lock
    // means the directory is missing. The lock lives until the end of the round, so it covers the
    // read as well as the write.
    auto lock = base::FileLock::acquire(lock_path());
    if (!lock) return base::Fail(SettingsWriterError::io(lock_path(), lock.error()));
    if (!*lock && attempt > 0) {
      // The directory was created a moment ago and is gone again.
      return base::Fail(SettingsWriterError::io(lock_path(), base::io_error("", ENOENT)));
    }

    auto doc = read_settings_mapping(path_);
    if (!doc) return base::Fail(std::move(doc).error());
    // A reference into doc, so what apply changes is what gets serialized below, including a tag
    // on the root if there is one.
    yaml::Value& root = doc->untagged();
    if (!root.is_mapping()) return base::Fail(SettingsWriterError::not_a_mapping(path_));

    auto changed = apply(root.as_mapping());
    if (!changed) return base::Fail(std::move(changed).error());
    // Returning before serialization keeps the file's bytes and timestamps as they are when
    // nothing changed.
    if (!*changed) return {};

    if (!*lock) {
      // No directory yet, so no lock file: create the directory and run the
      // whole cycle again under the lock, in case another process wrote
      // the file in the meantime.
      if (auto st = create_parent(path_); !st) return st;
      continue;
    }
    // Serializing to memory first means that a failure here leaves both the settings file and the
    // temporary untouched.
    auto text = write_settings_yaml(*doc);
    if (!text) return base::Fail(SettingsWriterError::serialize(text.error().display()));
    if (auto st = create_parent(path_); !st) return st;
    return write_file_atomically(path_, temp_path(), *text);
  }
}

// Replaces an entry of the same name as a whole, so keys that only the old entry had are gone.
WriterResult<void> SettingsFile::upsert_mcp_server(std::string_view name,
                                                   const config::McpServerConfig& entry) {
  auto node = checked_entry(write_mcp_server_config(entry), name);
  if (!node) return base::Fail(std::move(node).error());
  return edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    auto mcp = ensure_section_mapping(root, "mcp");
    if (!mcp) return base::Fail(std::move(mcp).error());
    auto servers = ensure_section_mapping(**mcp, "servers");
    if (!servers) return base::Fail(std::move(servers).error());
    (*servers)->insert(name, *node);
    return true;
  });
}

WriterResult<bool> SettingsFile::delete_mcp_server(std::string_view name) {
  bool removed = false;
  auto st = edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    // Cleared on each run: a first round may have set it, and the second may find that another
    // process has already removed the entry.
    removed = false;
    yaml::Mapping* mcp = find_mapping(root, "mcp");
    yaml::Mapping* servers = mcp ? find_mapping(*mcp, "servers") : nullptr;
    // A missing section and a missing name both end here as "nothing removed", with no write.
    if (!servers || !servers->remove(name)) return false;
    prune_empty_section(root, "mcp", "servers");
    removed = true;
    return true;
  });
  if (!st) return base::Fail(std::move(st).error());
  return removed;
}

// Returns true only if the file was written. False covers both an unknown server and one that
// already has the wanted value, so callers cannot tell these apart from the result.
WriterResult<bool> SettingsFile::set_mcp_enabled(std::string_view name, bool enabled) {
  bool written = false;
  auto st = edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    written = false;
    yaml::Mapping* mcp = find_mapping(root, "mcp");
    yaml::Mapping* servers = mcp ? find_mapping(*mcp, "servers") : nullptr;
    yaml::Value* entry = servers ? servers->find(name) : nullptr;
    if (!entry) return false;
    yaml::Value& e = entry->untagged();
    if (!e.is_mapping()) {
      return base::Fail(SettingsWriterError::entry_not_a_mapping(std::string(name)));
    }
    // An entry without the key is not taken to have the wanted value; the key is then written out
    // explicitly.
    if (const yaml::Value* cur = e.as_mapping().find("enabled"); cur && *cur == yaml::Value(enabled)) {
      return false;
    }
    e.as_mapping().insert("enabled", enabled);
    written = true;
    return true;
  });
  if (!st) return base::Fail(std::move(st).error());
  return written;
}

// Returns true if no provider had this id before, and false if one was replaced.
WriterResult<bool> SettingsFile::upsert_llm_provider(const config::ProviderProfile& profile) {
  auto node = checked_entry(write_provider_profile(profile), profile.id);
  if (!node) return base::Fail(std::move(node).error());
  bool created = false;
  auto st = edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    auto llm = ensure_section_mapping(root, "llm");
    if (!llm) return base::Fail(std::move(llm).error());
    yaml::Value* providers = (*llm)->find("providers");
    if (!providers) providers = (*llm)->insert("providers", yaml::Value::empty_sequence()).first;
    yaml::Value& list = providers->untagged();
    // A `providers` value of another kind is refused and not replaced, so whatever the user put
    // there is kept.
    if (!list.is_sequence()) return base::Fail(SettingsWriterError::not_a_mapping({}));
    // Removes every item with this id, so duplicates collapse into one. The new profile goes to
    // the end: replacing a in [a, b] gives [b, a].
    created = remove_providers(list.as_sequence(), profile.id) == 0;
    list.as_sequence().push_back(*node);
    return true;
  });
  if (!st) return base::Fail(std::move(st).error());
  return created;
}

WriterResult<bool> SettingsFile::delete_llm_provider(std::string_view id) {
  bool removed = false;
  auto st = edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    removed = false;
    yaml::Mapping* llm = find_mapping(root, "llm");
    yaml::Value* providers = llm ? llm->find("providers") : nullptr;
    if (!providers || !providers->untagged().is_sequence()) return false;
    // Returning before the prune means that an empty list already in the file is left alone when
    // no item matched.
    if (remove_providers(providers->untagged().as_sequence(), id) == 0) return false;
    prune_empty_section(root, "llm", "providers");
    removed = true;
    return true;
  });
  if (!st) return base::Fail(std::move(st).error());
  return removed;
}

// Without a selection the default is cleared. An `llm` section of the wrong kind then counts as
// nothing to clear, whereas setting a default reports it as an error.
WriterResult<void> SettingsFile::set_default_model(
    const std::optional<config::ModelSelection>& selection) {
  std::optional<yaml::Value> node;
  if (selection) {
    auto built = checked_entry(write_model_selection(*selection), "llm.default");
    if (!built) return base::Fail(std::move(built).error());
    node = std::move(*built);
  }
  return edit([&](yaml::Mapping& root) -> WriterResult<bool> {
    yaml::Mapping* llm = find_mapping(root, "llm");
    const yaml::Value* current = llm ? llm->find("default") : nullptr;
    if (!node) {
      if (!current) return false;
      // llm cannot be null here, because current was found through it.
      llm->remove("default");
      if (llm->empty()) root.remove("llm");
      return true;
    }
    // Writing the same selection again is a no-op, so the file is not rewritten.
    if (current && *current == *node) return false;
    // Looked up again because llm is null when the section is missing; this call creates it.
    auto section = ensure_section_mapping(root, "llm");
    if (!section) return base::Fail(std::move(section).error());
    (*section)->insert("default", *node);
    return true;
  });
}

// ---- the async front ---------------------------------------------------------------

// The jobs are named locals rather than temporaries inside the co_await
// expression: g++ 12 mishandles the lifetime of such temporaries in
// coroutines.

LocalSettingsWriter::LocalSettingsWriter(fs::path path, async::BlockingPool& pool)
    : file_(std::make_shared<SettingsFile>(std::move(path))), pool_(pool) {}

// Arguments are taken by value so that they live in the coroutine frame and do not dangle if the
// caller's objects are gone by the time the body runs.
boost::asio::awaitable<WriterResult<void>> LocalSettingsWriter::upsert_mcp_server(
    std::string name, config::McpServerConfig entry) {
  // The job holds its own shared pointer to the settings file, so a job in progress stays valid
  // even if this writer is destroyed. It captures nothing through `this`.
  auto job = [file = file_, name = std::move(name), entry = std::move(entry)] {
    return file->upsert_mcp_server(name, entry);
  };
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<WriterResult<bool>> LocalSettingsWriter::delete_mcp_server(
    std::string name) {
  auto job = [file = file_, name = std::move(name)] { return file->delete_mcp_server(name); };
  // The coroutine is suspended while the pool thread waits for the locks and the disk, so the
  // executor's own thread is not blocked.
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<WriterResult<bool>> LocalSettingsWriter::set_mcp_enabled(std::string name,
                                                                                bool enabled) {
  // The flag is captured by copy, as a reference would tie the job to the coroutine frame.
  auto job = [file = file_, name = std::move(name), enabled] {
    return file->set_mcp_enabled(name, enabled);
  };
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<WriterResult<bool>> LocalSettingsWriter::upsert_llm_provider(
    config::ProviderProfile profile) {
  // The profile is moved into the job, which then owns the only copy needed to build the node on
  // the pool thread.
  auto job = [file = file_, profile = std::move(profile)] {
    return file->upsert_llm_provider(profile);
  };
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<WriterResult<bool>> LocalSettingsWriter::delete_llm_provider(
    std::string id) {
  // The true or false from the file's method comes back unchanged, so false still means that no
  // provider had this id.
  auto job = [file = file_, id = std::move(id)] { return file->delete_llm_provider(id); };
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<WriterResult<void>> LocalSettingsWriter::set_default_model(
    std::optional<config::ModelSelection> selection) {
  // An empty optional passes through as it is and clears the default.
  auto job = [file = file_, selection = std::move(selection)] {
    return file->set_default_model(selection);
  };
  auto r = co_await pool_.spawn_blocking(std::move(job));
  co_return r;
}

}  // namespace brelm::settings
