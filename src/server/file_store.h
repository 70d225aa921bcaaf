// Files that users attach to prompts: uploaded once, before the prompt is
// sent, and named by the prompt through a receipt id.
//
// FileStore is the interface the server's handlers use; one store per
// process, shared by every thread and task. LocalFileStore keeps uploads on
// disk, stored by content; InMemoryFileStore keeps them in memory, for when
// the disk store cannot be created.
//
// On disk (ROOT, normally "uploads" in the home directory; DIGEST the
// SHA-256 of a content in 64 lower-case hex digits, D2 its first two):
//   ROOT/objects/D2/DIGEST   the bytes; written whole to a fresh temporary
//                            and renamed into place, then made read-only
//                            (0400). Identical content is stored once.
//   ROOT/SDIR/RID.json       the receipt {"sha256","name","bytes"} (0600)
//   ROOT/SDIR/RID.binding    the key the receipt was bound to (0600)
// SDIR is the session id when is_safe_session_id() accepts it, else the
// shared "_unsafe_session_id". Directories are made 0700 as needed.
// Binding a receipt also publishes it as an attachment of its session
// (when the store has an attachments directory and both ids are safe):
//   ATTACHMENTS/SESSION/RID.json  the description (protocol::Attachment)
//   ATTACHMENTS/SESSION/RID.bin   the bytes: a hard link to the object, or
//                                 a copy where no link can be made
//
// The index (session id, receipt id) -> upload lives in memory and starts
// empty; it knows the uploads of this process only. `resolve` reads the
// disk alone, so receipts of earlier runs stay resolvable, and the disk
// pass of `cleanup` ages their receipt files by modification time. A
// receipt with a binding file is never swept.
//
// Every operation blocks on the file system: call it from the blocking
// pool (`rebase_path` runs inside SessionLogStore::rebase_file_refs, which
// its caller runs there too). Operations may run concurrently; one
// reader-writer lock guards the index (bind, retire and cleanup hold it
// alone for their whole work, files included). None of them fails but
// `upload`; the others answer nothing or skip what they cannot do.
// `remove_session` holds the lock alone and an upload holds it shared
// while it writes its content and its receipt and enters the receipt in
// the index, so a content another session is storing is never taken for
// one nobody names, and an upload of a session being removed is either
// removed with it, index entry included, or made after it, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/opened_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"

namespace brelm::server {

struct UploadReceipt {
  std::string receipt_id;  // a fresh random UUID, lower-case hyphenated
  std::string name;
  uint64_t bytes = 0;
  friend bool operator==(const UploadReceipt&, const UploadReceipt&) = default;
};

struct ResolvedUpload {
  std::string name;
  std::filesystem::path path;  // the stored content (no file for the memory store)
  uint64_t bytes = 0;
  friend bool operator==(const ResolvedUpload&, const ResolvedUpload&) = default;
};

// Not empty, no NUL, slash or backslash, and not "." or "..": a text that
// names exactly one directory entry. Judges session and receipt ids alike.
bool is_safe_session_id(std::string_view id);

// The directory that holds the receipts of sessions whose ids are not safe.
inline constexpr std::string_view kUnsafeSessionDir = "_unsafe_session_id";

class FileStore {
 public:
  virtual ~FileStore() = default;

  // Stores `data` for the session and hands out a new receipt. Without a
  // name the upload is named "file-" followed by its receipt id.
  virtual base::Result<UploadReceipt, base::IoError> upload(std::string_view session_id,
                                                            std::optional<std::string> name,
                                                            std::string data) = 0;
  // The upload a receipt names, for that session only; nothing for an
  // unknown receipt or one whose content is gone.
  virtual std::optional<ResolvedUpload> resolve(std::string_view session_id,
                                                std::string_view receipt_id) const = 0;
  // Marks the receipts as attached to `key` (a prompt's request id or a
  // queued item's id), which keeps them from every sweep.
  virtual void bind(std::string_view session_id, const std::vector<std::string>& receipt_ids,
                    std::string_view key) = 0;
  // Forgets the uploads of this process bound to `key`; files stay.
  virtual void retire(std::string_view session_id, std::string_view key) = 0;
  // Removes the session's unbound receipts older than `max_age_secs`
  // whole seconds; how many were chosen for removal.
  virtual uint64_t cleanup(std::string_view session_id, uint64_t max_age_secs) = 0;
  // `cleanup` of every session the store knows.
  virtual uint64_t cleanup_all(uint64_t max_age_secs) = 0;
  // Forgets every upload of the session, under each of the ids it may have
  // been addressed by, bound or not, and (the local store) removes its
  // receipts, bindings and published attachments, and every stored content
  // no receipt of another session still names: a session deleted takes its
  // files with it, and a session created again under its id finds none of
  // them.
  virtual void remove_session(const std::vector<std::string>& session_ids) = 0;
  // Where a file block recorded with `path` is now: the path itself while
  // it exists (links followed), else (the local store) where its receipt
  // now resolves; nothing when neither.
  virtual std::optional<std::filesystem::path> rebase_path(std::string_view session_id,
                                                           std::string_view receipt_id,
                                                           const std::filesystem::path& path) const;
};

namespace detail {

// One upload in a store's index.
struct StoredFile {
  std::string name;
  std::string data;  // the bytes in the memory store; empty on disk
  std::optional<std::string> binding;
  int64_t uploaded_at = 0;  // Unix seconds
};

struct IndexKey {
  std::string session_id;
  std::string receipt_id;
  friend bool operator==(const IndexKey&, const IndexKey&) = default;
};

struct IndexKeyHash {
  size_t operator()(const IndexKey& k) const noexcept;
};

using UploadIndex = std::unordered_map<IndexKey, StoredFile, IndexKeyHash>;

}  // namespace detail

struct LocalFileStoreOptions {
  std::filesystem::path root;         // created (0700, parents too) by open()
  std::filesystem::path attachments;  // empty: bind publishes no attachments
  std::shared_ptr<const base::Clock> clock = base::real_clock();
};

class LocalFileStore final : public FileStore {
 public:
  // Creates ROOT when missing; fails with the error of that creation.
  static base::Result<std::shared_ptr<LocalFileStore>, base::IoError> open(
      LocalFileStoreOptions options);

