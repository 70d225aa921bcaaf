/*
 * Keeps uploaded files and hands out receipts for them, in one store on disk and one in memory. On
 * disk an upload writes the content under its SHA-256 digest, then a JSON receipt in the session's
 * folder; resolving goes back from receipt to digest to content. Binding a receipt to a key
 * exempts it from cleanup by age. An index in memory mirrors the uploads of this process, while
 * the receipts on disk also cover earlier runs. Stored contents are shared between receipts, so
 * they go only when a session's removal finds no receipt that names them.
 */
#include "server/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/opened_file.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "protocol/records.h"
#include "protocol/web_api.h"
#include "serde/serde.h"
#include "server/content_type.h"

namespace brelm::server {

// The receipt file: the content's digest, its name and its length.
struct ReceiptMeta {
  // Read back from a file, so object_path checks its form before it becomes part of a path.
  std::string sha256;
  std::string name;
  // The length at upload; resolve reports this number and does not measure the content again.
  uint64_t bytes = 0;
};

}  // namespace brelm::server

namespace brelm::serde {
// The strings are the member names in the stored JSON: changing one changes the format of receipts
// already on disk.
template <>
struct Describe<server::ReceiptMeta> {
  using T = server::ReceiptMeta;
  static constexpr RecordOpts record{.name = "ReceiptMeta"};
  static constexpr auto fields = serde::Fields{
      field("sha256", &T::sha256),
      field("name", &T::name),
      field("bytes", &T::bytes),
  };
};
}  // namespace brelm::serde

namespace brelm::server {

namespace fs = std::filesystem;

namespace {

// A receipt is three short members; anything longer is not ours.
constexpr uint64_t kMaxReceiptBytes = 64 * 1024;

// A dangling link counts as missing, and so does a path that stat cannot reach for any other
// reason.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Makes `dir` and its missing parents, each 0700; an existing directory is
// used as it is.
base::Result<void, base::IoError> make_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::io_error("create dir " + base::display_path(dir), ENOTDIR));
  }
  // The parent of "/" is "/" itself, so the comparison ends the recursion there. With only /a
  // present, /a/b/c recurses up to /a, then makes /a/b and after it /a/b/c.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = make_private_dirs(dir.parent_path()); !up) return up;
  }
  // EEXIST is no failure: uploads run side by side, and another one may have made the directory
  // since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::io_error("create dir " + base::display_path(dir), errno));
  }
  return {};
}

// "<stem>.binding" beside a receipt "<stem>.json".
fs::path binding_path(fs::path receipt) { return receipt.replace_extension("binding"); }

