/*
 * Runs the settings edits against real files in temporary directories and checks what is on disk
 * afterwards. The usual path is to write a YAML text, call an edit on a SettingsFile, then parse
 * the file again through load, keys_at or provider_ids and compare key order or values. Where an
 * edit must write nothing, age backdates the file first and was_rewritten looks for a changed
 * time. The last two tests cover edits that overlap: threads against a forked process, then
 * coroutines going through the blocking pool.
 */
#include "settings/writer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "settings/test_support.h"
#include "yaml/value.h"

namespace brelm::settings {
namespace {

namespace fs = std::filesystem;
using testing::entry_from_yaml;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets the command alone, so every other field of the stored entry is the record's default.
// McpServerEdits depends on that when it looks at `enabled`.
config::McpServerConfig stdio_entry(std::string command) {
  config::McpStdioConfig s;
  s.command = std::move(command);
  return config::McpServerConfig{std::move(s)};
}

config::ProviderProfile provider(std::string id) {
  config::ProviderProfile p;
  p.id = std::move(id);
  return p;
}

// A parse failure is recorded without stopping the test; the caller then goes on with a
// default-constructed value.
yaml::Value load(const fs::path& p) {
  auto v = yaml::load_value(read_file(p));
  EXPECT_TRUE(v);
  return v ? std::move(*v) : yaml::Value();
}

// The string keys of the mapping at a dotted path of the file.
std::vector<std::string> keys_at(const fs::path& file, std::vector<std::string_view> path) {
  // The document stays in a local because `v` points into it during the whole walk.
  yaml::Value doc = load(file);
  const yaml::Value* v = &doc;
  for (auto k : path) {
    // Tags are looked through, so a path can cross a mapping such as `mcp: !local`. A test that
    // cares about the tag has to check it separately.
    v = v->untagged().as_mapping().find(k);
    // An absent key yields a marker list, so the comparison fails with a readable value instead of
    // following a null pointer.
    if (!v) return {"<missing>"};
  }
  std::vector<std::string> out;
  for (const auto& [k, _] : v->untagged().as_mapping()) out.push_back(k.as_string());
  return out;
}

// Expects llm.providers to exist and every item to be a mapping with an untagged string `id`; the
// find results are dereferenced unchecked. A list with other items needs a different check.
std::vector<std::string> provider_ids(const fs::path& file) {
  yaml::Value doc = load(file);
  std::vector<std::string> out;
  for (const auto& item : doc.as_mapping().find("llm")->as_mapping().find("providers")->as_sequence()) {
    out.push_back(item.as_mapping().find("id")->as_string());
  }
  return out;
}

// Puts the file's modification time far in the past, so that a rewrite
// shows without timing assumptions.
void age(const fs::path& p) {
  // Sets access and modification time to second 1000000. was_rewritten compares with the same
  // number, so the two must change together.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
bool was_rewritten(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec != 1000000;
}

// Edits with nothing to remove or change succeed on a missing file without creating it; the first
// edit that stores something creates the directories and the file.
TEST(SettingsWriter, MissingFile) {
  TempDir dir;
  fs::path file = dir / "home/nested/settings.yaml";
  SettingsFile w(file);
  // The star reads the bool inside a successful result: false here means "nothing changed", not
  // "failed".
  EXPECT_FALSE(*w.delete_mcp_server("fs"));
  EXPECT_FALSE(*w.set_mcp_enabled("fs", true));
  EXPECT_FALSE(*w.delete_llm_provider("p"));
  EXPECT_TRUE(w.set_default_model(std::nullopt));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(w.upsert_mcp_server("fs", stdio_entry("node")));
  yaml::Value doc = load(file);
  ASSERT_EQ(doc.as_mapping().size(), 1u);
  EXPECT_EQ(keys_at(file, {"mcp"}), std::vector<std::string>{"servers"});
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}), std::vector<std::string>{"fs"});
  // The new file must be readable and writable by its owner and closed to everyone else (mode
  // 0600).
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(w.temp_path()));
}

