/*
 * Runs the life of one server connection as a series of connect attempts, the first made by
 * start() itself and later ones by a background loop through the same connect_and_discover() path.
 * An attempt prepares auth, builds a transport, shakes hands, publishes the transport and swaps
 * the server's tools into the registry. The changing state sits behind mu_, which is released
 * before any co_await, so an attempt compares epoch_ again before it stores a result. stop()
 * raises epoch_ first, which makes attempts in flight stale, then waits for the loop and tears
 * down what was stored.
 */
#include "mcp/supervisor.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "log/log.h"
#include "mcp/discovery.h"
#include "mcp/redact.h"
#include "mcp/tool_names.h"
#include "mcp/tool_proxy.h"
#include "mcp_client/http_transport.h"
#include "mcp_client/stdio_transport.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
using mcp_client::McpStatus;
using mcp_client::McpTransport;
template <class T>
using Async = boost::asio::awaitable<T>;

constexpr std::string_view kTarget = "mcp_client::connection";

// Milliseconds as a duration no clock arithmetic overflows with (ten years
// at most: longer waits never end in practice anyway).
std::chrono::nanoseconds millis(std::uint64_t ms) {
  // 315,360,000,000 ms, or about 3.2e17 ns, against the roughly 9.2e18 that a signed 64-bit
  // nanosecond count can hold; the room left over is for adding the current time to it.
  constexpr std::uint64_t kMax = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

McpError stopped_error() { return McpError::not_connected("server was stopped"); }

// These go into the time-out error, so that a user can tell which of the two phases ran out of
// time.
constexpr std::string_view kHandshake = "MCP handshake (initialize)";
constexpr std::string_view kListing = "MCP tool listing (tools/list)";

}  // namespace

// The floor of 1 ms keeps a configured 0 from producing a deadline that has passed before the
// exchange starts. So 0 gives 1 ms, 5000 gives 5 s and 60000 gives 30 s.
std::chrono::nanoseconds handshake_limit(std::uint64_t tool_call_timeout_ms) {
  return std::min<std::chrono::nanoseconds>(millis(std::max<std::uint64_t>(tool_call_timeout_ms, 1)),
                                            kHandshakeLimit);
}

// With initial_ms 1000 and max_ms 30000, attempts 1 to 6 wait 1000, 2000, 4000, 8000, 16000 and
// 30000 ms (32000 capped). Attempt 0 is treated like attempt 1.
std::uint64_t backoff_delay_ms(std::uint64_t initial_ms, std::uint64_t max_ms,
                               std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // Shifting a 64-bit value by 64 or more is undefined, so large exponents take the biggest factor
  // instead.
  const std::uint64_t factor = exponent >= 64 ? kMax : (std::uint64_t{1} << exponent);
  // Tests by division because the product itself could wrap to a small number and turn a long wait
  // into a short one. The zero test guards the division; an initial_ms of 0 yields a delay of 0
  // for any attempt.
  if (initial_ms != 0 && factor > kMax / initial_ms) return max_ms;
  return std::min(initial_ms * factor, max_ms);
}

// For example, "/p?a=1" with b=2 becomes "/p?a=1&b=2", and "/p?" with b=2 becomes "/p?b=2".
std::string url_with_query(std::string_view url, const TextMap& params) {
  if (params.empty()) return std::string(url);
  std::vector<std::string> items;
  std::string_view base = url;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    // The existing query is taken over as one item and not encoded again, since its escapes would
    // otherwise be escaped twice.
    if (q + 1 < url.size()) items.emplace_back(url.substr(q + 1));
  }
  for (const auto& [key, value] : params) {
    items.push_back(encode_query_component(key) + "=" + encode_query_component(value));
  }
  return fmt::format("{}?{}", base, fmt::join(items, "&"));
}

ConnectionSupervisor::ConnectionSupervisor(std::string name, config::McpServerConfig entry,
                                           SupervisorServices services,
                                           std::shared_ptr<const McpAuthStrategy> auth)
    : name_(std::move(name)),
      config_(std::move(entry)),
      services_(std::move(services)),
      auth_(std::move(auth)) {}

