// A scripted turn engine for the actor's tests and benchmarks (test-only,
// header-only).
//
// Each run_turn opens a turn in the log (turn_start, TurnStarted), reports
// itself on `calls()` with what it was given and a `release` sender, and
// waits for the test to say how it ends. Aborting the turn task cancels
// the wait, unless the turn's script ignores aborts: it then waits on its
// `after_abort` sender as well.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "actor/session.h"
#include "async/channel.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "config/config.h"
#include "persistence/session_log.h"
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

struct Call {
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
  void purge_session(std::string_view) override {}
  void set_plan_mode(std::string_view, bool) override {}
  asio::awaitable<void> refresh_session_title(turn_runner::EventSender,
                                              turn_runner::SessionLogHandle) override {
    co_return;
  }
  void abort_session_title(std::string_view) override {}
};

class ScriptedRunner final : public RunnerStub {
 public:
  ScriptedRunner() {
    auto [tx, rx] = async::unbounded_channel<Call>();
    calls_tx_ = std::move(tx);
    calls_rx_ = std::move(rx);
  }

  // Scripts for the next turns, in order; later turns use the default.
  void script(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(s);
  }
  async::Receiver<Call>& calls() { return calls_rx_; }
  std::vector<std::string> aborted_titles() const {
    std::lock_guard lock(mu_);
    return aborted_titles_;
  }
  uint64_t refreshed_titles() const { return refreshed_.load(); }
  uint64_t turns_ended() const { return ended_.load(); }

  asio::awaitable<void> run_turn(protocol::op::Submit prompt, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config config,
                                 turn_runner::Inbox inbox) override {
    Script s = next_script();
    auto started = co_await log->start_turn();
    const uint64_t turn = started.ok() ? *started : 0;
    (void)events.send(ev::Event{ev::TurnStarted{turn}});
    if (s.deltas > 0) {
      (void)co_await log->start_step();
      (void)events.send(ev::Event{ev::StepStarted{turn, 1}});
      for (uint64_t i = 0; i < s.deltas; ++i) (void)events.send(ev::Event{ev::TextDelta{"x"}});
    }
    if (s.step_completing) {
      if (s.deltas == 0) (void)co_await log->start_step();
      std::optional<std::string> stop = "stop";
      (void)co_await log->end_step_completing(true, std::move(stop));
    }
    auto [release, release_rx] = async::oneshot_channel<Finish>();
    auto [after_abort, after_abort_rx] = async::oneshot_channel<Finish>();
    Call call{std::move(prompt), std::move(config), std::move(inbox), turn, std::move(release),
              std::move(after_abort)};
    (void)calls_tx_.send(std::move(call));
    std::optional<Finish> finish;
    bool aborted = false;
    try {
      finish = co_await release_rx.recv();
    } catch (...) {
      if (!s.ignore_abort) throw;
      aborted = true;
    }
    if (aborted) {
      co_await asio::this_coro::reset_cancellation_state();
      finish = co_await after_abort_rx.recv();
    }
    switch (finish.value_or(Finish::kComplete)) {
      case Finish::kComplete:
        co_await end(*log, events, turn);
        break;
      case Finish::kThrow:
        throw std::runtime_error("boom");
      case Finish::kThrowAfterEnd:
        co_await end(*log, events, turn);
        throw std::runtime_error("late boom");
      case Finish::kThrowNonStd:
        throw 7;
    }
  }

  asio::awaitable<void> refresh_session_title(turn_runner::EventSender events,
                                              turn_runner::SessionLogHandle) override {
    refreshed_.fetch_add(1);
    (void)events.send(ev::Event{ev::TitleChanged{"fresh title"}});
    co_return;
  }
  void abort_session_title(std::string_view session_id) override {
    std::lock_guard lock(mu_);
    aborted_titles_.emplace_back(session_id);
  }