// Files every edit refuses, each left byte for byte as it was.
TEST(SettingsWriter, RefusedFilesStayUntouched) {
  struct Case {
    std::string_view text;
    SettingsWriterError::Kind kind;
  };
  // Invalid UTF-8 is expected as an I/O error, not a parse error, while a second YAML document in
  // the file counts as unparsable.
  const Case kCases[] = {
      {"", SettingsWriterError::Kind::kNotAMapping},
      {"# only a comment\n\n", SettingsWriterError::Kind::kNotAMapping},
      {"- a list\n", SettingsWriterError::Kind::kNotAMapping},
      {"mcp: [unclosed\n", SettingsWriterError::Kind::kUnparsable},
      {"a: 1\n---\nb: 2\n", SettingsWriterError::Kind::kUnparsable},
      {"a: \xff\n", SettingsWriterError::Kind::kIo},
  };
  // The edits return different result types. Those giving a bool are wrapped to drop it and pass
  // on only the error, so one loop can run them all. Clearing an absent default is included
  // because even an edit that would change nothing must refuse these files.
  const std::vector<std::function<base::Result<void, SettingsWriterError>(SettingsFile&)>> kEdits = {
      [](SettingsFile& w) { return w.upsert_mcp_server("a", stdio_entry("x")); },
      [](SettingsFile& w) -> WriterResult<void> {
        auto r = w.delete_mcp_server("a");
        if (!r) return base::Fail(r.error());
        return {};
      },
      [](SettingsFile& w) -> WriterResult<void> {
        auto r = w.set_mcp_enabled("a", false);
        if (!r) return base::Fail(r.error());
        return {};
      },
      [](SettingsFile& w) -> WriterResult<void> {
        auto r = w.upsert_llm_provider(provider("p"));
        if (!r) return base::Fail(r.error());
        return {};
      },
      [](SettingsFile& w) -> WriterResult<void> {
        auto r = w.delete_llm_provider("p");
        if (!r) return base::Fail(r.error());
        return {};
      },
      [](SettingsFile& w) { return w.set_default_model(std::nullopt); },
      [](SettingsFile& w) { return w.set_default_model(config::ModelSelection{"p", "m", {}}); },
  };
  for (const auto& c : kCases) {
    TempDir dir;
    fs::path file = dir / "settings.yaml";
    write_file(file, c.text);
    SettingsFile w(file);
    // All edits of a case run in turn on the same file, so the byte comparison after each one also
    // guarantees the next starts from the original text.
    for (size_t i = 0; i < kEdits.size(); ++i) {
      auto r = kEdits[i](w);
      ASSERT_FALSE(r) << "edit " << i << " of " << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
      EXPECT_EQ(r.error().path, file);
      EXPECT_EQ(read_file(file), c.text);
    }
  }
  TempDir dir;
  SettingsFile w(dir / "settings.yaml");
  write_file(w.path(), "");
  EXPECT_EQ(w.upsert_mcp_server("a", stdio_entry("x")).error().message,
            "settings file " + w.path().string() + " root is not a mapping");
  write_file(w.path(), "a: [\n");
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts with". The
  // parser's own wording after the prefix is left open.
  EXPECT_EQ(w.upsert_mcp_server("a", stdio_entry("x")).error().message.rfind(
                "settings file " + w.path().string() + " does not parse (refusing to overwrite): ", 0),
            0u);
}

TEST(SettingsWriter, CommentsGoUnknownKeysAndTagsStay) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  write_file(file,
             "# my settings\n"
             "zeta: {keep: [1, 2]}   # unknown to the program\n"
             "mcp: !local\n"
             "  servers:\n"
             "    old: {transport: stdio, command: x, extra: kept}\n"
             "alpha: !mine yes\n");
  SettingsFile w(file);
  ASSERT_TRUE(w.upsert_mcp_server("new", stdio_entry("node")));
  std::string text = read_file(file);
  // Searching for the bare character works because no key or value in the input or in the new
  // entry contains a '#'.
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  yaml::Value doc = load(file);
  // An empty path lists the root's keys, here in their original order although the edit went into
  // the middle one.
  EXPECT_EQ(keys_at(file, {}), (std::vector<std::string>{"zeta", "mcp", "alpha"}));
  EXPECT_EQ(*doc.as_mapping().find("zeta"), *yaml::load_value("{keep: [1, 2]}"));
  ASSERT_TRUE(doc.as_mapping().find("mcp")->is_tagged());
  EXPECT_EQ(doc.as_mapping().find("mcp")->as_tagged().tag(), "!local");
  EXPECT_EQ(*doc.as_mapping().find("alpha"), yaml::Value::tagged("!mine", "yes"));
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}), (std::vector<std::string>{"old", "new"}));
  // An entry the writer did not touch keeps keys the program does not know.
  EXPECT_EQ(keys_at(file, {"mcp", "servers", "old"}),
            (std::vector<std::string>{"transport", "command", "extra"}));
}

