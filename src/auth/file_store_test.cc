/*
 * Runs the credential store against real files in a temporary directory and checks both what the
 * calls return and what is left on disk. Each coroutine is driven to its end from the test thread,
 * while the store's file work goes to the fixture's blocking pool. A second store over the same
 * path plays the part of another process. The last test goes further and spawns this binary again,
 * handing the child its file through an environment variable. Variables and the umask set here
 * belong to the whole test process, not to one test.
 */
#include "auth/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "async/test_support.h"
#include "base/test_files.h"

namespace brelm::auth {
namespace {

using base::test::read_file;
using base::test::TempDir;

// The stores are locals of the test bodies, so they are gone before the fixture destroys rt_,
// whose blocking pool has to outlive them.
class FileStoreTest : public ::testing::Test {
 protected:
  // A failed open is recorded without stopping the test and gives null.
  std::shared_ptr<FileCredentialStore> open(const std::filesystem::path& p) {
    auto s = FileCredentialStore::open(p, rt_.blocking());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return async::testing::block_on(rt_, std::move(a));
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. The name is the default one, which
  // lets build_credential_store() find this file when given only the directory.
  std::filesystem::path file_ = dir_ / ".credentials.yaml";
  async::Runtime rt_{async::RuntimeOptions{2, 2}};
};

// Ignores the current record and puts r in its place. The capture is by value because the update
// runs after this function has returned.
cred::RecordUpdate replace_with(cred::CredentialRecord r) {
  return [r](std::optional<cred::CredentialRecord>)
             -> base::Expected<std::optional<cred::CredentialRecord>> { return r; };
}

// Keeps the nine permission bits and drops the file type: a regular file's 0100600 gives 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(FileStoreTest, StartsEmptyAndTheFirstChangeCreatesAPrivateFile) {
  auto store = open(file_);
  EXPECT_TRUE(run(store->list_api_keys()).empty());
  EXPECT_TRUE(run(store->list_records()).empty());
  ::umask(022);
  ASSERT_TRUE(run(store->set({"OPENAI_API_KEY"}, "sk-1")));
  // A umask of 022 takes nothing from the owner and leaves read bits for group and others, so 0600
  // has to come from the store itself.
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(read_file(file_), "version: 1\napi_keys:\n  OPENAI_API_KEY: sk-1\n");
  // The temporary file was renamed over the credential file, so none is left behind.
  EXPECT_FALSE(std::filesystem::exists(credential_temp_path(file_)));

  // Records of every scope, listed scope by scope and id by id.
  const cred::CredentialKey keys[] = {{"b", cred::CredentialScope::kApp},
                                      {"z", cred::CredentialScope::kUser},
                                      {"m", cred::CredentialScope::kMcp},
                                      {"a", cred::CredentialScope::kUser},
                                      {"r", cred::CredentialScope::kLlm}};
  // The keys are stored out of order in both scope and id, so the listing below cannot pass by
  // keeping the order of insertion.
  for (const auto& k : keys) {
    ASSERT_TRUE(run(store->modify_record(k, replace_with(cred::ApiKeyRecord{"k", {}}))));
  }
  ASSERT_TRUE(run(store->modify_record(
      {"g", cred::CredentialScope::kMcp},
      replace_with(cred::GrantRecord{json::Value::parse(R"({"client_secret":"cs"})").value()}))));
  std::vector<std::string> listed;
  for (const auto& info : run(store->list_records())) {
    listed.push_back(info.key.to_string() + (info.kind == cred::CredentialKind::kGrant ? "*" : ""));
  }
  // The asterisk marks a grant. mcp/g comes before mcp/m although it was stored last, and the
  // scopes follow their own order, not the alphabet.
  EXPECT_EQ(listed, (std::vector<std::string>{"user/a", "user/z", "llm/r", "mcp/g*", "mcp/m", "app/b"}));