 private:
  Script next_script() {
    std::lock_guard lock(mu_);
    if (scripts_.empty()) return Script{};
    Script s = scripts_.front();
    scripts_.pop_front();
    return s;
  }
  asio::awaitable<void> end(persistence::SessionLogStore& log, turn_runner::EventSender& events,
                            uint64_t turn) {
    std::string reason = "completed";
    (void)co_await log.end_turn(std::move(reason));
    (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
    ended_.fetch_add(1);
  }

  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<std::string> aborted_titles_;
  std::atomic<uint64_t> refreshed_{0};
  std::atomic<uint64_t> ended_{0};
  async::UnboundedSender<Call> calls_tx_;
  async::Receiver<Call> calls_rx_;
};

// ---- fixture ---------------------------------------------------------------------------

// Generous bound for waits that only fail when something is broken.
inline constexpr std::chrono::seconds kPatience{20};

inline protocol::Message msg(std::string text, std::optional<std::string> rpc_id = std::nullopt) {
  std::vector<protocol::message::ContentBlock> content;
  content.push_back(protocol::message::ContentBlock::text(std::move(text)));
  protocol::Message m = protocol::Message::create(protocol::Role::kUser, std::move(content));
  m.rpc_id = std::move(rpc_id);
  return m;
}

inline std::vector<std::string> texts(const std::vector<protocol::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.text());
  return out;
}

inline protocol::op::Op submit(std::vector<protocol::Message> ms,
                               std::optional<protocol::ModelSelection> model = std::nullopt,
                               std::optional<std::string> tz = std::nullopt) {
  return protocol::op::Op{protocol::op::Submit{std::move(ms), std::move(model), std::move(tz)}};
}

// Polls `cond` (real time, 1 ms apart) until it holds; false after
// kPatience.
inline asio::awaitable<bool> eventually(std::function<bool()> cond) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

struct Session {
  std::string id;
  SessionLogHandle log;
  ActorHandles h;
};

inline asio::awaitable<void> send(Session& s, protocol::op::Op op) {
  auto r = co_await s.h.op_tx.send(std::move(op));
  if (!r.ok()) throw std::runtime_error("the actor has ended");
}

// A one-message prompt.
inline asio::awaitable<void> prompt(Session& s, std::string text) {
  std::vector<protocol::Message> messages;
  messages.push_back(msg(std::move(text)));
  protocol::op::Op o = submit(std::move(messages));
  co_await send(s, std::move(o));
}

// An operation without payload (Cancel, Shutdown, ...).
template <class O>
asio::awaitable<void> send_op(Session& s) {
  protocol::op::Op o{O{}};
  co_await send(s, std::move(o));
}

// A registry on a manual timer, a scripted runner and a runtime.
struct Fixture {
  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>();
  ActorRegistry registry{timer};
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();

  // Runs `body(*this)` (or the coroutine `body`) on the runtime and waits
  // for it.
  template <class F>
  void run(F body) {
    if constexpr (std::is_invocable_v<F, Fixture&>) {
      rt.block_on(body(*this));
    } else {
      rt.block_on(std::move(body));
    }
  }

  asio::awaitable<Session> create(SessionMetadata metadata = {},
                                  SessionLogHandle log = nullptr) {
    if (!log) log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    std::string id = log->session_id().to_string();
    config::Config config;
    auto r = co_await session_create(registry, std::move(config), id, std::move(metadata), runner,
                                     log);
    if (!r.ok()) throw std::runtime_error(std::string(r.error().message()));
    co_return Session{std::move(id), std::move(log), std::move(*r)};
  }

  // Returns once the actor has handled every operation sent before (an
  // AbortTitle marks the place).
  asio::awaitable<void> settle(Session& s) {
    const size_t before = runner->aborted_titles().size();
    co_await send_op<protocol::op::AbortTitle>(s);
    std::function<bool()> done = [&] { return runner->aborted_titles().size() > before; };
    if (!co_await eventually(std::move(done))) throw std::runtime_error("the actor did not settle");
  }

  // The next turn the runner was asked to run.
  asio::awaitable<Call> next_call() {
    auto r = co_await async::with_timeout(kPatience, runner->calls().recv());
    if (!r.ok() || !*r) throw std::runtime_error("no turn started");
    co_return std::move(**r);
  }
};


// Waits until the session's status is `want`.
inline asio::awaitable<bool> status_becomes(Session& s, protocol::status::Status want) {
  async::WatchReceiver<protocol::status::Status> rx = s.h.status_rx;
  auto wait = [](async::WatchReceiver<protocol::status::Status>& rx,
                 protocol::status::Status want) -> asio::awaitable<bool> {
    while (rx.get_and_update() != want) {
      if (!co_await rx.changed()) co_return rx.get() == want;
    }
    co_return true;
  };
  auto r = co_await async::with_timeout(kPatience, wait(rx, want));
  co_return r.ok() && *r;
}

}  // namespace brelm::actor::test
