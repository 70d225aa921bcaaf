// Concurrent use of the backend and the ledger (run under ThreadSanitizer
// too): mutations of one path never interleave, the ledger serves readers
// and writers at once, and registration keeps the catalogue's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "async/task.h"
#include "file_tools/test_support.h"
#include "tools/catalog.h"

namespace brelm::file_tools {
namespace {

using testing::FileToolsTest;

// All 40 edits are spawned before one is joined. Each turns the single END into mEND, so END stays
// unique and the next edit can find it again.
TEST_F(FileToolsTest, EditsOfOnePathRunOneAfterTheOther) {
  // Each edit inserts one mark before END; a lost update would lose a mark.
  constexpr int kEdits = 40;
  tmp.write("shared.txt", "END");
  tmp.write("other.txt", "END");
  const int marks = run([](std::shared_ptr<LocalFs> fs) -> asio::awaitable<int> {
    auto exec = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<tools::FsResult<tools::EditOutput>>> edits;
    for (int i = 0; i < kEdits; ++i) {
      // i = 0, 4, ..., 36 go to other.txt: 10 edits there and 30 on shared.txt, the shares counted
      // at the end.
      const char* file = i % 4 == 0 ? "other.txt" : "shared.txt";
      // No expected version is given, so an edit is not refused because another one changed the
      // file before it.
      edits.push_back(async::spawn(exec, fs->edit(tools::EditRequest{file, std::nullopt, "END", "mEND", false,
                                                                      std::nullopt})));
    }
    int ok = 0;
    for (auto& e : edits) {
      auto r = co_await e.join();
      // r.ok() is about the join and r->ok() about the edit itself; && keeps r-> from being used
      // after a failed join.
      ok += r.ok() && r->ok();
    }
    co_return ok;
  }(fs));
  EXPECT_EQ(marks, kEdits);
  const std::string shared = base::test::read_file(at("shared.txt"));
  const std::string other = base::test::read_file(at("other.txt"));
  EXPECT_EQ(std::count(shared.begin(), shared.end(), 'm'), kEdits * 3 / 4);
  EXPECT_EQ(std::count(other.begin(), other.end(), 'm'), kEdits / 4);
}

TEST(ReadLedgerConcurrency, MarksAndQueriesFromManyThreads) {
  tools::ReadLedger ledger;
  const std::optional<std::string> wd = "/w";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string p = "f" + std::to_string(i % 50);
        // Threads 0 and 3 mark at the same values of i, so two writers meet on the same names
        // while the others query. As 3 and 50 share no factor, a thread's marks reach all 50
        // names, which the last loop relies on.
        if (i % 3 == t % 3) {
          ledger.mark(p, wd, tools::FileFingerprint{static_cast<tools::u128>(i), 1});
        } else {
          (void)ledger.observed("/w/./" + p, std::nullopt);
          (void)ledger.is_observed(p, wd);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the kind is compared: which thread's fingerprint came last depends on timing.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ledger.observed("f" + std::to_string(i), wd).kind, tools::Observation::Kind::kSeen);
  }
}

TEST_F(FileToolsTest, RegistersTheFileToolsInCatalogueOrder) {
  tools::ToolRegistry registry;
  auto disposers = register_file_tools(registry, fs);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"read", "write", "edit", "glob", "grep"}));
  const std::vector<tools::ToolSpec> expected = {tools::catalog::read(), tools::catalog::write(),
                                                 tools::catalog::edit(), tools::catalog::glob(),
                                                 tools::catalog::grep()};
  EXPECT_EQ(registry.specs(), expected);
  // A store that refuses everything is enough, since the test reads the tool's spec and flags but
  // stores no image.
  class NoStore final : public tools::AttachmentStore {
    asio::awaitable<base::Result<std::string, std::string>> put(std::string, std::string_view) override {
      co_return base::Fail(std::string("no"));
    }
    std::uint64_t max_bytes() const override { return 0; }
  };
  auto image = register_read_image(registry, fs, std::make_shared<NoStore>());
  EXPECT_EQ(registry.names().back(), "read_image");
  EXPECT_EQ(registry.get("read_image")->spec(), tools::catalog::read_image());
  EXPECT_EQ(registry.get("read_image")->code_mode_exposure(), tools::CodeModeExposure::kDirectOnly);
  EXPECT_FALSE(registry.get("write")->supports_parallel());
  EXPECT_FALSE(registry.get("edit")->supports_parallel());
  EXPECT_TRUE(registry.get("grep")->supports_parallel());
  // Dropping the disposers takes the five tools out again; `image` still holds the registration of
  // read_image.
  disposers.clear();
  EXPECT_EQ(registry.names(), std::vector<std::string>{"read_image"});
}

}  // namespace
}  // namespace brelm::file_tools
