// What a browser gets at "/": the launch URL's token traded for a session
// cookie (a redirect that sets it), the refusal text, and once authorised
// the web GUI (`web` mode) or a placeholder page; and the GUI's other files
// with their content types, cache rules and content security policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http_server/http.h"

namespace brelm::server {
class AuthState;     // server/auth.h
class StaticAssets;  // server/static_assets.h
struct AppState;     // server/state.h
}  // namespace brelm::server

namespace brelm::http_server {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'";

struct IndexAuthorized {};
struct IndexUnauthorized {};
struct IndexSetCookie {
  std::string value;
  uint32_t max_age = 0;
};
using IndexAuth = std::variant<IndexAuthorized, IndexUnauthorized, IndexSetCookie>;

// The launch token in the query ("token=", the first such pair, raw) mints
// a cookie for the request's Host; otherwise a valid cookie for that Host
// admits. Checks neither the loopback host nor the origin.
IndexAuth authorize_index(const server::AuthState& auth, const RequestHead& head);

Response serve_root(const server::AppState& state, const RequestHead& head);
Response set_cookie_and_redirect(std::string_view value, uint32_t max_age);
Response serve_spa_shell();
Response serve_index(const server::StaticAssets& assets);
// `path` with every leading "/" removed.
Response serve_asset(const server::StaticAssets& assets, std::string_view path);

}  // namespace brelm::http_server
