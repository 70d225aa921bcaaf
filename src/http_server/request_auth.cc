/*
 * Decides from the head of a request whether an API call is allowed, unauthorised or forbidden.
 * check_api_auth runs its steps in a fixed order, Host, then Origin, then the credentials, so a
 * request from the wrong place is refused before a credential is looked at. The other functions
 * each read one header or the query and keep no state between calls. An unusable Host, Origin,
 * Cookie or Authorization header counts as no match, while a missing Origin passes the Origin
 * check.
 */
#include "http_server/request_auth.h"

#include <algorithm>

#include "base/hash.h"
#include "base/utf8.h"
#include "server/auth.h"

namespace brelm::http_server {

namespace {

// Folds only A to Z, so the locale plays no part and other bytes must match exactly. The sizes are
// compared first because std::equal reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_loopback_name(std::string_view host) {
  return iequals(host, "localhost") || iequals(host, "127.0.0.1") || iequals(host, "::1");
}

// Takes constant time, so the delay of a refusal does not tell how much of a guessed token was
// right.
bool token_equal(std::string_view presented, std::string_view launch_token) {
  return base::constant_time_equal(presented, launch_token);
}

bool bearer_matches(const RequestHead& head, std::string_view launch_token) {
  auto value = usable_header(head, http::field::authorization);
  if (!value || value->size() <= 6) return false;
  // Only these two spellings are taken; "BEARER x" is refused. Both have seven characters, so one
  // substr serves either. A bare "Bearer " leaves an empty token, which fails below.
  constexpr std::string_view kUpper = "Bearer ", kLower = "bearer ";
  if (!value->starts_with(kUpper) && !value->starts_with(kLower)) return false;
  const std::string_view token = value->substr(kUpper.size());
  return !token.empty() && token_equal(token, launch_token);
}

}  // namespace

std::string_view host_without_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos) return authority.substr(1, close - 1);
  }
  // "localhost:8080" gives "localhost". An unbracketed "::1" has its first colon at 0 followed by
  // ":1", which is not all digits, so it comes back whole and still counts as loopback.
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return authority;
  const std::string_view port = authority.substr(colon + 1);
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return authority.substr(0, colon);
  }
  return authority;
}

bool is_loopback_host(const RequestHead& head) {
  auto host = usable_header(head, http::field::host);
  return host && is_loopback_name(host_without_port(*host));
}

bool origin_is_allowed(const RequestHead& head, const std::vector<std::string>& allowed) {
  if (head.find(http::field::origin) == head.end()) return true;
  auto origin = usable_header(head, http::field::origin);
  if (!origin) return false;
  std::optional<std::string_view> rest;
  if (origin->size() > 6 && origin->starts_with("http://")) {
    rest = origin->substr(7);
  } else if (origin->size() >= 8 && origin->starts_with("https://")) {
    rest = origin->substr(8);
  }
  // User information is not stripped: "localhost@evil" is not loopback.
  if (rest && is_loopback_name(host_without_port(rest->substr(0, rest->find_first_of("#/?"))))) {
    return true;
  }
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

std::optional<std::string_view> extract_cookie(const RequestHead& head, std::string_view name) {
  auto value = usable_header(head, http::field::cookie);
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = base::trim_white_space(rest.substr(0, semi));
    // The '=' must follow the name directly. Looking for "sid" in "sid2=1; sid=abc", the first
    // piece has '2' at index 3 and is passed over, and the second gives "abc".
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest = rest.substr(semi + 1);
  }
}

bool is_same_origin_request(const RequestHead& head, const std::vector<std::string>& allowed) {
  if (head.find(http::field::origin) == head.end()) {
    auto site = head.find("sec-fetch-site");
    // A client that sends neither Origin nor Sec-Fetch-Site passes; "same-site" and "cross-site"
    // do not.
    if (site == head.end()) return true;
    const std::string_view v(site->value().data(), site->value().size());
    return v == "same-origin" || v == "none";
  }
  auto origin = usable_header(head, http::field::origin);
  auto host = usable_header(head, http::field::host);
  if (!origin || !host) return false;
  if (iequals(*origin, "http://" + std::string(*host))) return true;
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

bool query_token_matches(std::string_view query, std::string_view launch_token) {
  std::string_view rest = query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("token=")) {
      const std::string_view value = pair.substr(6);
      // The first token pair decides: "token=&token=x" is refused whatever x is.
      return !value.empty() && token_equal(value, launch_token);
    }
    if (amp == std::string_view::npos) return false;
    rest = rest.substr(amp + 1);
  }
}

AuthOutcome check_api_auth(const server::AuthState& auth, const RequestHead& head,
                           bool allow_query_token, bool own_origin_without_auth) {
  if (!is_loopback_host(head)) return AuthOutcome::kForbidden;
  if (!origin_is_allowed(head, auth.allowed_origins())) return AuthOutcome::kForbidden;
  if (auth.is_disabled()) {
    if (own_origin_without_auth && !is_same_origin_request(head, auth.allowed_origins())) {
      return AuthOutcome::kForbidden;
    }
    return AuthOutcome::kAllowed;
  }
  // A missing or failing cookie is not yet a refusal: control falls through to the bearer token
  // and then the query.
  if (auto host = usable_header(head, http::field::host);
      host && is_same_origin_request(head, auth.allowed_origins())) {
    if (auto cookie = extract_cookie(head, server::kSessionCookieName);
        cookie && auth.validate_cookie(*cookie, *host)) {
      return AuthOutcome::kAllowed;
    }
  }
  if (bearer_matches(head, auth.launch_token())) return AuthOutcome::kAllowed;
  if (allow_query_token) {
    const std::string_view target(head.target().data(), head.target().size());
    const std::size_t q = target.find('?');
    if (q != std::string_view::npos && query_token_matches(target.substr(q + 1), auth.launch_token())) {
      return AuthOutcome::kAllowed;
    }
  }
  return AuthOutcome::kUnauthorized;
}

}  // namespace brelm::http_server
