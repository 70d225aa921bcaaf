// The uploader's bearer token: the access token of the user's sign-in
// grant (credential user/session), refreshed through the OAuth layer.
//
// A thin adapter: the grant's expiry margin, the refresh lock it shares
// with every other user of the grant (the hosted LLM route) and the
// refresh itself are auth's (auth/oauth_token.h). The provider keeps no
// state: every call reads the credential store again, so a sign-in, a
// sign-out or a refresh done elsewhere is seen at the next call. Failures
// give nothing; their reasons are in the OAuth layer's log events (source
// id "telemetry"). Both operations may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "telemetry/uploader.h"

namespace brelm::auth {
class OAuthTokenExchanger;  // auth/token_exchange.h
}
namespace brelm::protocol::credentials {
class CredentialStore;  // protocol/credentials.h
}

namespace brelm::telemetry {

class TelemetryTokenProvider final : public AccessTokenSource {
 public:
  // `token_url` and `client_id`: the desktop-login issuer of the presets,
  // used for a grant stored without an issuer of its own.
  TelemetryTokenProvider(std::string token_url, std::string client_id,
                         std::shared_ptr<protocol::credentials::CredentialStore> store,
                         std::shared_ptr<auth::OAuthTokenExchanger> exchanger,
                         std::shared_ptr<const base::Clock> clock = base::real_clock());

  boost::asio::awaitable<std::optional<std::string>> access_token() override;
  boost::asio::awaitable<std::optional<std::string>> force_refresh(std::string rejected) override;

 private:
  std::string token_url_;
  std::string client_id_;
  std::shared_ptr<protocol::credentials::CredentialStore> store_;
  std::shared_ptr<auth::OAuthTokenExchanger> exchanger_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace brelm::telemetry
