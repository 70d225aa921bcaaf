/*
 * Supplies turn engines that stand in for a model, and a fixture that lets actor tests drive live
 * sessions step by step. A test creates a session through the fixture and sends it operations; the
 * scripted engine runs each turn up to a hold point and hands over a Call, whose one-shot senders
 * decide how the turn finishes. The test and the runtime's threads share the engine's state
 * through a mutex, atomics and a channel. A script has to be queued before the turn meant to use
 * it starts. The waits for calls, conditions and statuses are bounded by kPatience.
 */
#include "actor/test_support.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "persistence/session_log.h"

namespace brelm::actor::test {

// The Call owns both sending ends, so destroying it unanswered also answers the turn: its wait
// ends without a value.
Call::Call(protocol::op::Submit prompt, config::Config config, turn_runner::Inbox inbox,
           uint64_t turn, async::OneshotSender<Finish> release,
           async::OneshotSender<Finish> after_abort)
    : prompt(std::move(prompt)), config(std::move(config)), inbox(std::move(inbox)), turn(turn),
      release(std::move(release)), after_abort(std::move(after_abort)) {}
Call::Call() = default;
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;
Call::~Call() = default;

void RunnerStub::purge_session(std::string_view) {}
void RunnerStub::set_plan_mode(std::string_view, bool) {}
// The bare co_return makes this a coroutine that finishes at once; without it the function would
// have to build and return an awaitable itself.
asio::awaitable<void> RunnerStub::refresh_session_title(turn_runner::EventSender,
                                                        turn_runner::SessionLogHandle) {
  co_return;
}
void RunnerStub::abort_session_title(std::string_view) {}

// Runs to its end without waiting for the test. The three steps exist only as events; the log gets
// just the turn's start and end.
asio::awaitable<void> QuickRunner::run_turn(protocol::op::Submit, turn_runner::EventSender events,
                                            turn_runner::SessionLogHandle log, config::Config,
                                            turn_runner::Inbox inbox) {
  auto started = co_await log->start_turn();
  // If the log refuses the start, the turn goes on under number 0.
  const uint64_t turn = started.ok() ? *started : 0;
  (void)events.send(ev::Event{ev::TurnStarted{turn}});
  for (uint64_t step = 1; step <= 3; ++step) {
    (void)inbox.take_next_steps();
    (void)events.send(ev::Event{ev::StepStarted{turn, step}});
    (void)events.send(ev::Event{ev::TextDelta{"x"}});
    // Gives the thread back in mid-step, so other work on the executor can come between a step's
    // delta and its end.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    (void)events.send(ev::Event{ev::StepEnded{turn, step}});
  }
  // The end is awaited in the log before the event goes out, so a reader that reacts to TurnEnded
  // comes after the log's turn end.
  std::string reason = "completed";
  (void)co_await log->end_turn(std::move(reason));
  (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
}

// `mu` guards the scripts and the aborted titles; the counters are atomic so they can be read
// without it. The channel ends are set once in the constructor: turns send on one, the test
// receives on the other.
struct ScriptedRunner::State {
  mutable std::mutex mu;
  std::deque<Script> scripts;
  std::vector<std::string> aborted_titles;
  std::atomic<uint64_t> refreshed{0};
  std::atomic<uint64_t> ended{0};
  async::UnboundedSender<Call> calls_tx;
  async::Receiver<Call> calls_rx;
};

ScriptedRunner::ScriptedRunner() : state_(std::make_unique<State>()) {
  auto [tx, rx] = async::unbounded_channel<Call>();
  state_->calls_tx = std::move(tx);
  state_->calls_rx = std::move(rx);
}

ScriptedRunner::~ScriptedRunner() = default;

// Scripts are used first in, first out, one per turn, whichever session on this runner starts it.
// A turn that finds none runs with a default Script.
void ScriptedRunner::script(Script s) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back(s);
}

async::Receiver<Call>& ScriptedRunner::calls() { return state_->calls_rx; }

// Returns a copy made under the lock, so the caller can walk it while actors go on appending.
std::vector<std::string> ScriptedRunner::aborted_titles() const {
  std::lock_guard lock(state_->mu);
  return state_->aborted_titles;
}

uint64_t ScriptedRunner::refreshed_titles() const { return state_->refreshed.load(); }
// Counts only turns that went through end(): kThrowAfterEnd is included, while kThrow,
// kThrowNonStd and an abort that is not ignored are not.
uint64_t ScriptedRunner::turns_ended() const { return state_->ended.load(); }

asio::awaitable<void> ScriptedRunner::run_turn(protocol::op::Submit prompt,
                                               turn_runner::EventSender events,
                                               turn_runner::SessionLogHandle log,
                                               config::Config config, turn_runner::Inbox inbox) {
  Script s = next_script();
  auto started = co_await log->start_turn();
  const uint64_t turn = started.ok() ? *started : 0;
  (void)events.send(ev::Event{ev::TurnStarted{turn}});
  // With deltas = 3 this sends StepStarted and three "x", but no StepEnded, so a stream buffer fed
  // with these events holds "xxx" until the turn ends.
  if (s.deltas > 0) {
    (void)co_await log->start_step();
    (void)events.send(ev::Event{ev::StepStarted{turn, 1}});
    for (uint64_t i = 0; i < s.deltas; ++i) (void)events.send(ev::Event{ev::TextDelta{"x"}});
  }
  if (s.step_completing) {
    // Without deltas no step has been started yet, so one is opened in the log for the completion
    // below to close. No StepStarted event goes with it.
    if (s.deltas == 0) (void)co_await log->start_step();
    std::optional<std::string> stop = "stop";
    (void)co_await log->end_step_completing(true, std::move(stop));
  }
  // Two channels, because an abort uses up the first wait: `release` is awaited in the normal
  // case, `after_abort` only when the script ignores the abort.
  auto [release, release_rx] = async::oneshot_channel<Finish>();
  auto [after_abort, after_abort_rx] = async::oneshot_channel<Finish>();
  Call call(std::move(prompt), std::move(config), std::move(inbox), turn, std::move(release),
            std::move(after_abort));
  (void)state_->calls_tx.send(std::move(call));
  std::optional<Finish> finish;
  bool aborted = false;
  // An abort arrives as an exception out of recv(). C++ forbids co_await inside a catch handler,
  // so the handler only sets a flag and the second wait happens after it.
  try {
    finish = co_await release_rx.recv();
  } catch (...) {
    if (!s.ignore_abort) throw;
    aborted = true;
  }
  if (aborted) {
    // Once cancelled, an Asio coroutine stays so by default, and its next co_await would throw at
    // once. The reset makes the second wait possible.
    co_await asio::this_coro::reset_cancellation_state();
    finish = co_await after_abort_rx.recv();
  }
  // A Call dropped without an answer leaves `finish` empty and counts as kComplete.
  switch (finish.value_or(Finish::kComplete)) {
    case Finish::kComplete:
      co_await end(*log, events, turn);
      break;
    case Finish::kThrow:
      throw std::runtime_error("boom");
    // The turn end is logged and sent before the throw, so the caller sees a failure from a turn
    // that is already closed.
    case Finish::kThrowAfterEnd:
      co_await end(*log, events, turn);
      throw std::runtime_error("late boom");
    // An int does not derive from std::exception, so only a catch-all handler gets it.
    case Finish::kThrowNonStd:
      throw 7;
  }
}

asio::awaitable<void> ScriptedRunner::refresh_session_title(turn_runner::EventSender events,
                                                            turn_runner::SessionLogHandle) {
  // Counted before the event is sent, so a test that has received the title also finds the counter
  // raised.
  state_->refreshed.fetch_add(1);
  (void)events.send(ev::Event{ev::TitleChanged{"fresh title"}});
  co_return;
}

void ScriptedRunner::abort_session_title(std::string_view session_id) {
  std::lock_guard lock(state_->mu);
  state_->aborted_titles.emplace_back(session_id);
}

Script ScriptedRunner::next_script() {
  std::lock_guard lock(state_->mu);
  if (state_->scripts.empty()) return Script{};
  Script s = state_->scripts.front();
  state_->scripts.pop_front();
  return s;
}

// The log comes first, then the event, then the counter: once turns_ended() has risen, the other
// two have been done. The references stay valid because run_turn awaits this call in its own
// frame.
asio::awaitable<void> ScriptedRunner::end(persistence::SessionLogStore& log,
                                          turn_runner::EventSender& events, uint64_t turn) {
  std::string reason = "completed";
  (void)co_await log.end_turn(std::move(reason));
  (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
  state_->ended.fetch_add(1);
}

// ---- fixture ---------------------------------------------------------------------------

protocol::Message msg(std::string text, std::optional<std::string> rpc_id) {
  std::vector<protocol::message::ContentBlock> content;
  content.push_back(protocol::message::ContentBlock::text(std::move(text)));
  protocol::Message m = protocol::Message::create(protocol::Role::kUser, std::move(content));
  m.rpc_id = std::move(rpc_id);
  return m;
}

protocol::Message sourced(std::string text, protocol::source::MessageSource source) {
  protocol::Message m = msg(std::move(text));
  m.source = std::move(source);
  return m;
}

std::vector<std::string> texts(const std::vector<protocol::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.text());
  return out;
}

protocol::op::Op submit(std::vector<protocol::Message> ms,
                        std::optional<protocol::ModelSelection> model,
                        std::optional<std::string> tz) {
  return protocol::op::Op{protocol::op::Submit{std::move(ms), std::move(model), std::move(tz)}};
}

// Checks the condition before the deadline, so one that has come true wins even when it is late.
// `cond` runs on the coroutine's executor about every millisecond and must be able to read its
// data from that thread. The waiting uses real time, not the fixture's manual timer.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A refused send throws here, so the test stops at the cause instead of timing out later on an
// effect that never comes.
asio::awaitable<void> send(Session& s, protocol::op::Op op) {
  auto r = co_await s.h.op_tx.send(std::move(op));
  if (!r.ok()) throw std::runtime_error("the actor has ended");
}

asio::awaitable<void> prompt(Session& s, std::string text) {
  std::vector<protocol::Message> messages;
  messages.push_back(msg(std::move(text)));
  protocol::op::Op o = submit(std::move(messages));
  co_await send(s, std::move(o));
}

// The task count is taken before this fixture has any session. The destructor waits for that
// number rather than for zero, so tasks left by others do not hold it up.
Fixture::Fixture()
    : rt(async::RuntimeOptions{.worker_threads = 2}),
      timer(std::make_shared<async::ManualTimer>()),
      registry(timer),
      runner(std::make_shared<ScriptedRunner>()),
      tasks_before_(live_actor_tasks()) {}

Fixture::~Fixture() {
  // A turn the test never took waits for its release, which sits in the
  // runner's queue, while the turn holds the runner: a cycle. Refusing
  // further turns and dropping the waiting ones releases them all.
  runner->calls().close();
  while (runner->calls().try_recv().ok()) {
  }
  // The sessions end while the runtime still runs. Stopped with the
  // runtime, a loop could be dropped amid a wait on the channel whose
  // sender it holds itself, and never be freed.
  for (const std::string& id : registry.list_ids()) registry.remove(id);
  // The outcome of the wait is dropped: this runs in a destructor, where throwing on a timeout
  // would end the process.
  run_body([](LiveActorTasks before) -> asio::awaitable<void> {
    std::function<bool()> ended = [before] { return live_actor_tasks() == before; };
    const bool done = co_await eventually(std::move(ended));
    (void)done;
  }(tasks_before_));
}

void Fixture::run_body(asio::awaitable<void> body) {
  async::testing::block_on(rt, std::move(body));
}

// The session id is taken from the log, so the two agree whether the caller passes a log or gets a
// fresh one in memory. A refused creation throws.
asio::awaitable<Session> Fixture::create(SessionMetadata metadata, SessionLogHandle log) {
  if (!log) log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  std::string id = log->session_id().to_string();
  config::Config config;
  auto r = co_await session_create(registry, std::move(config), id, std::move(metadata), runner,
                                   log);
  if (!r.ok()) throw std::runtime_error(std::string(r.error().message()));
  co_return Session{std::move(id), std::move(log), std::move(*r)};
}

// Uses AbortTitle as a marker queued behind the earlier operations: once it reaches the runner,
// the actor has got that far. The count has to be read before the send, or the marker might
// already be in it; from 2 titles it waits for a third. The list covers all sessions of the
// runner, so no other session should abort a title meanwhile.
asio::awaitable<void> Fixture::settle(Session& s) {
  const size_t before = runner->aborted_titles().size();
  co_await send_op<protocol::op::AbortTitle>(s);
  std::function<bool()> done = [&] { return runner->aborted_titles().size() > before; };
  if (!co_await eventually(std::move(done))) throw std::runtime_error("the actor did not settle");
}

// The outer result fails on a timeout and the inner one is empty when no Call can come any more;
// both throw. The Call is moved out because it cannot be copied.
asio::awaitable<Call> Fixture::next_call() {
  auto r = co_await async::with_timeout(kPatience, runner->calls().recv());
  if (!r.ok() || !*r) throw std::runtime_error("no turn started");
  co_return std::move(**r);
}

// Works on a copy of the receiver, which leaves the session's own one untouched.
asio::awaitable<bool> status_becomes(Session& s, protocol::status::Status want) {
  async::WatchReceiver<protocol::status::Status> rx = s.h.status_rx;
  auto wait = [](async::WatchReceiver<protocol::status::Status>& rx,
                 protocol::status::Status want) -> asio::awaitable<bool> {
    while (rx.get_and_update() != want) {
      // When no further change can come, the last value is compared once more, as it may have been
      // set just before the sender went away.
      if (!co_await rx.changed()) co_return rx.get() == want;
    }
    co_return true;
  };
  auto r = co_await async::with_timeout(kPatience, wait(rx, want));
  co_return r.ok() && *r;
}

}  // namespace brelm::actor::test
