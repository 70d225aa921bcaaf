/*
 * Builds a working subagent environment for tests: a turn engine, file logs, an actor registry and
 * a spawner that share one runtime. A test makes a parent session, scripts replies, and drives the
 * work through run(), which blocks until the given coroutine ends. The factory stands between the
 * sessions and the disk so that log failures can be injected, and the gate holds a turn at a known
 * point. Teardown goes through shut_down_all(), which must drop both the registry's entries and
 * the spawner's children before it waits for the watchers.
 */
#include "subagents/test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "agent/test_support.h"
#include "async/test_support.h"
#include "tools/tool.h"
#include "persistence/session_log.h"
#include "subagents/internal/state.h"

namespace brelm::subagents::test {

asio::awaitable<bool> eventually(std::function<bool()> cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is tested before the first wait, so one that already holds costs no delay.
  // Waiting on the timer suspends the coroutine instead of blocking its thread, which lets the
  // work being waited for run on the same executor.
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) co_return true;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One last look after the deadline, since the condition may have come true during the final
  // wait.
  co_return cond();
}

// ---- TestFactory ----------------------------------------------------------------------------

namespace {
persistence::LocalFactoryOptions local_options(std::filesystem::path dir) {
  persistence::LocalFactoryOptions o;
  o.sessions_dir = std::move(dir);
  return o;
}
}  // namespace

TestFactory::TestFactory(async::BlockingPool& pool, std::filesystem::path sessions_dir)
    : inner_(pool, local_options(std::move(sessions_dir))) {}

TestFactory::~TestFactory() = default;

asio::awaitable<persistence::StoreResult> TestFactory::create_log(base::Uuid id,
                                                                  std::optional<std::string> cwd) {
  // With failing_creates at 2, the next two calls return "disk full" without reaching inner_, and
  // the third creates a log as usual.
  if (failing_creates.load() > 0) {
    --failing_creates;
    persistence::LogError e;
    e.message = "disk full";
    co_return base::Fail(std::move(e));
  }
  auto created = co_await inner_.create_log(id, std::move(cwd));
  // A failed creation is passed on as it is; the wrapper below moves the log out of the result, so
  // it needs one that succeeded.
  if (!created || !refuse) co_return created;
  std::shared_ptr<persistence::SessionLogStore> log =
      std::make_shared<agent::test::RefusingLog>(std::move(*created), nullptr, refuse);
  co_return log;
}

asio::awaitable<persistence::LogResult<std::vector<base::Uuid>>> TestFactory::list_persisted() {
  return inner_.list_persisted();
}

// Logs opened here come back unwrapped, even while `refuse` is set; the refusals apply just to
// logs from create_log.
asio::awaitable<persistence::StoreResult> TestFactory::open_log(base::Uuid id) {
  return inner_.open_log(id);
}

asio::awaitable<persistence::LogResult<bool>> TestFactory::delete_log(base::Uuid id) {
  return inner_.delete_log(id);
}

std::optional<std::filesystem::path> TestFactory::file_of(const base::Uuid& id) const {
  return inner_.find_log_path(id);
}

// ---- Gate -----------------------------------------------------------------------------------

Gate::Gate() {
  // The channel starts at false, which means closed. The only value sent later is true, so an
  // opened gate stays open and later calls pass at once.
  auto [tx, rx] = async::watch_channel<bool>(false);
  open_tx_ = std::move(tx);
  open_rx_ = std::move(rx);
}

Gate::~Gate() = default;

void Gate::open() { (void)open_tx_.send(true); }

asio::awaitable<void> Gate::pass() {
  // Counted before the wait, so a test can poll entered() to learn that a call has arrived while
  // the gate is still shut.
  ++entered_;
  // Each call waits on its own copy of the receiver, so concurrent callers do not share one
  // receiver's state.
  async::WatchReceiver<bool> rx = open_rx_;
  while (!rx.get()) {
    const bool changed = co_await rx.changed();
    // The wait also ends when changed() reports false, so a return from pass() does not by itself
    // prove that open() was called.
    if (!changed) break;
  }
}

namespace {

class GateTool final : public tools::Tool {
 public:
  explicit GateTool(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string_view name() const override { return "gate"; }
  tools::ToolSpec spec() const override {
    return tools::ToolSpec{"gate", "waits for the test", json::Object{{"type", "object"}}};
  }
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value&,
                                            const tools::ToolContext&) override {
    co_await gate_->pass();
    co_return tools::ToolOutput{json::Value("passed"), false};
  }

