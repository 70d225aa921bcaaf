// HttpClient: the HTTP client of the LLM layer. Every route adapter owns
// one; the model-list loader makes one per fetch.
//
// post_stream() sends the streaming POST of one model call. It retries when
// the response headers do not come within `timeout`, when the connection
// times out, is refused or breaks before the response, and when the
// provider answers 429 or 5xx (honouring Retry-After), reporting each
// retry to an optional observer. The adapters spend the same retries on an
// answer whose stream breaks off (wait_to_restart). On success the
// response comes back with its headers read and its body unread; any other
// outcome is one LlmError. A 401 is not special here (the adapter's OAuth
// retry wraps this call).
//
// Waiting and jitter go through RetryTiming, so that tests never sleep for
// real and can fix the jitter.
//
// Thread-safe: one client serves every concurrent call of its route; each
// call keeps its own attempt count and retry id. Dropping a call's
// coroutine ends it at once and no further signal is sent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/result.h"
#include "base/shared.h"
#include "config/enums.h"
#include "http/client.h"
#include "json/value.h"
#include "llm/error.h"
#include "llm/headers.h"
#include "protocol/naming.h"

namespace brelm::llm {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kUserAgent = protocol::product::kUserAgent;

using config::RetryMode;  // normal: at most max_retries; always: without limit

// One retry about to wait.
struct RetryNotice {
  std::string retry_id;  // v4 UUID, the same for every retry of one call
  // "timeout before response headers", "request timeout", "http 503", a
  // connection's failure ("Recv failure: Connection reset by peer"), or
  // the stream's ("stream ended without a terminal finish event").
  std::string failure;
  std::optional<std::uint32_t> max_retries;  // absent in `always` mode
  std::uint64_t retry = 0;                   // 1 for the first retry
  std::uint64_t delay_ms = 0;
  RetryMode mode = RetryMode::kNormal;
  // The answer had begun to stream when it broke off: the chunks handed on
  // so far are void, and the next attempt streams the answer from its
  // start.
  bool restarts_stream = false;
  friend bool operator==(const RetryNotice&, const RetryNotice&) = default;
};
// The wait is over; the next attempt starts now.
struct RetryStarted {
  std::string retry_id;
  std::uint64_t retry = 0;
  friend bool operator==(const RetryStarted&, const RetryStarted&) = default;
};
using LlmRetrySignal = std::variant<RetryNotice, RetryStarted>;
// Called on the calling task, synchronously, before and after each wait.
using RetryObserver = std::function<void(const LlmRetrySignal&)>;

// Time as the retry loop sees it. Thread-safe.
class RetryTiming {
 public:
  virtual ~RetryTiming() = default;
  // The wall clock (HTTP-date Retry-After values are compared with it).
  virtual base::WallTime now() const = 0;
  // The jitter source: sub-second nanoseconds of the wall clock, 0 before
  // the Unix epoch.
  virtual std::uint32_t jitter_nanos() const = 0;
  virtual boost::asio::awaitable<void> sleep(Millis delay) = 0;
};
// The real clock and asynchronous timers.
std::shared_ptr<RetryTiming> real_retry_timing();

struct HttpSettings {
  Millis timeout{60000};               // connect timeout and header wait, per attempt
  Millis stream_idle_timeout{300000};  // handed to the SSE reader
  std::uint32_t max_retries = 10;      // retries after the first attempt (normal mode)
  RetryMode retry_mode = RetryMode::kNormal;
};

// What a test swaps; production uses the defaults.
struct HttpClientEnv {
  std::shared_ptr<RetryTiming> timing;  // null: real_retry_timing()
  bool use_proxies = true;
  // Empty: a redirect is returned as it is (providers are not followed).
  http::RedirectPolicy redirect_policy{};
};

// The retries one model call has spent: its POSTs and the restarts of a
// stream that broke off share the route's count and one retry id.
struct RetryBudget {
  std::optional<std::string> retry_id;
  std::uint64_t spent = 0;
};

class HttpClient {
 public:
  // Fails with "failed to build http client: {}".
  static base::Result<HttpClient, LlmError> create(boost::asio::any_io_executor executor,
                                                   HttpSettings settings,
                                                   HttpClientEnv env = {});