// The loop's frame owns a shared_ptr to this object, so dropping the last outside reference does
// not end a running loop; stop() has to be called for that.
ConnectionSupervisor::~ConnectionSupervisor() { task_.abort(); }

McpResult<std::shared_ptr<ConnectionSupervisor>> ConnectionSupervisor::create(
    std::string name, config::McpServerConfig entry, SupervisorServices services) {
  // Must come before the return below, which moves name and entry away.
  auto auth = build_auth_strategy(name, entry, services.oauth_clients);
  if (!auth) return base::Fail(std::move(auth).error());
  // The other methods dereference the timer unchecked, so a null one passed in explicitly is
  // replaced here.
  if (!services.timer) services.timer = async::real_timer();
  // The constructor is private, out of reach of std::make_shared. The object must be owned by a
  // shared_ptr from the start because shared_from_this() and weak_from_this() are used later.
  return std::shared_ptr<ConnectionSupervisor>(new ConnectionSupervisor(
      std::move(name), std::move(entry), std::move(services), std::move(*auth)));
}

std::uint64_t ConnectionSupervisor::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

// Comparison and write share one lock; apart, a stop() could slip between them and its
// kDisconnected would be overwritten by a stale attempt.
void ConnectionSupervisor::set_state(std::uint64_t epoch, ConnectionStatus state) {
  std::lock_guard lock(mu_);
  if (epoch_ == epoch) state_ = state;
}

Async<McpStatus> ConnectionSupervisor::start() {
  if (!config_.common().enabled) {
    BRELM_INFO(kTarget, "MCP server disabled -- skipping", {{"server", name_}});
    co_return McpStatus{};
  }
  // Read before the attempt, so that a stop() during it makes this number stale and
  // spawn_supervisor_task() then starts nothing.
  const std::uint64_t epoch = this->epoch();
  auto result = co_await connect_and_discover();
  // Runs after a failed attempt too: the loop finds no transport and goes on to reconnect. The
  // caller still gets the first attempt's error, even if a later retry succeeds.
  spawn_supervisor_task(epoch);
  // Without a loop nothing would ever move the state on from kReconnecting, so the failure is made
  // final here.
  if (!result && !config_.common().reconnect.enabled) {
    std::lock_guard lock(mu_);
    if (epoch_ == epoch && state_ != ConnectionStatus::kNeedsAuth) {
      state_ = ConnectionStatus::kFailed;
    }
  }
  co_return result;
}

Async<McpStatus> ConnectionSupervisor::connect_and_discover() {
  const std::uint64_t epoch = this->epoch();
  auto result = co_await connect_and_discover_inner(epoch);
  std::lock_guard lock(mu_);
  // A stop() came during the attempt and has already reset these fields; the stale outcome goes to
  // the caller but is not recorded.
  if (epoch_ != epoch) co_return result;
  if (!result) {
    last_error_ = sanitize_error(result.error());
    // Still kConnecting means the attempt failed in auth, transport building or the handshake. The
    // inner method has already chosen kNeedsAuth, kFailed or kReconnecting in the other cases, and
    // those must not be overwritten.
    if (state_ == ConnectionStatus::kConnecting) state_ = ConnectionStatus::kReconnecting;
  } else {
    // Set only once the tools are registered; supervisor_loop() measures from here how long the
    // connection lasted.
    connected_at_ = services_.timer->now();
    last_error_.reset();
    resource_metadata_hint_.reset();
  }
  co_return result;
}

