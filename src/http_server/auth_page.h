// What a browser gets at "/": the launch URL's token traded for a session
// cookie (a redirect that sets it), the refusal text, and once authorised
// the web GUI (`web` mode) or the server's own page (what it is, how to
// connect); and the GUI's other files with their content types and cache
// rules. Every page (text/html) carries the content security policy, which
// also keeps other sites from framing it, and is shown only to whom "/"
// admits; the bundle's other files are public.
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
// Any other GET path in `web` mode (`path` without its leading "/"): the
// asset, or index.html for a client route, with the admission of "/" when
// the answer is a page.
Response serve_gui_path(const server::AppState& state, const RequestHead& head,
                        std::string_view path);
Response set_cookie_and_redirect(std::string_view value, uint32_t max_age);
Response serve_server_page();
Response serve_index(const server::StaticAssets& assets);
// `path` with every leading "/" removed.
Response serve_asset(const server::StaticAssets& assets, std::string_view path);

}  // namespace brelm::http_server
