// A scripted turn engine for the actor's tests and benchmarks (test-only;
// defined in test_support.cc, library brelm_actor_test_support).
//
// Each run_turn opens a turn in the log (turn_start, TurnStarted), reports
// itself on `calls()` with what it was given and a `release` sender, and
// waits for the test to say how it ends. Aborting the turn task cancels
// the wait, unless the turn's script ignores aborts: it then waits on its
// `after_abort` sender as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/session.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "config/config.h"
#include "turn_runner/turn_runner.h"

namespace brelm::actor::test {

namespace asio = boost::asio;
namespace ev = protocol::event;

// How a released turn ends.
enum class Finish : uint8_t {
  kComplete,       // step_end, turn_end "completed", TurnEnded
  kThrow,          // throws std::runtime_error("boom") with the turn open
  kThrowAfterEnd,  // closes the turn, then throws
  kThrowNonStd,    // throws an int with the turn open
};

struct Script {
  bool step_completing = false;  // writes a completing step_end before waiting
  bool ignore_abort = false;     // an abort does not end the wait
  uint64_t deltas = 0;           // StepStarted and this many TextDelta "x" first
};

// Special members are defined in test_support.cc, so that each test does
// not expand the copies and destructors of the records it holds.
struct Call {
  Call();  // channels hand back unsent values, so they need one
  Call(protocol::op::Submit prompt, config::Config config, turn_runner::Inbox inbox,
       uint64_t turn, async::OneshotSender<Finish> release,
       async::OneshotSender<Finish> after_abort);
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  protocol::op::Submit prompt;
  config::Config config;
  turn_runner::Inbox inbox;
  uint64_t turn = 0;
  async::OneshotSender<Finish> release;
  async::OneshotSender<Finish> after_abort;  // only for ignore_abort
};

// A turn engine whose operations besides run_turn do nothing.
class RunnerStub : public turn_runner::TurnRunner {
 public:
  void purge_session(std::string_view) override;
  void set_plan_mode(std::string_view, bool) override;
  asio::awaitable<void> refresh_session_title(turn_runner::EventSender,
                                              turn_runner::SessionLogHandle) override;
  void abort_session_title(std::string_view) override;
};

class ScriptedRunner final : public RunnerStub {
 public:
  ScriptedRunner();
  ~ScriptedRunner() override;

  // Scripts for the next turns, in order; later turns use the default.
  void script(Script s);
  async::Receiver<Call>& calls();
  std::vector<std::string> aborted_titles() const;
  uint64_t refreshed_titles() const;
  uint64_t turns_ended() const;

  asio::awaitable<void> run_turn(protocol::op::Submit prompt, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config config,
                                 turn_runner::Inbox inbox) override;
  asio::awaitable<void> refresh_session_title(turn_runner::EventSender events,
                                              turn_runner::SessionLogHandle) override;
  void abort_session_title(std::string_view session_id) override;

 private:
  struct State;
  Script next_script();
  asio::awaitable<void> end(persistence::SessionLogStore& log, turn_runner::EventSender& events,
                            uint64_t turn);

  std::unique_ptr<State> state_;
};

// A turn engine that finishes quickly: opens a turn, yields three times
// (taking steering as a turn would, with a step and a text delta each), and
// closes it "completed".
class QuickRunner final : public RunnerStub {
 public:
  asio::awaitable<void> run_turn(protocol::op::Submit prompt, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config config,
                                 turn_runner::Inbox inbox) override;
};

// ---- fixture ---------------------------------------------------------------------------

// Generous bound for waits that only fail when something is broken.
inline constexpr std::chrono::seconds kPatience{20};

protocol::Message msg(std::string text, std::optional<std::string> rpc_id = std::nullopt);

// A one-text user message from `source` (assigning the source's variant
// is compiled here, not in each test).
protocol::Message sourced(std::string text, protocol::source::MessageSource source);

std::vector<std::string> texts(const std::vector<protocol::Message>& ms);

protocol::op::Op submit(std::vector<protocol::Message> ms,
                        std::optional<protocol::ModelSelection> model = std::nullopt,
                        std::optional<std::string> tz = std::nullopt);

// Polls `cond` (real time, 1 ms apart) until it holds; false after
// kPatience.
asio::awaitable<bool> eventually(std::function<bool()> cond);

struct Session {
  std::string id;
  SessionLogHandle log;
  ActorHandles h;
};

asio::awaitable<void> send(Session& s, protocol::op::Op op);

// A one-message prompt.
asio::awaitable<void> prompt(Session& s, std::string text);

// An operation without payload (Cancel, Shutdown, ...).
template <class O>
asio::awaitable<void> send_op(Session& s) {
  return send(s, protocol::op::Op{O{}});
}

// A registry on a manual timer, a scripted runner and a runtime. Its end
// drops the turns nobody took, removes every session and waits (at most
// kPatience) for their tasks to end before the runtime stops.
struct Fixture {
  Fixture();
  ~Fixture();

  async::Runtime rt;  // two workers
  std::shared_ptr<async::ManualTimer> timer;
  ActorRegistry registry;
  std::shared_ptr<ScriptedRunner> runner;

  // Runs `body(*this)` (or the coroutine `body`) on the runtime and waits
  // for it.
  template <class F>
  void run(F body) {
    if constexpr (std::is_invocable_v<F, Fixture&>) {
      run_body(body(*this));
    } else {
      run_body(std::move(body));
    }
  }
  // `rt.block_on(body)`, compiled once (test support) rather than in
  // every test.
  void run_body(asio::awaitable<void> body);

  asio::awaitable<Session> create(SessionMetadata metadata = {},
                                  SessionLogHandle log = nullptr);

  // Returns once the actor has handled every operation sent before (an
  // AbortTitle marks the place).
  asio::awaitable<void> settle(Session& s);

  // The next turn the runner was asked to run.
  asio::awaitable<Call> next_call();

 private:
  LiveActorTasks tasks_before_;
};

// Waits until the session's status is `want`.
asio::awaitable<bool> status_becomes(Session& s, protocol::status::Status want);

}  // namespace brelm::actor::test
