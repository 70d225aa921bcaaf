/*
 * Serves credentials from an in-memory document and keeps it in step with the credential file.
 * Lookups take mu_ shared and read document_, with the environment consulted first for API keys.
 * Changes go through mutate to a pool thread, where mutate_blocking re-reads the file, applies the
 * change, publishes the result in memory and then replaces the file. stamp_ identifies the file
 * state last loaded or written, and reload compares against it. write_mu_ is taken before mu_, and
 * mu_ is not held during file access, so lookups do not wait for the disk.
 */
#include "auth/file_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/held_secrets.h"
#include "base/file_lock.h"
#include "base/io_error.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "log/log.h"

namespace brelm::auth {

namespace {

constexpr std::string_view kTarget = "auth::credential_store";
// A credential file holds a few keys and grants; anything near this size is
// not one.
constexpr uint64_t kMaxFileBytes = 4 << 20;

using llm::AuthError;

// The environment's value of a reference: set, UTF-8 and not empty.
std::optional<std::string> env_value(const std::string& name) {
  // An empty name or one with '=' cannot name an environment variable, so the lookup is not tried.
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  // A variable set to "" counts as unset: it neither hides a stored key nor blocks set() and
  // unset().
  if (v == nullptr || *v == '\0' || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Refusal text for set() and unset(): resolve() prefers the environment, so changing the stored
// key would have no visible effect while the variable is set.
std::string shadow_message(const std::string& name) {
  return fmt::format("launch environment shadows '{}'; clear the env var first", name);
}

cred::CredentialKind kind_of(const cred::CredentialRecord& r) {
  return std::holds_alternative<cred::GrantRecord>(r) ? cred::CredentialKind::kGrant
                                                      : cred::CredentialKind::kApiKey;
}

// Only the message survives the conversion; the AuthError's kind is lost to the caller.
base::Error failure(const AuthError& e) { return base::Error(e.message()); }

}  // namespace

// Compared field by field because timespec has no operator==. Device and inode are included so
// that a file swapped in by rename is noticed even when size and time match.
bool FileCredentialStore::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

FileCredentialStore::FileCredentialStore(std::filesystem::path path, CredentialDocument doc,
                                         std::optional<Stamp> stamp, async::BlockingPool& blocking)
    : path_(std::move(path)), blocking_(blocking), document_(std::move(doc)), stamp_(stamp) {}

// Any failure of stat gives nullopt, not just a missing file. Symbolic links are followed, so the
// stamp describes the target.
std::optional<FileCredentialStore::Stamp> FileCredentialStore::stamp_of(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

namespace {

// The tokens and client secrets of a grant: its string members whose
// names look secret ("access_token", "client_secret"), at any depth.
void hold_grant_secrets(const json::Value& v) {
  // For {issuer: {client_secret: x}} the outer member is no string and is only descended into; the
  // inner one is held. Array elements have no name, so just the objects inside an array can
  // contribute.
  if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) {
      if (member.is_string() && base::looks_secret(name)) base::hold_secret(member.as_string());
      hold_grant_secrets(member);
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) hold_grant_secrets(e);
  }
}

}  // namespace

// Every key the file stores is a secret this process holds: a fetch that
// would carry one out asks first, and no error text shows one.
void hold_stored_secrets(const CredentialDocument& doc) {
  for (const auto& [name, key] : doc.api_keys) base::hold_secret(key);
  for (const RecordMap* scope : {&doc.user, &doc.llm, &doc.mcp, &doc.app}) {
    for (const auto& [name, record] : *scope) {
      if (const auto* key = std::get_if<cred::ApiKeyRecord>(&record)) {
        // The key of an API-key record is optional; a record without one adds nothing here.
        if (key->key) base::hold_secret(*key->key);
      } else {
        hold_grant_secrets(std::get<cred::GrantRecord>(record).payload);
      }
    }
  }
}

// Best effort, without a store: a file that cannot be read or parsed holds nothing and reports
// nothing.
void hold_secrets_of_file(const std::filesystem::path& path) {
  auto text = base::read_text_file(path, kMaxFileBytes);
  if (!text) return;
  auto doc = read_credential_document(*text);
  if (doc) hold_stored_secrets(*doc);
}

// Checks run from cheap to costly: status, permissions, content, syntax. Each failure carries the
// same kind and the displayed path, and the secrets are held before the caller gets the document.
base::Result<CredentialDocument, AuthError> FileCredentialStore::read_file(
    const std::filesystem::path& path) {
  const std::string shown = base::display_path(path);
  auto fail = [&](std::string detail) {
    return base::Fail(AuthError{AuthError::Kind::kTokenFileRead, shown, std::move(detail)});
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  // 077 selects all group and other bits: 0644 leaves 044 and is refused, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format(
        "insecure permissions 0o{:o} \u2014 group/other readable; run `chmod 600` on the "
        "credentials file",
        st.st_mode & 0777));
  }
  auto text = base::read_text_file(path, kMaxFileBytes);
  if (!text) return fail(text.error().message);
  auto doc = read_credential_document(*text);
  if (!doc) return fail(fmt::format("malformed YAML: {}", doc.error()));
  hold_stored_secrets(*doc);
  return std::move(*doc);
}