// The steps build on each other: each expects the file as the previous ones left it, so their
// order matters.
TEST(SettingsWriter, McpServerEdits) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  write_file(file, "mcp:\n  servers:\n    a: {x: 1}\n    b: {x: 1}\n    c: {x: 1}\n    d: {x: 1}\n"
                   "    e: {enabled: true, x: 1}\n");
  SettingsFile w(file);
  // Swap removal: the last server takes the freed place.
  EXPECT_TRUE(*w.delete_mcp_server("b"));
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}), (std::vector<std::string>{"a", "e", "c", "d"}));
  EXPECT_FALSE(*w.delete_mcp_server("b"));

  // Replacing keeps the place and drops keys the record does not have.
  ASSERT_TRUE(w.upsert_mcp_server("e", stdio_entry("node")));
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}), (std::vector<std::string>{"a", "e", "c", "d"}));
  // `e` started as {enabled: true, x: 1}. Finding no `x` shows that the entry was replaced whole,
  // not merged.
  EXPECT_EQ(load(file).as_mapping().find("mcp")->as_mapping().find("servers")->as_mapping().find("e")->as_mapping().find("x"), nullptr);

  // Already enabled: no rewrite at all.
  age(file);
  // `e` now holds the record from stdio_entry, which never sets `enabled`. The false result
  // therefore relies on the record's default being stored as true.
  EXPECT_FALSE(*w.set_mcp_enabled("e", true));
  EXPECT_FALSE(was_rewritten(file));
  // The file still has the time set by age, since the call before wrote nothing; one backdating
  // serves both checks.
  EXPECT_FALSE(*w.set_mcp_enabled("zz", true));
  EXPECT_FALSE(was_rewritten(file));
  // No `enabled` key: appended last.
  EXPECT_TRUE(*w.set_mcp_enabled("a", true));
  EXPECT_TRUE(was_rewritten(file));
  EXPECT_EQ(keys_at(file, {"mcp", "servers", "a"}), (std::vector<std::string>{"x", "enabled"}));
  // In place, whatever the key held.
  EXPECT_TRUE(*w.set_mcp_enabled("e", false));
  EXPECT_EQ(keys_at(file, {"mcp", "servers", "e"})[1], "enabled");
}

// One SettingsFile is used while the test replaces the file beneath it, which works because each
// edit reads the disk again.
TEST(SettingsWriter, EmptiedSectionsAreDropped) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  SettingsFile w(file);
  write_file(file, "top: 1\nmcp:\n  servers:\n    only: {}\n");
  EXPECT_TRUE(*w.delete_mcp_server("only"));
  EXPECT_EQ(keys_at(file, {}), std::vector<std::string>{"top"});

  write_file(file, "mcp:\n  servers:\n    only: {}\n  other: 1\n");
  // `servers` goes, but `mcp` stays because `other` is still in it.
  EXPECT_TRUE(*w.delete_mcp_server("only"));
  EXPECT_EQ(keys_at(file, {"mcp"}), std::vector<std::string>{"other"});

  write_file(file, "top: 1\nllm:\n  providers:\n  - id: p\n");
  EXPECT_TRUE(*w.delete_llm_provider("p"));
  EXPECT_EQ(keys_at(file, {}), std::vector<std::string>{"top"});

  write_file(file, "llm:\n  providers:\n  - id: p\n  default: {provider: p, model: m}\n");
  // The default names the provider being deleted and is kept all the same: deleting a provider
  // does not touch llm.default.
  EXPECT_TRUE(*w.delete_llm_provider("p"));
  EXPECT_EQ(keys_at(file, {"llm"}), std::vector<std::string>{"default"});

  ASSERT_TRUE(w.set_default_model(std::nullopt));
  // With the last section gone the root is written as an empty mapping, not as an empty file,
  // which later edits would refuse.
  EXPECT_EQ(load(file), yaml::Value::empty_mapping());
}