// Failures before the handshake return with the state still kConnecting and leave it to
// connect_and_discover() to change it. From the handshake on, a failing path disconnects the
// transport it built before returning.
Async<McpStatus> ConnectionSupervisor::connect_and_discover_inner(std::uint64_t epoch) {
  set_state(epoch, ConnectionStatus::kConnecting);
  auto prepared = co_await auth_->prepare(*services_.credentials);
  if (!prepared) co_return base::Fail(std::move(prepared).error());
  auto built = build_transport(*prepared);
  if (!built) co_return base::Fail(std::move(built).error());
  std::shared_ptr<McpTransport> transport = std::move(*built);

  // The handshake within its limit. A time-out of the transport's own (a
  // shorter tool-call time-out), and a failure once the limit has passed
  // (the exchange cut off by it), are the handshake's time-out.
  async::Timer& timer = *services_.timer;
  const std::chrono::nanoseconds limit = handshake_limit(config_.common().tool_call_timeout_ms);
  const base::SteadyTime deadline = timer.now() + limit;
  auto connecting = transport->connect();
  auto bounded = co_await async::with_deadline(timer, deadline, std::move(connecting));
  // Starts out as the time-out and is replaced only by a better-founded result. With a 30 s limit,
  // a refused connection after 2 s keeps its own error, while a transport time-out after 10 s or
  // another error after 31 s is reported as the handshake's time-out. A success is kept whenever
  // it is delivered.
  McpStatus connected = base::Fail(McpError::timed_out(limit, std::string(kHandshake)));
  if (bounded && (*bounded || (bounded->error().kind != McpError::Kind::kTimeout &&
                               timer.now() < deadline))) {
    connected = std::move(*bounded);
  }
  if (connected) {
    {
      std::lock_guard lock(mu_);
      if (epoch_ == epoch) {
        // Published before the tools are listed, so a stop() during the listing finds the
        // transport and disconnects it. Status can therefore read kConnected while the tool list
        // is still empty or from the previous connection.
        transport_ = transport;
        state_ = ConnectionStatus::kConnected;
      }
    }
    // A stop() that ran before the transport was published could not see it, so the attempt has to
    // disconnect it itself.
    if (epoch != this->epoch()) {
      co_await disconnect_transport(transport, "connect overtaken by stop");
      co_return base::Fail(stopped_error());
    }
    auto found = co_await discover_and_register(transport, epoch);
    if (found) co_return found;
    // The tools hold this transport, which is about to go: a listing that
    // failed or timed out is a failed attempt, retried under the backoff.
    // Only an unusable server name ends supervision.
    const bool terminal = found.error().kind == McpError::Kind::kInvalidServerName;
    // Carries the verdict out of the locked block: unregister_tools() takes mu_ itself and would
    // deadlock if called inside. A stale attempt leaves the removal of tools to stop().
    bool current = false;
    {
      std::lock_guard lock(mu_);
      if (epoch_ == epoch) {
        current = true;
        if (transport_ == transport) transport_.reset();
        // kFailed makes supervisor_loop() return at its next check, while kReconnecting lets it
        // try again.
        state_ = terminal ? ConnectionStatus::kFailed : ConnectionStatus::kReconnecting;
      }
    }
    if (current) unregister_tools();
    co_await disconnect_transport(transport, "discovery failed");
    co_return found;
  }
  McpError error = std::move(connected).error();
  if (error.kind == McpError::Kind::kAuthExpired) {
    co_await disconnect_transport(transport, "connect demanded auth");
    std::optional<std::string> hint;
    if (error.challenge) hint = parse_resource_metadata(*error.challenge);
    {
      std::lock_guard lock(mu_);
      if (epoch_ == epoch) {
        state_ = ConnectionStatus::kNeedsAuth;
        // A challenge without a usable URL leaves the hint of an earlier one in place.
        if (hint) resource_metadata_hint_ = std::move(hint);
      }
    }
    BRELM_WARN(kTarget, "MCP server demands auth -- parked in needs_auth (run the mcp/auth flow)",
               {{"server", name_}});
    co_return base::Fail(std::move(error));
  }
  co_await disconnect_transport(transport, "connect failed");
  co_return base::Fail(std::move(error));
}

