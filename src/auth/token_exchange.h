// The client of an OAuth issuer's token endpoint: trades an authorization
// code, or a refresh token, for a token set. Each call is one form-encoded
// POST ("grant_type", then "code" or "refresh_token", then "client_id";
// nothing else: no client secret, no Authorization header); nothing is
// retried here. The token set records the issuer that produced it, so that
// a later refresh goes back to the same endpoint.
//
// Error texts (one line; secrets sent never appear in them):
//   "token endpoint request failed: <client error>"   not sent, time-out
//   "token endpoint returned 400 Bad Request: <body>" any status outside 2xx
//   "failed to parse token response: <error>"         2xx without one JSON value
//   "token response missing access_token"
//
// Thread-safe and stateless between calls; requests may overlap on one
// exchanger, which shares one HTTP client (and its kept-alive connections).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "config/llm.h"
#include "http/client.h"
#include "json/value.h"
#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::auth {

namespace cred = protocol::credentials;

using TokenResult = base::Result<cred::OAuthTokenSet, std::string>;

class OAuthTokenExchanger {
 public:
  virtual ~OAuthTokenExchanger() = default;

  virtual boost::asio::awaitable<TokenResult> exchange_code(
      const config::OAuthIssuerConfig& issuer, std::string code) = 0;
  virtual boost::asio::awaitable<TokenResult> refresh_token(
      const config::OAuthIssuerConfig& issuer, std::string refresh_token) = 0;
};

struct TokenExchangerOptions {
  // The whole request: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{30000};
  http::TlsTrust tls = http::tls_policy::snapshot();
  bool use_proxies = true;
  std::shared_ptr<const base::Clock> clock = base::real_clock();
  // Empty: a redirect is returned as it is, not followed.
  http::RedirectPolicy redirect_policy{};
};

class HttpTokenExchanger final : public OAuthTokenExchanger {
 public:
  // RefreshFailed ("oauth", "failed to create http client: ...") when the
  // client cannot be built.
  static base::Result<std::shared_ptr<HttpTokenExchanger>, llm::AuthError> create(
      boost::asio::any_io_executor executor, TokenExchangerOptions options = {});

  boost::asio::awaitable<TokenResult> exchange_code(const config::OAuthIssuerConfig& issuer,
                                                    std::string code) override;
  boost::asio::awaitable<TokenResult> refresh_token(const config::OAuthIssuerConfig& issuer,
                                                    std::string refresh_token) override;

 private:
  HttpTokenExchanger(std::shared_ptr<http::Client> client, TokenExchangerOptions options);
  // The three fields of a grant: its type, the code or refresh token, the
  // client id. `grant_type` and `secret_name` are literals.
  boost::asio::awaitable<TokenResult> post_grant(const config::OAuthIssuerConfig& issuer,
                                                 std::string_view grant_type,
                                                 std::string_view secret_name, std::string secret);
  boost::asio::awaitable<TokenResult> post_token_form(
      const config::OAuthIssuerConfig& issuer, std::string body);

  std::shared_ptr<http::Client> client_;
  TokenExchangerOptions options_;
};

// A token endpoint's JSON answer as a token set: "access_token" must be a
// string; "refresh_token" and "token_type" are taken when strings;
// "expires_in" counts from `clock`'s time only when it is a non-negative
// integer (the sum saturates); every other member is ignored. The set
// carries a snapshot of `issuer` when one is given.
TokenResult parse_token_response(const json::Value& response,
                                 const config::OAuthIssuerConfig* issuer,
                                 const base::Clock& clock);

// "application/x-www-form-urlencoded" as browsers write it: ASCII letters,
// digits and "*-._" as they are, space as "+", every other byte "%XX".
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields);

}  // namespace brelm::auth