base::Result<std::shared_ptr<FileCredentialStore>, AuthError> FileCredentialStore::open(
    std::filesystem::path path, async::BlockingPool& blocking) {
  CredentialDocument doc;
  // The stamp is taken before the content. If the file is replaced in between, the stored stamp is
  // the older one and the next reload reads again; the other order would hide that change. Without
  // a stamp the store starts empty and no file is created.
  const std::optional<Stamp> stamp = stamp_of(path);
  if (stamp) {
    auto read = read_file(path);
    if (!read) return base::Fail(std::move(read).error());
    doc = std::move(*read);
  }
  // Ownership by shared_ptr is required: mutate and reload call shared_from_this.
  return std::shared_ptr<FileCredentialStore>(
      new FileCredentialStore(std::move(path), std::move(doc), stamp, blocking));
}

base::Result<std::shared_ptr<cred::CredentialStore>, AuthError> build_credential_store(
    const std::optional<std::filesystem::path>& configured, const std::filesystem::path& home,
    async::BlockingPool& blocking) {
  // A configured path replaces the default entirely; `home` is then not used.
  std::filesystem::path path = configured ? *configured : home / kCredentialFileName;
  auto store = FileCredentialStore::open(std::move(path), blocking);
  if (!store) return base::Fail(std::move(store).error());
  return std::shared_ptr<cred::CredentialStore>(std::move(*store));
}

// ---- mutations ----------------------------------------------------------------

base::Status FileCredentialStore::mutate_blocking(const Change& change) {
  // Serialises the writers of this process, while the file lock below does so between processes.
  // Both are held until return, so re-reading, changing and replacing form one step.
  std::lock_guard writer(write_mu_);
  // Without the lock's directory there is nothing on disk to share; the
  // write below then fails with the system's error.
  auto lock = base::FileLock::acquire(credential_lock_path(path_));
  if (!lock) {
    BRELM_WARN(kTarget, "could not take the credential file lock -- writing without it",
               {{"path", base::display_path(path_)}, {"error", lock.error().message}});
  }

  CredentialDocument doc;
  std::optional<AuthError> reread_error;
  {
    std::shared_lock r(mu_);
    // The memory copy is the base only when the file is absent or does not read. After a deletion,
    // the next writing change thus recreates the file with everything still loaded.
    doc = document_;
  }
  std::optional<Stamp> on_disk = stamp_of(path_);
  if (on_disk) {
    // Another process may have written since: change what the file holds.
    auto fresh = read_file(path_);
    if (fresh) {
      doc = std::move(*fresh);
    } else {
      reread_error = std::move(fresh).error();
    }
  }
  // Runs on a private copy without mu_, so lookups keep seeing the old document until the swap
  // below.
  const bool write = change(doc);
  {
    std::unique_lock w(mu_);
    // Published before the write and even when `write` is false: other processes' changes arrive
    // this way, and a failed write still leaves the change in memory.
    document_ = doc;
    // After a failed re-read the old stamp stays, because the document in memory did not come from
    // the file as it is now.
    if (on_disk && !reread_error) stamp_ = on_disk;
  }
  if (!write) return {};
  // A file that no longer reads is not overwritten: whatever it holds may
  // be someone's edit in progress. The change lives in memory meanwhile.
  if (reread_error) return base::Fail(failure(*reread_error));

  const std::string shown = base::display_path(path_);
  auto text = write_credential_document(doc);
  if (!text) {
    return base::Fail(failure(AuthError{AuthError::Kind::kRefreshFailed, shown,
                                        fmt::format("YAML serialize: {}", text.error())}));
  }
  base::ReplaceOptions options;
  // read_file refuses any group or other bits, so a wider mode would make the file unreadable to
  // the store itself.
  options.mode = 0600;
  auto replaced = base::replace_file(path_, credential_temp_path(path_), *text, options);
  if (!replaced) {
    return base::Fail(
        failure(AuthError{AuthError::Kind::kRefreshFailed, shown, replaced.error().message}));
  }
  // Records the store's own write, so that reload does not take it for a foreign change.
  std::optional<Stamp> written = stamp_of(path_);
  std::unique_lock w(mu_);
  stamp_ = written;
  return {};
}