  base::Result<UploadReceipt, base::IoError> upload(std::string_view session_id,
                                                    std::optional<std::string> name,
                                                    std::string data) override;
  std::optional<ResolvedUpload> resolve(std::string_view session_id,
                                        std::string_view receipt_id) const override;
  void bind(std::string_view session_id, const std::vector<std::string>& receipt_ids,
            std::string_view key) override;
  void retire(std::string_view session_id, std::string_view key) override;
  uint64_t cleanup(std::string_view session_id, uint64_t max_age_secs) override;
  uint64_t cleanup_all(uint64_t max_age_secs) override;
  void remove_session(const std::vector<std::string>& session_ids) override;
  std::optional<std::filesystem::path> rebase_path(std::string_view session_id,
                                                   std::string_view receipt_id,
                                                   const std::filesystem::path& path) const override;

  // ROOT/objects/D2/DIGEST for a digest of exactly 64 characters of 0-9 and
  // a-f; nothing for anything else.
  std::optional<std::filesystem::path> object_path(std::string_view digest) const;
  // ROOT/SDIR/RID.json; nothing when the receipt id is not safe.
  std::optional<std::filesystem::path> receipt_path(std::string_view session_id,
                                                    std::string_view receipt_id) const;
  const std::filesystem::path& root() const { return options_.root; }

 private:
  explicit LocalFileStore(LocalFileStoreOptions options) : options_(std::move(options)) {}
  std::filesystem::path session_dir(std::string_view session_id) const;
  uint64_t cleanup_locked(std::string_view session_id, uint64_t max_age_secs, int64_t now);
  void publish_attachment(std::string_view session_id, std::string_view receipt_id) const;
  // Removes the stored contents that no receipt names, with mu_ held alone
  // (an upload holds it shared from its content to its receipt).
  void sweep_unnamed_objects_locked() const;
  // The stored object at `object`, opened once: a regular file that really
  // lies in the objects folder. Blocks.
  std::optional<base::OpenedFile> open_object(const std::filesystem::path& object) const;

  const LocalFileStoreOptions options_;
  mutable std::shared_mutex mu_;
  // Taken with mu_ shared: by uploads, to enter their receipts.
  std::mutex index_mu_;
  detail::UploadIndex index_;  // guarded by mu_ held alone, or shared with index_mu_
};

// The hook a session's log rebases the file references of its messages
// with (persistence::FileRefMap, the same type): each (session id, receipt
// id, recorded path) goes to `store`'s rebase_path and its answer comes
// back unchanged. Given to SessionLogStore::rebase_file_refs when a session
// becomes live; the store is shared with the hook.
using FileRefRebase = std::function<std::optional<std::filesystem::path>(
    std::string_view session_id, std::string_view receipt_id, std::string_view path)>;
FileRefRebase rebase_file_ref_callback(std::shared_ptr<const FileStore> store);

// Everything in memory; resolve() answers the path "/memory/<session>/<rid>",
// which names no file, so rebase_path() gives nothing for it.
class InMemoryFileStore final : public FileStore {
 public:
  explicit InMemoryFileStore(std::shared_ptr<const base::Clock> clock = base::real_clock())
      : clock_(std::move(clock)) {}

  base::Result<UploadReceipt, base::IoError> upload(std::string_view session_id,
                                                    std::optional<std::string> name,
                                                    std::string data) override;
  std::optional<ResolvedUpload> resolve(std::string_view session_id,
                                        std::string_view receipt_id) const override;
  void bind(std::string_view session_id, const std::vector<std::string>& receipt_ids,
            std::string_view key) override;
  void retire(std::string_view session_id, std::string_view key) override;
  uint64_t cleanup(std::string_view session_id, uint64_t max_age_secs) override;
  uint64_t cleanup_all(uint64_t max_age_secs) override;
  void remove_session(const std::vector<std::string>& session_ids) override;

 private:
  const std::shared_ptr<const base::Clock> clock_;
  mutable std::shared_mutex mu_;
  detail::UploadIndex index_;  // guarded by mu_
};

}  // namespace brelm::server
