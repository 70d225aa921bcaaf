/*
 * Takes each request from its parsed head to a finished reply, or to a mark that the connection
 * should become a WebSocket. Router::handle is the outer layer: it logs, answers OPTIONS, calls
 * route for the rest and then adds the CORS headers, so refusals get them too. Router::route tries
 * the API table first, where authentication, method check and body limit must come in that order
 * before a handler runs, then the public paths, then the GUI files. File-serving work goes to the
 * blocking pool on copies of what it needs.
 */
#include "http_server/router.h"

#include <chrono>

#include "async/runtime.h"
#include "base/escape.h"
#include "http_server/auth_page.h"
#include "http_server/endpoints.h"
#include "http_server/request_auth.h"
#include "log/log.h"
#include "server/static_assets.h"

namespace brelm::http_server {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

enum class Method : uint8_t { kGet, kPost };

struct ApiRoute {
  std::string_view path;
  Method method;
};
// A new row needs its own branch in Router::route as well: the last else there hands whatever
// listed path is left to the upload handler.
constexpr ApiRoute kApiRoutes[] = {
    {"/api/rpc", Method::kPost},
    {"/api/mux", Method::kGet},
    {"/api/files", Method::kGet},
    {"/api/session/upload-file-binary", Method::kPost},
};

// HEAD counts as GET, in step with the "GET,HEAD" that allow_of reports; the two must change
// together.
bool method_matches(http::verb verb, Method method) {
  if (method == Method::kGet) return verb == http::verb::get || verb == http::verb::head;
  return verb == http::verb::post;
}

Response method_not_allowed(std::string_view allow) {
  Response res = status_response(http::status::method_not_allowed);
  res.set(http::field::allow, allow);
  return res;
}

std::string_view allow_of(Method method) { return method == Method::kGet ? "GET,HEAD" : "POST"; }

bool is_header_value(std::string_view entry) {
  for (const char ch : entry) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test below 0x20. As
    // unsigned it is 195 and passes; only control characters other than tab are refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

Response websocket_expected() {
  return text_response(http::status::bad_request, "expected a websocket upgrade\n");
}

}  // namespace

base::Result<std::vector<std::string>, std::string> cors_policy(
    bool enabled, const std::vector<std::string>& origins) {
  // With CORS off the entries are not even checked, so a bad list does not stop the start, and the
  // empty result makes handle match no origin.
  if (!enabled) return std::vector<std::string>{};
  if (origins.empty()) {
    return base::Fail(std::string(
        "server.cors_enabled is true but server.cors_allowed_origins is empty \u2014 refusing "
        "permissive CORS; list the exact origins to allow (e.g. [\"tauri://localhost\"]) or set "
        "cors_enabled: false"));
  }
  for (const std::string& entry : origins) {
    if (!is_header_value(entry)) {
      return base::Fail("invalid server.cors_allowed_origins entry " + base::quote_debug(entry) +
                        ": failed to parse header value");
    }
    // Only an entry that is exactly "*" is refused here. A star inside a longer entry is no
    // pattern: handle compares the listed text byte for byte.
    if (entry == "*") {
      return base::Fail("invalid server.cors_allowed_origins entry " + base::quote_debug(entry) +
                        ": wildcard origins are not allowed");
    }
  }
  return origins;
}

std::string redacted_target(std::string_view target) {
  std::string out;
  std::size_t i = 0;
  while (i < target.size()) {
    // The name must start right after '?' or '&', so "?mytoken=1" is left as it is.
    // "/api/mux?token=abc&x=1" becomes "/api/mux?token=***&x=1", which hides the length of the
    // value too.
    const bool at_pair = i > 0 && (target[i - 1] == '?' || target[i - 1] == '&');
    if (at_pair && target.substr(i).starts_with("token=")) {
      out += "token=***";
      // Steps over the six characters of "token="; the loop then drops the value but keeps the '&'
      // or '#' that ends it, so a following pair is still recognised.
      i += 6;
      while (i < target.size() && target[i] != '&' && target[i] != '#') ++i;
      continue;
    }
    out += target[i++];
  }
  return out;
}

Router::Router(server::AppState state, uint64_t max_body_size, std::vector<std::string> cors_origins,
               async::BlockingPool& pool, Handlers handlers)
    : state_(std::move(state)),
      max_body_size_(max_body_size),
      cors_origins_(std::move(cors_origins)),
      pool_(pool),
      handlers_(std::move(handlers)) {

}

boost::asio::awaitable<Reply> Router::handle(Request& req) const {
  const auto started = std::chrono::steady_clock::now();
  // The fields are built only when the event is wanted.
  BRELM_DEBUG("brelm::http_server", "started processing request",
              {{"method", std::string(req.head.method_string())},
               {"uri", redacted_target({req.head.target().data(), req.head.target().size()})},
               {"version", static_cast<uint64_t>(req.head.version())}});

  // CORS: exact origins only; OPTIONS is answered here, whatever the path.
  std::optional<std::string> allow_origin;
  if (auto origin = req.head.find(http::field::origin); origin != req.head.end()) {
    const std::string_view value(origin->value().data(), origin->value().size());
    for (const std::string& listed : cors_origins_) {
      // The header sent back is the listed text, and it is empty unless an entry equals the Origin
      // byte for byte. This list is separate from the allowed origins in the AuthState: being
      // listed here does not get a request past authentication.
      if (listed == value) allow_origin = listed;
    }
  }
  Reply reply;
  // OPTIONS never reaches route, so it needs no credential and gets 200 even for a path that does
  // not exist.
  if (req.head.method() == http::verb::options) {
    reply.response = status_response(http::status::ok);
  } else {
    Reply routed = co_await route(req);
    reply = std::move(routed);
  }
  // For a WebSocket the response was never filled in, so there is nothing to add headers to.
  // insert keeps a `vary` that a handler has set, while set replaces an earlier allow-origin.
  if (!reply.websocket) {
    reply.response.insert(http::field::vary, kVary);
    if (allow_origin) reply.response.set(http::field::access_control_allow_origin, *allow_origin);
  }

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const auto status = static_cast<uint64_t>(reply.response.result_int());
  BRELM_DEBUG("brelm::http_server", "finished processing request",
              {{"latency_ms", static_cast<uint64_t>(latency.count())}, {"status", status}});
  if (status >= 500) {
    BRELM_ERROR("brelm::http_server", "response failed",
                {{"classification", "Status code: " + std::to_string(status)},
                 {"latency_ms", static_cast<uint64_t>(latency.count())}});
  }
  co_return reply;
}

boost::asio::awaitable<Reply> Router::route(Request& req) const {
  const std::string_view path = req.path();
  const http::verb verb = req.head.method();
  Reply reply;
  for (const ApiRoute& api : kApiRoutes) {
    if (api.path != path) continue;
    // Authentication first, on the head alone: no body byte is read for a
    // refused request, and a wrong method is only told to the authorised.
    const bool mux = path == "/api/mux";
    // The last argument matters only with authentication disabled: it makes the multiplexer and
    // the upload route insist on the server's own origin or a listed one.
    const AuthOutcome auth = check_api_auth(*state_.auth, req.head, mux,
                                            mux || path == "/api/session/upload-file-binary");
    if (auth != AuthOutcome::kAllowed) {
      reply.response = status_response(auth == AuthOutcome::kForbidden ? http::status::forbidden
                                                                       : http::status::unauthorized);
      co_return reply;
    }
    if (!method_matches(verb, api.method)) {
      reply.response = method_not_allowed(allow_of(api.method));
      co_return reply;
    }
    // Must be set before the handler below reads the body. The configured size applies to /api/rpc
    // alone; the other API routes get the upload limit.
    req.body_limit = path == "/api/rpc" ? max_body_size_ : kUploadBodyLimit;
    if (path == "/api/rpc") {
      if (handlers_.rpc) {
        Response res = co_await rpc_endpoint(state_, req, handlers_.rpc);
        reply.response = std::move(res);
      } else {
        Response res = co_await rpc_stand_in(state_, req);
        reply.response = std::move(res);
      }
    } else if (path == "/api/mux") {
      if (boost::beast::websocket::is_upgrade(req.head)) {
        // Only marks the reply. The mux handler is not run here; the owner of the connection gets
        // it through mux().
        reply.websocket = true;
      } else {
        reply.response = websocket_expected();
      }
    } else if (path == "/api/files") {
      Response res = co_await get_file_handler(state_, req, pool_);
      reply.response = std::move(res);
    } else {
      Response res = co_await upload_file_handler(state_, req, pool_);
      reply.response = std::move(res);
    }
    co_return reply;
  }

  if (path == "/health") {
    reply.response = method_matches(verb, Method::kGet) ? health_response()
                                                        : method_not_allowed(allow_of(Method::kGet));
    co_return reply;
  }
  // Outside the API table, so no check_api_auth runs and the body limit is left at its default;
  // the handler does its own checks.
  if (path == "/shutdown") {
    if (!method_matches(verb, Method::kPost)) {
      reply.response = method_not_allowed(allow_of(Method::kPost));
    } else {
      Response res = co_await shutdown_handler(state_, req);
      reply.response = std::move(res);
    }
    co_return reply;
  }
  if (path == "/") {
    if (!method_matches(verb, Method::kGet)) {
      reply.response = method_not_allowed(allow_of(Method::kGet));
      co_return reply;
    }
    // Copies: a blocking job that has started outlives a cancelled waiter.
    auto job = [state = state_, head = req.head] { return serve_root(state, head); };
    Response res = co_await pool_.spawn_blocking(std::move(job));
    reply.response = std::move(res);
    co_return reply;
  }

  // The fallback: the web GUI's files.
  if (!method_matches(verb, Method::kGet)) {
    reply.response = method_not_allowed(allow_of(Method::kGet));
    co_return reply;
  }
  // HEAD gets past the 405 check above but ends here with 404, as does a GET when the state has no
  // static assets.
  if (verb != http::verb::get || !state_.static_assets) {
    reply.response = text_response(http::status::not_found, "not found\n");
    co_return reply;
  }
  std::string asset(path);
  // Drops all leading slashes, so "//app.js" asks for "app.js"; a path of slashes alone becomes
  // empty.
  asset.erase(0, asset.find_first_not_of('/') == std::string::npos ? asset.size()
                                                                    : asset.find_first_not_of('/'));
  auto job = [state = state_, head = req.head, asset = std::move(asset)] {
    return serve_gui_path(state, head, asset);
  };
  Response res = co_await pool_.spawn_blocking(std::move(job));
  reply.response = std::move(res);
  co_return reply;
}

}  // namespace brelm::http_server
