/*
 * Fetches OAuth tokens over HTTP and keeps the stored ones usable. Each grant builds a form and
 * passes it to one helper, which posts it and turns the JSON reply into a token response with an
 * absolute expiry time. On top of that, resolve_access_token reads the stored set and, when it is
 * due, spends the refresh token, merges the reply with the old set and saves the result before
 * handing it out. Callers for one server name share a process-wide async mutex, so the set must be
 * read again once the mutex is held.
 */
#include "mcp/token_exchange.h"

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "async/sync.h"
#include "auth/token_exchange.h"
#include "log/log.h"
#include "mcp/json_endpoint.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
template <class T>
using Async = boost::asio::awaitable<T>;

// Because of this margin, a token that passes the check has more than 60 s left at that moment.
constexpr std::uint64_t kExpiryMarginSeconds = 60;

// Expiry times are unsigned, so a clock set before 1970 counts as 0 instead of wrapping to a huge
// number.
std::uint64_t now_seconds(const base::Clock& clock) {
  const std::int64_t now = base::unix_seconds(clock.now());
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The exchanger and the clock are references used across the wait, so both must outlive the
// coroutine. The URL and the form are taken by value and live in its frame.
Async<McpResult<TokenResponse>> request(OAuthTokenExchanger& exchanger, std::string url,
                                        FormParams params, const base::Clock& clock) {
  auto reply = co_await exchanger.post_token(std::move(url), std::move(params));
  if (!reply) co_return base::Fail(std::move(reply).error());
  co_return parse_token_response(*reply, clock);
}

// The store answers on two levels: the outer one says whether reading worked, the inner one
// whether there is a set. A missing set becomes an error here, so callers can go straight to the
// tokens.
Async<McpResult<TokenSet>> load_existing(cred::CredentialStore& store, const TokenSource& source) {
  auto loaded = co_await token_store_load(store, source.server, source.server_url);
  if (!loaded) co_return base::Fail(std::move(loaded).error());
  if (!*loaded) {
    co_return base::Fail(
        McpError::auth(fmt::format("oauth token not configured for '{}'", source.server)));
  }
  co_return std::move(**loaded);
}

}  // namespace

// Slots are not erased and the map is not freed, so equal names get the same mutex and no
// destructor runs at exit while a refresh may still hold one. The plain mutex covers only the
// lookup and is released before anyone awaits.
std::shared_ptr<async::Mutex> refresh_lock(const std::string& server) {
  static std::mutex guard;
  static auto* locks = new std::map<std::string, std::shared_ptr<async::Mutex>, std::less<>>();
  std::lock_guard lock(guard);
  auto& slot = (*locks)[server];
  if (!slot) slot = std::make_shared<async::Mutex>();
  return slot;
}

McpResult<std::shared_ptr<DefaultTokenExchanger>> DefaultTokenExchanger::create(
    boost::asio::any_io_executor executor, TokenExchangerOptions options) {
  auto client =
      detail::bounded_client(std::move(executor), options.tls, options.timeout, "token exchange",
                             options.redirect_policy);
  if (!client) return base::Fail(std::move(client).error());
  // The constructor is private, so make_shared cannot call it. The options are moved only now,
  // after the client was built from them.
  return std::shared_ptr<DefaultTokenExchanger>(
      new DefaultTokenExchanger(std::move(*client), std::move(options)));
}

Async<McpResult<json::Value>> DefaultTokenExchanger::post_token(std::string url,
                                                                FormParams params) {
  // These views point into params, which stays in the coroutine frame while the body is encoded.
  std::vector<std::pair<std::string_view, std::string_view>> fields(params.begin(), params.end());
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  req.body = auth::form_urlencode(fields);
  req.credential_body = true;  // client secrets, codes and refresh tokens
  req.max_body_bytes = options_.max_reply_bytes;
  // A reply above the limit fails the request instead of passing on a shortened body.
  req.on_cap = http::SizeCapMode::kFail;
  auto response = co_await client_->send(std::move(req));
  if (!response) {
    co_return base::Fail(
        McpError::auth(fmt::format("token exchange HTTP error: {}", response.error().message)));
  }
  // The body is read whatever the status, because the error for a refusal quotes it.
  auto body = co_await response->read_all();
  co_return detail::json_answer(response->status(), body, "token exchange", "HTTP error");
}

McpResult<TokenResponse> parse_token_response(const json::Value& reply, const base::Clock& clock) {
  // The object check comes first, so find() runs only on an object, and the lookups further down
  // can rely on that.
  const json::Value* access = reply.is_object() ? reply.find("access_token") : nullptr;
  if (access == nullptr || !access->is_string()) {
    return base::Fail(McpError::auth("token response missing access_token"));
  }
  TokenResponse out;
  out.access_token = access->as_string();
  if (const auto* r = reply.find("refresh_token"); r != nullptr && r->is_string()) {
    out.refresh_token = r->as_string();
  }
  if (const auto* t = reply.find("token_type"); t != nullptr && t->is_string()) {
    out.token_type = t->as_string();
  }
  // A value such as 3600.5, -1 or "3600" leaves expires_at unset, which token_expired reads as not
  // due.
  if (const auto* e = reply.find("expires_in"); e != nullptr && e->is_u64()) {
    const std::uint64_t now = now_seconds(clock);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compares with the room left before adding, as the sum could wrap: with now = 1000, an
    // expires_in of 2^64 - 1 exceeds max - 1000 and gives max.
    out.expires_at = e->as_u64() > max - now ? max : now + e->as_u64();
  }
  return out;
}

