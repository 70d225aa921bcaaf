// Helpers for the subagent tests and their stress test (test-only; defined
// in test_support.cc, library brelm_subagents_test_support): the real turn
// engine over the scripted provider, file logs in a temporary directory,
// the actor registry and the spawner wired as the service graph wires
// them, and parent sessions to spawn from.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/session.h"
#include "tests/support/scripted_provider.h"
#include "base/test_files.h"
#include "async/watch.h"
#include "persistence/factory.h"
#include "tools/registry.h"
#include "subagents/in_process_spawner.h"

namespace brelm::agent::test {
class TurnHarness;  // agent/test_support.h
}
namespace brelm::routes {
class RegistrationHandle;  // routes/registry.h
}

namespace brelm::subagents::test {

namespace asio = boost::asio;
using testing::ScriptedReply;

inline constexpr std::chrono::seconds kPatience{20};

// Polls `cond` (1 ms apart) until it holds; false after kPatience.
asio::awaitable<bool> eventually(std::function<bool()> cond);

// Expects `r` to have failed with exactly `text`.
template <class R>
void expect_error(const R& r, std::string_view text, std::string_view where = {}) {
  EXPECT_FALSE(r.ok()) << where;
  if (!r.ok()) {
    EXPECT_EQ(r.error(), text) << where;
  }
}

// The records of one kind in a log, in order.
template <class Kind>
std::vector<Kind> records_of(const persistence::SessionLogStore& log) {
  std::vector<Kind> out;
  for (const auto& e : log.entries()) {
    if (const auto* k = std::get_if<Kind>(&e.kind)) out.push_back(*k);
  }
  return out;
}

// The file factory, with failures on demand: the next `failing_creates`
// creations fail, and logs created while `refuse` is set refuse the
// records it picks. Set the fields between operations, not during them.
class TestFactory final : public persistence::SessionLogFactory {
 public:
  TestFactory(async::BlockingPool& pool, std::filesystem::path sessions_dir);
  ~TestFactory() override;

  std::atomic<int> failing_creates{0};
  std::function<bool(const persistence::LogEntryType&)> refuse;

  asio::awaitable<persistence::StoreResult> create_log(base::Uuid id,
                                                       std::optional<std::string> cwd) override;
  asio::awaitable<persistence::LogResult<std::vector<base::Uuid>>> list_persisted() override;
  asio::awaitable<persistence::StoreResult> open_log(base::Uuid id) override;
  asio::awaitable<persistence::LogResult<bool>> delete_log(base::Uuid id) override;

  // The log file of a session, when one exists (blocking).
  std::optional<std::filesystem::path> file_of(const base::Uuid& id) const;

 private:
  persistence::AsyncLocalFsFactory inner_;
};

// The "gate" tool: a call waits until the gate opens (or the turn is
// stopped), so that a turn can be held running at a known point.
class Gate {
 public:
  Gate();
  ~Gate();
  void open();
  int entered() const { return entered_.load(); }  // calls that reached the gate
  asio::awaitable<void> pass();

 private:
  std::atomic<int> entered_{0};
  async::WatchSender<bool> open_tx_;
  async::WatchReceiver<bool> open_rx_;
};

// A parent session: live under `key`, known to tools by `id` (its log's
// id).
struct Parent {
  std::string id;
  std::string key;
  std::shared_ptr<persistence::SessionLogStore> log;
  actor::ActorHandles h;
};

// Route "route-a" (model "m", the engine's default) and route "route-b"
// (model "big", what parents select), both on the one scripted provider.
class Harness {
 public:
  // Logs go to `sessions_dir`, or to a temporary directory of its own.
  explicit Harness(std::optional<std::filesystem::path> sessions_dir = std::nullopt);
  // Shuts every session down and waits for the watchers to end.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The runtime, the provider, the LLM routes and the engine.
  std::unique_ptr<agent::test::TurnHarness> turn;
  base::test::TempDir dir;  // the parents' working directory
  std::filesystem::path sessions_dir;
  std::shared_ptr<TestFactory> factory;
  actor::ActorRegistry actors;
  std::shared_ptr<InProcessSpawner> spawner;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // Runs `body` on the runtime and waits for it.
  void run(asio::awaitable<void> body);

  // The configuration sessions start with, the engine as every session's
  // runner, and the bodies of the model requests of turns (titles left
  // out), in arrival order.
  const config::Config& config() const;
  std::shared_ptr<turn_runner::TurnRunner> runner() const;
  std::vector<std::string> step_bodies() const;

  // A parent on a new file log, live under `key` (else its log id), with
  // the working directory `dir`, route-b/big selected and `grants` as its
  // read grants.
  asio::awaitable<Parent> parent(std::optional<std::string> key = std::nullopt,
                                 std::vector<std::string> grants = {});

  // Answers the next model request whose body holds `needle`.
  void answer(std::string needle, ScriptedReply reply);

  // Sends Shutdown to every live session, removes it and waits (bounded)
  // until the spawner's watchers have ended.
  asio::awaitable<void> shut_down_all();

  // The id of the session the catalog of `parent` names last.
  static std::optional<std::string> last_child_of(const persistence::SessionLogStore& parent);
  // The texts of the settlements a log holds, in order.
  static std::vector<std::string> settlements(const persistence::SessionLogStore& log);

 private:
  std::unique_ptr<routes::RegistrationHandle> route_b_;
  std::optional<tools::Disposer> gate_tool_;
  bool shut_down_ = false;
};

}  // namespace brelm::subagents::test
