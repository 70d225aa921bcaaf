/*
 * Runs a model call as a loop of POST attempts: post_stream builds and sends a request, then
 * returns a 2xx response, goes round again through retry_wait, or ends with an LlmError. Delays
 * come from timeout_backoff when no answer came or a stream broke off, and from retry_after_delay
 * for a 429 or 5xx. The RetryBudget ties this together: its spent count is tested by may_retry and
 * is the exponent of the backoff, and retry_wait raises it before sleeping. The delay must
 * therefore be computed before retry_wait is called.
 */
#include "llm/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "async/task.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "http/tls_policy.h"
#include "llm/http_error.h"
#include "log/log.h"

namespace brelm::llm {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "llm::http";

class RealTiming final : public RetryTiming {
 public:
  base::WallTime now() const override { return std::chrono::system_clock::now(); }
  std::uint32_t jitter_nanos() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Without this a negative remainder would wrap to a huge value in the unsigned cast.
    if (since.count() < 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<std::uint32_t>(ns % 1000000000);
  }
  asio::awaitable<void> sleep(Millis delay) override {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
  }
};

// Gives 1, 2, 4, 8, 16 and then 32 for every attempt from 5 on; the cap also keeps the shift in
// range when `always` mode lets attempts grow without limit.
std::uint64_t exp_base(std::uint64_t attempt) { return std::uint64_t{1} << std::min<std::uint64_t>(attempt, 5); }

// base - j + (n mod (2j + 1)), never below 0.
std::uint64_t jittered(std::uint64_t base_ms, std::uint64_t j, std::uint32_t nanos) {
  // The spread is added before j is taken off, so the unsigned arithmetic cannot wrap. With base
  // 1000 and j 200 the spread is 0 to 400 and the result 800 to 1200.
  std::uint64_t spread = nanos % (2 * j + 1);
  std::uint64_t low = base_ms + spread;
  return low > j ? low - j : 0;
}

// Takes decimal digits with at most one leading '+'. Empty text, a bare '+', trailing characters
// and values past 64 bits all give nullopt, and the caller then tries the text as a date.
std::optional<std::uint64_t> parse_seconds(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// Rounds down, so 1999 ms is reported as 1 s.
std::uint64_t whole_seconds(Millis d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool has_content_type(const HeaderList& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const http::Header& h) { return http::iequals(h.name, "content-type"); });
}

// Reads the body into `kept` (up to its cap) until it ends, fails, or has
// passed the drain limit.
asio::awaitable<void> read_capped(http::Response& response, std::string& kept) {
  std::uint64_t seen = 0;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    // A read failure and the end of the body are treated alike: what is in `kept` stands.
    if (!chunk || !chunk->has_value()) co_return;
    const std::string& bytes = **chunk;
    if (kept.size() < kErrorBodyKept) {
      kept.append(bytes, 0, std::min(bytes.size(), kErrorBodyKept - kept.size()));
    }
    // Counts dropped bytes too, so a long body still reaches the drain limit after `kept` is full.
    seen += bytes.size();
    if (seen > kErrorBodyDrained) co_return;
  }
}

}  // namespace

asio::awaitable<std::string> read_error_body(http::Response response, Millis time_limit) {
  // Lives in this frame rather than in read_capped, so the bytes gathered so far survive when the
  // time limit ends that read.
  std::string kept;
  (void)co_await async::with_timeout(time_limit, read_capped(response, kept));
  // The byte cap can cut a multi-byte character in half; the lossy conversion replaces the broken
  // end.
  co_return base::utf8_lossy(kept);
}

std::shared_ptr<RetryTiming> real_retry_timing() {
  // One instance can serve all clients because RealTiming has no state.
  static const std::shared_ptr<RetryTiming> timing = std::make_shared<RealTiming>();
  return timing;
}

Millis timeout_backoff(std::uint64_t attempt, std::uint32_t jitter_nanos) {
  // Attempt 0 waits 800 to 1200 ms; from attempt 5 on it is 25600 to 38400 ms, so this path needs
  // no separate 60 s cap.
  std::uint64_t base_ms = 1000 * exp_base(attempt);
  return Millis(jittered(base_ms, base_ms / 5, jitter_nanos));
}