// A reply carries no client id, so that field stays empty; a refresh has to copy it from the old
// set.
TokenSet token_set_from(const TokenResponse& reply) {
  return TokenSet{reply.access_token, reply.refresh_token, reply.expires_at, reply.token_type,
                  std::nullopt};
}

// A set without an expiry time is not due at any time. At now = 1000 a token ending at 1060 is
// due, one ending at 1061 is not.
bool token_expired(const TokenSet& tokens, const base::Clock& clock) {
  if (!tokens.expires_at) return false;
  return now_seconds(clock) + kExpiryMarginSeconds >= *tokens.expires_at;
}

Async<McpResult<TokenResponse>> exchange_authorization_code(
    OAuthTokenExchanger& exchanger, std::string token_url, std::string code,
    std::string redirect_uri, std::string client_id, std::string code_verifier,
    std::optional<std::string> client_secret, const base::Clock& clock) {
  FormParams params{{"grant_type", "authorization_code"},
                    {"code", std::move(code)},
                    {"redirect_uri", std::move(redirect_uri)},
                    {"client_id", std::move(client_id)},
                    {"code_verifier", std::move(code_verifier)}};
  // Only an absent secret is left out; an empty one is sent as an empty field.
  if (client_secret) params.emplace_back("client_secret", std::move(*client_secret));
  co_return co_await request(exchanger, std::move(token_url), std::move(params), clock);
}

Async<McpResult<TokenResponse>> exchange_client_credentials(
    OAuthTokenExchanger& exchanger, std::string token_url, std::string client_id,
    std::string client_secret, std::optional<std::string> scope, const base::Clock& clock) {
  FormParams params{{"grant_type", "client_credentials"},
                    {"client_id", std::move(client_id)},
                    {"client_secret", std::move(client_secret)}};
  if (scope) params.emplace_back("scope", std::move(*scope));
  co_return co_await request(exchanger, std::move(token_url), std::move(params), clock);
}

Async<McpResult<TokenResponse>> token_exchange(OAuthTokenExchanger& exchanger,
                                               std::string token_url, std::string refresh_token,
                                               std::string client_id,
                                               std::optional<std::string> client_secret,
                                               const base::Clock& clock) {
  FormParams params{{"grant_type", "refresh_token"},
                    {"refresh_token", std::move(refresh_token)},
                    {"client_id", std::move(client_id)}};
  if (client_secret) params.emplace_back("client_secret", std::move(*client_secret));
  co_return co_await request(exchanger, std::move(token_url), std::move(params), clock);
}

Async<McpResult<std::string>> resolve_access_token(cred::CredentialStore& store,
                                                   OAuthTokenExchanger& exchanger,
                                                   TokenSource source, const base::Clock& clock) {
  // Only fetched here, not locked: a caller with a valid token does not wait for a refresh in
  // progress.
  auto lock = refresh_lock(source.server);
  auto stored = co_await load_existing(store, source);
  if (!stored) co_return base::Fail(std::move(stored).error());
  if (!token_expired(*stored, clock)) co_return std::move(stored->access_token);

  // Held until the function returns, so the save is covered as well. Released any earlier, it
  // would let the next caller load the old set and spend the same refresh token again.
  auto guard = co_await lock->lock();
  auto current = co_await load_existing(store, source);
  if (!current) co_return base::Fail(std::move(current).error());
  if (!token_expired(*current, clock)) co_return std::move(current->access_token);
  // An empty refresh token counts as none, so no request is made with it.
  if (!current->refresh_token || current->refresh_token->empty()) {
    co_return base::Fail(McpError::auth(fmt::format(
        "oauth token expired for '{}' and no refresh token -- re-auth required", source.server)));
  }
  BRELM_INFO("mcp_client::oauth::token", "oauth access token expired, refreshing",
             {{"server", source.server}});
  auto reply = co_await token_exchange(exchanger, source.token_url, *current->refresh_token,
                                       source.client_id, source.client_secret, clock);
  if (!reply) co_return base::Fail(std::move(reply).error());
  TokenSet next = token_set_from(*reply);
  // A server may leave the refresh token out of its reply when the old one stays in use; without
  // this line the save would lose it.
  if (!next.refresh_token) next.refresh_token = current->refresh_token;
  next.client_id = current->client_id;
  auto saved = co_await token_store_save(store, source.server, source.server_url, next);
  if (!saved) co_return base::Fail(std::move(saved).error());
  co_return std::move(next.access_token);
}

}  // namespace brelm::mcp
