/*
 * Hands out one shared connection to a host process and decides when a new one may be launched.
 * Requests pass through ensure_conn(), which asks current() for a verdict; only when a start is
 * needed does it take start_mu_, ask again, and race connect_host() against the shutdown signal.
 * connect_host() launches, shakes hands and publishes the connection in state_, while failures go
 * through record_failure(), which picks a back-off or the disabled state. Nothing runs in the
 * background: a dead connection or an elapsed wait is noticed when the next request calls
 * current().
 */
#include "code_runtime/host.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "log/log.h"

namespace brelm::code_runtime {

namespace asio = boost::asio;
using namespace code_protocol;

namespace {

constexpr std::string_view kHostTarget = "code_runtime::host";
constexpr std::string_view kShutDownText = "code runtime shut down";

asio::awaitable<void> until_raised(async::WatchReceiver<bool>& signal) {
  for (;;) {
    // Checked before waiting, so a signal raised before this coroutine first runs is not missed.
    if (signal.get()) co_return;
    const bool changed = co_await signal.changed();
    if (!changed) co_return;  // the supervisor is gone: as good as shut down
  }
}

// `base` doubled `exponent` times, saturating.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds base, uint32_t exponent) {
  using Rep = std::chrono::nanoseconds::rep;
  Rep d = base.count();
  for (uint32_t i = 0; i < exponent; ++i) {
    // Tested before the multiplication, because signed overflow is undefined. A base of 1 s with
    // exponent 3 gives 8 s.
    if (d > std::numeric_limits<Rep>::max() / 2) return std::chrono::nanoseconds::max();
    d *= 2;
  }
  return std::chrono::nanoseconds(d);
}

// How long until the next try, for the model and the user: whole seconds,
// rounded up ("about 1 s"); the exact figure says nothing they can use.
std::string retry_wait_text(std::chrono::nanoseconds left) {
  // 1.2 s becomes 2 and 0.2 s becomes 1; the lower bound keeps a zero or negative rest from
  // reading "about 0 s".
  const auto seconds = std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(left).count());
  return fmt::format("about {} s", seconds);
}

// Kills a launched host unless the start handed it on: a start that fails
// or is abandoned (shutdown) leaves no host behind.
class KillUnlessKept {
 public:
  explicit KillUnlessKept(std::shared_ptr<HostControl> c) : control_(std::move(c)) {}
  KillUnlessKept(const KillUnlessKept&) = delete;
  KillUnlessKept& operator=(const KillUnlessKept&) = delete;
  ~KillUnlessKept() {
    if (control_) control_->kill();
  }
  // Drops only this reference to the control; the destructor then finds null and kills nothing.
  void keep() { control_.reset(); }

 private:
  std::shared_ptr<HostControl> control_;
};

}  // namespace

std::shared_ptr<ProcessHost> ProcessHost::new_with(std::optional<std::filesystem::path> host_path,
                                                   std::filesystem::path root, bool allow_unconfined,
                                                   std::vector<std::filesystem::path> deny_read) {
  LauncherOptions options;
  options.root = std::move(root);
  options.host_path = std::move(host_path);
  options.allow_unconfined = allow_unconfined;
  options.deny_read = std::move(deny_read);
  return with_launcher(std::make_shared<ProcessLauncher>(std::move(options)), SupervisorSettings{},
                       async::real_timer());
}

std::shared_ptr<ProcessHost> ProcessHost::with_launcher(std::shared_ptr<HostLauncher> launcher,
                                                        SupervisorSettings settings,
                                                        std::shared_ptr<async::Timer> timer) {
  return std::make_shared<ProcessHost>(std::move(launcher), settings, std::move(timer));
}

ProcessHost::ProcessHost(std::shared_ptr<HostLauncher> launcher, SupervisorSettings settings,
                         std::shared_ptr<async::Timer> timer)
    : launcher_(std::move(launcher)),
      settings_(settings),
      timer_(timer ? std::move(timer) : async::real_timer()),
      shutdown_signal_(async::watch_channel<bool>(false).first) {}

