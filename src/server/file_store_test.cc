#include "server/file_store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <thread>

#include "base/hash.h"
#include "base/test_files.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "protocol/records.h"
#include "session_log/entry.h"

namespace brelm::server {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;

static_assert(std::is_same_v<FileRefRebase, persistence::FileRefMap>,
              "the rebase hook is what a session log takes");

// A local store on a manual clock set to the real time (whole seconds), so
// that files written now are as old for the disk pass as for the index.
struct Uploads {
  TempDir home;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(
      base::from_unix_millis(base::unix_seconds(std::chrono::system_clock::now()) * 1000));
  std::shared_ptr<LocalFileStore> store = open();

  std::shared_ptr<LocalFileStore> open() {
    auto opened = LocalFileStore::open({home / "uploads", home / "attachments", clock});
    EXPECT_TRUE(opened);
    return opened ? std::move(*opened) : nullptr;
  }
  UploadReceipt upload(std::string_view session, std::string data,
                       std::optional<std::string> name = std::nullopt) {
    auto r = store->upload(session, std::move(name), std::move(data));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : UploadReceipt{};
  }
  fs::path objects() const { return home / "uploads" / "objects"; }
  // Every file under objects/, temporaries included.
  std::vector<fs::path> object_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(objects(), ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }
  // Gives a receipt file the modification time `age` seconds before now.
  void age(const fs::path& file, int64_t age_secs) const {
    const auto t = base::unix_seconds(clock->now()) - age_secs;
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(t)));
    fs::last_write_time(file, when);
  }
};

std::string upper_hex(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(FileStorePaths, SafeIdsObjectsAndReceipts) {
  struct SafeCase {
    std::string_view id;
    bool safe;
  };
  const SafeCase kSafe[] = {
      {"abc", true},          {"a.b", true},          {"...", true},
      {"", false},            {".", false},           {"..", false},
      {"a/b", false},         {"a\\b", false},        {std::string_view("a\0b", 3), false},
      {"/", false},
  };
  for (const auto& c : kSafe) EXPECT_EQ(is_safe_session_id(c.id), c.safe) << c.id;

  Uploads u;
  const std::string digest(64, 'a');
  const fs::path root = u.home / "uploads";
  EXPECT_EQ(u.store->object_path(digest), root / "objects" / "aa" / digest);
  const std::string kBadDigests[] = {digest.substr(0, 63), "A" + std::string(63, 'a'), std::string(65, 'a'),
                                     std::string(63, 'a') + "g", ""};
  for (const std::string& bad : kBadDigests) EXPECT_EQ(u.store->object_path(bad), std::nullopt) << bad;

  struct ReceiptCase {
    std::string_view session, receipt;
    std::optional<fs::path> path;
  };
  const ReceiptCase kReceipts[] = {
      {"s1", "r1", root / "s1" / "r1.json"},
      {"", "r1", root / "_unsafe_session_id" / "r1.json"},
      {"..", "r1", root / "_unsafe_session_id" / "r1.json"},
      {"a/b", "r1", root / "_unsafe_session_id" / "r1.json"},
      {"s1", "..", std::nullopt},
      {"s1", "x/y", std::nullopt},
      {"s1", "", std::nullopt},
  };
  for (const auto& c : kReceipts) {
    EXPECT_EQ(u.store->receipt_path(c.session, c.receipt), c.path) << c.session << " " << c.receipt;
  }
}

TEST(FileStore, IdenticalContentIsStoredOnceAndReceiptedEachTime) {
  Uploads u;
  const UploadReceipt a = u.upload("s1", "hello", "a.txt");
  const UploadReceipt b = u.upload("s2", "hello");  // the object is read-only by now
  EXPECT_NE(a.receipt_id, b.receipt_id);
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(b.name, "file-" + b.receipt_id);
  EXPECT_EQ(b.bytes, 5u);

  const auto files = u.object_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), base::sha256_hex("hello"));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(base::test::read_file(u.home / "uploads" / "s1" / (a.receipt_id + ".json")),
            R"({"sha256":")" + base::sha256_hex("hello") + R"(","name":"a.txt","bytes":5})");

  const auto resolved = u.store->resolve("s2", b.receipt_id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, files[0]);
  EXPECT_EQ(resolved->bytes, 5u);
  // A receipt belongs to its session.
  EXPECT_EQ(u.store->resolve("s1", b.receipt_id), std::nullopt);

  // An unsafe session id shares one directory; the id still finds it.
  const UploadReceipt c = u.upload("../evil", "x");
  EXPECT_TRUE(fs::exists(u.home / "uploads" / "_unsafe_session_id" / (c.receipt_id + ".json")));
  EXPECT_TRUE(u.store->resolve("../evil", c.receipt_id));
}