 private:
  // Shared with the harness, so the gate outlives a registered tool even if the harness drops its
  // own pointer first.
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// ---- Harness --------------------------------------------------------------------------------

Harness::Harness(std::optional<std::filesystem::path> dir_override)
    : turn(std::make_unique<agent::test::TurnHarness>()),
      sessions_dir(dir_override ? *dir_override : dir / "sessions"),
      factory(std::make_shared<TestFactory>(turn->rt.blocking(), sessions_dir)) {
  config::ModelInfo big;
  big.id = "big";
  big.name = "big";
  auto adapter = turn->provider.make_adapter(turn->rt.executor(),
                                             turn->provider.adapter_config("route-b", {big}));
  auto handle = turn->registry->register_adapter(adapter, false);
  // The handle is kept in a member declared after `turn`, so it is destroyed while the turn
  // harness still exists. The same holds for gate_tool_ below.
  if (handle) route_b_ = std::make_unique<routes::RegistrationHandle>(std::move(handle.value()));
  gate_tool_.emplace(turn->tools.register_tool(std::make_shared<GateTool>(gate)));
  // The engine is the harness's; it outlives every session.
  std::shared_ptr<agent::TurnMachine> machine(&turn->machine(), [](agent::TurnMachine*) {});
  // The spawner gets its configuration, registry and log factory after construction; all three are
  // set before any test body can spawn.
  spawner = std::make_shared<InProcessSpawner>(machine);
  spawner->set_config(turn->config);
  spawner->set_registry(actors);
  spawner->set_log_factory(factory);
}

Harness::~Harness() {
  // A test may already have awaited shut_down_all() itself; the flag keeps the destructor from
  // running it a second time.
  if (!shut_down_) async::testing::block_on(turn->rt, shut_down_all());
}

void Harness::run(asio::awaitable<void> body) {
  async::testing::block_on(turn->rt, std::move(body));
}

const config::Config& Harness::config() const { return turn->config; }

std::shared_ptr<turn_runner::TurnRunner> Harness::runner() const {
  // The engine is the harness's; it outlives every session.
  return std::shared_ptr<turn_runner::TurnRunner>(&turn->machine(),
                                                  [](turn_runner::TurnRunner*) {});
}

std::vector<std::string> Harness::step_bodies() const { return turn->step_bodies(); }

asio::awaitable<Parent> Harness::parent(std::optional<std::string> key,
                                        std::vector<std::string> grants) {
  const base::Uuid uuid = base::Uuid::new_v4();
  std::optional<std::string> cwd = dir.path().string();
  auto created = co_await factory->create_log(uuid, cwd);
  if (!created) throw std::runtime_error("parent log: " + created.error().message);
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*created);
  // The grants go into the log before the session is created, so the session starts on a log that
  // already holds them.
  if (!grants.empty()) {
    session_log::ReadGrants record{std::move(grants)};
    (void)co_await log->append(std::move(record));
  }
  const std::string id = uuid.to_string();
  // Without a key the session is live under its log id. With key "p" it is live under "p", while
  // Parent::id remains the log's UUID.
  std::string live = key.value_or(id);
  actor::SessionMetadata metadata;
  metadata.cwd = cwd;
  // A copy, so that this parent's working directory does not leak into the configuration shared by
  // the harness.
  config::Config config = turn->config;
  config.session.cwd = cwd;
  std::shared_ptr<turn_runner::TurnRunner> engine = runner();
  auto session = co_await actor::session_create(actors, std::move(config), live,
                                                std::move(metadata), std::move(engine), log);
  if (!session) throw std::runtime_error(std::string(session.error().message()));
  actors.set_model_selection(live, protocol::ModelSelection{"route-b", "big", std::nullopt});
  co_return Parent{id, std::move(live), std::move(log), std::move(*session)};
}

void Harness::answer(std::string needle, ScriptedReply reply) {
  turn->provider.when_body_contains(std::move(needle), std::move(reply));
}

asio::awaitable<void> Harness::shut_down_all() {
  // Set before the first suspension, so the destructor skips the shutdown even if this one ends
  // early.
  shut_down_ = true;
  for (const std::string& id : actors.list_ids()) {
    // Shutdown is sent before the removal, because the sender is looked up through the registry
    // entry.
    if (auto ops = actors.get_op(id)) {
      protocol::op::Op shutdown{protocol::op::Shutdown{}};
      (void)co_await ops->send(std::move(shutdown));
    }
    actors.remove(id);
  }
  // Children the spawner holds keep their senders; forgetting them lets
  // the actors end, their broadcasts close and the watchers finish.
  {
    // The block releases the lock before the wait below. Held across a suspension, it would shut
    // out other users of the map and might be unlocked on a different thread.
    std::unique_lock lock(spawner->children()->mu);
    spawner->children()->map.clear();
  }
  std::function<bool()> ended = [&] { return spawner->running_watchers() == 0; };
  (void)co_await eventually(std::move(ended));
}

std::optional<std::string> Harness::last_child_of(const persistence::SessionLogStore& parent) {
  std::optional<std::string> out;
  for (const auto& e : parent.entries()) {
    // Each match overwrites the one before: a log that names A and then B yields B, and a log
    // without catalog records yields none.
    if (const auto* c = std::get_if<session_log::SubagentCatalog>(&e.kind)) out = c->child_id;
  }
  return out;
}

std::vector<std::string> Harness::settlements(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    const auto* m = std::get_if<session_log::Message>(&e.kind);
    // Messages without a source are passed over before the source is dereferenced.
    if (m && m->message.source &&
        std::holds_alternative<protocol::source::SubagentSettled>(m->message.source->value)) {
      out.push_back(m->message.text());
    }
  }
  return out;
}

}  // namespace brelm::subagents::test