// Takes state_mu_ itself, so callers must not hold it. Returns a connection, a refusal text, or
// the verdict that a start is needed; it also moves the state on where a death or an elapsed
// cool-down calls for it.
std::variant<ProcessHost::Live, std::string, ProcessHost::NeedStart> ProcessHost::current() {
  std::lock_guard lock(state_mu_);
  const base::SteadyTime now = timer_->now();
  if (auto* running = std::get_if<Running>(&state_)) {
    // The record is a copy because record_failure() replaces state_ and destroys the Running that
    // `running` points to; the state is therefore looked up afresh below. The back-off counts from
    // the death, not from now: if the host died 10 s ago and the delay is 1 s, this same call
    // already answers NeedStart.
    if (std::optional<DeathRecord> death = running->conn.death()) {
      record_failure(death->cell_completed, death->at, death->reason);
    }
  }
  if (auto* disabled = std::get_if<Disabled>(&state_); disabled && disabled->until && *disabled->until <= now) {
    // One more try; its failure disables again at once.
    failures_ = settings_.failure_limit > 0 ? settings_.failure_limit - 1 : 0;
    state_ = Idle{};
    return NeedStart{};
  }
  if (auto* running = std::get_if<Running>(&state_)) return Live{running->conn, running->description};
  if (auto* backing_off = std::get_if<BackingOff>(&state_)) {
    if (now < backing_off->until) {
      return "code host restarting after a failure; retry in " +
             retry_wait_text(backing_off->until - now);
    }
    // The state stays BackingOff and failures_ is kept, so another failed start gets a longer
    // delay.
    return NeedStart{};
  }
  if (auto* disabled = std::get_if<Disabled>(&state_)) return disabled->reason;
  if (std::holds_alternative<ShutDown>(state_)) return std::string(kShutDownText);
  return NeedStart{};
}

void ProcessHost::record_failure(bool cell_completed, base::SteadyTime at, const std::string& reason) {
  // ShutDown is final: a failure reported late must not reopen the runtime.
  if (std::holds_alternative<ShutDown>(state_)) return;
  const uint32_t count =
      cell_completed ? 1 : (failures_ == std::numeric_limits<uint32_t>::max() ? failures_ : failures_ + 1);
  failures_ = count;
  if (count < settings_.failure_limit) {
    // count is at least 1 here, so the subtraction cannot wrap. With the default settings the
    // first failure waits 1 s, the second 2 s, and the third disables. The exponent limit of 16
    // bounds the doubling loop.
    const std::chrono::nanoseconds delay =
        std::min(doubled(settings_.backoff_base, std::min<uint32_t>(count - 1, 16)), settings_.backoff_cap);
    state_ = BackingOff{at + delay};
    return;
  }
  BRELM_WARN(kHostTarget, fmt::format("code host disabled after {} failures: {}", count, reason));
  state_ = Disabled{fmt::format("code host failed {} times in a row: {}", count, reason),
                    at + settings_.disabled_cooldown};
}

asio::awaitable<base::Result<ProcessHost::Live, std::string>> ProcessHost::ensure_conn() {
  using Out = base::Result<Live, std::string>;
  // Asked without start_mu_, so requests with a live connection never queue behind a start.
  auto first = current();
  if (auto* live = std::get_if<Live>(&first)) co_return Out(std::move(*live));
  if (auto* error = std::get_if<std::string>(&first)) co_return base::Fail(std::move(*error));

  // Held until this coroutine ends, the whole start included. Those waiting then find the new
  // connection, or the back-off text after a counted failure, instead of each launching a host.
  async::MutexGuard one_start = co_await start_mu_.lock();
  // Whoever held the lock before may have started a host, or failed.
  auto again = current();
  if (auto* live = std::get_if<Live>(&again)) co_return Out(std::move(*live));
  if (auto* error = std::get_if<std::string>(&again)) co_return base::Fail(std::move(*error));

  async::WatchReceiver<bool> shutdown = shutdown_signal_.subscribe();
  // Subscribing comes before this check: a shutdown since current() shows here, and a later one
  // wakes until_raised().
  if (shutdown.get()) co_return base::Fail(std::string(kShutDownText));
  std::optional<Out> started;
  std::optional<std::monostate> shut;
  asio::awaitable<void> start = async::keep_result(connect_host(), started);
  asio::awaitable<void> stop = async::keep_result(until_raised(shutdown), shut);
  async::RaceEnd end = co_await async::race(std::move(start), std::move(stop));
  if (end.first == 0 && end.a_error) std::rethrow_exception(end.a_error);
  // A finished start counts even if the signal was raised as well; without a result, shutdown won
  // the race.
  if (started) co_return std::move(*started);
  co_return base::Fail(std::string(kShutDownText));
}

