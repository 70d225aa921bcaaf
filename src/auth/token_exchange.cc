/*
 * Builds the form body of a token request, posts it and turns the answer into a token set or a
 * one-line error text. exchange_code() and refresh_token() differ only in the names they pass to
 * post_grant(), which encodes the fields; post_token_form() then sends them, checks the answer
 * step by step and ends in parse_token_response(). The exchanger's client and options are set when
 * it is built and not changed by the calls, so each request keeps its state in its own coroutine
 * frame.
 */
#include "auth/token_exchange.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/utf8.h"
#include "http/headers.h"

namespace brelm::auth {

namespace {

// A token answer is a few hundred bytes; an error page a few kilobytes.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// The explicit ranges keep the result independent of the locale. Bytes from 0x80 up fail every
// test, so UTF-8 text is escaped byte by byte.
bool form_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '-' || c == '.' || c == '_';
}

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be read as unsigned: with a signed char, a byte such as 0xC3 would be negative
  // and index outside kHex. As it is, 0xC3 gives the digits 12 and 3, hence "%C3", and "a b&c"
  // becomes "a+b%26c".
  for (unsigned char c : s) {
    if (form_safe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Testing `out` is enough to find the first field, since even an empty name and value leave
    // "=" behind.
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

TokenResult parse_token_response(const json::Value& response,
                                 const config::OAuthIssuerConfig* issuer,
                                 const base::Clock& clock) {
  const json::Value* access = response.is_object() ? response.as_object().find("access_token")
                                                   : nullptr;
  if (access == nullptr || !access->is_string()) {
    return base::Fail(std::string("token response missing access_token"));
  }
  const json::Object& o = response.as_object();
  cred::OAuthTokenSet set;
  set.access_token = access->as_string();
  if (const auto* v = o.find("refresh_token"); v && v->is_string()) set.refresh_token = v->as_string();
  if (const auto* v = o.find("token_type"); v && v->is_string()) set.token_type = v->as_string();
  if (const auto* v = o.find("expires_in"); v && v->is_u64()) {
    const std::int64_t now_s = base::unix_seconds(clock.now());
    // A clock set before 1970 counts as 0, because casting a negative count to unsigned would give
    // a huge time.
    const std::uint64_t now = now_s < 0 ? 0 : static_cast<std::uint64_t>(now_s);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The limit is compared by subtraction, as the sum itself could wrap round to a time in the
    // past. With now 1000, an expires_in of 3600 gives 4600, while the largest 64-bit value
    // exceeds max - 1000 and gives max.
    set.expires_at = v->as_u64() > max - now ? max : now + v->as_u64();
  }
  if (issuer) set.issuer = cred::IssuerSnapshot{issuer->token_url, issuer->client_id};
  return set;
}

HttpTokenExchanger::HttpTokenExchanger(std::shared_ptr<http::Client> client,
                                       TokenExchangerOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

base::Result<std::shared_ptr<HttpTokenExchanger>, llm::AuthError> HttpTokenExchanger::create(
    boost::asio::any_io_executor executor, TokenExchangerOptions options) {
  // The fields are copied, not moved, because `options` goes whole into the exchanger afterwards,
  // where its clock dates the answers.
  http::ClientOptions co;
  co.tls = options.tls;
  co.use_proxies = options.use_proxies;
  co.timeouts.request = options.timeout;
  co.redirect_policy = options.redirect_policy;
  auto client = http::Client::create(std::move(executor), std::move(co));
  if (!client) {
    return base::Fail(llm::AuthError{llm::AuthError::Kind::kRefreshFailed, "oauth",
                                     fmt::format("failed to create http client: {}",
                                                 client.error().message)});
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpTokenExchanger>(
      new HttpTokenExchanger(std::move(*client), std::move(options)));
}

boost::asio::awaitable<TokenResult> HttpTokenExchanger::exchange_code(
    const config::OAuthIssuerConfig& issuer, std::string code) {
  co_return co_await post_grant(issuer, "authorization_code", "code", std::move(code));
}

boost::asio::awaitable<TokenResult> HttpTokenExchanger::refresh_token(
    const config::OAuthIssuerConfig& issuer, std::string refresh_token) {
  co_return co_await post_grant(issuer, "refresh_token", "refresh_token", std::move(refresh_token));
}

boost::asio::awaitable<TokenResult> HttpTokenExchanger::post_grant(
    const config::OAuthIssuerConfig& issuer, std::string_view grant_type,
    std::string_view secret_name, std::string secret) {
  // These are views into `secret`, which lives in this coroutine's frame, and into the caller's
  // issuer. form_urlencode() copies the bytes into `body` before the request is awaited.
  const std::array<std::pair<std::string_view, std::string_view>, 3> fields{{
      {"grant_type", grant_type},
      {secret_name, secret},
      {"client_id", issuer.client_id},
  }};
  std::string body = form_urlencode(fields);
  co_return co_await post_token_form(issuer, std::move(body));
}

boost::asio::awaitable<TokenResult> HttpTokenExchanger::post_token_form(
    const config::OAuthIssuerConfig& issuer, std::string body) {
  // The issuer is copied: the caller's reference need not outlive the wait.
  const config::OAuthIssuerConfig target = issuer;
  http::Request request;
  request.method = "POST";
  request.url = target.token_url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  request.credential_body = true;  // a refresh token or an authorization code
  request.max_body_bytes = kMaxAnswerBytes;
  // Truncating keeps the status and the start of an oversized error page for the message; a 2xx
  // answer that was cut is refused further down.
  request.on_cap = http::SizeCapMode::kTruncate;
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    co_return base::Fail(
        fmt::format("token endpoint request failed: {}", response.error().message));
  }
  // The body is read before the status is judged because the error text quotes it. If reading
  // fails on a non-2xx answer, the status is still reported, with an empty body.
  auto text = co_await response->read_all();
  const int status = response->status();
  if (status < 200 || status > 299) {
    const std::string shown = text ? base::utf8_lossy(*text) : std::string();
    co_return base::Fail(fmt::format("token endpoint returned {} {}: {}", status,
                                     http::canonical_reason(status), shown));
  }
  if (!text) {
    co_return base::Fail(fmt::format("failed to parse token response: {}", text.error().message));
  }
  // Has to come before parsing: a cut body would otherwise be reported as bad JSON, which hides
  // the real cause.
  if (response->truncated()) {
    co_return base::Fail(fmt::format("failed to parse token response: body larger than {} bytes",
                                     kMaxAnswerBytes));
  }
  auto value = json::Value::parse(*text);
  if (!value) {
    co_return base::Fail(
        fmt::format("failed to parse token response: {}", value.error().to_string()));
  }
  co_return parse_token_response(*value, &target, *options_.clock);
}

}  // namespace brelm::auth