TEST(FileStore, AShortWriteLeavesNoObject) {
  Uploads u;
  // The file-size limit cuts the object's write short, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string content(256 * 1024, 'q');
  auto failed = u.store->upload("s", std::nullopt, content);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(failed);
  EXPECT_TRUE(u.object_files().empty());
  // The same content uploads whole afterwards.
  const UploadReceipt r = u.upload("s", content);
  const auto resolved = u.store->resolve("s", r.receipt_id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(fs::file_size(resolved->path), content.size());
}

TEST(FileStore, ResolveGivesNothingForBrokenReceipts) {
  Uploads u;
  const UploadReceipt good = u.upload("s", "data");
  const fs::path dir = u.home / "uploads" / "s";
  const std::string digest = base::sha256_hex("data");
  auto receipt = [&](std::string_view rid, std::string_view json) {
    base::test::write_file(dir / (std::string(rid) + ".json"), json);
  };
  receipt("upper", R"({"sha256":")" + upper_hex(digest) + R"(","name":"n","bytes":4})");
  receipt("short", R"({"sha256":")" + digest.substr(1) + R"(","name":"n","bytes":4})");
  receipt("nobytes", R"({"sha256":")" + digest + R"(","name":"n"})");
  receipt("twice", R"({"sha256":")" + digest + R"(","name":"n","name":"m","bytes":4})");
  receipt("extra", R"({"sha256":")" + digest + R"(","name":"n","bytes":4,"future":true})");
  // An object path that leads out of the objects directory.
  const std::string outside_digest(64, 'b');
  fs::create_directories(u.objects() / "bb");
  base::test::write_file(u.home / "secret", "s");
  fs::create_symlink(u.home / "secret", u.objects() / "bb" / outside_digest);
  receipt("escape", R"({"sha256":")" + outside_digest + R"(","name":"n","bytes":1})");

  const std::string_view kNothing[] = {"upper", "short", "nobytes", "twice", "escape",
                                       "..", "a/b", "never"};
  for (std::string_view rid : kNothing) EXPECT_EQ(u.store->resolve("s", rid), std::nullopt) << rid;
  EXPECT_TRUE(u.store->resolve("s", "extra"));

  // A receipt whose object was deleted.
  const auto resolved = u.store->resolve("s", good.receipt_id);
  ASSERT_TRUE(resolved);
  fs::remove(resolved->path);
  EXPECT_EQ(u.store->resolve("s", good.receipt_id), std::nullopt);
}

TEST(FileStore, CleanupAgesUnboundUploadsByTheClock) {
  Uploads u;
  const UploadReceipt a = u.upload("s", "a");
  const UploadReceipt b = u.upload("s", "b");
  u.store->bind("s", {b.receipt_id}, "req-1");

  struct Step {
    int64_t advance_secs;
    uint64_t max_age;
    uint64_t removed;
  };
  // Age 0 is never older than 0; age 1 is older than 0 but not than 1.
  const Step kSteps[] = {{0, 0, 0}, {1, 1, 0}, {0, 0, 1}, {100000, 0, 0}};
  for (const Step& s : kSteps) {
    u.clock->advance(std::chrono::seconds(s.advance_secs));
    EXPECT_EQ(u.store->cleanup("s", s.max_age), s.removed) << s.advance_secs << "/" << s.max_age;
  }
  EXPECT_EQ(u.store->resolve("s", a.receipt_id), std::nullopt);
  EXPECT_TRUE(u.store->resolve("s", b.receipt_id));  // bound: kept for good

  // Retiring forgets the binding in memory; the files stay and resolve.
  u.store->retire("s", "req-1");
  EXPECT_TRUE(u.store->resolve("s", b.receipt_id));
  // A session without a directory has nothing on disk to sweep.
  EXPECT_EQ(u.store->cleanup("nobody", 0), 0u);
}

TEST(FileStore, AfterARestartTheDiskPassAgesReceiptsByTheirFiles) {
  Uploads u;
  const UploadReceipt old_one = u.upload("s", "old");
  const UploadReceipt young = u.upload("s", "young");
  const UploadReceipt bound = u.upload("s", "bound", "pic.png");
  const UploadReceipt future = u.upload("s", "future");
  u.store->bind("s", {bound.receipt_id}, "req");

  u.store = u.open();  // a new process: the index is empty
  const fs::path dir = u.home / "uploads" / "s";
  u.age(dir / (old_one.receipt_id + ".json"), 100);
  u.age(dir / (young.receipt_id + ".json"), 10);
  u.age(dir / (bound.receipt_id + ".json"), 100000);
  u.age(dir / (future.receipt_id + ".json"), -1000);

  EXPECT_EQ(u.store->cleanup_all(50), 1u);
  EXPECT_EQ(u.store->resolve("s", old_one.receipt_id), std::nullopt);
  for (const auto* kept : {&young, &bound, &future}) {
    EXPECT_TRUE(u.store->resolve("s", kept->receipt_id)) << kept->name;
  }
  // Objects are never swept.
  EXPECT_EQ(u.object_files().size(), 4u);
}

TEST(FileStore, ABoundReceiptIsPublishedAsAnAttachment) {
  Uploads u;
  const UploadReceipt r = u.upload("s", "PNGDATA", "pic.PNG");
  u.store->bind("s", {r.receipt_id, "never-uploaded"}, "req-7");

  const fs::path dir = u.home / "uploads" / "s";
  EXPECT_EQ(base::test::read_file(dir / (r.receipt_id + ".binding")), "req-7");
  const fs::path att = u.home / "attachments" / "s";
  auto text = json::Value::parse(base::test::read_file(att / (r.receipt_id + ".json")));
  ASSERT_TRUE(text);
  auto description = protocol::parse_record<protocol::Attachment>(*text);
  ASSERT_TRUE(description);
  EXPECT_EQ(*description, (protocol::Attachment{r.receipt_id, "image/png", "pic.PNG", 7}));
  const fs::path bin = att / (r.receipt_id + ".bin");
  EXPECT_EQ(base::test::read_file(bin), "PNGDATA");
  struct stat link_st {}, object_st {};
  ASSERT_EQ(::stat(bin.c_str(), &link_st), 0);
  ASSERT_EQ(::stat(u.store->resolve("s", r.receipt_id)->path.c_str(), &object_st), 0);
  EXPECT_EQ(link_st.st_ino, object_st.st_ino);  // a hard link, not a copy
  EXPECT_FALSE(fs::exists(att / "never-uploaded.json"));

  // Bound receipts outlive any sweep, before and after a restart.
  u.clock->advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(u.store->cleanup_all(0), 0u);
  u.store = u.open();
  u.age(dir / (r.receipt_id + ".json"), 10'000'000);
  EXPECT_EQ(u.store->cleanup_all(0), 0u);
  EXPECT_TRUE(u.store->resolve("s", r.receipt_id));
}

TEST(FileStore, TheSweepNeverFollowsALinkedDirectory) {
  Uploads u;
  TempDir elsewhere;
  const fs::path victim = elsewhere.write("notes.json", "{}");
  u.age(victim, 1'000'000);
  fs::create_symlink(elsewhere.path(), u.home / "uploads" / "linked");
  EXPECT_EQ(u.store->cleanup_all(0), 0u);
  EXPECT_TRUE(fs::exists(victim));
  // Nor a session whose directory is a link, asked for by name.
  EXPECT_EQ(u.store->cleanup("linked", 0), 0u);
  EXPECT_TRUE(fs::exists(victim));
}

TEST(FileStore, RebaseKeepsExistingPathsAndFollowsReceipts) {
  Uploads u;
  const UploadReceipt r = u.upload("s", "content", "c.txt");
  const fs::path object = u.store->resolve("s", r.receipt_id)->path;
  const fs::path existing = u.home.write("here.txt", "x");
  fs::create_symlink(u.home / "gone", u.home / "dangling");

  EXPECT_EQ(u.store->rebase_path("s", "unknown", existing), existing);
  EXPECT_EQ(u.store->rebase_path("s", r.receipt_id, u.home / "moved.txt"), object);
  EXPECT_EQ(u.store->rebase_path("s", "unknown", u.home / "dangling"), std::nullopt);

  // Through a session log, as a session that becomes live does it: the log
  // asks under its own id.
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  const UploadReceipt logged = u.upload(log->session_id().to_string(), "content", "c.txt");
  protocol::message::FileRef stale{logged.receipt_id, "c.txt", 7, (u.home / "moved.txt").string()};
  protocol::message::FileRef kept{"unknown", "h.txt", 1, existing.string()};
  protocol::Message m = protocol::Message::create(protocol::Role::kUser, {});
  m.content.emplace_back();
  m.content.back().value = stale;
  m.content.emplace_back();
  m.content.back().value = kept;
  ASSERT_TRUE(log->append_best_effort(session_log::Message{0, 0, m}));
  log->rebase_file_refs(rebase_file_ref_callback(u.store));
  const auto entries = log->entries();
  const auto& content = std::get<session_log::Message>(entries.back().kind).message.content;
  EXPECT_EQ(std::get<protocol::message::FileRef>(content[0].value).path, object.string());
  EXPECT_EQ(std::get<protocol::message::FileRef>(content[1].value).path, existing.string());
}

// A removed session takes its receipts, bindings, attachments and the
// contents no other receipt names; a content another session also stored
// stays and resolves there; the session's id finds none of its old
// receipts. The memory store forgets them too.
TEST(FileStore, RemovingASessionTakesWhatOnlyItNamed) {
  Uploads u;
  const UploadReceipt own = u.upload("gone", "only here", "a.txt");
  const UploadReceipt shared = u.upload("gone", "in both", "b.txt");
  const UploadReceipt kept = u.upload("stays", "in both", "b.txt");
  u.store->bind("gone", {own.receipt_id}, "p1");
  ASSERT_TRUE(fs::exists(u.home / "attachments" / "gone" / (own.receipt_id + ".bin")));
  ASSERT_EQ(u.object_files().size(), 2u);

  u.store->remove_session({"gone"});
  EXPECT_FALSE(u.store->resolve("gone", own.receipt_id));
  EXPECT_FALSE(u.store->resolve("gone", shared.receipt_id));
  EXPECT_FALSE(fs::exists(u.home / "uploads" / "gone"));
  EXPECT_FALSE(fs::exists(u.home / "attachments" / "gone"));
  EXPECT_EQ(u.object_files(), std::vector<fs::path>{*u.store->object_path(base::sha256_hex("in both"))});
  EXPECT_TRUE(u.store->resolve("stays", kept.receipt_id));
  EXPECT_EQ(u.store->cleanup("gone", 0), 0u);  // nothing of it left in the index

  InMemoryFileStore memory;
  const UploadReceipt m = *memory.upload("gone", std::nullopt, "x");
  memory.remove_session({"gone"});
  EXPECT_FALSE(memory.resolve("gone", m.receipt_id));
}

// Uploads of one session while another is removed again and again: a
// content on its way to its receipt is never taken for one nobody names,
// so every receipt of the session that stays resolves.
TEST(FileStoreStress, UploadsBesideRemovalsKeepTheirContents) {
  Uploads u;
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    while (!stop.load()) {
      u.store->remove_session({"gone"});
      std::this_thread::yield();
    }
  });
  // Each content new: it is on disk a moment before its receipt names it.
  std::vector<UploadReceipt> receipts;
  for (int i = 0; i < 60; ++i) receipts.push_back(u.upload("stays", "content " + std::to_string(i)));
  stop.store(true);
  remover.join();
  for (const UploadReceipt& r : receipts) EXPECT_TRUE(u.store->resolve("stays", r.receipt_id)) << r.receipt_id;
}

