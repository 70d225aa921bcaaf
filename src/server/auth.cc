/*
 * Mints and checks signed session cookies and generates the random launch token and signing
 * secret. mint_cookie writes a payload as JSON, encodes it and signs the encoded text;
 * validate_cookie splits the value and checks the signature before it decodes or parses the
 * payload. The factories fix the mode, and only the cookie one sets a secret and a clock, so both
 * cookie methods must settle the mode before they use either.
 */
#include "server/auth.h"

#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/uuid.h"
#include "serde/serde.h"

namespace brelm::server {

struct CookiePayload {
  uint8_t version = 0;
  std::string authority;
  int64_t issued_at = 0;
  int64_t expires_at = 0;
};

}  // namespace brelm::server

namespace brelm::serde {
template <>
struct Describe<server::CookiePayload> {
  using T = server::CookiePayload;
  static constexpr RecordOpts record{.name = "CookiePayload"};
  // Minted JSON follows this order, and a payload in array form is read by position, so moving a
  // field changes both.
  static constexpr auto fields = serde::Fields{
      field("version", &T::version),
      field("authority", &T::authority),
      field("issued_at", &T::issued_at),
      field("expires_at", &T::expires_at),
  };
};
}  // namespace brelm::serde

namespace brelm::server {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr int64_t kMillisPerDay = 86'400'000;

// Two random version-4 UUIDs back to back: 32 bytes, 244 of them random.
std::string key_material() {
  std::string out;
  out.reserve(kSecretBytes);
  for (int i = 0; i < 2; ++i) {
    const base::Uuid id = base::Uuid::new_v4();
    const base::Uuid::Bytes& b = id.bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Returns the 32 raw MAC bytes, not text. The input is the encoded payload, so checking never
// depends on serialising the JSON again.
std::string signature_of(std::string_view secret, std::string_view payload_part) {
  const base::Sha256Digest mac = base::hmac_sha256(secret, payload_part);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

AuthState AuthState::disabled(std::vector<std::string> allowed_origins) {
  AuthState s;
  s.allowed_origins_ = std::move(allowed_origins);
  return s;
}

AuthState AuthState::cookie(std::string launch_token, std::string secret,
                            std::vector<std::string> allowed_origins,
                            std::shared_ptr<const base::Clock> clock) {
  AuthState s;
  s.mode_ = AuthMode::kCookie;
  s.launch_token_ = std::move(launch_token);
  s.secret_ = std::move(secret);
  s.allowed_origins_ = std::move(allowed_origins);
  // A null clock falls back to the real one, because minting and validating both dereference
  // clock_.
  s.clock_ = clock ? std::move(clock) : base::real_clock();
  return s;
}

AuthState AuthState::token_only(std::string launch_token, std::vector<std::string> allowed_origins) {
  AuthState s;
  s.mode_ = AuthMode::kToken;
  s.launch_token_ = std::move(launch_token);
  s.allowed_origins_ = std::move(allowed_origins);
  return s;
}

std::optional<MintedCookie> AuthState::mint_cookie(std::string_view authority) const {
  if (mode_ != AuthMode::kCookie) return std::nullopt;
  CookiePayload payload;
  payload.version = 1;
  payload.authority = std::string(authority);
  payload.issued_at = base::unix_millis(clock_->now());
  // 30 days come to 2'592'000'000 ms, past the signed 32-bit range, hence the 64-bit arithmetic.
  payload.expires_at = payload.issued_at + int64_t{kCookieTtlDays} * kMillisPerDay;
  const std::string payload_part = base::base64url_encode(serde::to_json(payload));
  std::string value = "v1." + payload_part + "." +
                      base::base64url_encode(signature_of(secret_, payload_part));
  return MintedCookie{std::move(value), payload.expires_at};
}

bool AuthState::validate_cookie(std::string_view value, std::string_view authority) const {
  if (mode_ == AuthMode::kDisabled) return true;
  if (mode_ == AuthMode::kToken) return false;
  // For "v1.abc.xyz", first is 2 and second is 6, giving "abc" and "xyz". The base64url alphabet
  // has no dot, so a third one means a malformed value.
  const std::size_t first = value.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (value.find('.', second + 1) != std::string_view::npos) return false;
  if (value.substr(0, first) != "v1") return false;
  const std::string_view payload_part = value.substr(first + 1, second - first - 1);
  auto signature = base::base64url_decode(value.substr(second + 1));
  if (!signature) return false;
  if (!base::constant_time_equal(*signature, signature_of(secret_, payload_part))) return false;
  auto json = base::base64url_decode(payload_part);
  if (!json) return false;
  auto payload = serde::from_json_text<CookiePayload>(*json);
  if (!payload) return false;
  if (payload->version != 1 || payload->authority != authority) return false;
  const int64_t now = base::unix_millis(clock_->now());
  // The lifetime is half-open: valid at issued_at itself, refused at expires_at. A clock set back
  // before issued_at also refuses the cookie.
  return payload->issued_at <= now && now < payload->expires_at;
}

std::string generate_launch_token() { return base::base64url_encode(key_material()); }

std::string generate_cookie_secret() { return base::random_bytes(kSecretBytes); }

}  // namespace brelm::server
