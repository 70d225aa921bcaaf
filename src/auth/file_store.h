// The credential store over the credential file (credential_file.h).
//
// The whole document is read once when the store is built and held in
// memory; every lookup is served from there (the environment first, for API
// keys). Every change is a locked read-modify-write of the file:
//
//   1. take the advisory lock on "<file>.lock" beside the file, so that
//      other processes sharing the home (a `tui` child, another server)
//      write one at a time;
//   2. read the file again (another process may have changed it since), and
//      apply the change to what is on disk;
//   3. write the whole document to "<name>.yaml.tmp" (mode 0600) and rename
//      it over the file; the file therefore always holds a whole document.
//
// The in-memory document takes the change even when the write fails (a
// later lookup in this process sees it; the file keeps the old content).
// A file that is readable or writable by group or others is refused when
// the store is built: secrets stay 0600.
//
// Mutations run on the blocking pool (they wait for the file lock and
// write the file); lookups never block and never suspend. Thread-safe:
// every operation may be called from any task at once. The blocking pool
// must outlive the store.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "async/runtime.h"
#include "auth/credential_file.h"
#include "base/result.h"
#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::auth {

// The credential file's default name in the home directory.
inline constexpr std::string_view kCredentialFileName = ".credentials.yaml";

// Keeps every key and token `doc` stores as a secret this process holds
// (base::hold_secret): API keys, API-key records, and the members of
// grants whose names look secret. read_file() does it for each file read.
void hold_stored_secrets(const CredentialDocument& doc);

// The same for the credential file at `path` that this process does not
// use (another brelm home's): its keys still count as held, so that none
// leaves in a fetched URL or shows in an error. Nothing when the file
// cannot be read as a regular file of a credential's size, or does not
// parse. Blocks on the file system.
void hold_secrets_of_file(const std::filesystem::path& path);

class FileCredentialStore final : public cred::CredentialStore,
                                  public std::enable_shared_from_this<FileCredentialStore> {
 public:
  // A store over `path`: the empty document when the file's status cannot
  // be read (it does not exist yet), else the file's document or the
  // failure of read_file(). Blocks on the file system (start-up code).
  static base::Result<std::shared_ptr<FileCredentialStore>, llm::AuthError> open(
      std::filesystem::path path, async::BlockingPool& blocking);

  // Reads and checks one credential file: TokenFileRead (source the path)
  // with the system's error, "insecure permissions 0o644 — group/other
  // readable; run `chmod 600` on the credentials file", or "malformed
  // YAML: <reader's message>". Blocks on the file system.
  static base::Result<CredentialDocument, llm::AuthError> read_file(
      const std::filesystem::path& path);

  // Environment variable of the name (set, UTF-8, not empty), else the
  // file's non-empty key of the name.
  Async<std::optional<std::string>> resolve(const cred::CredentialRef& ref) override;
  Async<std::optional<cred::CredentialSource>> describe(const cred::CredentialRef& ref) override;
  // Refused when the secret is empty or the environment shadows the name.
  Async<base::Status> set(const cred::CredentialRef& ref, std::string secret) override;
  // Refused when the environment shadows the name; rewrites the file even
  // when the name was not stored.
  Async<base::Status> unset(const cred::CredentialRef& ref) override;
  Async<std::vector<std::string>> list_api_keys() override;
  Async<std::optional<cred::CredentialRecord>> read_record(const cred::CredentialKey& key) override;
  Async<std::optional<cred::CredentialKind>> describe_record(const cred::CredentialKey& key) override;
  // Scopes user, llm, mcp, app; ids in byte order inside each.
  Async<std::vector<cred::CredentialRecordInfo>> list_records() override;
  // The update runs under the store's write lock (it must not call back
  // into the store) and sees the record as the file holds it now. An update
  // that leaves things as they are (nothing to nothing) writes nothing.
  Async<base::Expected<std::optional<cred::CredentialRecord>>> modify_record(
      const cred::CredentialKey& key, cred::RecordUpdate update) override;
  // Rewrites the file even when the record was absent.
  Async<base::Status> delete_record(const cred::CredentialKey& key) override;

  // Takes in what another process wrote since this store last read or
  // wrote the file (one status query when nothing changed). The refresh of
  // an OAuth grant calls it before deciding to refresh, so that a token
  // rotated by another process is used rather than refreshed again. A file
  // that cannot be read leaves the memory as it is.
  Async<void> reload();

  const std::filesystem::path& path() const { return path_; }

 private:
  // The identity of the file's content as last seen.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  // Applies a change to the document; false: nothing to write.
  using Change = std::function<bool(CredentialDocument&)>;

  FileCredentialStore(std::filesystem::path path, CredentialDocument doc,
                      std::optional<Stamp> stamp, async::BlockingPool& blocking);
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
  // Blocking: the locked read-modify-write.
  base::Status mutate_blocking(const Change& change);
  Async<base::Status> mutate(Change change);

  const std::filesystem::path path_;
  async::BlockingPool& blocking_;
  std::mutex write_mu_;  // one writer of this store at a time; taken first
  mutable std::shared_mutex mu_;  // guards document_ and stamp_
  CredentialDocument document_;
  std::optional<Stamp> stamp_;
};

// The process's store: the configured file (`credentials.store.path`, as
// written, relative to the working directory) or ".credentials.yaml" in
// `home`. Blocks on the file system, like open().
base::Result<std::shared_ptr<cred::CredentialStore>, llm::AuthError> build_credential_store(
    const std::optional<std::filesystem::path>& configured, const std::filesystem::path& home,
    async::BlockingPool& blocking);

}  // namespace brelm::auth
