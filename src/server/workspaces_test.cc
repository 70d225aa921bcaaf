/*
 * Tests the workspace list from its JSON text up to the registry that keeps it in
 * most-recent-first order. The text and path tests call plain functions; the registry tests drive
 * coroutines to completion on a real runtime, against an in-memory store and a hand-advanced
 * clock, so that timestamps and save counts can be compared exactly. The file store is tested on
 * its own in a temporary directory, with its log output captured, because it reports load and save
 * trouble as warnings and not to the caller.
 */
#include "server/workspaces.h"

#include <gtest/gtest.h>


#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "log/capture.h"

namespace brelm::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::test::TempDir;
using Items = std::vector<WorkspaceRecord>;

const fs::path kWorkspacesGolden = fs::path(BRELM_SOURCE_DIR) / "src/server/testdata/workspaces.json";

TEST(WorkspaceState, GoldenTextReadsBackTheSame) {
  // The values are picked to strain the writer: escaped quotes, non-ASCII text, a negative and a
  // zero time, and millisecond times too large for 32 bits.
  const WorkspaceState state{true,
                             {{"/w/b", "b", 1'765'843'200'000, 1'765'843'260'000},
                              {"/w/\"quoted\" \u00e9", "\u00e9", -1, 0}}};
  const std::string text = write_workspace_state(state);
  // The variable only has to be set, whatever its value. The write comes before the comparison, so
  // a rewriting run compares the text with itself; the new golden file has to be checked by its
  // diff.
  if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) base::test::write_file(kWorkspacesGolden, text);
  EXPECT_EQ(text, base::test::read_file(kWorkspacesGolden))
      << "set BRELM_REWRITE_GOLDEN=1 to rewrite " << kWorkspacesGolden;
  auto back = read_workspace_state(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, state);
  // Pins the layout of an empty state: two-space indent, `[]` on one line and no newline at the
  // end.
  EXPECT_EQ(write_workspace_state(WorkspaceState{}), "{\n  \"initialized\": false,\n  \"items\": []\n}");

  // Without `error` the text must parse; with it, the text must fail and the displayed error must
  // contain that substring.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;
  };
  // Objects and positional arrays are both accepted, for the state and for its records, and an
  // unknown field such as `future` is ignored. Missing, repeated or mistyped fields fail, as does
  // an array of the wrong length.
  const Case kCases[] = {
      {R"({"initialized":false,"items":[]})", std::nullopt},
      {R"([false,[]])", std::nullopt},
      {R"({"initialized":true,"items":[["/p","p",1,2]],"future":1})", std::nullopt},
      {R"({"items":[]})", "missing field `initialized`"},
      {R"({"initialized":true})", "missing field `items`"},
      {R"({"initialized":1,"items":[]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"initialized":true,"items":[{"path":"/p","added_at":1}]})", "missing field `name`"},
      {R"({"initialized":true,"items":[["/p","p",1]]})",
       "invalid length 3, expected struct WorkspaceRecord with 4 elements"},
      {R"({"initialized":true,"items":[{"path":"/p","name":"p","added_at":1.5,"last_used_at":1}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"initialized":true,"items":[{"path":"/p","path":"/q","name":"p","added_at":1,"last_used_at":1}]})",
       "duplicate field `path`"},
  };
  for (const Case& c : kCases) {
    auto r = read_workspace_state(c.text);
    if (!c.error) {
      // The streamed message is evaluated only when the check fails, so `r.error()` is not touched
      // on a parsed value.
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().display().find(*c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(WorkspacePaths, NamesAndIdentities) {
  struct NameCase {
    std::string_view path, name;
  };
  // Both separators count on every platform and trailing ones are dropped. When nothing remains,
  // as for "/" or "", the name falls back to "workspace".
  const NameCase kNames[] = {
      {"/w/proj", "proj"},  {"/w/proj///", "proj"}, {"C:\\code\\app\\", "app"},
      {"a/b\\c", "c"},      {"plain", "plain"},     {"/", "workspace"},
      {"\\\\//", "workspace"}, {"", "workspace"},
  };
  for (const auto& c : kNames) EXPECT_EQ(derive_name(c.path), c.name) << c.path;

  TempDir tmp;
  // The temporary directory may itself lie behind a symlink; without resolving it first, the
  // expected paths below could differ from the results.
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "proj");
  fs::create_symlink(real / "proj", real / "link");
  EXPECT_EQ(canonicalize_lexical((real / "link").string()), (real / "proj").string());
  EXPECT_EQ(canonicalize_lexical((real / "proj" / ".." / "proj").string()), (real / "proj").string());
  EXPECT_EQ(canonicalize_lexical("/no/such/dir"), "/no/such/dir");
  EXPECT_EQ(canonicalize_lexical("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(canonicalize_lexical("\\\\?\\UNC\\srv\\x"), "\\\\srv\\x");
  // The explicit length of 4 keeps the embedded NUL, which would otherwise end the text after
  // "/a".
  EXPECT_EQ(canonicalize_lexical(std::string_view("/a\0b", 4)), std::string("/a\0b", 4));
  // A byte that is not valid UTF-8 comes back as U+FFFD, three bytes long.
  EXPECT_EQ(canonicalize_lexical("/no/\xff"), "/no/\xef\xbf\xbd");

  // The first record's name equals its old path, so it is derived anew as "x"; "kept" differs from
  // its path and stays. Once the prefix is gone the third record has the same path as the first
  // and is dropped, the earlier one keeping its times.
  WorkspaceState legacy{false,
                        {{"\\\\?\\C:\\x", "\\\\?\\C:\\x", 1, 1},
                         {"\\\\?\\C:\\y", "kept", 2, 2},
                         {"C:\\x", "dup", 3, 3}}};
  migrate_legacy_verbatim(legacy);
  EXPECT_EQ(legacy.items, (Items{{"C:\\x", "x", 1, 1}, {"C:\\y", "kept", 2, 2}}));
}

// A store that counts its saves.
class CountingStore final : public WorkspaceStore {
 public:
  InMemoryWorkspaceStore inner;
  int saves = 0;
  asio::awaitable<WorkspaceState> load() override { return inner.load(); }
  asio::awaitable<void> save(const WorkspaceState& s) override {
    // This function is not a coroutine, so the count rises at the call, before the returned
    // awaitable is run.
    ++saves;
    return inner.save(s);
  }
};

// Member order matters: `root` needs `tmp`, and `registry` takes the store, runtime and clock, so
// it is built last and destroyed first.
struct RegistryFixture {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  async::Runtime rt{{.worker_threads = 4}};
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::from_unix_millis(1000));
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  WorkspaceRegistry registry{store, rt.blocking(), clock};

  template <class T>
  T run(asio::awaitable<T> a) {
    return async::testing::block_on(rt, std::move(a));
  }
};

TEST(WorkspaceRegistry, TouchRemoveAndRename) {
  RegistryFixture f;
  fs::create_directories(f.root / "proj");
  fs::create_symlink(f.root / "proj", f.root / "link");
  const std::string proj = (f.root / "proj").string();

  EXPECT_EQ(f.run(f.registry.touch(proj)), (Items{{proj, "proj", 1000, 1000}}));
  f.clock->advance(std::chrono::milliseconds(5));
  // A folder that doesn't exist is still listed, with its trailing slash kept in the path but not
  // in the name.
  f.run(f.registry.touch("/does/not/exist/"));
  f.clock->advance(std::chrono::milliseconds(5));
  // Through a link to a listed folder: that record moves to the front.
  EXPECT_EQ(f.run(f.registry.touch((f.root / "link").string())),
            (Items{{proj, "proj", 1000, 1010}, {"/does/not/exist/", "exist", 1005, 1005}}));

  f.run(f.registry.rename(proj, "  My Project \t"));
  EXPECT_EQ(f.run(f.registry.records()).at(0).name, "My Project");
  const int saves = f.store->saves;
  f.run(f.registry.rename(proj, " \n "));  // nothing to name it: nothing saved
  EXPECT_EQ(f.store->saves, saves);
  EXPECT_EQ(f.run(f.registry.records()).at(0).name, "My Project");

  // Removed as stored, though it no longer resolves.
  EXPECT_EQ(f.run(f.registry.remove("/does/not/exist/")), (Items{{proj, "My Project", 1000, 1010}}));
  // With the link gone and the folder moved, `proj` resolves to nothing, so removal has to match
  // the stored path.
  fs::remove(f.root / "link");
  fs::rename(f.root / "proj", f.root / "moved");
  EXPECT_EQ(f.run(f.registry.remove(proj)), Items{});
  // An emptied list stays initialized, which tells it apart from one that was never filled.
  EXPECT_TRUE(f.run(f.registry.load_records()).initialized);
}

TEST(WorkspaceRegistry, BootstrapsOnceFromSessionDirectories) {
  RegistryFixture f;
  // Four inputs give two records: the empty path is skipped, the prefix is stripped from the
  // third, and the second "/a" is a duplicate.
  f.run(f.registry.ensure_bootstrapped({"/a", "", "\\\\?\\C:\\b", "/a"}));
  WorkspaceState state = f.run(f.registry.load_records());
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(state.items, (Items{{"/a", "a", 1000, 1000}, {"C:\\b", "b", 1000, 1000}}));
  f.run(f.registry.ensure_bootstrapped({"/c"}));
  EXPECT_EQ(f.run(f.registry.records()).size(), 2u);
  // The second call found the state initialized, so it neither added "/c" nor saved again.
  EXPECT_EQ(f.store->saves, 1);
}

TEST(LocalFsWorkspaceStore, MissingIsEmptyUnreadableWarnsSaveFailureWarns) {
  TempDir tmp;
  async::Runtime rt{{.worker_threads = 1}};
  const fs::path file = tmp / "workspaces.json";
  LocalFsWorkspaceStore store(file, rt.blocking());
  log::ScopedCapture capture;
  EXPECT_EQ(async::testing::block_on(rt, store.load()), WorkspaceState{});
  EXPECT_TRUE(capture.events().empty());

  // Valid JSON, but without `initialized` it can't be read as a state; the load yields the default
  // state and one warning.
  base::test::write_file(file, R"({"items":[]})");
  EXPECT_EQ(async::testing::block_on(rt, store.load()), WorkspaceState{});
  ASSERT_EQ(capture.events().size(), 1u);
  // `rfind` with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(capture.events()[0].message.rfind("workspace store " + file.string() + ": unreadable (", 0),
            0u);
  EXPECT_NE(capture.events()[0].message.find("); starting empty"), std::string::npos);

  const WorkspaceState state{true, {{"/p", "p", 1, 2}}};
  async::testing::block_on(rt, store.save(state));
  EXPECT_EQ(async::testing::block_on(rt, store.load()), state);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits: the saved file is readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  capture.clear();
  // The parent directory doesn't exist and saving doesn't create it; the save still completes,
  // leaving one warning.
  LocalFsWorkspaceStore nowhere(tmp / "missing" / "workspaces.json", rt.blocking());
  async::testing::block_on(rt, nowhere.save(state));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_NE(capture.events()[0].message.find(": save failed ("), std::string::npos);
  EXPECT_NE(capture.events()[0].message.find("); list stays in memory"), std::string::npos);
}

TEST(FolderPicker, NeitherPickerOpensADialog) {
  async::Runtime rt{{.worker_threads = 1}};
  NativeFolderPicker native;
  NoDialogFolderPicker none;
  auto a = async::testing::block_on(rt, native.pick_folder());
  auto b = async::testing::block_on(rt, none.pick_folder());
  // Asserted, not just expected, since `error()` is read below.
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), "native folder dialog unavailable on Linux \u2014 use the in-app browser");
  EXPECT_EQ(b.error(), "native folder picker not wired");
}

}  // namespace
}  // namespace brelm::server
