// The operator's notice of a weakly confined code host.
#include <gtest/gtest.h>

#include "app/confinement_notice.h"
#include "base/test_files.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "log/capture.h"
#include "security/executor.h"

namespace brelm::app {
namespace {

using namespace code_runtime;
using namespace code_runtime::test;
namespace asio = boost::asio;

// Builds the runtime under test over a real process host and captures the log, so that the tests
// can count notices. Members are destroyed in reverse order: the fixture's host reference goes
// first and the capture last.
class ConfinementNoticeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConfinementNoticeRuntime> runtime_for(const fs::path& host_path,
                                                        std::optional<security::SandboxRunner> runner) {
    // With std::nullopt as runner the host may still start, but without confinement. The host is
    // also kept in `host_`; a second call replaces that reference, while the earlier runtime keeps
    // its own.
    auto launcher = std::make_shared<ProcessLauncher>(options_for(dir_.path(), host_path, runner, true));
    host_ = ProcessHost::with_launcher(launcher, SupervisorSettings{}, async::real_timer());
    return std::make_shared<ConfinementNoticeRuntime>(host_);
  }
  // Folds the result into one string, so a test compares success and the exact error text in the
  // same way.
  std::string ensure(ConfinementNoticeRuntime& rt) {
    auto r = h_.run(rt.ensure_started());
    return r ? "started" : r.error();
  }
  // Filters by target, so log lines of the host or launcher do not count as notices.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.target == "brelm::confinement_notice") out.push_back(e.message);
    }
    return out;
  }
  log::ScopedCapture capture_;
  base::test::TempDir dir_;
  Harness h_;
  std::shared_ptr<ProcessHost> host_;
};

const std::string kWithout =
    "code-mode host is running WITHOUT OS confinement (code_mode.allow_unconfined=true, no sandbox runner "
    "available)";

TEST_F(ConfinementNoticeTest, UnconfinedIsNoticedOnceAtTheFirstSuccessfulCheck) {
  auto rt = runtime_for(fault_host("scripted"), std::nullopt);
  // A cell that starts the host gives no notice; the next check does.
  auto cell = h_.run([](std::shared_ptr<ConfinementNoticeRuntime> rt) -> asio::awaitable<bool> {
    // `rt` comes in as a parameter, so the coroutine frame holds its own shared_ptr; a capture
    // would live only in the closure object.
    code_protocol::CellRequest request = scripted_cell("c", "[]");
    auto started = co_await rt->run_cell(std::move(request));
    co_return started.ok();
  }(rt));
  EXPECT_TRUE(cell);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(ensure(*rt), "started");
  EXPECT_EQ(ensure(*rt), "started");
  // Two successful checks, one entry: the second finds the flag already set.
  EXPECT_EQ(notices(), std::vector<std::string>{kWithout});
  h_.run_void(rt->shutdown(1s));
}

TEST_F(ConfinementNoticeTest, PartialIsNoticedAndAFailureNoticesNothing) {
  // The path is never created, so the check fails before any confinement is looked at, and the
  // host's error comes through word for word.
  auto missing = runtime_for(dir_ / "missing", std::nullopt);
  EXPECT_EQ(ensure(*missing),
            "host binary not usable: host path `" + (dir_ / "missing").string() + "` is not an existing regular file");
  EXPECT_TRUE(notices().empty());

  // The failure half above has already been checked when the test skips here.
  if (security::landlock_abi() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  // A new runtime has a flag of its own, so this half does not depend on the failed one.
  auto partial = runtime_for(fault_host("scripted"), security::SandboxRunner::kLandlock);
  EXPECT_EQ(ensure(*partial), "started");
  EXPECT_EQ(ensure(*partial), "started");
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "code-mode host is only partially confined by the OS sandbox (e.g. no network "
                           "restriction on this platform)"});
  h_.run_void(partial->shutdown(1s));
}

TEST_F(ConfinementNoticeTest, FullConfinementNoticesNothing) {
  auto runner = security::probe_isolated_runner();
  // Only bubblewrap counts as full confinement here; with Landlock the same check would give the
  // partial notice and the test would fail for the wrong reason.
  if (!runner || *runner != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap does not work here";
  auto rt = runtime_for(fault_host("scripted"), runner);
  EXPECT_EQ(ensure(*rt), "started");
  EXPECT_EQ(ensure(*rt), "started");
  EXPECT_TRUE(notices().empty());
  h_.run_void(rt->shutdown(1s));
}

}  // namespace
}  // namespace brelm::app
