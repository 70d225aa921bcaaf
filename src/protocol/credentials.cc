/*
 * Gives credentials their text names, checks those names, and converts OAuth tokens between JSON
 * and memory. Reading goes in two stages: the wire struct is parsed first, then from_wire folds
 * its two expiry fields into one absolute time, asking the clock only when a lifetime must be
 * converted. Writing goes back through the same wire struct. Stream output is passed on to the fmt
 * formatters at the end, so the masking of secrets is decided in one place.
 */
#include "protocol/credentials.h"

#include <chrono>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "base/utf8.h"

namespace brelm::protocol::credentials {

namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }

}  // namespace

std::string_view scope_name(CredentialScope s) {
  // The enumerator's number is the index, so the variants in the scope's Describe must keep the
  // order of the enum: kMcp is 2 and picks "mcp". Nothing checks the index, so the value must be
  // one of the enumerators.
  return serde::Describe<CredentialScope>::variants[static_cast<size_t>(s)].name;
}

std::string CredentialKey::to_string() const {
  std::string out(scope_name(scope));
  out += '/';
  out += id;
  return out;
}

std::string_view display_name(AuthStrategyKind k) {
  switch (k) {
    case AuthStrategyKind::kApiKeyEnv: return "ApiKeyEnv";
    case AuthStrategyKind::kUserGrant: return "UserGrant";
    case AuthStrategyKind::kProviderOAuth: return "ProviderOAuth";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new enumerator lacks a case.
  return "";
}

json::Value OAuthTokenSet::to_json() const {
  // The last member is `expires_in`. Left empty, it keeps the written form to the absolute expiry,
  // which still holds when the JSON is read back later.
  OAuthTokenSetWire w{access_token, refresh_token, expires_at, token_type, issuer, std::nullopt};
  return serde::to_value(w);
}

serde::Result<OAuthTokenSet> OAuthTokenSet::from_json(const json::Value& v,
                                                      const base::Clock& clock) {
  auto w = serde::from_value<OAuthTokenSetWire>(v);
  if (!w) return serde::Fail(std::move(w).error());
  return from_wire(std::move(*w), clock);
}

OAuthTokenSet OAuthTokenSet::from_wire(OAuthTokenSetWire w, const base::Clock& clock) {
  OAuthTokenSet t;
  t.access_token = std::move(w.access_token);
  t.refresh_token = std::move(w.refresh_token);
  t.token_type = std::move(w.token_type);
  t.issuer = std::move(w.issuer);
  // An absolute expiry wins when both fields are given; the clock is then not read.
  if (w.expires_at) {
    t.expires_at = w.expires_at;
  } else if (w.expires_in) {
    const int64_t now = base::unix_seconds(clock.now());
    // A negative time cast to unsigned would become a huge count, so the expiry stays absent
    // instead.
    if (now >= 0) {
      const uint64_t base = static_cast<uint64_t>(now);
      const uint64_t max = std::numeric_limits<uint64_t>::max();
      // A hostile or broken endpoint may announce any lifetime; saturate
      // rather than wrap into the past.
      t.expires_at = *w.expires_in > max - base ? max : base + *w.expires_in;
    }
  }
  return t;
}

serde::Result<OAuthTokenSet> OAuthTokenSet::from_json(const json::Value& v) {
  return from_json(v, *base::real_clock());
}

CredentialRef derive_key_ref(std::string_view route_id) {
  // Upper-casing comes before the replacement, so a character that expands to ASCII letters keeps
  // them; replaced first, "ß" would end as "_" and not "SS".
  const std::string upper = base::to_upper(route_id);
  std::string out;
  out.reserve(upper.size() + 8);
  for (size_t i = 0; i < upper.size();) {
    const base::Utf8Step step = base::utf8_decode_at(upper, i);
    // A step of length 0 counts as one byte, so that `i` moves on and the loop ends whatever the
    // bytes are.
    const size_t len = step.length == 0 ? 1 : step.length;
    if (len == 1 && ascii_alnum(upper[i])) {
      out += upper[i];
    } else {
      out += '_';  // one per character, however many bytes it takes
    }
    i += len;
  }
  out += "_API_KEY";
  return CredentialRef{std::move(out)};
}

bool is_valid_key_id(std::string_view id) {
  if (id.empty() || !ascii_lower(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!ascii_lower(c) && !ascii_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_valid_ref_name(std::string_view name) {
  if (name.empty() || !(ascii_lower(name[0]) || ascii_upper(name[0]) || name[0] == '_')) {
    return false;
  }
  for (char c : name.substr(1)) {
    if (!ascii_alnum(c) && c != '_') return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const OAuthTokenSet& t) {
  return os << fmt::format("{}", t);
}

std::ostream& operator<<(std::ostream& os, const ApiKeyRecord& r) {
  return os << fmt::format("{}", r);
}

std::ostream& operator<<(std::ostream& os, const GrantRecord& r) {
  return os << fmt::format("{}", r);
}

}  // namespace brelm::protocol::credentials

namespace cred = brelm::protocol::credentials;

fmt::format_context::iterator fmt::formatter<cred::OAuthTokenSet>::format(
    const cred::OAuthTokenSet& t, fmt::format_context& ctx) const {
  // Only the two tokens are masked. Expiry, token type and the issuer's URL and client id are
  // printed as they are.
  return fmt::format_to(
      ctx.out(), "OAuthTokenSet {{ access_token: <redacted>, refresh_token: {}, expires_at: {}, token_type: {}, issuer: {} }}",
      t.refresh_token ? "<redacted>" : "none",
      t.expires_at ? std::to_string(*t.expires_at) : std::string("none"),
      t.token_type ? *t.token_type : std::string("none"),
      t.issuer ? t.issuer->token_url + " (" + t.issuer->client_id + ")" : std::string("none"));
}

fmt::format_context::iterator fmt::formatter<cred::ApiKeyRecord>::format(
    const cred::ApiKeyRecord& r, fmt::format_context& ctx) const {
  std::string env = "none";
  if (r.env) {
    env = "[";  // names only: the values may be secrets too
    for (const auto& [name, value] : *r.env) env += (env.size() > 1 ? ", " : "") + name;
    env += "]";
  }
  return fmt::format_to(ctx.out(), "ApiKeyRecord {{ key: {}, env: {} }}",
                        r.key ? "<redacted>" : "none", env);
}

fmt::format_context::iterator fmt::formatter<cred::GrantRecord>::format(
    const cred::GrantRecord&, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "GrantRecord {{ payload: <redacted> }}");
}

fmt::format_context::iterator fmt::formatter<cred::CredentialKey>::format(
    const cred::CredentialKey& k, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}", k.to_string());
}