  // Another store over the same file reads back what this one wrote.
  auto again = open(file_);
  EXPECT_EQ(run(again->list_records()), run(store->list_records()));
  EXPECT_EQ(run(again->read_record({"g", cred::CredentialScope::kMcp})),
            run(store->read_record({"g", cred::CredentialScope::kMcp})));
  // Removing what is not there succeeds; the rewrite it causes must leave the stored key in place.
  ASSERT_TRUE(run(again->delete_record({"absent", cred::CredentialScope::kApp})));
  ASSERT_TRUE(run(again->unset({"NEVER_STORED"})));
  EXPECT_EQ(run(again->list_api_keys()), std::vector<std::string>{"OPENAI_API_KEY"});
}

TEST_F(FileStoreTest, RefusesAFileOthersCanReadOrWrite) {
  base::test::write_file(file_, "version: 1\n");
  struct Case {
    mode_t mode;
    const char* shown;  // nullptr: accepted
  };
  // One bit for group or others is enough to be refused: 0610 gives the group only execute, 0602
  // gives others only write. The owner's bits do not matter here, so 0400 passes.
  const Case cases[] = {{0644, "644"}, {0640, "640"}, {0602, "602"}, {0610, "610"},
                        {0600, nullptr}, {0400, nullptr}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    auto store = build_credential_store(std::nullopt, dir_.path(), rt_.blocking());
    if (c.shown == nullptr) {
      EXPECT_TRUE(store) << c.mode;
      continue;
    }
    ASSERT_FALSE(store) << c.mode;
    EXPECT_EQ(store.error().kind, llm::AuthError::Kind::kTokenFileRead);
    EXPECT_EQ(store.error().message(),
              fmt::format("token file read failed for '{}': insecure permissions 0o{} \u2014 "
                          "group/other readable; run `chmod 600` on the credentials file",
                          file_.string(), c.shown));
  }
  // Back to a mode that is accepted, so that the next failure comes from the YAML and not from the
  // permissions.
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  base::test::write_file(file_, "api_keys: [\n");
  auto malformed = build_credential_store(std::nullopt, dir_.path(), rt_.blocking());
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().cause.starts_with("malformed YAML: ")) << malformed.error().cause;
}

TEST_F(FileStoreTest, TheEnvironmentShadowsStoredKeys) {
  base::test::write_file(file_, "api_keys:\n  SHADOWED_KEY: from-file\n  EMPTY_KEY: ''\n");
  // Set explicitly, since a file with group or other bits would be refused at open.
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  auto store = open(file_);
  const cred::CredentialRef name{"SHADOWED_KEY"};

  ::setenv("SHADOWED_KEY", "", 1);  // exported empty: the file's value
  EXPECT_EQ(run(store->resolve(name)), "from-file");
  EXPECT_EQ(run(store->describe(name)), cred::CredentialSource::kStore);
  EXPECT_FALSE(run(store->resolve({"EMPTY_KEY"})));  // an empty stored key is none

  ::setenv("SHADOWED_KEY", "from-env", 1);
  EXPECT_EQ(run(store->resolve(name)), "from-env");
  EXPECT_EQ(run(store->describe(name)), cred::CredentialSource::kEnv);
  // The three refused calls below must leave these bytes as they are.
  const std::string before = read_file(file_);
  auto set = run(store->set(name, "new"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "launch environment shadows 'SHADOWED_KEY'; clear the env var first");
  auto unset = run(store->unset(name));
  ASSERT_FALSE(unset);
  // While the variable is set, removing the stored key would not change what resolve() returns, so
  // unset fails with the same message as set.
  EXPECT_EQ(unset.error().message, set.error().message);
  auto empty = run(store->set({"OTHER"}, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty value cannot be stored; remove the key instead");
  EXPECT_EQ(read_file(file_), before);
  ::unsetenv("SHADOWED_KEY");
  // The same store answers from the file again, so the environment is consulted at lookup time and
  // not remembered from open.
  EXPECT_EQ(run(store->resolve(name)), "from-file");
}

TEST_F(FileStoreTest, UpdatesThatChangeNothingWriteNothing) {
  auto store = open(file_);
  const cred::CredentialKey key{"x", cred::CredentialScope::kLlm};
  // Nothing to nothing is a success with an empty result, not an error.
  auto none = run(store->modify_record(
      key, [](std::optional<cred::CredentialRecord>)
               -> base::Expected<std::optional<cred::CredentialRecord>> { return std::nullopt; }));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto refused = run(store->modify_record(
      key, [](std::optional<cred::CredentialRecord>)
               -> base::Expected<std::optional<cred::CredentialRecord>> {
        return base::Fail(base::Error("no"));
      }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no");
  // Neither the empty update nor the failed one created the file.
  EXPECT_FALSE(std::filesystem::exists(file_));

  // The update sees the current record; returning nothing deletes it.
  ASSERT_TRUE(run(store->modify_record(key, replace_with(cred::ApiKeyRecord{"k1", {}}))));
  std::optional<cred::CredentialRecord> seen;
  auto removed = run(store->modify_record(
      key, [&](std::optional<cred::CredentialRecord> current)
               -> base::Expected<std::optional<cred::CredentialRecord>> {
        // Writing to a local by reference works because run() returns only after the update is
        // done.
        seen = current;
        return std::nullopt;
      }));
  ASSERT_TRUE(removed);
  EXPECT_EQ(seen, cred::CredentialRecord(cred::ApiKeyRecord{"k1", {}}));
  EXPECT_FALSE(run(store->read_record(key)));
  // With its last record gone the document shrinks to the version line; no empty section stays.
  EXPECT_EQ(read_file(file_), "version: 1\n");
}

TEST_F(FileStoreTest, AFailedWriteKeepsTheChangeInMemory) {
  // A path under a regular file: no directory can be made there, not even
  // by root.
  base::test::write_file(dir_ / "plain", "");
  const auto path = dir_ / "plain" / ".credentials.yaml";
  // The status query fails under a regular file, which open() takes as a file that does not exist
  // yet, so the failure shows only at the write.
  auto store = open(path);
  auto set = run(store->set({"K"}, "sk-new"));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message.starts_with(
      fmt::format("oauth token refresh failed for '{}': ", path.string())))
      << set.error().message;
  // The error may be shown or logged, so the secret must not be in it.
  EXPECT_EQ(set.error().message.find("sk-new"), std::string::npos);
  EXPECT_EQ(run(store->resolve({"K"})), "sk-new");
}

TEST_F(FileStoreTest, EachWriteStartsFromWhatIsOnDisk) {
  auto a = open(file_);
  auto b = open(file_);
  ASSERT_TRUE(run(a->set({"FROM_A"}, "a")));
  ASSERT_TRUE(run(b->set({"FROM_B"}, "b")));  // b never read FROM_A, yet keeps it
  EXPECT_EQ(read_file(file_), "version: 1\napi_keys:\n  FROM_A: a\n  FROM_B: b\n");
  EXPECT_EQ(run(b->resolve({"FROM_A"})), "a");
  // Lookups are served from memory: a does not see b's write until it reloads.
  EXPECT_FALSE(run(a->resolve({"FROM_B"})));
  run(a->reload());
  EXPECT_EQ(run(a->resolve({"FROM_B"})), "b");

  // A file that stops reading is not overwritten.
  base::test::write_file(file_, "api_keys: [\n");
  // The change stops at the re-read, before anything is written, yet a's memory still takes it.
  auto set = run(a->set({"LATER"}, "x"));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message.starts_with("token file read failed for ")) << set.error().message;
  EXPECT_EQ(read_file(file_), "api_keys: [\n");
  EXPECT_EQ(run(a->resolve({"LATER"})), "x");
}

// The writer of the other process in TwoProcessesWritingAtOnceLoseNothing:
// this test binary runs itself with only this test and the file's path in
// the environment.
constexpr int kKeysPerProcess = 40;
constexpr const char* kChildFileVar = "BRELM_CREDENTIAL_CHILD_FILE";

// Runs in both processes, so it builds its own runtime and store. Every key is a separate set(),
// hence a separate locked read-modify-write, which gives the two writers many chances to
// interleave. Names run from CHILD_00 to CHILD_39, and the prefix keeps the two sets apart.
bool store_keys(const std::filesystem::path& file, const char* prefix) {
  async::Runtime rt{async::RuntimeOptions{1, 1}};
  auto store = FileCredentialStore::open(file, rt.blocking());
  if (!store) return false;
  for (int i = 0; i < kKeysPerProcess; ++i) {
    const std::string name = fmt::format("{}_{:02}", prefix, i);
    if (!async::testing::block_on(rt, (*store)->set({name}, "v"))) return false;
  }
  return true;
}

TEST(FileStoreChildProcess, StoresItsKeys) {
  const char* file = std::getenv(kChildFileVar);
  if (file == nullptr) GTEST_SKIP() << "runs only as the child of the two-process test";
  EXPECT_TRUE(store_keys(file, "CHILD"));
}

// Two processes each store their own keys into one file at the same time;
// the lock and the re-read keep every one.
TEST_F(FileStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildFileVar) + "=" + file_.string());
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave envp dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=FileStoreChildProcess.StoresItsKeys";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  posix_spawn_file_actions_t quiet;  // the child's test report is not ours
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself, so 0 means success.
  const int spawned = ::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);

  // Start once the child is writing, so that the two overlap.
  int status = 0;
  pid_t ended = 0;
  // Waits at most about 6000 times 5 ms, 30 seconds, and stops early if the child ends. Reading
  // without the lock is fine because the rename shows either the old document or the new one,
  // never half of one.
  for (int i = 0; i < 6000 && ended == 0; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(file_, ec) && read_file(file_).find("CHILD_") != std::string::npos) {
      break;
    }
    ended = ::waitpid(child, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Kept in a variable and asserted later, so that the child is reaped first even when this writer
  // fails.
  const bool parent_ok = store_keys(file_, "PARENT");
  // A child already reaped in the loop must not be waited for again.
  if (ended == 0) ended = ::waitpid(child, &status, 0);
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(parent_ok);
  // A child that skipped its test would exit with 0 too; the count below is what proves that it
  // wrote.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto doc = FileCredentialStore::read_file(file_);
  ASSERT_TRUE(doc);
  // Two writers with 40 keys each make 80; a lost update would leave fewer.
  EXPECT_EQ(doc->api_keys.size(), 2u * kKeysPerProcess);
}

}  // namespace
}  // namespace brelm::auth
