// A session's delete against the calls that resolve it, racing on a
// runtime of several threads; run under ThreadSanitizer (-DTSAN=ON) as well
// as in the ordinary build.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "actor/registry.h"
#include "actor/session.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "rpc/dispatch.h"
#include "server/session_uuid.h"
#include "server/state.h"

namespace brelm::rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ev = protocol::event;

// One clock for the turns and the test: each turn takes the next tick as
// it starts, and so does the test when a delete answers.
struct Ticks {
  std::atomic<uint64_t> now{0};
  std::mutex mu;
  std::map<std::string, std::vector<uint64_t>> turns;  // by log id; guarded by mu

  uint64_t next() { return now.fetch_add(1) + 1; }
  std::vector<uint64_t> turns_of(const std::string& log_id) {
    std::lock_guard lock(mu);
    return turns[log_id];
  }
};

// A turn that notes its start, then writes and yields as a short turn does.
class TickingRunner final : public actor::test::RunnerStub {
 public:
  explicit TickingRunner(std::shared_ptr<Ticks> ticks) : ticks_(std::move(ticks)) {}

  asio::awaitable<void> run_turn(protocol::op::Submit, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config,
                                 turn_runner::Inbox inbox) override {
    {
      const uint64_t tick = ticks_->next();
      std::lock_guard lock(ticks_->mu);
      ticks_->turns[log->session_id().to_string()].push_back(tick);
    }
    auto started = co_await log->start_turn();
    const uint64_t turn = started.ok() ? *started : 0;
    (void)events.send(ev::Event{ev::TurnStarted{turn}});
    for (uint64_t step = 1; step <= 3; ++step) {
      (void)inbox.take_next_steps();
      (void)events.send(ev::Event{ev::TextDelta{"x"}});
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::string reason = "completed";
    (void)co_await log->end_turn(std::move(reason));
    (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
  }

 private:
  std::shared_ptr<Ticks> ticks_;
};

json::Value prompt_args(const std::string& id, const std::string& request) {
  return json::Object{{"session_id", id},
                      {"request_id", request},
                      {"mode", "queue"},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", "go"}}}}};
}

asio::awaitable<void> yield(int n) {
  for (int k = 0; k < n; ++k) {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

struct Race;
asio::awaitable<void> delete_racing(const server::AppState& state, Race& race, Ticks& ticks, int delay);

asio::awaitable<void> call_racing(const server::AppState& state, std::string method, json::Value args,
                                  protocol::RemoteResult& out, int delay) {
  co_await yield(delay);
  protocol::RemoteResult r = co_await dispatch(std::move(method), std::nullopt, std::move(args), state);
  out = std::move(r);
}

struct Race {
  std::string id;
  bool cold = false;
  protocol::RemoteResult deleted = protocol::RemoteResult::ok(json::Value());
  protocol::RemoteResult other = protocol::RemoteResult::ok(json::Value());
  uint64_t answered_at = 0;  // the tick taken as the delete answered
};

asio::awaitable<void> delete_racing(const server::AppState& state, Race& race, Ticks& ticks,
                                    int delay) {
  co_await yield(delay);
  json::Value args = json::Object{{"session_id", race.id}};
  protocol::RemoteResult r = co_await dispatch("session/delete", std::nullopt, std::move(args), state);
  race.answered_at = ticks.next();
  race.deleted = std::move(r);
}

// Every race: a session (live, or only on disk) is deleted while another
// call resolves it. The delete answers success; the other call ran before
// it or is refused "session not found"; and nothing of the session is left
// afterwards: not registered, no turn started after the delete's answer,
// no later prompt taken, no file on disk.
TEST(DeleteRaceStress, NoCallBringsADeletedSessionBack) {
  base::test::TempDir tmp;
  async::Runtime rt({.worker_threads = 4});
  auto ticks = std::make_shared<Ticks>();
  server::AppStateParts parts;
  parts.registry = std::make_shared<actor::ActorRegistry>();
  parts.turn_runner = std::make_shared<TickingRunner>(ticks);
  parts.log_factory = std::make_shared<persistence::AsyncLocalFsFactory>(
      rt.blocking(), persistence::LocalFactoryOptions::from_config(tmp / "sessions", {}));
  const server::AppState state = server::AppState::with_all(std::move(parts), rt.blocking());
  const actor::LiveActorTasks before = actor::live_actor_tasks();

  struct Kind {
    const char* method;
    json::Value (*args)(const std::string& id, int i);
  };
  const Kind kKinds[] = {
      {"session/prompt", [](const std::string& id, int i) { return prompt_args(id, "r" + std::to_string(i)); }},
      {"session/update-config",
       [](const std::string& id, int) { return json::Value(json::Object{{"session_id", id}, {"plan_mode", true}}); }},
      {"session/fork", [](const std::string& id, int) { return json::Value(json::Object{{"session_id", id}}); }},
  };
  constexpr int kRaces = 100;
  std::mt19937 random(20240601);
  std::vector<Race> races;
  for (const Kind& kind : kKinds) {
    for (int i = 0; i < kRaces; ++i) {
      Race race;
      race.id = std::string(kind.method).substr(8) + "-" + std::to_string(i);
      race.cold = i % 2 == 1;
      const int delay = static_cast<int>(random() % 4);
      const bool delete_first = random() % 2 == 0;
      async::testing::block_on(rt, [](const server::AppState& state, const Kind& kind, int i,
                                      int delay, bool delete_first, Race& race,
                                      Ticks& ticks) -> asio::awaitable<void> {
        json::Value create_args = json::Object{{"session_id", race.id}};
        const protocol::RemoteResult created =
            co_await dispatch("session/create", std::nullopt, std::move(create_args), state);
        EXPECT_TRUE(created.is_ok());
        // A first turn, so that the log has a turn to resume from.
        json::Value first_args = prompt_args(race.id, "first");
        const protocol::RemoteResult first =
            co_await dispatch("session/prompt", std::nullopt, std::move(first_args), state);
        EXPECT_TRUE(first.is_ok());
        if (race.cold) {
          // Left to its log, as the idle sweep leaves a session.
          std::function<bool()> first_ended = [&] {
            auto status = state.registry->get_status(race.id);
            return status && status->get() == actor::Status::kIdle &&
                   ticks.turns_of(server::session_key(race.id)).size() == 1;
          };
          const bool ended = co_await actor::test::eventually(first_ended);
          EXPECT_TRUE(ended);
          (void)state.registry->remove(race.id);
        }
        const auto ex = co_await asio::this_coro::executor;
        asio::awaitable<void> deleting_call = delete_racing(state, race, ticks, delete_first ? 0 : delay);
        json::Value args = kind.args(race.id, i);
        asio::awaitable<void> other_call =
            call_racing(state, kind.method, std::move(args), race.other, delete_first ? delay : 0);
        async::JoinHandle<void> deleting = async::spawn(ex, std::move(deleting_call));
        async::JoinHandle<void> other = async::spawn(ex, std::move(other_call));
        (void)co_await deleting.join();
        (void)co_await other.join();
        // Nothing takes it afterwards.
        json::Value later_args = prompt_args(race.id, "later");
        const protocol::RemoteResult later =
            co_await dispatch("session/prompt", std::nullopt, std::move(later_args), state);
        EXPECT_FALSE(later.is_ok()) << race.id;
        if (!later.is_ok()) {
          EXPECT_EQ(later.error().code + ": " + later.error().message,
                    "session/not-found: session not found") << race.id;
        }
      }(state, kind, i, delay, delete_first, race, *ticks));
      races.push_back(std::move(race));
    }
  }

  int refused = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.id + (race.cold ? " (cold)" : " (live)"));
    ASSERT_TRUE(race.deleted.is_ok()) << race.deleted.error().message;
    if (!race.other.is_ok()) {
      ++refused;
      const std::string subject = race.id.starts_with("fork") ? "parent session" : "session";
      EXPECT_EQ(race.other.error().code + ": " + race.other.error().message,
                "session/not-found: " + subject + " not found");
    }
    const std::string log_id = server::session_key(race.id);
    EXPECT_FALSE(state.registry->contains(race.id));
    EXPECT_FALSE(state.registry->key_of_log(log_id));
    for (const uint64_t started : ticks->turns_of(log_id)) {
      EXPECT_LT(started, race.answered_at) << "a turn started after the delete answered";
    }
    auto found = persistence::find_session_log(tmp / "sessions", server::session_uuid(race.id));
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << "log left at " << found->value();
  }
  // Both orders happened: the races are real.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(races.size()));
  // Nothing but the session files' folder is left on disk.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tmp / "sessions")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }

  for (const std::string& id : state.registry->list_ids()) (void)state.registry->remove(id);
  async::testing::block_on(rt, [](actor::LiveActorTasks before) -> asio::awaitable<void> {
    std::function<bool()> ended = [&] { return actor::live_actor_tasks() == before; };
    const bool all_ended = co_await actor::test::eventually(ended);
    EXPECT_TRUE(all_ended);
  }(before));
}

}  // namespace
}  // namespace brelm::rpc
