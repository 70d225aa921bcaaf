/*
 * Waits for the first of a signal, the shutdown flag and the end of the stdin lifetime, and
 * reports it as one ShutdownTrigger. shutdown_watcher races the signal wait against
 * wait_flag_or_stdin, which is itself a race of the other two. Each waiter stores its trigger in
 * an optional owned by the coroutine that started the race, and that coroutine reads the slot of
 * the side that finished first. The stdin side reduces its input lines to an end reason in
 * watch_stdin_lifetime.
 */
#include "app/lifetime.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "async/task.h"
#include "base/utf8.h"
#include "log/log.h"
#include "serde/serde.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;

constexpr const char* kLifetimeTarget = "brelm";

// One stdin control line; only `type` is read.
struct ControlMsg {
  std::string type;
};

}  // namespace
}  // namespace brelm::app

// A specialization has to stand in a namespace that encloses the template, hence the break in
// brelm::app; it must also come before is_shutdown_control_line, whose from_json_text call uses
// it.
template <>
struct brelm::serde::Describe<brelm::app::ControlMsg> {
  static constexpr serde::RecordOpts record{.name = "ControlMsg"};
  static constexpr auto fields = serde::Fields{serde::field("type", &brelm::app::ControlMsg::type)};
};

namespace brelm::app {
namespace {

// Suspends until cancelled: a trigger that can never fire.
asio::awaitable<void> never() {
  auto executor = co_await asio::this_coro::executor;
  // With the latest possible expiry, the wait ends in practice only by cancellation, which
  // use_awaitable turns into an exception; code after `co_await never()` is therefore not reached.
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_signals(std::shared_ptr<InterruptSignals> signals,
                                   std::optional<ShutdownTrigger>& fired) {
  if (!signals) signals = InterruptSignals::arm(co_await asio::this_coro::executor);
  const int signal = co_await signals->next();
  // Any signal other than the three tested here is reported as kSigterm.
  fired = signal == SIGINT   ? ShutdownTrigger::kSigint
          : signal == SIGHUP  ? ShutdownTrigger::kSighup
          : signal == SIGQUIT ? ShutdownTrigger::kSigquit
                              : ShutdownTrigger::kSigterm;
}

asio::awaitable<void> wait_flag(async::WatchReceiver<bool> flag,
                                std::optional<ShutdownTrigger>& fired) {
  for (;;) {
    const bool changed = co_await flag.changed();
    if (!changed) break;  // the sender is gone: as good as a raise
    // A change that leaves the flag false is no trigger, so the loop waits for the next one.
    if (flag.get()) break;
  }
  fired = ShutdownTrigger::kShutdownFlag;
}

asio::awaitable<void> wait_stdin(const ShutdownWatcherInputs& inputs,
                                 std::optional<ShutdownTrigger>& fired) {
  // Without the option, or with a terminal, this side stays pending instead of returning: a return
  // would win the race and stop the server. No reader is started in that case, so stdin is left
  // untouched.
  if (!inputs.lifetime_stdin || ::isatty(inputs.stdin_fd) == 1) co_await never();
  async::Receiver<async::InputLine> lines =
      async::spawn_line_reader(inputs.stdin_fd, {.max_line = kMaxControlLine, .capacity = 16});
  const StdinLifetimeEnd end = co_await watch_stdin_lifetime(std::move(lines));
  // The reason is logged here because kStdinLifetime does not carry it on to shutdown_watcher.
  BRELM_INFO(kLifetimeTarget, "stdin lifetime ended, shutting down",
             {{"reason", std::string(stdin_lifetime_end_name(end))}});
  fired = ShutdownTrigger::kStdinLifetime;
}

// Races the flag and the stdin triggers; `fired` holds the winner's.
asio::awaitable<void> wait_flag_or_stdin(const ShutdownWatcherInputs& inputs,
                                         std::optional<ShutdownTrigger>& fired) {
  // Separate slots keep the two sides from writing over each other; if the winner threw, its slot
  // is still empty and `fired` stays empty too.
  std::optional<ShutdownTrigger> by_flag;
  std::optional<ShutdownTrigger> by_stdin;
  asio::awaitable<void> flag = wait_flag(inputs.shutdown_flag, by_flag);
  asio::awaitable<void> stdin_end = wait_stdin(inputs, by_stdin);
  const async::RaceEnd end = co_await async::race(std::move(flag), std::move(stdin_end));
  fired = end.first == 0 ? by_flag : by_stdin;
}

}  // namespace

std::string_view stdin_lifetime_end_name(StdinLifetimeEnd end) {
  switch (end) {
    case StdinLifetimeEnd::kStdinShutdownMessage: return "StdinShutdownMessage";
    case StdinLifetimeEnd::kParentGone: return "ParentGone";
  }
  return "ParentGone";
}

bool is_shutdown_control_line(std::string_view line) {
  auto message = serde::from_json_text<ControlMsg>(line);
  // Text that does not parse as a ControlMsg gives false, so the caller goes on reading.
  return message.ok() && message->type == "shutdown";
}

asio::awaitable<StdinLifetimeEnd> watch_stdin_lifetime(async::Receiver<async::InputLine> lines) {
  for (;;) {
    std::optional<async::InputLine> item = co_await lines.recv();
    if (!item) break;
    if (item->kind == async::InputLine::Kind::kEnd ||
        item->kind == async::InputLine::Kind::kError) {
      break;
    }
    // Skipped before the parse, so a shutdown message padded beyond kMaxControlLine does not stop
    // the server.
    if (item->kind == async::InputLine::Kind::kOversized) continue;
    // Text that is not UTF-8 means the peer is not speaking the protocol:
    // the same as the end of stdin.
    if (!base::is_valid_utf8(item->text)) break;
    if (is_shutdown_control_line(item->text)) co_return StdinLifetimeEnd::kStdinShutdownMessage;
  }
  { auto stop_reading = std::move(lines); }
  co_return StdinLifetimeEnd::kParentGone;
}

asio::awaitable<ShutdownTrigger> shutdown_watcher(ShutdownWatcherInputs inputs) {
  std::optional<ShutdownTrigger> by_signal;
  std::optional<ShutdownTrigger> by_other;
  // Calling these coroutines runs nothing yet; they start when the race awaits them. They hold
  // references to `inputs` and the two slots, which live in this frame until the race is over.
  asio::awaitable<void> signals = wait_signals(inputs.signals, by_signal);
  asio::awaitable<void> others = wait_flag_or_stdin(inputs, by_other);
  const async::RaceEnd end = co_await async::race(std::move(signals), std::move(others));
  std::optional<ShutdownTrigger> fired = end.first == 0 ? by_signal : by_other;
  if (!fired) {
    // The winner ended by an exception (nothing of ours throws but a
    // cancellation of the caller); pass it on.
    std::exception_ptr error = end.first == 0 ? end.a_error : end.b_error;
    if (error) std::rethrow_exception(error);
    // Reached when the winner left neither a trigger nor an exception; the end is then reported as
    // the shutdown flag, so the switch has a value to read.
    fired = ShutdownTrigger::kShutdownFlag;
  }
  switch (*fired) {
    case ShutdownTrigger::kSigint: BRELM_INFO(kLifetimeTarget, "received SIGINT, shutting down"); break;
    case ShutdownTrigger::kSigterm: BRELM_INFO(kLifetimeTarget, "received SIGTERM, shutting down"); break;
    case ShutdownTrigger::kSighup: BRELM_INFO(kLifetimeTarget, "received SIGHUP, shutting down"); break;
    case ShutdownTrigger::kSigquit: BRELM_INFO(kLifetimeTarget, "received SIGQUIT, shutting down"); break;
    case ShutdownTrigger::kShutdownFlag:
      BRELM_INFO(kLifetimeTarget, "received HTTP /shutdown, shutting down");
      break;
    case ShutdownTrigger::kStdinLifetime:
      BRELM_INFO(kLifetimeTarget, "stdin lifetime ended, shutting down");
      break;
  }
  co_return *fired;
}

}  // namespace brelm::app