// Turns the prepared auth into what the transport kind can carry: environment variables for a
// stdio child, headers or query items for HTTP. Other pairings fail before a transport exists,
// except that an OAuthFlowConfig passes for HTTP and adds nothing; if the server then demands
// auth, the attempt ends in kNeedsAuth.
McpResult<std::shared_ptr<McpTransport>> ConnectionSupervisor::build_transport(
    const PreparedAuth& prepared) {
  const auto& common = config_.common();
  const auto timeout = millis(common.tool_call_timeout_ms);
  if (const auto* stdio = std::get_if<config::McpStdioConfig>(&config_.value)) {
    TextMap extra;
    if (const auto* env = std::get_if<PreparedEnvVars>(&prepared.value)) {
      extra = env->vars;
    } else if (std::holds_alternative<PreparedHeaders>(prepared.value)) {
      return base::Fail(McpError::config("headers auth not valid for stdio transport"));
    } else if (std::holds_alternative<PreparedQuery>(prepared.value)) {
      return base::Fail(McpError::config("query param auth not valid for stdio transport"));
    } else if (std::holds_alternative<OAuthFlowConfig>(prepared.value)) {
      return base::Fail(McpError::auth("OAuth flow not valid for stdio transport"));
    }
    TextMap env = build_child_env(current_env(), stdio->env, extra);
    return std::shared_ptr<McpTransport>(mcp_client::StdioTransport::create(
        services_.executor, stdio->command, stdio->args, stdio->cwd, std::move(env), timeout));
  }
  const auto& http = std::get<config::McpHttpConfig>(config_.value);
  mcp_client::HeaderMap headers(http.headers.begin(), http.headers.end());
  TextMap query;
  if (const auto* h = std::get_if<PreparedHeaders>(&prepared.value)) {
    // Overwrites, so a header from the auth strategy wins over one of the same name in the entry.
    for (const auto& [name, value] : h->headers) headers.insert_or_assign(name, value);
  } else if (const auto* q = std::get_if<PreparedQuery>(&prepared.value)) {
    query = q->params;
  } else if (std::holds_alternative<PreparedEnvVars>(prepared.value)) {
    return base::Fail(McpError::config("env auth not valid for streamable-http transport"));
  }
  // The refresher set below is given the entry's own headers without the auth ones, since
  // refresh_auth_headers() returns only the latter.
  auto made = mcp_client::StreamableHttpTransport::create(
      services_.executor, url_with_query(http.url, query), std::move(headers), timeout);
  if (!made) return base::Fail(std::move(made).error());
  (*made)->set_auth_refresher(shared_from_this(),
                              mcp_client::HeaderMap(http.headers.begin(), http.headers.end()));
  return std::shared_ptr<McpTransport>(std::move(*made));
}