// Uploads into a session while it is removed again and again: each upload
// is removed with the session, its index entry included, or made after the
// removal, whole. The index then holds exactly the receipts on disk: the
// cleanup that ages them all out removes as many as there are files.
TEST(FileStoreStress, UploadsIntoASessionBeingRemovedLeaveNoEntryOfIt) {
  Uploads u;
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    while (!stop.load()) {
      u.store->remove_session({"gone", "also-gone"});
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 300; ++i) (void)u.upload("gone", "content " + std::to_string(i % 7));
  stop.store(true);
  remover.join();
  uint64_t on_disk = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(u.home / "uploads" / "gone", ec)) {
    on_disk += e.path().extension() == ".json";
  }
  u.clock->advance(std::chrono::hours(1));
  for (const auto& e : fs::directory_iterator(u.home / "uploads" / "gone", ec)) u.age(e.path(), 3600);
  EXPECT_EQ(u.store->cleanup("gone", 60), on_disk);
}

TEST(InMemoryFileStore, KeepsUploadsInMemory) {
  auto clock = std::make_shared<base::ManualClock>(base::from_unix_millis(1'000'000));
  InMemoryFileStore store(clock);
  auto a = store.upload("s", std::nullopt, "abc");
  auto b = store.upload("s", "b.txt", "de");
  ASSERT_TRUE(a && b);
  const auto resolved = store.resolve("s", a->receipt_id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ResolvedUpload{"file-" + a->receipt_id,
                                       "/memory/s/" + a->receipt_id, 3}));
  EXPECT_EQ(store.rebase_path("s", a->receipt_id, resolved->path), std::nullopt);

  store.bind("s", {b->receipt_id}, "req");
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(store.cleanup_all(4), 1u);  // a: unbound and old
  EXPECT_EQ(store.resolve("s", a->receipt_id), std::nullopt);
  store.retire("s", "req");  // gone with its binding
  EXPECT_EQ(store.resolve("s", b->receipt_id), std::nullopt);
}

}  // namespace
}  // namespace brelm::server