asio::awaitable<base::Result<ProcessHost::Live, std::string>> ProcessHost::connect_host() {
  using Out = base::Result<Live, std::string>;
  auto launched = co_await launcher_->launch();
  if (!launched) {
    std::string text = launched.error().text();
    if (launched.error().kind == LaunchError::Kind::kSpawnFailed) {
      std::lock_guard lock(state_mu_);
      record_failure(false, timer_->now(), text);
    }
    co_return base::Fail(std::move(text));
  }
  // Takes its own reference to the control before `launched` is moved into the connection below.
  KillUnlessKept guard(launched->control);
  auto ready = co_await handshake(*launched, *timer_, settings_.conn.handshake);
  std::shared_ptr<ConnShared> shared;
  if (ready) {
    // This wait and the connection setup come before state_mu_ is taken, since the lock must not
    // be held across a co_await.
    auto ex = co_await asio::this_coro::executor;
    shared = start_connection(std::move(*launched), *ready, settings_.conn, timer_, ex);
  }
  std::optional<Live> published;
  std::string refused;
  {
    // Checking for ShutDown and publishing share one lock with the exchange in shutdown(): either
    // shutdown() finds this Running and ends it, or this start sees ShutDown and withdraws.
    std::lock_guard lock(state_mu_);
    if (std::holds_alternative<ShutDown>(state_)) {
      refused = std::string(kShutDownText);
    } else if (!ready) {
      refused = ready.error().text();
      if (ready.error().kind == HandshakeError::Kind::kProtocolMajor) {
        // Without an end time current() never offers another try; failures_ is left alone.
        state_ = Disabled{refused, std::nullopt};
      } else {
        record_failure(false, timer_->now(), refused);
      }
    } else {
      published.emplace(Live{Conn(shared), *ready});
      // A successful start does not reset failures_. Only a death after a completed cell sets it
      // back to 1, so a host that keeps starting and dying without completing a cell still ends up
      // Disabled.
      state_ = Running{published->conn, published->description};
      guard.keep();
    }
  }
  if (published) co_return Out(std::move(*published));
  // A connection that exists but was not published means ShutDown was found. The guard was not
  // told to keep the host, so it is killed when this coroutine returns.
  if (shared) {
    // Answered Ready after the shutdown: ended quietly.
    shared->set_shutting_down();
    shared->fail(std::string(kShutDownText));
  }
  co_return base::Fail(std::move(refused));
}

asio::awaitable<base::Result<HostDescription, std::string>> ProcessHost::ensure_started() {
  auto live = co_await ensure_conn();
  if (!live) co_return base::Fail(std::move(live).error());
  co_return base::Result<HostDescription, std::string>(std::move(live->description));
}

asio::awaitable<base::Result<CellHandle, RunCellError>> ProcessHost::run_cell(CellRequest request) {
  auto live = co_await ensure_conn();
  if (!live) co_return base::Fail(RunCellError{RunCellError::Kind::kUnavailable, std::move(live).error()});
  // The local copy keeps the connection alive across the wait, even if state_ is replaced
  // meanwhile.
  Conn conn = std::move(live->conn);
  auto started = co_await conn.shared().start_cell(std::move(request));
  co_return started;
}

asio::awaitable<void> ProcessHost::shutdown(std::chrono::nanoseconds grace) {
  State previous;
  {
    std::lock_guard lock(state_mu_);
    // Taking the old state out lets the connection be awaited without the lock. A second call
    // finds ShutDown here and returns without waiting for the first.
    previous = std::exchange(state_, ShutDown{});
  }
  // Raised after the state change, so a start woken by it can neither publish nor record a
  // failure.
  shutdown_signal_.send_replace(true);
  if (auto* running = std::get_if<Running>(&previous)) co_await running->conn.shutdown(grace);
}

std::optional<pid_t> ProcessHost::host_pid() const {
  std::lock_guard lock(state_mu_);
  // The state stays Running until current() notices a death, so an id here does not prove that the
  // host is still alive.
  if (auto* running = std::get_if<Running>(&state_)) return running->conn.shared().control().pid();
  return std::nullopt;
}

}  // namespace brelm::code_runtime
