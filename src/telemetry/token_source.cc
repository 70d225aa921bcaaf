/*
 * Turns the user's sign-in grant into bearer tokens for the uploader. Each call packs the shared
 * store, exchanger, issuer settings and clock into a fresh access description and awaits one of
 * two OAuth operations, a plain resolve or a forced refresh. A failure of either becomes an empty
 * result, which an upload run reads as NoToken at its start and as Unauthorized after a 401.
 */
#include "telemetry/token_source.h"

#include "auth/oauth_token.h"

namespace brelm::telemetry {

namespace {

constexpr std::string_view kSourceId = "telemetry";

}  // namespace

TelemetryTokenProvider::TelemetryTokenProvider(
    std::string token_url, std::string client_id,
    std::shared_ptr<protocol::credentials::CredentialStore> store,
    std::shared_ptr<auth::OAuthTokenExchanger> exchanger, std::shared_ptr<const base::Clock> clock)
    : token_url_(std::move(token_url)),
      client_id_(std::move(client_id)),
      store_(std::move(store)),
      exchanger_(std::move(exchanger)),
      clock_(std::move(clock)) {}

boost::asio::awaitable<std::optional<std::string>> TelemetryTokenProvider::access_token() {
  // A local of the coroutine, so it stays alive in the frame while the resolve below is suspended.
  const auth::GrantAccess access{store_, exchanger_, config::OAuthIssuerConfig{token_url_, client_id_},
                                 std::string(kSourceId), clock_};
  const protocol::credentials::CredentialKey key = auth::user_grant_key();
  auto token = co_await auth::resolve_oauth_token(key, access);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

boost::asio::awaitable<std::optional<std::string>> TelemetryTokenProvider::force_refresh(
    std::string rejected) {
  const auth::GrantAccess access{store_, exchanger_, config::OAuthIssuerConfig{token_url_, client_id_},
                                 std::string(kSourceId), clock_};
  const protocol::credentials::CredentialKey key = auth::user_grant_key();
  auto token = co_await auth::force_refresh_oauth_token(key, access, std::move(rejected));
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace brelm::telemetry
