// The route table and its layers against a real listener: methods and
// `allow`, OPTIONS and CORS, body limits, head limits, /health, /shutdown,
// the start-up refusals of bind(), and the drain.
#include <gtest/gtest.h>

#include "http_server/test_support.h"

namespace brelm::http_server {
namespace {

using test::Header;
using test::kBearer;
using test::kToken;
using test::ServerFixture;
using test::ServerOptions;

// The constant of the same name in router.cc sits in an unnamed namespace and cannot be used here,
// so a change to one must be made in the other.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Runs a table of requests against one server with default options, with no CORS origins and no
// web assets, and checks status, `allow`, body and the CORS headers of each answer.
TEST(Router, MethodsPathsAndTheFallback) {
  ServerFixture f;
  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    long status;
    // Empty means the answer must have no `allow` header at all, whereas an empty `body` below
    // means the body is not checked.
    std::optional<std::string> allow;
    std::optional<std::string> body;
  };
  // The two GET /api/rpc rows differ only in the credential: 401 without it, 405 with it, so the
  // allowed method is told only to an authorised caller. DELETE /app.js gets 405, not 404, because
  // the fallback checks the method before it looks for assets.
  const std::vector<Case> cases = {
      {"GET", "/health", {}, 200, std::nullopt, R"({"status":"ok"})"},
      {"POST", "/health", {}, 405, "GET,HEAD", ""},
      {"GET", "/shutdown", {}, 405, "POST", ""},
      {"GET", "/api/rpc", {}, 401, std::nullopt, ""},  // authentication answers first
      {"GET", "/api/rpc", {{"Authorization", kBearer}}, 405, "POST", ""},
      {"DELETE", "/api/files", {{"Authorization", kBearer}}, 405, "GET,HEAD", ""},
      {"GET", "/api/rpc/", {}, 404, std::nullopt, "not found\n"},  // no trailing-slash match
      {"GET", "/index.html", {}, 404, std::nullopt, "not found\n"},  // serve mode: no assets
      {"DELETE", "/app.js", {}, 405, "GET,HEAD", ""},
      {"POST", "/api/rpc", {{"Authorization", kBearer}}, 501, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = f.request(c.method, c.target, c.headers, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    const std::string name = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << name << ": " << r.body;
    EXPECT_EQ(r.header("allow"), c.allow) << name;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << name;
    }
    // The CORS layer's `vary` is on every answer, refusals included.
    EXPECT_EQ(r.header("vary"), std::string(kVary)) << name;
    EXPECT_EQ(r.header("access-control-allow-origin"), std::nullopt) << name;
  }
  // HEAD takes the GET route, but its answer must carry no body.
  auto head = f.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(Router, CorsAnswersOptionsAndAdmitsExactOrigins) {
  // Fills only the CORS list, not the allowed origins of the authentication check, which is what
  // lets the 403 further down be tested.
  ServerFixture f({.cors_origins = {"tauri://localhost"}});
  auto preflight = f.request("OPTIONS", "/api/rpc",
                             {{"Origin", "tauri://localhost"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);  // never seen by authentication
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "tauri://localhost");
  EXPECT_EQ(preflight.header("vary"), std::string(kVary));
  // The CORS layer adds `vary` and allow-origin and nothing else; a new preflight header would
  // fail here.
  for (const char* absent : {"access-control-allow-methods", "access-control-allow-headers",
                             "access-control-allow-credentials", "access-control-max-age"}) {
    EXPECT_EQ(preflight.header(absent), std::nullopt) << absent;
  }
  // A refusal from a listed origin still carries the CORS headers.
  auto refused = f.request("POST", "/api/rpc", {{"Origin", "tauri://localhost"}}, "{}");
  EXPECT_EQ(refused.status, 403);  // not loopback and not in allowed_origins
  EXPECT_EQ(refused.header("access-control-allow-origin"), "tauri://localhost");
  // One differs in case and the other by a trailing slash, so both miss the byte-for-byte
  // comparison. /health is public, so authentication plays no part.
  for (const char* other : {"TAURI://localhost", "tauri://localhost/"}) {
    auto r = f.request("GET", "/health", {{"Origin", other}});
    EXPECT_EQ(r.header("access-control-allow-origin"), std::nullopt) << other;
  }
}

// Tests each limit from both sides where it can: a body of exactly the limit is read, and one byte
// more gives 413.
TEST(Router, BodyAndHeadLimits) {
  ServerFixture f;
  const std::vector<Header> auth = {{"Authorization", kBearer}};
  const std::string ten_mib(10'485'760, 'x');
  EXPECT_EQ(f.request("POST", "/api/rpc", auth, ten_mib).status, 501);
  EXPECT_EQ(f.request("POST", "/api/rpc", auth, ten_mib + "x").status, 413);
  // 100 * 1024 * 1024 = 104,857,600 bytes, the upload limit.
  const std::string hundred_mib(104'857'600, 'y');
  f.add_session("big");
  auto stored = f.request("POST", "/api/session/upload-file-binary?session_id=big", auth, hundred_mib);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_NE(stored.body.find(R"("bytes":104857600)"), std::string::npos);
  // Uses another session id than the upload that worked, so that the directory check below can
  // only see what this refused request left behind.
  auto over = f.request("POST", "/api/session/upload-file-binary?session_id=big2", auth, hundred_mib + "y");
  EXPECT_EQ(over.status, 413);
  EXPECT_FALSE(std::filesystem::exists(f.home() / "uploads" / "big2"));
  // /shutdown reads at most the default 2 MiB.
  auto shutdown = f.request("POST", "/shutdown", {{"Content-Type", "application/json"}},
                            R"({"token":")" + std::string(kToken) + R"(","pad":")" +
                                std::string(2'097'152, ' ') + "\"}");
  EXPECT_EQ(shutdown.body, "invalid shutdown body");
  EXPECT_FALSE(f.shutdown_signalled());
  // A head over 16 KiB.
  const std::string big_head = f.raw("GET /health HTTP/1.1\r\nHost: " + f.host_header() +
                                     "\r\nX-Pad: " + std::string(17'000, 'p') + "\r\n\r\n");
  EXPECT_TRUE(big_head.starts_with("HTTP/1.1 431 ")) << big_head.substr(0, 80);
}

// Sends the refused requests first and checks that none of them signalled, then sends one that
// must. The order matters, because after a success the signal could no longer show a wrongly
// accepted refusal.
TEST(Router, Shutdown) {
  const std::string good = R"({"token":")" + std::string(kToken) + R"("})";
  const Header json = {"Content-Type", "application/json"};
  struct Case {
    std::string name;
    std::vector<Header> headers;
    std::string body;
    long status;
    std::string reply;
  };
  ServerFixture f;
  const std::string port = std::to_string(f.port());
  // No row has an Authorization header: the token in the body is the credential. "[]" is valid
  // JSON, so it passes the body check and fails as a missing token with 403, while a second value
  // after the object makes the body itself invalid, 400. The foreign host keeps the right port, so
  // only its name can cause the refusal.
  const std::vector<Case> refusals = {
      {"foreign host", {json, {"Host", "evil.example:" + port}}, good, 403, "forbidden"},
      {"foreign origin", {json, {"Origin", "https://evil.example"}}, good, 403, "forbidden"},
      {"text/plain", {{"Content-Type", "text/plain"}}, good, 400, "invalid shutdown body"},
      {"second value", {json}, good + " {}", 400, "invalid shutdown body"},
      {"array", {json}, "[]", 403, "invalid shutdown token"},
      {"no token", {json}, "{}", 403, "invalid shutdown token"},
      {"one character short", {json}, R"({"token":")" + std::string(kToken.substr(1)) + R"("})", 403,
       "invalid shutdown token"},
  };
  for (const Case& c : refusals) {
    auto r = f.request("POST", "/shutdown", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_FALSE(f.shutdown_signalled());
  // A media type with a "+json" suffix and a charset parameter counts as JSON too.
  auto ok = f.request("POST", "/shutdown", {{"Content-Type", "application/vnd.x+json; charset=utf-8"}}, good);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "shutting down");
  EXPECT_TRUE(f.shutdown_signalled());

  // With the right token and nowhere to send the signal the answer is 500, so the caller is not
  // told of a shutdown that will not happen.
  ServerFixture no_channel({.shutdown_channel = false});
  auto missing = no_channel.request("POST", "/shutdown", {json}, good);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "no shutdown channel");

  // --no-auth: any JSON body will do, but only from this machine.
  ServerFixture open({.mode = server::AuthMode::kDisabled});
  EXPECT_EQ(open.request("POST", "/shutdown", {json, {"Host", "evil.example"}}, "{}").status, 403);
  EXPECT_EQ(open.request("POST", "/shutdown", {{"Content-Type", "text/plain"}}, "{}").status, 400);
  EXPECT_EQ(open.request("POST", "/shutdown", {json}, "{}").status, 200);
  EXPECT_TRUE(open.shutdown_signalled());
}

// Each row must make bind() fail with exactly this message, so a reworded error has to be changed
// here as well.
TEST(Router, BindRefusesUnsafeOrInvalidSettings) {
  base::test::TempDir tmp;
  // Declared after the directory and before the servers, so it is destroyed after the servers that
  // use its pool and before the directory is removed.
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  struct Case {
    std::string name;
    server::AuthMode mode;
    std::string host;
    bool cors;
    std::vector<std::string> origins;
    std::string error;
  };
  // "localhost" appears twice with different errors: with a token it fails as an address, without
  // authentication the loopback rule answers first. In the wildcard row the first entry is valid,
  // which shows that the check goes on to later entries.
  const Case cases[] = {
      {"host name", server::AuthMode::kToken, "localhost", false, {},
       "invalid address: invalid socket address syntax"},
      {"bare IPv6", server::AuthMode::kToken, "::1", false, {},
       "invalid address: invalid socket address syntax"},
      {"no-auth on all interfaces", server::AuthMode::kDisabled, "0.0.0.0", false, {},
       "--no-auth requires a loopback host"},
      {"no-auth on a name", server::AuthMode::kDisabled, "localhost", false, {},
       "--no-auth requires a loopback host"},
      {"empty CORS list", server::AuthMode::kToken, "127.0.0.1", true, {},
       "invalid server config: server.cors_enabled is true but server.cors_allowed_origins is "
       "empty \u2014 refusing permissive CORS; list the exact origins to allow (e.g. "
       "[\"tauri://localhost\"]) or set cors_enabled: false"},
      {"wildcard", server::AuthMode::kToken, "127.0.0.1", true, {"app://x", "*"},
       "invalid server config: invalid server.cors_allowed_origins entry \"*\": wildcard origins "
       "are not allowed"},
      {"line feed", server::AuthMode::kToken, "127.0.0.1", true, {"a\nb"},
       "invalid server config: invalid server.cors_allowed_origins entry \"a\\nb\": failed to "
       "parse header value"},
  };
  for (const Case& c : cases) {
    test::ServerOptions options{.mode = c.mode};
    config::ServerConfig settings;
    settings.host = c.host;
    // Port 0 lets the system pick a free port, so no row can fail because a port is taken.
    settings.port = 0;
    settings.cors_enabled = c.cors;
    settings.cors_allowed_origins = c.origins;
    auto server = Server::create(test::make_state(tmp.path(), options, rt.blocking()), settings,
                                 rt.blocking());
    auto bound = server->bind(rt.executor());
    // ASSERT ends the test here, because the next line reads error(), which a successful result
    // does not have.
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().message(), c.error) << c.name;
  }
  // [::1] is a loopback host: --no-auth may listen there.
  config::ServerConfig v6;
  // The brackets are needed: the table above has the bare "::1" refused as invalid syntax.
  v6.host = "[::1]";
  v6.port = 0;
  auto server = Server::create(
      test::make_state(tmp.path(), {.mode = server::AuthMode::kDisabled}, rt.blocking()), v6,
      rt.blocking());
  auto bound = server->bind(rt.executor());
  // Hosts without IPv6 cannot listen on it; the configuration was accepted.
  if (!bound) {
    // An I/O error comes from opening the socket; a refused setting would have another kind and
    // fail the test.
    EXPECT_EQ(bound.error().kind, ServerError::Kind::kIo) << bound.error().message();
  }
}

// Each block opens its own connection and stalls at a different stage: inside the head, inside the
// body, and after a complete answer.
TEST(Router, SlowOrQuietClientsAreClosed) {
  // Short limits stand in for 30 s and 60 s; each case waits for the
  // server to close (the client socket's own long timeout shows a hang).
  ConnectionLimits limits;
  limits.head_timeout = std::chrono::seconds(1);
  limits.body_idle_timeout = std::chrono::seconds(1);
  limits.keep_alive_idle = std::chrono::seconds(1);
  ServerFixture f({.limits = limits});
  const std::string host = "Host: " + f.host_header() + "\r\n";
  {
    test::RawConnection head_never_ends(f.port());
    // The Host line ends, but the empty line that closes a head is never sent, so only
    // head_timeout can end the wait.
    head_never_ends.send("GET /health HTTP/1.1\r\n" + host);
    EXPECT_EQ(head_never_ends.read_to_close(), std::optional<std::string>(""));
  }
  {
    test::RawConnection body_stalls(f.port());
    // Announces 10 bytes and sends 3. The bearer token is needed to get as far as the body read,
    // since without it the request is answered 401 before any body byte is read.
    body_stalls.send("POST /api/rpc HTTP/1.1\r\n" + host + "Authorization: " + kBearer +
                     "\r\nContent-Length: 10\r\n\r\nabc");
    // A timed-out stream is closed at once: there is no answer to send.
    EXPECT_EQ(body_stalls.read_to_close(), std::optional<std::string>(""));
  }
  {
    test::RawConnection quiet(f.port());
    quiet.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
    // The answer is read in full first, so the empty read that follows shows that nothing more was
    // sent before the close.
    EXPECT_TRUE(quiet.read_response().starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(quiet.read_to_close(), std::optional<std::string>(""));
  }
}

TEST(Router, DrainClosesIdleConnections) {
  ServerFixture f;
  // A kept-alive connection, answered once and then quiet: only the drain
  // closes it before its 60 s are up (the socket's own timeout would show
  // a hang as an empty read).
  test::RawConnection idle(f.port());
  // The exchange is completed before stop(), so the connection is idle and not in the middle of a
  // request when the drain begins.
  idle.send("GET /health HTTP/1.1\r\nHost: " + f.host_header() + "\r\n\r\n");
  EXPECT_TRUE(idle.read_response().starts_with("HTTP/1.1 200 "));
  f.stop();
  EXPECT_EQ(idle.read_to_close(), std::optional<std::string>(""));
  // Status 0 is what the fixture reports when it gets no answer.
  EXPECT_EQ(f.request("GET", "/health").status, 0);  // nobody listens any more
}

}  // namespace
}  // namespace brelm::http_server
