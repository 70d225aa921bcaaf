#include "http_server/auth_page.h"

#include "base/hash.h"
#include "http_server/request_auth.h"
#include "server/auth.h"
#include "server/state.h"
#include "server/static_assets.h"

namespace brelm::http_server {

namespace {

// The product's display name stands in both texts.
constexpr std::string_view kRefusalText =
    "Y-Lorn authentication required; reopen the URL printed by Y-Lorn.\n";

// What a browser shows at "/" of a server without a GUI build: what it is,
// that it runs, and how a client connects. Plain HTML: the page's own
// policy admits no inline script, and it needs none.
constexpr std::string_view kServerPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"utf-8\" />\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
    "  <title>Y-Lorn</title>\n"
    // No icon to fetch: without this a browser asks for /favicon.ico, which
    // a server without a GUI build does not have, and reports the 404.
    "  <link rel=\"icon\" href=\"data:,\" />\n"
    "  <style>body { font-family: sans-serif; max-width: 42em; margin: 2em auto; padding: 0 1em; "
    "line-height: 1.5; } code { background: #eee; padding: 0 0.2em; }</style>\n"
    "</head>\n"
    "<body>\n"
    "  <h1>Y-Lorn server</h1>\n"
    "  <p>This Y-Lorn server is running. It serves Y-Lorn's clients over HTTP and WebSocket "
    "(<code>/api/rpc</code>, <code>/api/mux</code>); it has no web GUI to show here.</p>\n"
    "  <h2>Connect a client</h2>\n"
    "  <ul>\n"
    "    <li>Terminal: <code>brelm tui</code> starts a server of its own and works in it.</li>\n"
    "    <li>Programs and editor extensions: <code>brelm stdio</code> speaks JSON-RPC on "
    "standard input and output (the SDK).</li>\n"
    "    <li>Your own client: call <code>/api/rpc</code> with the launch token printed at start "
    "(<code>Authorization: Bearer &lt;token&gt;</code>).</li>\n"
    "    <li>A web GUI build: start <code>brelm web --dist-dir &lt;dir&gt;</code> and open the "
    "URL it prints.</li>\n"
    "  </ul>\n"
    "</body>\n"
    "</html>\n";

bool is_page(const Response& res) {
  auto type = res.find(http::field::content_type);
  return type != res.end() && std::string_view(type->value().data(), type->value().size())
                                  .starts_with("text/html");
}

std::string_view asset_content_type(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},             {"map", "application/json"},
      {"svg", "image/svg+xml"},                 {"png", "image/png"},
      {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                     {"webp", "image/webp"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
      {"otf", "font/otf"},                      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

Response serve_gui(const server::AppState& state) {
  return state.static_assets ? serve_index(*state.static_assets) : serve_server_page();
}

// Pages are for whom the launch URL admitted: the answer instead of the
// page, or nothing when the request may have it. The launch token trades
// for the cookie and goes back to "/" (never to a path of the request's
// own: "//host" would leave the site).
std::optional<Response> page_refusal(const server::AppState& state, const RequestHead& head) {
  IndexAuth verdict = authorize_index(*state.auth, head);
  if (auto* set = std::get_if<IndexSetCookie>(&verdict)) {
    return set_cookie_and_redirect(set->value, set->max_age);
  }
  if (std::holds_alternative<IndexUnauthorized>(verdict)) {
    return text_response(http::status::unauthorized, std::string(kRefusalText));
  }
  return std::nullopt;
}

}  // namespace

IndexAuth authorize_index(const server::AuthState& auth, const RequestHead& head) {
  if (auth.is_disabled()) return IndexAuthorized{};
  const std::string_view target(head.target().data(), head.target().size());
  if (const std::size_t q = target.find('?'); q != std::string_view::npos &&
                                               query_token_matches(target.substr(q + 1), auth.launch_token())) {
    const std::string_view authority = usable_header(head, http::field::host).value_or("");
    if (auto minted = auth.mint_cookie(authority)) {
      return IndexSetCookie{std::move(minted->value), server::kCookieMaxAgeSecs};
    }
  }
  auto host = usable_header(head, http::field::host);
  if (!host) return IndexUnauthorized{};
  auto cookie = extract_cookie(head, server::kSessionCookieName);
  if (!cookie || !auth.validate_cookie(*cookie, *host)) return IndexUnauthorized{};
  return IndexAuthorized{};
}

Response serve_root(const server::AppState& state, const RequestHead& head) {
  if (std::optional<Response> refused = page_refusal(state, head)) return std::move(*refused);
  return serve_gui(state);
}

Response serve_gui_path(const server::AppState& state, const RequestHead& head,
                        std::string_view path) {
  Response res = serve_asset(*state.static_assets, path);
  if (!is_page(res)) return res;
  if (std::optional<Response> refused = page_refusal(state, head)) return std::move(*refused);
  return res;
}

Response set_cookie_and_redirect(std::string_view value, uint32_t max_age) {
  Response res{http::status::found, 11};
  res.set(http::field::set_cookie, std::string(server::kSessionCookieName) + "=" +
                                       std::string(value) + "; Max-Age=" + std::to_string(max_age) +
                                       "; HttpOnly; SameSite=Strict; Path=/");
  res.set(http::field::location, "/");
  return res;
}

Response serve_server_page() {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("content-security-policy", kContentSecurityPolicy);
  res.body() = std::string(kServerPage);
  return res;
}

Response serve_index(const server::StaticAssets& assets) {
  std::optional<std::string> index = assets.index();
  if (!index) {
    return text_response(http::status::not_found, "frontend bundle not available (GUI not built)\n");
  }
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("content-security-policy", kContentSecurityPolicy);
  res.set(http::field::cache_control, "no-cache");
  res.body() = std::move(*index);
  return res;
}

Response serve_asset(const server::StaticAssets& assets, std::string_view path) {
  if (server::is_escaping_asset_path(path)) {
    return text_response(http::status::bad_request, "invalid asset path\n");
  }
  std::optional<std::string> bytes = assets.get(path);
  if (!bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.find('.') != std::string_view::npos) {
      return text_response(http::status::not_found, "not found\n");
    }
    return serve_index(assets);  // a client-side route of the app
  }
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, asset_content_type(path));
  res.set(http::field::cache_control,
          path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  // Every page of the GUI, index.html by its own name too, keeps the
  // policy: no page of ours may be framed by another.
  if (is_page(res)) res.set("content-security-policy", kContentSecurityPolicy);
  res.body() = std::move(*bytes);
  return res;
}

}  // namespace brelm::http_server