// The names in `dir` (not "." and ".."); nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// "json" exactly: the part after the last dot, that dot not the first
// character.
bool has_json_extension(std::string_view name) {
  // "a.json" passes; ".json" (dot at 0) and "a.json.tmp" do not.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// An unreadable, overlong or malformed receipt gives the same empty result as a missing one.
std::optional<ReceiptMeta> read_receipt(const fs::path& path) {
  auto text = base::read_text_file(path, kMaxReceiptBytes);
  if (!text) return std::nullopt;
  auto meta = serde::from_json_text<ReceiptMeta>(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Whole seconds, the unit that cleanup also takes from a receipt file's modification time.
int64_t now_seconds(const base::Clock& clock) { return base::unix_seconds(clock.now()); }

}  // namespace

size_t detail::IndexKeyHash::operator()(const IndexKey& k) const noexcept {
  const size_t a = std::hash<std::string>{}(k.session_id);
  const size_t b = std::hash<std::string>{}(k.receipt_id);
  // The shifts of `a` make the mix depend on the order, so that exchanging the two ids does not
  // simply give the same hash.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Tells whether an id can stand as a single path segment. "a..b" and ".x" pass; "..", "a/b" and
// the empty id do not.
bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed because the literal starts with a NUL: without it the view would end
  // there, be empty and match nothing.
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

// The plain rule ignores both ids: a path is kept as long as something exists there.
std::optional<fs::path> FileStore::rebase_path(std::string_view, std::string_view,
                                               const fs::path& path) const {
  if (exists_following_links(path)) return path;
  return std::nullopt;
}

FileRefRebase rebase_file_ref_callback(std::shared_ptr<const FileStore> store) {
  // The callback holds a share of the store, which therefore lives at least as long as the
  // callback.
  return [store = std::move(store)](std::string_view session_id, std::string_view receipt_id,
                                    std::string_view path) {
    return store->rebase_path(session_id, receipt_id, fs::path(path));
  };
}

// ---- LocalFileStore ---------------------------------------------------------------

base::Result<std::shared_ptr<LocalFileStore>, base::IoError> LocalFileStore::open(
    LocalFileStoreOptions options) {
  // Only the root is made here; the objects folder and the session folders come with the uploads
  // that need them.
  if (auto made = make_private_dirs(options.root); !made) return base::Fail(made.error());
  return std::shared_ptr<LocalFileStore>(new LocalFileStore(std::move(options)));
}

// Maps a digest to its place: "ab12..." lies at objects/ab/ab12... under the root. Since only 64
// lowercase hex digits pass, a digest from a damaged receipt cannot lead out of the folder, and
// one content has one name.
std::optional<fs::path> LocalFileStore::object_path(std::string_view digest) const {
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return options_.root / "objects" / std::string(digest.substr(0, 2)) / std::string(digest);
}

// Unsafe ids all map to one common folder. Their receipts stay apart there because each upload
// draws a new UUID as its receipt id.
fs::path LocalFileStore::session_dir(std::string_view session_id) const {
  if (is_safe_session_id(session_id)) return options_.root / std::string(session_id);
  return options_.root / std::string(kUnsafeSessionDir);
}

std::optional<fs::path> LocalFileStore::receipt_path(std::string_view session_id,
                                                     std::string_view receipt_id) const {
  // A receipt id has no fallback folder as a session id does: an unsafe one has no path at all.
  if (!is_safe_session_id(receipt_id)) return std::nullopt;
  return session_dir(session_id) / (std::string(receipt_id) + ".json");
}

// Stores the content, then the receipt, then the index entry. Equal bytes share one object, yet
// each upload gets its own receipt. The index entry holds no bytes, as they are on disk.
base::Result<UploadReceipt, base::IoError> LocalFileStore::upload(std::string_view session_id,
                                                                  std::optional<std::string> name,
                                                                  std::string data) {
  const std::string receipt_id = base::Uuid::new_v4().to_string();
  std::string shown = name ? std::move(*name) : "file-" + receipt_id;
  const std::string digest = base::sha256_hex(data);
  const auto object = object_path(digest);
  if (!object) return base::Fail(base::IoError("sha256 digest is not valid hex", EINVAL));

  {
    // Shared while the content and its receipt are written: a session's
    // removal (alone) never sweeps a content whose receipt is on its way.
    std::shared_lock writing(mu_);
    // Written whole under a temporary name, then renamed: an object that
    // exists is always complete, so its presence alone decides.
    if (!exists_following_links(*object)) {
      if (auto made = make_private_dirs(object->parent_path()); !made) {
        return base::Fail(made.error());
      }
      if (auto written = base::write_private(*object, data); !written) {
        return base::Fail(written.error());
      }
    }
    (void)::chmod(object->c_str(), 0400);

    if (auto made = make_private_dirs(session_dir(session_id)); !made) {
      return base::Fail(made.error());
    }
    const auto receipt = receipt_path(session_id, receipt_id);
    if (!receipt) {
      return base::Fail(
          base::IoError("invalid receipt id: not a single path-safe segment", EINVAL));
    }
    const ReceiptMeta meta{digest, shown, data.size()};
    // A failure here leaves the object without this receipt. Unless another receipt names it, the
    // next sweep after a session's removal takes it out.
    if (auto written = base::write_private(*receipt, serde::to_json(meta)); !written) {
      return base::Fail(written.error());
    }
    // Entered before the shared hold ends: a removal of the session that
    // comes after the receipt takes the entry with it.
    detail::StoredFile entry{shown, {}, std::nullopt, now_seconds(*options_.clock)};
    // Uploads hold mu_ only shared, so two of them can be here at once and need this second lock
    // to change the index. The other methods that touch the index hold mu_ alone and do without
    // it.
    std::lock_guard entering(index_mu_);
    index_.insert_or_assign(detail::IndexKey{std::string(session_id), receipt_id},
                            std::move(entry));
  }
  return UploadReceipt{receipt_id, std::move(shown), data.size()};
}

// Works from the disk and not from the index, so receipts of earlier runs and retired ones still
// resolve. It takes no lock: bind reaches it through publish_attachment while holding mu_ alone,
// and locking mu_ again would deadlock.
std::optional<ResolvedUpload> LocalFileStore::resolve(std::string_view session_id,
                                                      std::string_view receipt_id) const {
  const auto receipt = receipt_path(session_id, receipt_id);
  if (!receipt) return std::nullopt;
  auto meta = read_receipt(*receipt);
  if (!meta) return std::nullopt;
  const auto object = object_path(meta->sha256);
  if (!object) return std::nullopt;
  // Opened only as a check, so that no path is returned for an object that is missing or is not a
  // regular file in its place.
  if (!open_object(*object)) return std::nullopt;
  return ResolvedUpload{std::move(meta->name), *object, meta->bytes};
}

std::optional<base::OpenedFile> LocalFileStore::open_object(const fs::path& object) const {
  // The object as it really is: a regular file that lies in the objects
  // folder, whatever a link in its place says.
  auto opened = base::open_file_beneath(options_.root / "objects", object.native());
  if (!opened || !S_ISREG(opened->st.st_mode)) return std::nullopt;
  return std::move(*opened);
}

// Puts a bound upload into the attachments folder as "<receipt>.bin" with a "<receipt>.json" that
// describes it. bind calls it with mu_ held alone. It reports no failure: the binding stands even
// when nothing could be published.
void LocalFileStore::publish_attachment(std::string_view session_id,
                                        std::string_view receipt_id) const {
  // An empty attachments path turns publishing off.
  if (options_.attachments.empty() || !is_safe_session_id(session_id)) return;
  const auto upload = resolve(session_id, receipt_id);
  if (!upload) return;
  std::optional<base::OpenedFile> object = open_object(upload->path);
  if (!object) return;
  const fs::path dir = options_.attachments / std::string(session_id);
  if (!make_private_dirs(dir)) return;
  const fs::path bin = dir / (std::string(receipt_id) + ".bin");
  // The bytes first, so that a description always finds them. The file
  // linked (or copied) is the one opened and checked, not whatever its
  // name leads to by now.
  const fs::path link_temp = base::private_temp_path(bin, base::Uuid::new_v4());
  // Following this /proc entry leads to the very file the descriptor holds open, even if its name
  // has been given to another file since.
  const std::string opened = "/proc/self/fd/" + std::to_string(object->fd.get());
  // A hard link shares the object's bytes instead of copying them. It fails, for example, when the
  // attachments lie on another file system; then the bytes are copied below.
  if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, link_temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (::rename(link_temp.c_str(), bin.c_str()) != 0) {
      (void)::unlink(link_temp.c_str());
      // Without the bytes no description is written either.
      return;
    }
  } else {
    auto bytes = base::read_regular_fd(object->fd.get());
    if (!bytes || !base::write_private(bin, *bytes)) return;
  }
  protocol::Attachment description;
  description.id = std::string(receipt_id);
  // Guessed from the upload's name; the content is not looked at.
  description.media_type = std::string(guess_content_type(upload->name));
  description.name = upload->name;
  description.size = upload->bytes;
  (void)base::write_private(dir / (std::string(receipt_id) + ".json"),
                            protocol::write_record(description));
}

// Marks receipts as used under `key`, both in the index and in a file beside the receipt. The file
// is what keeps the mark after a restart, when the index starts empty.
void LocalFileStore::bind(std::string_view session_id, const std::vector<std::string>& receipt_ids,
                          std::string_view key) {
  std::unique_lock lock(mu_);
  for (const std::string& rid : receipt_ids) {
    auto it = index_.find(detail::IndexKey{std::string(session_id), rid});
    // A receipt of an earlier run has no entry here; for it the binding file alone counts.
    if (it != index_.end()) it->second.binding = std::string(key);
    const auto receipt = receipt_path(session_id, rid);
    if (!receipt) continue;
    // Publishing comes after the binding is on disk, so a receipt whose binding could not be
    // written is not published.
    if (!base::write_private(binding_path(*receipt), key)) continue;
    publish_attachment(session_id, rid);
  }
}

// Forgets only the index entries bound to `key`. Receipt, binding and content stay on disk: the
// upload still resolves, and its binding file still protects it from cleanup. An unbound entry
// equals no key and stays.
void LocalFileStore::retire(std::string_view session_id, std::string_view key) {
  std::unique_lock lock(mu_);
  std::erase_if(index_, [&](const auto& item) {
    return item.first.session_id == session_id && item.second.binding == key;
  });
}

uint64_t LocalFileStore::cleanup(std::string_view session_id, uint64_t max_age_secs) {
  std::unique_lock lock(mu_);
  return cleanup_locked(session_id, max_age_secs, now_seconds(*options_.clock));
}

// Needs mu_ held alone. The first pass goes through the index by upload time, the second through
// the session's folder by file time. The first unlinks its receipts, so the second does not find
// and count them again. Contents are left for the sweep in remove_session.
uint64_t LocalFileStore::cleanup_locked(std::string_view session_id, uint64_t max_age_secs,
                                        int64_t now) {
  uint64_t removed = 0;
  const auto older = [&](int64_t then) {
    // The age must exceed the limit: with 60, a file from second 100 stays at 160 and goes at 161.
    // Testing `now > then` first matters when the clock was set back, since a negative difference
    // would turn into a huge unsigned age.
    return now > then && static_cast<uint64_t>(now - then) > max_age_secs;
  };
  for (auto it = index_.begin(); it != index_.end();) {
    const detail::StoredFile& f = it->second;
    // A bound entry stays whatever its age.
    if (it->first.session_id != session_id || f.binding || !older(f.uploaded_at)) {
      ++it;
      continue;
    }
    if (const auto receipt = receipt_path(session_id, it->first.receipt_id)) {
      (void)::unlink(receipt->c_str());
      (void)::unlink(binding_path(*receipt).c_str());
    }
    // erase gives the next position, which is why the loop header does not advance.
    it = index_.erase(it);
    ++removed;
  }

  // Receipts of earlier runs, aged by their files. The directory and its
  // entries are looked at, never through, a symbolic link.
  const fs::path dir = session_dir(session_id);
  struct stat dir_st {};
  if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return removed;
  const auto names = list_dir(dir);
  if (!names) return removed;
  for (const std::string& name : *names) {
    if (!has_json_extension(name)) continue;
    const fs::path file = dir / name;
    // The binding file protects receipts bound in an earlier run, which the index knows nothing
    // of.
    if (exists_following_links(binding_path(file))) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (!older(static_cast<int64_t>(st.st_mtim.tv_sec))) continue;
    (void)::unlink(file.c_str());
    ++removed;
  }
  return removed;
}

// Goes by the folders on disk, so it also reaches sessions that this process has not touched.
// cleanup takes mu_ anew for each folder, so the caller must not hold it, and uploads can get in
// between. The objects folder passes through too, but what lies directly in it are prefix folders,
// not receipts.
uint64_t LocalFileStore::cleanup_all(uint64_t max_age_secs) {
  const auto names = list_dir(options_.root);
  if (!names) return 0;
  uint64_t removed = 0;
  for (const std::string& name : *names) {
    // A symbolic link is not a session directory, wherever it points.
    struct stat st {};
    if (::lstat((options_.root / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!base::is_valid_utf8(name)) continue;
    removed += cleanup(name, max_age_secs);
  }
  return removed;
}

namespace {

// Removes the receipts and bindings (or attachment files) directly in
// `dir`, then the folder if nothing else is left; a link in its place is
// removed as a link, never followed.
void remove_session_files(const fs::path& dir, std::initializer_list<std::string_view> extensions) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(dir.c_str());
    return;
  }
  if (const auto names = list_dir(dir)) {
    for (const std::string& name : *names) {
      const bool ours = std::any_of(extensions.begin(), extensions.end(),
                                    [&](std::string_view ext) { return name.ends_with(ext); });
      // Other files are left, and they make the rmdir below fail, so the folder stays with them.
      if (ours) (void)::unlink((dir / name).c_str());
    }
  }
  (void)::rmdir(dir.c_str());
}

}  // namespace

// Removes sessions whole, bound receipts included: index entries first, then their files and
// published attachments, then the contents nobody names any more. All of it happens under one
// exclusive hold, so no upload can slip in halfway.
void LocalFileStore::remove_session(const std::vector<std::string>& session_ids) {
  std::unique_lock lock(mu_);
  // Entries of unsafe ids go here as well, although their files are passed over below.
  std::erase_if(index_, [&](const auto& item) {
    return std::find(session_ids.begin(), session_ids.end(), item.first.session_id) != session_ids.end();
  });
  bool removed = false;
  for (const std::string& session_id : session_ids) {
    // The receipts of unsafe ids share one folder: uploads refuse such ids.
    if (!is_safe_session_id(session_id)) continue;
    remove_session_files(session_dir(session_id), {".json", ".binding"});
    if (!options_.attachments.empty()) {
      remove_session_files(options_.attachments / session_id, {".json", ".bin"});
    }
    // Set for a safe id even if it had no files; a list of unsafe ids alone causes no sweep.
    removed = true;
  }
  // Once for all the ids: it reads every receipt of the store.
  if (removed) sweep_unnamed_objects_locked();
}

// Collects the digests named by the receipts of all session folders, then unlinks the objects
// outside that set. If two sessions uploaded the same bytes and one is removed, the other's
// receipt still names the digest and the object stays. mu_ must be held alone: an upload writes
// its object before its receipt, and in between the object would look unnamed.
void LocalFileStore::sweep_unnamed_objects_locked() const {
  const auto folders = list_dir(options_.root);
  if (!folders) return;
  std::set<std::string> named;
  for (const std::string& folder : *folders) {
    const fs::path dir = options_.root / folder;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto names = list_dir(dir);
    if (!names) return;  // what it names is unknown: nothing is swept
    for (const std::string& name : *names) {
      if (!has_json_extension(name)) continue;
      if (auto meta = read_receipt(dir / name)) named.insert(std::move(meta->sha256));
    }
  }
  const fs::path objects = options_.root / "objects";
  const auto prefixes = list_dir(objects);
  if (!prefixes) return;
  for (const std::string& prefix : *prefixes) {
    const fs::path dir = objects / prefix;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto names = list_dir(dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      const auto object = object_path(name);
      // The name must lead back to exactly this place. A temporary name is no digest, and a digest
      // starting with "cd" that lies in the "ab" folder belongs elsewhere; both are left.
      if (!object || *object != dir / name || named.contains(name)) continue;
      (void)::unlink(object->c_str());
    }
    (void)::rmdir(dir.c_str());  // only when empty
  }
}

std::optional<fs::path> LocalFileStore::rebase_path(std::string_view session_id,
                                                    std::string_view receipt_id,
                                                    const fs::path& path) const {
  // A recorded path that still exists wins. Otherwise the receipt leads to the object under the
  // present root: after a move from /old to /new, /old/objects/ab/ab12... becomes
  // /new/objects/ab/ab12...
  if (auto kept = FileStore::rebase_path(session_id, receipt_id, path)) return kept;
  auto upload = resolve(session_id, receipt_id);
  if (!upload) return std::nullopt;
  return std::move(upload->path);
}

// ---- InMemoryFileStore --------------------------------------------------------------

base::Result<UploadReceipt, base::IoError> InMemoryFileStore::upload(
    std::string_view session_id, std::optional<std::string> name, std::string data) {
  const std::string receipt_id = base::Uuid::new_v4().to_string();
  std::string shown = name ? std::move(*name) : "file-" + receipt_id;
  // Taken before the bytes are moved into the entry, as `data` cannot be relied on afterwards.
  const uint64_t size = data.size();
  detail::StoredFile entry{shown, std::move(data), std::nullopt, now_seconds(*clock_)};
  {
    std::unique_lock lock(mu_);
    index_.insert_or_assign(detail::IndexKey{std::string(session_id), receipt_id},
                            std::move(entry));
  }
  return UploadReceipt{receipt_id, std::move(shown), size};
}

// The path is only a label made from the two ids; the bytes themselves stay in the index.
std::optional<ResolvedUpload> InMemoryFileStore::resolve(std::string_view session_id,
                                                         std::string_view receipt_id) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(detail::IndexKey{std::string(session_id), std::string(receipt_id)});
  if (it == index_.end()) return std::nullopt;
  std::string path = "/memory/";
  path += session_id;
  path += '/';
  path += receipt_id;
  return ResolvedUpload{it->second.name, fs::path(std::move(path)), it->second.data.size()};
}

void InMemoryFileStore::bind(std::string_view session_id,
                             const std::vector<std::string>& receipt_ids, std::string_view key) {
  std::unique_lock lock(mu_);
  for (const std::string& rid : receipt_ids) {
    auto it = index_.find(detail::IndexKey{std::string(session_id), rid});
    // Ids without an entry are passed over.
    if (it != index_.end()) it->second.binding = std::string(key);
  }
}

// The index holds the only copy here, so retiring a key drops the content too and its receipts no
// longer resolve, unlike in the store on disk.
void InMemoryFileStore::retire(std::string_view session_id, std::string_view key) {
  std::unique_lock lock(mu_);
  std::erase_if(index_, [&](const auto& item) {
    return item.first.session_id == session_id && item.second.binding == key;
  });
}

// Drops unbound uploads by the same strict age rule as the store on disk. The clock is read before
// the lock is held, so an entry may be newer than `now`; the `now > f.uploaded_at` test keeps it.
uint64_t InMemoryFileStore::cleanup(std::string_view session_id, uint64_t max_age_secs) {
  const int64_t now = now_seconds(*clock_);
  std::unique_lock lock(mu_);
  return std::erase_if(index_, [&](const auto& item) {
    const detail::StoredFile& f = item.second;
    return item.first.session_id == session_id && !f.binding && now > f.uploaded_at &&
           static_cast<uint64_t>(now - f.uploaded_at) > max_age_secs;
  });
}

// Bound entries go as well. Unsafe ids need no special case, since no path is made from them.
void InMemoryFileStore::remove_session(const std::vector<std::string>& session_ids) {
  std::unique_lock lock(mu_);
  std::erase_if(index_, [&](const auto& item) {
    return std::find(session_ids.begin(), session_ids.end(), item.first.session_id) != session_ids.end();
  });
}

// The ids are collected under a shared hold that ends before cleanup takes mu_ alone; keeping it
// would deadlock. A session that vanishes in between just adds 0, and one that appears waits for
// the next call.
uint64_t InMemoryFileStore::cleanup_all(uint64_t max_age_secs) {
  std::vector<std::string> sessions;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, file] : index_) {
      // The index has an entry per upload, so a session with several would otherwise be listed
      // several times.
      if (std::find(sessions.begin(), sessions.end(), key.session_id) == sessions.end()) {
        sessions.push_back(key.session_id);
      }
    }
  }
  uint64_t removed = 0;
  for (const std::string& s : sessions) removed += cleanup(s, max_age_secs);
  return removed;
}

}  // namespace brelm::server