// Called both by a connect attempt and by the loop after a list change. Until the old disposers
// are run, a failure leaves the previous tools registered; a connect attempt then removes them
// itself, whereas the loop keeps them and only logs.
Async<McpStatus> ConnectionSupervisor::discover_and_register(
    std::shared_ptr<McpTransport> transport, std::uint64_t epoch) {
  const config::McpCommonConfig& common = config_.common();
  if (!is_valid_server_name(name_)) {
    co_return base::Fail(McpError::invalid_server_name(name_));
  }
  const std::chrono::nanoseconds limit = handshake_limit(common.tool_call_timeout_ms);
  async::Timer& timer = *services_.timer;
  const base::SteadyTime deadline = timer.now() + limit;
  auto listing = transport->list_tools();
  auto listed = co_await async::with_deadline(timer, deadline, std::move(listing));
  // Same rule as for the handshake: a time-out of the transport, or any failure at or past the
  // deadline, counts as the listing's time-out.
  if (!listed || (!*listed && (listed->error().kind == McpError::Kind::kTimeout ||
                               timer.now() >= deadline))) {
    co_return base::Fail(McpError::timed_out(limit, std::string(kListing)));
  }
  if (!*listed) co_return base::Fail(std::move(*listed).error());

  // The proxies reach the server through whatever connection this
  // supervisor holds when they are called, not through `transport`: a turn
  // keeps its tools for its whole length, across reconnects.
  TransportLink link = [weak = weak_from_this()]() -> std::shared_ptr<McpTransport> {
    // Held weakly, so a tool kept by a long turn does not keep the supervisor alive. The result is
    // null both when the supervisor is gone and while it has no connection.
    auto self = weak.lock();
    return self ? self->transport() : nullptr;
  };
  auto proxies = build_proxies(name_, std::move(**listed), common, std::move(link), services_.timer);
  // Collected now because the proxies are moved into the registration below.
  std::vector<std::string> names;
  names.reserve(proxies.size());
  for (const auto& p : proxies) names.emplace_back(p->name());
  std::set<std::string, std::less<>> owned;
  {
    std::lock_guard lock(mu_);
    // The tools of the last listing are still registered at this point, so their names are passed
    // along to tell them from names held by others. Otherwise a re-discovery would collide with
    // its own earlier tools.
    owned.insert(tool_names_.begin(), tool_names_.end());
  }
  if (auto clash = tool_names_dedupe(services_.registry, proxies, owned); !clash) {
    BRELM_WARN(kTarget, "MCP tool discovery rejected -- keeping the previous tools",
               {{"server", name_}, {"error", sanitize_error(clash.error())}});
    co_return base::Fail(std::move(clash).error());
  }
  std::vector<tools::Disposer> old;
  {
    std::lock_guard lock(mu_);
    // Last look at the epoch before the registry is changed; the disposers are taken under the
    // same lock, so stop() and this method cannot both run them.
    if (epoch_ != epoch) co_return base::Fail(stopped_error());
    old.swap(disposers_);
  }
  // The old tools go first because the new listing usually repeats their names.
  for (auto& d : old) d.dispose();
  auto registered = register_tools_shared(services_.registry, std::move(proxies));
  if (!registered) {
    {
      std::lock_guard lock(mu_);
      // The old tools are already gone and no new ones came, so status() must not go on listing
      // them.
      tool_names_.clear();
    }
    BRELM_WARN(kTarget, "MCP tool registration failed after disposing old tools",
               {{"server", name_}, {"error", sanitize_error(registered.error())}});
    co_return base::Fail(std::move(registered).error());
  }
  // Read before the vector may be moved from below.
  const std::size_t count = registered->size();
  {
    std::lock_guard lock(mu_);
    if (epoch_ == epoch) {
      tool_names_ = std::move(names);
      disposers_ = std::move(*registered);
    }
  }
  // Disposers left in `registered` (a stop came in between) undo their
  // registrations here.
  if (epoch != this->epoch()) co_return base::Fail(stopped_error());
  BRELM_INFO(kTarget, "MCP tools registered", {{"server", name_}, {"count", count}});
  co_return McpStatus{};
}

// Logs a failure and swallows it, so the caller can still return the error that led here. Taking
// the pointer by value keeps the transport alive across the wait.
Async<void> ConnectionSupervisor::disconnect_transport(std::shared_ptr<McpTransport> transport,
                                                       std::string_view why) {
  auto done = co_await transport->disconnect();
  if (!done) {
    BRELM_WARN(kTarget, "disconnect after failed connect (non-fatal)",
               {{"server", name_}, {"error", sanitize_error(done.error())}, {"why", why}});
  }
}

// Must be called without mu_ held. The disposers run outside the lock, and since they are swapped
// out first, a second call finds nothing left to dispose.
void ConnectionSupervisor::unregister_tools() {
  std::vector<tools::Disposer> old;
  {
    std::lock_guard lock(mu_);
    old.swap(disposers_);
  }
  for (auto& d : old) d.dispose();
  std::lock_guard lock(mu_);
  tool_names_.clear();
}

// Must not be awaited from the supervisor's own loop, as it would wait for itself to end.
Async<McpStatus> ConnectionSupervisor::stop() {
  async::JoinHandle<void> task;
  {
    std::lock_guard lock(mu_);
    // Raising the epoch and taking the handle in one locked step pairs with
    // spawn_supervisor_task(): either the new task's handle is seen here, or the spawn sees the
    // new epoch and gives up.
    ++epoch_;
    task = std::exchange(task_, async::JoinHandle<void>());
  }
  task.abort();
  // The task holds this supervisor. An abort only reaches it later, on the
  // task's own strand: a runtime that ends first (right after a shutdown)
  // never delivers it, and the frame parked in its wait keeps the
  // supervisor, its services and the timer alive for good. So stop() ends
  // only once the task has unwound.
  if (!task.is_finished()) {
    auto ended = co_await task.join();
    (void)ended;
  }
  // Comes after the join, when the loop can no longer register anything.
  unregister_tools();
  std::shared_ptr<McpTransport> transport;
  {
    std::lock_guard lock(mu_);
    connected_at_.reset();
    last_error_.reset();
    // From here transport() returns null, so proxies stop reaching the connection before the
    // disconnect below is awaited.
    transport = std::move(transport_);
  }
  if (transport) (void)co_await transport->disconnect();
  std::lock_guard lock(mu_);
  state_ = ConnectionStatus::kDisconnected;
  co_return McpStatus{};
}