// The two directions differ: storing into a section of the wrong kind is an error, while removing
// or switching something there just finds nothing and gives false.
TEST(SettingsWriter, SectionsOfTheWrongKind) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  SettingsFile w(file);
  struct Case {
    std::string_view text;
    std::function<WriterResult<void>()> store;  // must fail with NotAMapping("")
    std::function<WriterResult<bool>()> remove; // must give false
  };
  // The lambdas only capture the writer; they run in the loop below, after the text of their case
  // has been written.
  const Case kCases[] = {
      {"mcp: 5\n", [&] { return w.upsert_mcp_server("a", stdio_entry("x")); },
       [&] { return w.delete_mcp_server("a"); }},
      {"mcp: {servers: [a]}\n", [&] { return w.upsert_mcp_server("a", stdio_entry("x")); },
       [&] { return w.set_mcp_enabled("a", true); }},
      {"llm: [x]\n",
       [&]() -> WriterResult<void> {
         auto r = w.upsert_llm_provider(provider("p"));
         if (!r) return base::Fail(r.error());
         return {};
       },
       [&] { return w.delete_llm_provider("p"); }},
      {"llm: {providers: {id: p}}\n",
       [&]() -> WriterResult<void> {
         auto r = w.upsert_llm_provider(provider("p"));
         if (!r) return base::Fail(r.error());
         return {};
       },
       [&] { return w.delete_llm_provider("p"); }},
  };
  for (const auto& c : kCases) {
    write_file(file, c.text);
    auto r = c.store();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, SettingsWriterError::Kind::kNotAMapping);
    // The two spaces are deliberate: the empty path stands between them.
    EXPECT_EQ(r.error().message, "settings file  root is not a mapping");
    EXPECT_EQ(r.error().debug_string(), "NotAMapping { path: \"\" }");
    auto removed = c.remove();
    ASSERT_TRUE(removed) << c.text;
    EXPECT_FALSE(*removed);
    EXPECT_EQ(read_file(file), c.text);
  }
  // Here the sections are fine and the entry itself is a string. That is an error naming the
  // entry, unlike the false for a wrong section above.
  write_file(file, "mcp: {servers: {a: just text}}\n");
  auto r = w.set_mcp_enabled("a", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "serialized entry for 'a' is not a mapping");
}

TEST(SettingsWriter, ProviderEdits) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  write_file(file, "llm:\n  providers:\n  - id: p1\n  - id: p2\n  - {id: p3, base_url: x}\n");
  SettingsFile w(file);
  // False means the id was already there. The old item is removed and the new one appended, so p1
  // p2 p3 becomes p2 p3 p1.
  EXPECT_FALSE(*w.upsert_llm_provider(provider("p1")));
  EXPECT_EQ(provider_ids(file), (std::vector<std::string>{"p2", "p3", "p1"}));
  EXPECT_TRUE(*w.upsert_llm_provider(provider("p4")));
  EXPECT_EQ(provider_ids(file), (std::vector<std::string>{"p2", "p3", "p1", "p4"}));

  write_file(file, "llm:\n  providers:\n  - id: d\n  - id: x\n  - id: d\n  - just text\n");
  EXPECT_FALSE(*w.upsert_llm_provider(provider("d")));
  // Both `d` items are removed and one is appended: x, the text item and the new d make 3.
  // provider_ids cannot be used here, as the text item is not a mapping.
  EXPECT_EQ(load(file).as_mapping().find("llm")->as_mapping().find("providers")->as_sequence().size(), 3u);
  write_file(file, "llm:\n  providers:\n  - id: d\n  - id: x\n  - id: !t d\n");
  // The id `!t d` counts as `d` too: the tag is ignored in the match, so only x remains.
  EXPECT_TRUE(*w.delete_llm_provider("d"));
  EXPECT_EQ(provider_ids(file), std::vector<std::string>{"x"});
  EXPECT_FALSE(*w.delete_llm_provider("d"));
}

TEST(SettingsWriter, DefaultModel) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  write_file(file, "llm:\n  default: {model: m, reasoning_effort: high, provider: p}\n");
  SettingsFile w(file);
  age(file);
  // The same three values in another key order count as equal, so nothing is written.
  ASSERT_TRUE(w.set_default_model(config::ModelSelection{"p", "m", "high"}));
  EXPECT_FALSE(was_rewritten(file));
  ASSERT_TRUE(w.set_default_model(config::ModelSelection{"p", "m", std::nullopt}));
  // Without an effort the key is left out, not stored as null, and the replaced mapping takes the
  // record's own key order.
  EXPECT_EQ(keys_at(file, {"llm", "default"}), (std::vector<std::string>{"provider", "model"}));
  ASSERT_TRUE(w.set_default_model(std::nullopt));
  EXPECT_EQ(load(file), yaml::Value::empty_mapping());
  age(file);
  ASSERT_TRUE(w.set_default_model(std::nullopt));
  EXPECT_FALSE(was_rewritten(file));
}