  // POSTs `body` (compact JSON text in pieces, content-type
  // application/json unless `headers` names one) to `url`; every attempt
  // sends the same shared pieces. A redirect followed to another origin carries none of `headers`
  // but the protocol ones (credential_header_names). `observer` must
  // outlive the awaitable. The response returned always has a 2xx status.
  // A connection refused or broken before the response headers is retried
  // like a 5xx. `budget` (optional) carries the retries across the POSTs
  // of one call.
  boost::asio::awaitable<base::Result<http::Response, LlmError>> post_stream(
      std::string url, HeaderList headers, http::BodyPieces body,
      const RetryObserver* observer, RetryBudget* budget = nullptr) const;

  // Whether `budget` has a retry left.
  bool may_retry(const RetryBudget& budget) const;
  // Spends one retry of `budget` on a stream that broke off (`failure`):
  // notifies (restarts_stream set), waits the backoff, notifies.
  boost::asio::awaitable<void> wait_to_restart(RetryBudget& budget, std::string failure,
                                               const RetryObserver* observer) const;

  // The delay before retrying a 429 or 5xx, from its Retry-After value.
  Millis retry_delay(std::optional<std::string_view> retry_after, std::uint64_t attempt) const;

  const HttpSettings& settings() const { return settings_; }
  Millis stream_idle_timeout() const { return settings_.stream_idle_timeout; }
  // The underlying client, for plain requests (model lists).
  const std::shared_ptr<http::Client>& client() const { return client_; }

 private:
  HttpClient(std::shared_ptr<http::Client> client, HttpSettings settings,
             std::shared_ptr<RetryTiming> timing)
      : client_(std::move(client)), settings_(settings), timing_(std::move(timing)) {}

  boost::asio::awaitable<void> retry_wait(RetryBudget& budget, std::string failure, Millis delay,
                                          bool restarts_stream, const RetryObserver* observer) const;

  std::shared_ptr<http::Client> client_;
  HttpSettings settings_;
  std::shared_ptr<RetryTiming> timing_;
};

// Error bodies are read for their text only and are bounded like any other
// outside input: the first kErrorBodyKept bytes are kept, the rest is read
// and dropped up to kErrorBodyDrained bytes in all, and then the connection
// is closed instead of reading on.
inline constexpr std::size_t kErrorBodyKept = 64 * 1024;
inline constexpr std::uint64_t kErrorBodyDrained = 1024 * 1024;

// The text of a failed response's body (invalid UTF-8 replaced), at most
// kErrorBodyKept bytes of it. The whole read takes at most `time_limit`
// (a provider that sends headers and then stalls cannot hold the call);
// what arrived before the limit, a cap or a read failure is what counts.
// Consumes the response: an unfinished body closes its connection.
boost::asio::awaitable<std::string> read_error_body(http::Response response, Millis time_limit);

// The Retry-After value of a response: the first one, when every byte is
// visible ASCII or a tab.
std::optional<std::string> retry_after_value(const http::Headers& headers);

// The delay of the `attempt`-th retry after a timeout: 1 s × 2^min(attempt,
// 5), ± 20 % from `jitter_nanos`.
Millis timeout_backoff(std::uint64_t attempt, std::uint32_t jitter_nanos);

// The delay for a 429 or 5xx: the Retry-After seconds or HTTP date (capped
// at 60 s; in `always` mode a value of 0 or above 60 s falls back to the
// exponential backoff). The server's time is a lower bound: up to 20 % is
// added from `jitter_nanos`, never taken off; the backoff without a
// header is ± 20 %.
Millis retry_after_delay(std::optional<std::string_view> retry_after, std::uint64_t attempt,
                         RetryMode mode, base::WallTime now, std::uint32_t jitter_nanos);

}  // namespace brelm::llm