// Picks a base in whole seconds (header seconds, then header date, then backoff), caps it and adds
// jitter. `from_header` records whether the server chose the time, which decides the jitter's
// direction. A header that parses as neither form leaves the backoff in place.
Millis retry_after_delay(std::optional<std::string_view> retry_after, std::uint64_t attempt,
                         RetryMode mode, base::WallTime now, std::uint32_t jitter_nanos) {
  std::uint64_t base_secs = exp_base(attempt);
  bool from_header = false;
  if (retry_after) {
    if (auto secs = parse_seconds(*retry_after)) {
      base_secs = *secs;
      from_header = true;
    } else {
      // curl_getdate needs a NUL-terminated string, which a string_view does not promise; it
      // returns -1 for text it cannot read as a date.
      std::string text(*retry_after);
      time_t when = curl_getdate(text.c_str(), nullptr);
      if (when != -1) {
        auto date = std::chrono::system_clock::from_time_t(when);
        if (date > now) {
          auto until = std::chrono::duration_cast<std::chrono::seconds>(date - now).count();
          // The difference is cut to whole seconds, so a date 400 ms ahead would give 0; it is
          // raised to 1. A date already past also waits 1 s, so a date never gives a zero wait.
          base_secs = std::max<std::uint64_t>(static_cast<std::uint64_t>(until), 1);
        } else {
          base_secs = 1;
        }
        from_header = true;
      }
    }
  }
  // In `always` mode the loop has no end, so a header may neither stretch
  // one wait past the cap nor turn it into a hot loop.
  if (from_header && mode == RetryMode::kAlways && (base_secs >= 61 || base_secs == 0)) {
    base_secs = exp_base(attempt);
    // The value is now the client's own backoff, so it gets jitter in both directions again.
    from_header = false;
  }
  std::uint64_t ms = std::min<std::uint64_t>(base_secs, 60) * 1000;
  // At least 1, so a Retry-After of 0 in normal mode waits 0 or 1 ms. A value of 10 gives j = 2000
  // and a delay of 10000 to 12000 ms.
  std::uint64_t j = std::max<std::uint64_t>(ms / 5, 1);
  // The time a server named is the earliest it takes a retry: the jitter
  // only adds to it.
  const std::uint64_t delay = from_header ? ms + jitter_nanos % (j + 1) : jittered(ms, j, jitter_nanos);
  // Jitter can pass the cap: 55 s plus up to 11 s is cut back to 60 s.
  return Millis(std::min<std::uint64_t>(delay, 60000));
}

std::optional<std::string> retry_after_value(const http::Headers& headers) {
  auto v = headers.first("retry-after");
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*v);
}

base::Result<HttpClient, LlmError> HttpClient::create(asio::any_io_executor executor,
                                                      HttpSettings settings, HttpClientEnv env) {
  http::ClientOptions options;
  options.tls = http::tls_policy::snapshot();
  options.use_proxies = env.use_proxies;
  options.user_agent = std::string(kUserAgent);
  options.timeouts.connect = settings.timeout;
  // Model answers stream as many small events; local servers often write
  // each one alone without TCP_NODELAY.
  options.quick_ack = true;
  options.redirect_policy = std::move(env.redirect_policy);
  auto client = http::Client::create(std::move(executor), std::move(options));
  if (!client) {
    return base::Fail(
        LlmError::provider(fmt::format("failed to build http client: {}", client.error().message)));
  }
  return HttpClient(std::move(*client), settings,
                    env.timing ? std::move(env.timing) : real_retry_timing());
}

Millis HttpClient::retry_delay(std::optional<std::string_view> retry_after,
                               std::uint64_t attempt) const {
  return retry_after_delay(retry_after, attempt, settings_.retry_mode, timing_->now(),
                           timing_->jitter_nanos());
}

bool HttpClient::may_retry(const RetryBudget& budget) const {
  // `spent` counts retries, not attempts: with max_retries = 10 a call makes at most 11 attempts.
  return settings_.retry_mode == RetryMode::kAlways || budget.spent < settings_.max_retries;
}

// Notifies, sleeps, notifies; the retry is spent.
asio::awaitable<void> HttpClient::retry_wait(RetryBudget& budget, std::string failure, Millis delay,
                                             bool restarts_stream,
                                             const RetryObserver* observer) const {
  const bool always = settings_.retry_mode == RetryMode::kAlways;
  // Created at the first retry and kept in the budget, so later POSTs and stream restarts with the
  // same budget report the same id.
  if (!budget.retry_id) budget.retry_id = base::Uuid::new_v4().to_string();
  // Raised before the notice, so the first retry is number 1. The local copy gives both signals
  // the same number.
  const std::uint64_t retry = ++budget.spent;
  if (observer != nullptr && *observer) {
    RetryNotice notice{*budget.retry_id,
                       std::move(failure),
                       always ? std::nullopt : std::optional(settings_.max_retries),
                       retry,
                       static_cast<std::uint64_t>(delay.count()),
                       settings_.retry_mode,
                       restarts_stream};
    (*observer)(LlmRetrySignal(std::move(notice)));
  }
  co_await timing_->sleep(delay);
  if (observer != nullptr && *observer) {
    (*observer)(LlmRetrySignal(RetryStarted{*budget.retry_id, retry}));
  }
}

