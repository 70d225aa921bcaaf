#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "log/capture.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using actor::test::Call;
using actor::test::Finish;
using actor::test::Fixture;
using actor::test::Session;
using protocol::status::Status;

std::vector<std::string> messages(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "brelm") out.push_back(e.message);
  }
  return out;
}

// An idle session gets nothing; a turn that ends within the grace gets
// nothing either; one that outlives it is told to shut down.
TEST(SessionDrainTest, OnlyATurnPastTheGraceIsShutDown) {
  log::ScopedCapture capture;
  Fixture f;
  f.run([&capture](Fixture& f) -> asio::awaitable<void> {
    auto timer = std::make_shared<async::ManualTimer>();
    ShutdownHandles handles;
    handles.actors = std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
    handles.timer = timer;
    auto executor = co_await asio::this_coro::executor;

    Session idle = co_await f.create();
    Session quick = co_await f.create();
    Session slow = co_await f.create();
    co_await actor::test::prompt(quick, "quick");
    Call quick_turn = co_await f.next_call();
    co_await actor::test::prompt(slow, "slow");
    Call slow_turn = co_await f.next_call();
    bool ok = co_await actor::test::status_becomes(quick, Status::kRunning);
    EXPECT_TRUE(ok);
    ok = co_await actor::test::status_becomes(slow, Status::kRunning);
    EXPECT_TRUE(ok);

    auto stopping = async::spawn(executor, stop_all_actors(30s, handles));
    // Both running drains wait on the clock.
    ok = co_await actor::test::eventually([&] { return timer->sleepers() >= 2; });
    EXPECT_TRUE(ok);
    (void)quick_turn.release.send(Finish::kComplete);
    ok = co_await actor::test::status_becomes(quick, Status::kIdle);
    EXPECT_TRUE(ok);
    timer->advance(30s);
    // The slow turn is aborted by Op::Shutdown; the drain then ends.
    ok = co_await actor::test::status_becomes(slow, Status::kShutdown);
    EXPECT_TRUE(ok);
    auto stopped = co_await stopping.join();
    EXPECT_TRUE(stopped.ok());

    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"in-flight turn outlived the shutdown grace period, aborting"});
    EXPECT_EQ(capture.events().empty() ? "" : capture.events().back().field("session").value_or(""),
              slow.id);
    // Neither the idle session nor the one that finished in time was told.
    for (const Session* s : {&idle, &quick}) {
      auto status = f.registry.get_status(s->id);
      EXPECT_TRUE(status && status->get() == Status::kIdle) << s->id;
    }
  });
}

}  // namespace
}  // namespace brelm::app