SupervisorStatus ConnectionSupervisor::status() const {
  SupervisorStatus out;
  {
    std::lock_guard lock(mu_);
    out.status = state_;
    out.tools = tool_names_;
    out.reconnect_attempts = reconnect_attempts_;
    out.last_error = last_error_;
  }
  // Counted from the copy, so it agrees with out.tools even if the tools change meanwhile.
  out.tool_count = out.tools.size();
  out.transport = config_.is_stdio() ? "stdio" : "streamable-http";
  out.enabled = config_.common().enabled;
  return out;
}

std::optional<std::string> ConnectionSupervisor::resource_metadata_hint() const {
  std::lock_guard lock(mu_);
  return resource_metadata_hint_;
}

// The counter outlives stop(). Having given up with max_attempts 5 it stands at 6, so after a
// restart whose first connect fails, the loop would count 7 and give up without a retry unless
// this is called.
void ConnectionSupervisor::reset_reconnect_attempts() {
  std::lock_guard lock(mu_);
  reconnect_attempts_ = 0;
}

std::shared_ptr<McpTransport> ConnectionSupervisor::transport() const {
  std::lock_guard lock(mu_);
  return transport_;
}

// Runs the same preparation as a connect attempt, but only header results can be applied to a
// transport that already exists.
Async<McpResult<mcp_client::HeaderMap>> ConnectionSupervisor::refresh_auth_headers() {
  auto prepared = co_await auth_->prepare(*services_.credentials);
  if (!prepared) co_return base::Fail(std::move(prepared).error());
  if (auto* h = std::get_if<PreparedHeaders>(&prepared->value)) {
    co_return mcp_client::HeaderMap(h->headers.begin(), h->headers.end());
  }
  co_return base::Fail(McpError::auth(fmt::format(
      "re-auth did not produce headers (resolved: {})", variant_name(*prepared))));
}

void ConnectionSupervisor::spawn_supervisor_task(std::uint64_t epoch) {
  const config::ReconnectConfig& policy = config_.common().reconnect;
  // Without reconnecting there is no loop at all, hence no liveness checks and no re-discovery
  // after a list change either.
  if (!policy.enabled) return;
  std::lock_guard lock(mu_);
  // A stop() that came during the connect attempt wins: a task started
  // after it would run on unseen, holding this supervisor.
  if (epoch_ != epoch) return;
  // Covers a start() repeated without a stop(): two loops would otherwise work on the same
  // connection.
  task_.abort();
  // The new task may run inline up to its first wait (the liveness pause),
  // which takes no lock: spawning under the lock is safe, and a stop()
  // after this finds the handle in place.
  task_ = async::spawn(services_.executor, supervisor_loop(shared_from_this(), policy, epoch_));
}

