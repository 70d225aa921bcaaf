// Who may talk to the server: the launch token handed to whoever started
// it (through the ready line and the launch URL) and the signed session
// cookie a browser trades that token for.
//
// AuthState is built once at start-up and shared read-only by every request;
// all operations may run on any number of threads at once. Tokens and
// signatures are compared in constant time.
//
// The cookie value is "v1.PAYLOAD.SIG": PAYLOAD the base64url (no padding)
// of the JSON {"version":1,"authority":HOST,"issued_at":MS,"expires_at":MS},
// SIG the base64url of HMAC-SHA256 keyed with the 32-byte secret over the
// PAYLOAD characters as they stand. A cookie is bound to the Host value it
// was minted for and lives 30 days, but only as long as the server process
// that minted it: the secret is made at each start and held in memory
// only, so the next start refuses every earlier cookie (the launch URL's
// token logs a browser in again). Browsers do not keep cookies apart by
// port: while it is valid, any other server on the same host name that the
// browser visits is sent the cookie too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace brelm::server {

inline constexpr std::string_view kSessionCookieName = "ylorn_session";
inline constexpr uint32_t kCookieTtlDays = 30;
inline constexpr uint32_t kCookieMaxAgeSecs = kCookieTtlDays * 86'400;

enum class AuthMode : uint8_t {
  kDisabled,  // --no-auth: no credentials at all
  kCookie,    // launch token and signed cookies (the default)
  kToken,     // launch token only; no cookie is minted or accepted
};

struct MintedCookie {
  std::string value;
  int64_t expires_at = 0;  // Unix milliseconds
};

class AuthState {
 public:
  // `allowed_origins`: the pages, besides the server's own, whose browser
  // requests may still follow sessions and upload (no credential then
  // tells a foreign page from the user's own).
  static AuthState disabled(std::vector<std::string> allowed_origins = {});
  // `secret` must hold exactly 32 bytes.
  static AuthState cookie(std::string launch_token, std::string secret,
                          std::vector<std::string> allowed_origins,
                          std::shared_ptr<const base::Clock> clock = base::real_clock());
  static AuthState token_only(std::string launch_token, std::vector<std::string> allowed_origins);

  AuthMode mode() const { return mode_; }
  bool is_disabled() const { return mode_ == AuthMode::kDisabled; }
  // Empty when disabled.
  const std::string& launch_token() const { return launch_token_; }
  // Exact origins accepted besides the loopback ones.
  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }

  // A fresh cookie for requests whose Host is `authority`; nothing unless
  // in cookie mode.
  std::optional<MintedCookie> mint_cookie(std::string_view authority) const;
  // True for a cookie this state minted for `authority` that has not
  // expired (and whose issue time is not in the future). Always true when
  // disabled, always false in token mode.
  bool validate_cookie(std::string_view value, std::string_view authority) const;

 private:
  AuthState() = default;

  AuthMode mode_ = AuthMode::kDisabled;
  std::string launch_token_;
  std::string secret_;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<const base::Clock> clock_;
};

// 32 random bytes (two random version-4 UUIDs back to back) in base64url:
// 43 characters.
std::string generate_launch_token();

// A fresh 32-byte cookie secret (for AuthState::cookie), from the system's
// random source; never written anywhere.
std::string generate_cookie_secret();

}  // namespace brelm::server