TEST(SettingsWriter, StaleTemporaryIsReused) {
  TempDir dir;
  SettingsFile w(dir / "settings.yaml");
  // The leftover is far longer than the new content. If it were not truncated, its tail would end
  // up in the settings file and spoil the parse below.
  write_file(w.temp_path(), std::string(100000, 'x'));
  ASSERT_TRUE(w.upsert_mcp_server("a", stdio_entry("x")));
  EXPECT_FALSE(fs::exists(w.temp_path()));
  EXPECT_EQ(keys_at(w.path(), {"mcp", "servers"}), std::vector<std::string>{"a"});
}

TEST(SettingsWriter, FailedWriteLeavesTheFile) {
  TempDir dir;
  SettingsFile w(dir / "settings.yaml");
  write_file(w.path(), "a: 1\n");
  // A directory where the temporary goes: it cannot be opened as a file.
  fs::create_directory(w.temp_path());
  // A file inside keeps the directory from being deleted by a plain remove, which works only on
  // empty directories.
  write_file(w.temp_path() / "x", "");
  auto r = w.upsert_mcp_server("a", stdio_entry("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SettingsWriterError::Kind::kIo);
  // The error names the temporary, the file that could not be opened, not the settings file.
  EXPECT_EQ(r.error().path, w.temp_path());
  EXPECT_EQ(read_file(w.path()), "a: 1\n");
}

// Edits from several threads and from a second process at the same time:
// every one of them is in the file afterwards.
TEST(SettingsWriter, ConcurrentEditsAreAllKept) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  write_file(file, "top: 1\n");
  constexpr int kPerWriter = 15;
  // The fork comes before this test starts its threads: a child gets only the calling thread, and
  // a mutex held by another thread at that moment would stay locked in it forever.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SettingsFile w(file);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status. `_exit` ends the child without running destructors or the rest
    // of the test.
    bool ok = true;
    for (int i = 0; i < kPerWriter; ++i) {
      ok = ok && w.upsert_llm_provider(provider("child" + std::to_string(i))).ok();
    }
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop goes on changing it; `file` may be a reference
    // since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      SettingsFile w(file);  // separate instances share the process lock
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(w.upsert_mcp_server("t" + std::to_string(t) + "_" + std::to_string(i),
                                        stdio_entry("x")));
      }
    });
  }
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The names t0_0 to t2_14 are all distinct, so a lost edit shows as fewer than 3 * 15 = 45
  // servers.
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}).size(), 3u * kPerWriter);
  EXPECT_EQ(provider_ids(file).size(), static_cast<size_t>(kPerWriter));
  // Only the first key is fixed. Whether `mcp` or `llm` comes next depends on which process stored
  // first.
  EXPECT_EQ(keys_at(file, {})[0], "top");
}

TEST(LocalSettingsWriter, EditsRunOnTheBlockingPool) {
  TempDir dir;
  fs::path file = dir / "settings.yaml";
  // Declared before the writer, so it is destroyed after it; the writer keeps a reference to this
  // runtime's pool.
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  auto writer = std::make_shared<LocalSettingsWriter>(file, rt.blocking());
  std::shared_ptr<SettingsWriter> as_interface = writer;
  // The writer is passed as a parameter because the coroutine frame keeps parameters, whereas
  // captures would live in the lambda object.
  auto results = rt.block_on([](std::shared_ptr<SettingsWriter> w) -> boost::asio::awaitable<int> {
    std::vector<async::JoinHandle<WriterResult<void>>> edits;
    auto exec = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
      std::string name = "s" + std::to_string(i);
      config::McpServerConfig entry = stdio_entry("x");
      // An asio awaitable does not start until it is awaited or spawned, so nothing runs yet on
      // this line.
      auto edit = w->upsert_mcp_server(std::move(name), std::move(entry));
      // All eight are spawned before the first join, so the edits can overlap and compete for the
      // locks.
      edits.push_back(async::spawn(exec, std::move(edit)));
    }
    int ok = 0;
    for (auto& e : edits) {
      auto r = co_await e.join();
      // Two results are nested: the outer one tells whether the task finished, the inner one
      // whether the edit succeeded. Only both together count.
      ok += r.ok() && r.value().ok();
    }
    auto created = co_await w->upsert_llm_provider(provider("p"));
    // True because no provider `p` existed, which adds one to the eight server edits and gives 9.
    ok += created.ok() && *created;
    co_return ok;
  }(as_interface));
  EXPECT_EQ(results, 9);
  EXPECT_EQ(keys_at(file, {"mcp", "servers"}).size(), 8u);
}

}  // namespace
}  // namespace brelm::settings