// Does not check the budget itself: the caller asks may_retry first. `spent` is read before
// retry_wait raises it, so a first retry waits about 1 s.
asio::awaitable<void> HttpClient::wait_to_restart(RetryBudget& budget, std::string failure,
                                                  const RetryObserver* observer) const {
  Millis delay = timeout_backoff(budget.spent, timing_->jitter_nanos());
  BRELM_WARN(kTarget, "the answer's stream broke off, retrying",
             {{"failure", failure}, {"attempt", budget.spent}, {"wait_secs", whole_seconds(delay)}});
  co_await retry_wait(budget, std::move(failure), delay, true, observer);
}

asio::awaitable<base::Result<http::Response, LlmError>> HttpClient::post_stream(
    std::string url, HeaderList headers, http::BodyPieces body,
    const RetryObserver* observer, RetryBudget* shared_budget) const {
  RetryBudget own_budget;
  // Without a shared budget the count lasts for this call only; with one, retries spent earlier
  // lower what is left and lengthen the backoff.
  RetryBudget& budget = shared_budget != nullptr ? *shared_budget : own_budget;

  for (;;) {
    const std::uint64_t attempt = budget.spent;
    // Settled before the send. With max_retries = 2, attempts at spent 0 and 1 may be repeated and
    // the one at spent 2 is final.
    const bool retry_left = may_retry(budget);

    // Rebuilt on each pass because send() is given the request by move; `headers` and `body` are
    // copied in, not moved, so the next attempt still has them.
    http::Request request;
    request.method = "POST";
    request.url = url;
    if (!has_content_type(headers)) request.headers.push_back({"content-type", "application/json"});
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.sensitive_headers = credential_header_names(headers);
    hold_header_secrets(headers);
    request.body_pieces = body;
    request.timeouts.connect = settings_.timeout;
    request.timeouts.headers = settings_.timeout;

    auto sent = co_await client_->send(std::move(request));
    if (!sent) {
      const http::HttpError& err = sent.error();
      const bool header_wait = err.kind == http::ErrorKind::kHeaderTimeout;
      if (err.kind == http::ErrorKind::kConnect) {
        // Refused, reset or closed before any answer: nothing of the call
        // was answered, so it is retried as a 5xx is.
        if (!retry_left) {
          co_return base::Fail(
              LlmError::provider(fmt::format("http request failed: {}", err.message)));
        }
        Millis delay = timeout_backoff(attempt, timing_->jitter_nanos());
        BRELM_WARN(kTarget, "connection failed, retrying",
                   {{"error", err.message}, {"attempt", attempt}, {"wait_secs", whole_seconds(delay)}});
        std::string failure = err.message;
        co_await retry_wait(budget, std::move(failure), delay, false, observer);
        continue;
      }
      // Any failure that is neither a connection failure nor a timeout ends the call at once, even
      // with retries left.
      if (!header_wait && !err.is_timeout()) {
        co_return base::Fail(
            LlmError::provider(fmt::format("http request failed: {}", err.message)));
      }
      // Reports the configured limit, not the total time spent over all attempts.
      if (!retry_left) co_return base::Fail(LlmError::timeout(whole_seconds(settings_.timeout)));
      Millis delay = timeout_backoff(attempt, timing_->jitter_nanos());
      BRELM_WARN(kTarget,
                 header_wait ? "timeout before response headers, retrying" : "timeout, retrying",
                 {{"attempt", attempt}, {"wait_secs", whole_seconds(delay)}});
      std::string failure = header_wait ? "timeout before response headers" : "request timeout";
      co_await retry_wait(budget, std::move(failure), delay, false, observer);
      continue;
    }

    http::Response response = std::move(*sent);
    const int status = response.status();
    if (status >= 200 && status <= 299) co_return std::move(response);

    // Other statuses outside 2xx, including a redirect that was not followed, skip the retry and
    // go to classify_http_error below.
    const bool retryable = status == 429 || (status >= 500 && status <= 599);
    if (retryable) {
      auto retry_after = retry_after_value(response.headers());
      // Computed even when no retry is left, because a final 429 reports this delay as its
      // retry-after time.
      Millis delay = retry_delay(retry_after, attempt);
      if (retry_left) {
        BRELM_WARN(kTarget, "retrying after error",
                   {{"status", status}, {"attempt", attempt}, {"wait_secs", whole_seconds(delay)}});
        (void)co_await read_error_body(std::move(response), settings_.stream_idle_timeout);
        std::string failure = fmt::format("http {}", status);
        co_await retry_wait(budget, std::move(failure), delay, false, observer);
        continue;
      }
      if (status == 429) {
        // The body is not needed: dropping the response closes it.
        co_return base::Fail(LlmError::rate_limited(whole_seconds(delay)));
      }
    }
    // Reached by statuses that are not retried and by a 5xx with no retry left. The read is
    // bounded by the stream idle timeout, not the shorter-by-default header timeout.
    std::string body_text =
        co_await read_error_body(std::move(response), settings_.stream_idle_timeout);
    co_return base::Fail(classify_http_error(static_cast<std::uint16_t>(status), body_text));
  }
}

}  // namespace brelm::llm