FileCredentialStore::Async<base::Status> FileCredentialStore::mutate(Change change) {
  auto self = shared_from_this();  // the job may outlive a cancelled caller
  // The job owns both the store and the change and refers to nothing in the coroutine frame, which
  // may be gone before it runs.
  auto job = [self, change = std::move(change)] { return self->mutate_blocking(change); };
  base::Status st = co_await blocking_.spawn_blocking(std::move(job));
  co_return st;
}

FileCredentialStore::Async<void> FileCredentialStore::reload() {
  auto self = shared_from_this();
  auto job = [self] {
    std::optional<Stamp> now = stamp_of(self->path_);
    {
      std::shared_lock r(self->mu_);
      // A missing file keeps what is loaded, and an equal stamp means there is nothing new.
      if (!now || now == self->stamp_) return;
    }
    // Keeps a reload from falling between a mutation's publishing and its file write, where it
    // would put the old content back. `now` predates this wait; if a mutation finished meanwhile,
    // the stamp stored below is older than the content and the next reload reads once more.
    std::lock_guard writer(self->write_mu_);
    auto fresh = read_file(self->path_);
    if (!fresh) {
      BRELM_WARN(kTarget, "credential file changed but cannot be read -- keeping what is loaded",
                 {{"error", fresh.error().message()}});
      // stamp_ is left alone, so the next reload tries the file again.
      return;
    }
    std::unique_lock w(self->mu_);
    self->document_ = std::move(*fresh);
    self->stamp_ = now;
  };
  co_await blocking_.spawn_blocking(std::move(job));
}

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.

// ---- the ten operations -------------------------------------------------------------

FileCredentialStore::Async<std::optional<std::string>> FileCredentialStore::resolve(
    const cred::CredentialRef& ref) {
  if (auto v = env_value(ref.name)) co_return v;
  // No co_await may follow while this lock is held: the coroutine could resume on another thread,
  // and a shared_mutex must be released by the thread that locked it. The other lookups rely on
  // the same rule.
  std::shared_lock r(mu_);
  auto it = document_.api_keys.find(ref.name);
  if (it == document_.api_keys.end() || it->second.empty()) co_return std::nullopt;
  co_return it->second;
}

FileCredentialStore::Async<std::optional<cred::CredentialSource>> FileCredentialStore::describe(
    const cred::CredentialRef& ref) {
  if (env_value(ref.name)) co_return cred::CredentialSource::kEnv;
  std::shared_lock r(mu_);
  auto it = document_.api_keys.find(ref.name);
  // The same tests in the same order as resolve(), so a source is named exactly when a value would
  // be found.
  if (it == document_.api_keys.end() || it->second.empty()) co_return std::nullopt;
  co_return cred::CredentialSource::kStore;
}

FileCredentialStore::Async<base::Status> FileCredentialStore::set(const cred::CredentialRef& ref,
                                                                  std::string secret) {
  // resolve() treats an empty stored value as absent, so storing one would look like success and
  // yield nothing.
  if (secret.empty()) {
    co_return base::Fail(base::Error("empty value cannot be stored; remove the key instead"));
  }
  if (env_value(ref.name)) co_return base::Fail(base::Error(shadow_message(ref.name)));
  // Name and secret are captured by value because the change runs later on a pool thread.
  Change change = [name = ref.name, secret = std::move(secret)](CredentialDocument& d) {
    d.api_keys.insert_or_assign(name, secret);
    return true;
  };
  base::Status st = co_await mutate(std::move(change));
  co_return st;
}