// Static with an owning self, so the frame keeps the supervisor, and with it the timer and name
// references below, valid across waits.
Async<void> ConnectionSupervisor::supervisor_loop(std::shared_ptr<ConnectionSupervisor> self,
                                                  config::ReconnectConfig policy,
                                                  std::uint64_t epoch) {
  async::Timer& timer = *self->services_.timer;
  const std::string& name = self->name_;
  for (;;) {
    // This pause also precedes each retry. With an initial delay of 1000 ms, attempt 3 begins
    // about 5 s + 4 s after attempt 2 failed.
    co_await timer.sleep_for(kLivenessInterval);
    std::shared_ptr<McpTransport> transport;
    {
      std::lock_guard lock(self->mu_);
      if (self->epoch_ != epoch) co_return;
      // Idles rather than ends, and must come before the transport check: a parked server has no
      // transport and would otherwise be reconnected.
      if (self->state_ == ConnectionStatus::kNeedsAuth) continue;
      if (self->state_ == ConnectionStatus::kFailed) co_return;
      transport = self->transport_;
    }
    if (transport) {
      const bool alive = co_await transport->check_alive();
      if (alive) {
        auto now = self->transport();
        if (!now || !now->take_rediscovery_needed()) continue;
        BRELM_INFO(kTarget, "tools/list_changed -- re-discovering", {{"server", name}});
        auto again = self->transport();
        McpStatus found = base::Fail(McpError::transport("no transport -- cannot re-discover"));
        if (again) found = co_await self->discover_and_register(again, epoch);
        if (!found) {
          BRELM_DEBUG(kTarget, "re-discovery failed",
                      {{"server", name}, {"error", sanitize_error(found.error())}});
        }
        // A failed re-discovery does not count as a lost connection; the transport stays and no
        // reconnect attempt is used up.
        continue;
      }
      // A dead transport goes before the next one is built: a half-dead
      // child must not linger beside its successor.
      {
        std::lock_guard lock(self->mu_);
        if (self->transport_ == transport) self->transport_.reset();
      }
      (void)co_await transport->disconnect();
      transport.reset();
    }

    std::uint32_t attempt = 0;
    {
      std::lock_guard lock(self->mu_);
      if (self->epoch_ != epoch) co_return;
      // Taking the time out makes each connection count once; a failed attempt afterwards finds
      // none and cannot reset the counter.
      if (auto since = std::exchange(self->connected_at_, std::nullopt)) {
        const auto up = timer.now() - *since;
        // Only a connection that lasted at least the longest delay clears the counter, so a server
        // that connects and soon drops still reaches the limit. With max_delay_ms 30000 and 3
        // attempts counted, a loss after 40 s makes the next attempt 1, one after 10 s makes it 4.
        if (up >= millis(policy.max_delay_ms)) self->reconnect_attempts_ = 0;
      }
      // Stops at the maximum, since wrapping to 0 would start the count afresh.
      if (self->reconnect_attempts_ < std::numeric_limits<std::uint32_t>::max()) {
        ++self->reconnect_attempts_;
      }
      attempt = self->reconnect_attempts_;
    }
    // With max_attempts 5, attempts 1 to 5 are made and the sixth pass gives up; with 0 the first
    // loss is final.
    if (attempt > policy.max_attempts) {
      std::vector<tools::Disposer> old;
      {
        std::lock_guard lock(self->mu_);
        if (self->epoch_ != epoch) co_return;
        self->state_ = ConnectionStatus::kFailed;
        // A concrete error from the last attempt says more than the general message, so it is
        // kept.
        if (!self->last_error_) {
          self->last_error_ = fmt::format("gave up after {} consecutive failed reconnect attempts",
                                          policy.max_attempts);
        }
        // Done here rather than through unregister_tools() so that the epoch check, the final
        // state and the removal share one lock.
        old.swap(self->disposers_);
        self->tool_names_.clear();
      }
      for (auto& d : old) d.dispose();
      BRELM_ERROR(kTarget,
                  fmt::format("MCP server reconnect failed -- giving up after {} consecutive "
                              "failed reconnect attempts (tools unregistered); mcp/reconnect to "
                              "retry",
                              policy.max_attempts),
                  {{"server", name}});
      co_return;
    }
    const std::uint64_t delay =
        backoff_delay_ms(policy.initial_delay_ms, policy.max_delay_ms, attempt);
    self->set_state(epoch, ConnectionStatus::kReconnecting);
    BRELM_DEBUG(kTarget, "MCP server disconnected -- reconnecting",
                {{"server", name}, {"attempt", attempt}, {"delay_ms", delay}});
    // The old tools stay registered during this wait, though their link yields no transport until
    // a new one is published.
    co_await timer.sleep_for(millis(delay));
    auto result = co_await self->connect_and_discover();
    // Success does not clear the attempt counter; that waits until the connection has proved
    // lasting, judged when it is next lost.
    if (result) {
      BRELM_INFO(kTarget, "MCP server reconnected", {{"server", name}});
    } else {
      BRELM_DEBUG(kTarget, "reconnect attempt failed",
                  {{"server", name}, {"error", sanitize_error(result.error())}});
    }
  }
}

}  // namespace brelm::mcp
