// Who may call the API routes (/api/rpc, /api/mux, /api/files and the
// upload route): the request's Host must name this machine's loopback
// interface (so a DNS name rebound to 127.0.0.1 gets nowhere), its Origin,
// when a browser sent one, must be a loopback page or a listed origin, and
// it must carry a credential: the session cookie (only from a same-origin
// request), the launch token as a bearer token, or, on /api/mux alone, the
// launch token in the query ("?token=").
//
// With authentication disabled (--no-auth) the Host and Origin checks stay;
// only the credential is not asked for. Then nothing tells the user's page
// from another local one (a dev server on another port), so a browser
// request to the routes that follow sessions or store files must come from
// the server's own origin or a listed one.
//
// Pure functions of the request head and the shared AuthState; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_server/http.h"

namespace brelm::server {
class AuthState;  // server/auth.h
}

namespace brelm::http_server {

enum class AuthOutcome : uint8_t { kAllowed, kUnauthorized, kForbidden };

// `allow_query_token`: /api/mux. `own_origin_without_auth`: /api/mux and
// the upload route, the rule above for --no-auth.
AuthOutcome check_api_auth(const server::AuthState& auth, const RequestHead& head,
                           bool allow_query_token, bool own_origin_without_auth = false);

// The value of the first piece "name=..." of the first Cookie header, as
// written; nothing without one (or when that header is unusable).
std::optional<std::string_view> extract_cookie(const RequestHead& head, std::string_view name);
// The first Host header names "localhost", "127.0.0.1" or "::1" (any case,
// any port).
bool is_loopback_host(const RequestHead& head);
// No Origin, a loopback http(s) origin, or one of `allowed` byte for byte.
bool origin_is_allowed(const RequestHead& head, const std::vector<std::string>& allowed);
// The host of a Host value or of an origin's authority: the IPv6 literal
// without brackets, or the text before a ":" followed only by digits.
std::string_view host_without_port(std::string_view authority);
// Whether a browser sent the request from a page of the server's own
// origin (or from no page at all); only then does the cookie count.
bool is_same_origin_request(const RequestHead& head, const std::vector<std::string>& allowed);
// The first query pair "token=VALUE" (raw, not decoded) is the launch
// token; an empty value never matches.
bool query_token_matches(std::string_view query, std::string_view launch_token);

}  // namespace brelm::http_server