FileCredentialStore::Async<base::Status> FileCredentialStore::unset(const cred::CredentialRef& ref) {
  if (env_value(ref.name)) co_return base::Fail(base::Error(shadow_message(ref.name)));
  Change change = [name = ref.name](CredentialDocument& d) {
    d.api_keys.erase(name);
    // Asks for a write even when the name was not stored.
    return true;
  };
  base::Status st = co_await mutate(std::move(change));
  co_return st;
}

FileCredentialStore::Async<std::vector<std::string>> FileCredentialStore::list_api_keys() {
  std::vector<std::string> out;
  std::shared_lock r(mu_);
  // Lists stored names only, in byte order; variables of the environment do not appear, and a name
  // with an empty value does, although resolve() finds nothing for it.
  for (const auto& [name, secret] : document_.api_keys) out.push_back(name);
  co_return out;
}

FileCredentialStore::Async<std::optional<cred::CredentialRecord>> FileCredentialStore::read_record(
    const cred::CredentialKey& key) {
  std::shared_lock r(mu_);
  const RecordMap& m = document_.scope(key.scope);
  auto it = m.find(key.id);
  if (it == m.end()) co_return std::nullopt;
  // The record is copied while the lock is still held, so later changes do not affect the caller's
  // value.
  co_return it->second;
}

FileCredentialStore::Async<std::optional<cred::CredentialKind>>
FileCredentialStore::describe_record(const cred::CredentialKey& key) {
  std::shared_lock r(mu_);
  const RecordMap& m = document_.scope(key.scope);
  auto it = m.find(key.id);
  if (it == m.end()) co_return std::nullopt;
  co_return kind_of(it->second);
}

FileCredentialStore::Async<std::vector<cred::CredentialRecordInfo>>
FileCredentialStore::list_records() {
  std::vector<cred::CredentialRecordInfo> out;
  std::shared_lock r(mu_);
  // Same scope order as in the file; within a scope the map yields ids in byte order.
  for (auto scope : {cred::CredentialScope::kUser, cred::CredentialScope::kLlm,
                     cred::CredentialScope::kMcp, cred::CredentialScope::kApp}) {
    for (const auto& [id, record] : document_.scope(scope)) {
      out.push_back({cred::CredentialKey{id, scope}, kind_of(record)});
    }
  }
  co_return out;
}

FileCredentialStore::Async<base::Expected<std::optional<cred::CredentialRecord>>>
FileCredentialStore::modify_record(const cred::CredentialKey& key, cred::RecordUpdate update) {
  // Filled on the pool thread, read after the job has finished.
  auto result = std::make_shared<base::Expected<std::optional<cred::CredentialRecord>>>(
      std::optional<cred::CredentialRecord>());
  // `result` is shared rather than captured by reference, since a cancelled caller's frame can
  // vanish while the job still writes to it.
  Change change = [key, update = std::move(update), result](CredentialDocument& d) {
    RecordMap& m = d.scope(key.scope);
    auto it = m.find(key.id);
    std::optional<cred::CredentialRecord> current;
    if (it != m.end()) current = it->second;
    const bool existed = current.has_value();
    // Called with write_mu_ held, so `update` must not wait for another change to this store: that
    // change would need the same mutex.
    auto next = update(std::move(current));
    if (!next) {
      *result = base::Fail(std::move(next).error());
      // Not a failure for mutate, which then returns success; the update's error reaches the
      // caller through `result`.
      return false;
    }
    *result = *next;
    // `result` took its copy above, before the record is moved into the map; swapping the two
    // would hand the caller a moved-from record.
    if (*next) {
      m.insert_or_assign(key.id, std::move(**next));
      return true;
    }
    // Absent before and after: the file is not rewritten. An existing record with an empty answer
    // is erased and written.
    if (!existed) return false;
    m.erase(key.id);
    return true;
  };
  base::Status st = co_await mutate(std::move(change));
  // A failed write takes precedence over `result`, even though the change is already visible in
  // memory.
  if (!st) co_return base::Fail(std::move(st).error());
  co_return std::move(*result);
}

FileCredentialStore::Async<base::Status> FileCredentialStore::delete_record(
    const cred::CredentialKey& key) {
  // Erasing an unknown id does nothing to the map, yet the file is still rewritten.
  Change change = [key](CredentialDocument& d) {
    d.scope(key.scope).erase(key.id);
    return true;
  };
  base::Status st = co_await mutate(std::move(change));
  co_return st;
}

}  // namespace brelm::auth
