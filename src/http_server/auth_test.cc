// Who gets through to the API routes, against a real listener and libcurl:
// loopback Host, Origin, the session cookie (same-origin only), the bearer
// token and the query token of /api/mux; with and without --no-auth.
#include <gtest/gtest.h>

#include "http_server/test_support.h"

namespace brelm::http_server {
namespace {

using test::Header;
using test::kBearer;
using test::kToken;
using test::ServerFixture;
using test::ServerOptions;


// The cookie a browser gets from the launch URL under `host`.
std::string cookie_for(const ServerFixture& f, const std::string& host) {
  auto r = f.request("GET", "/?token=" + std::string(kToken), {{"Host", host}});
  EXPECT_EQ(r.status, 302);
  const std::string set = r.header("set-cookie").value_or("");
  return set.substr(0, set.find(';'));  // "ylorn_session=v1...."
}

struct AuthCase {
  std::string name;
  std::string target;  // "FILE" stands for a readable file's path
  std::vector<Header> headers;
  long status;
};

void run_cases(const ServerFixture& f, const std::vector<AuthCase>& cases) {
  const auto file = f.tmp().write("public.txt", "hello");
  for (const AuthCase& c : cases) {
    std::string target = c.target;
    if (const std::size_t at = target.find("FILE"); at != std::string::npos) {
      target.replace(at, 4, file.string());
    }
    auto r = f.request("GET", target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (r.status == 401 || r.status == 403) {
      EXPECT_EQ(r.body, "") << c.name << ": refusals say nothing";
    }
  }
}

TEST(ApiAuth, HostOriginAndCredentials) {
  ServerFixture f({.allowed_origins = {"tauri://localhost", "app://listed"}});
  const std::string port = std::to_string(f.port());
  const std::string here = "127.0.0.1:" + port;
  const std::string cookie = cookie_for(f, here);
  const std::string files = "/api/files?path=FILE";
  std::vector<AuthCase> cases = {
      {"nothing", files, {}, 401},
      {"bearer", files, {{"Authorization", kBearer}}, 200},
      {"lower-case scheme", files, {{"Authorization", "bearer " + std::string(kToken)}}, 200},
      {"scheme in capitals", files, {{"Authorization", "BEARER " + std::string(kToken)}}, 401},
      {"two spaces", files, {{"Authorization", "Bearer  " + std::string(kToken)}}, 401},
      {"wrong token", files, {{"Authorization", kBearer + "x"}}, 401},
      {"bare scheme", files, {{"Authorization", "Bearer "}}, 401},
      // Host: a rebound DNS name gets nowhere, even with the token.
      {"foreign host", files, {{"Host", "evil.example:" + port}, {"Authorization", kBearer}}, 403},
      {"LOCALHOST", files, {{"Host", "LOCALHOST:" + port}, {"Authorization", kBearer}}, 200},
      {"[::1]", files, {{"Host", "[::1]:" + port}, {"Authorization", kBearer}}, 200},
      {"127.0.0.2", files, {{"Host", "127.0.0.2:" + port}, {"Authorization", kBearer}}, 403},
      {"0.0.0.0", files, {{"Host", "0.0.0.0:" + port}, {"Authorization", kBearer}}, 403},
      {"trailing dot", files, {{"Host", "localhost.:" + port}, {"Authorization", kBearer}}, 403},
      {"open bracket", files, {{"Host", "[::1"}, {"Authorization", kBearer}}, 403},
      {"port with a letter", files, {{"Host", "localhost:8o"}, {"Authorization", kBearer}}, 403},
      // Origin: loopback pages and listed origins only.
      {"loopback origin", files, {{"Origin", "http://localhost:5555"}, {"Authorization", kBearer}}, 200},
      {"https public origin", files, {{"Origin", "https://evil.example"}, {"Authorization", kBearer}}, 403},
      {"userinfo trick", files,
       {{"Origin", "http://localhost@evil.example"}, {"Authorization", kBearer}}, 403},
      {"listed origin", files, {{"Origin", "tauri://localhost"}, {"Authorization", kBearer}}, 200},
      {"listed with a slash", files, {{"Origin", "tauri://localhost/"}, {"Authorization", kBearer}}, 403},
      {"opaque origin", files, {{"Origin", "null"}, {"Authorization", kBearer}}, 403},
      // The query token counts on /api/mux only, and only its first pair.
      {"query token on files", files + "&token=" + std::string(kToken), {}, 401},
      {"query token on mux", "/api/mux?token=" + std::string(kToken), {}, 400},  // passed: no upgrade
      {"other pair first", "/api/mux?x=1&token=" + std::string(kToken), {}, 400},
      {"empty first token", "/api/mux?token=&token=" + std::string(kToken), {}, 401},
      {"percent-encoded token", "/api/mux?token=launch%2Dtoken-for-tests", {}, 401},
      // The cookie: bound to its Host, same-origin requests only.
      {"cookie", files, {{"Cookie", cookie}}, 200},
      {"cookie under another host", files, {{"Host", "localhost:" + port}, {"Cookie", cookie}}, 401},
      {"cookie from its own page", files, {{"Origin", "http://" + here}, {"Cookie", cookie}}, 200},
      {"cookie from another loopback page", files,
       {{"Origin", "http://localhost:5555"}, {"Cookie", cookie}}, 401},
      {"token from another loopback page", files,
       {{"Origin", "http://localhost:5555"}, {"Authorization", kBearer}}, 200},
      {"cookie from a listed origin", files, {{"Origin", "app://listed"}, {"Cookie", cookie}}, 200},
      {"cookie, cross-site fetch", files, {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", cookie}}, 401},
      {"cookie, same-site fetch", files, {{"Sec-Fetch-Site", "same-site"}, {"Cookie", cookie}}, 401},
      {"cookie, typed address", files, {{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}}, 200},
      {"first cookie piece decides", files,
       {{"Cookie", "ylorn_session=forged; " + cookie}}, 401},
      {"other cookies first", files, {{"Cookie", "a=b;  " + cookie}}, 200},
      {"forged cookie", files, {{"Cookie", cookie + "x"}}, 401},
  };
  run_cases(f, cases);
}

TEST(ApiAuth, TokenModeTakesNoCookie) {
  ServerFixture f({.mode = server::AuthMode::kToken});
  // No cookie is minted here: the launch URL is refused.
  auto root = f.request("GET", "/?token=" + std::string(kToken));
  EXPECT_EQ(root.status, 401);
  EXPECT_EQ(root.header("set-cookie"), std::nullopt);
  run_cases(f, {{"bearer", "/api/files?path=FILE", {{"Authorization", kBearer}}, 200},
                {"nothing", "/api/files?path=FILE", {}, 401}});
}

TEST(ApiAuth, NoAuthDropsCredentialsButKeepsHostAndOrigin) {
  ServerFixture f({.mode = server::AuthMode::kDisabled, .allowed_origins = {"app://listed"}});
  const std::string port = std::to_string(f.port());
  const std::string own = "http://127.0.0.1:" + port;
  // With no credential to tell pages apart, following sessions and
  // uploading take the server's own page or a listed one. (A request that
  // passes gets 400 from /api/mux without an upgrade, 405 from the upload
  // route for a GET.)
  const std::string mux = "/api/mux", upload = "/api/session/upload-file-binary?session_id=s";
  run_cases(f, {
                   {"no credentials", "/api/files?path=FILE", {}, 200},
                   {"foreign host", "/api/files?path=FILE", {{"Host", "evil.example:" + port}}, 403},
                   {"foreign origin", "/api/files?path=FILE", {{"Origin", "https://evil.example"}}, 403},
                   {"mux, no page", mux, {}, 400},
                   {"mux, own page", mux, {{"Origin", own}}, 400},
                   {"mux, listed page", mux, {{"Origin", "app://listed"}}, 400},
                   {"mux, another loopback page", mux, {{"Origin", "http://127.0.0.1:5555"}}, 403},
                   {"mux, own port under another name", mux, {{"Origin", "http://localhost:" + port}}, 403},
                   {"mux, cross-site without an origin", mux, {{"Sec-Fetch-Site", "cross-site"}}, 403},
                   {"upload, own page", upload, {{"Origin", own}}, 405},
                   {"upload, another loopback page", upload, {{"Origin", "http://localhost:5555"}}, 403},
                   {"files, another loopback page", "/api/files?path=FILE",
                    {{"Origin", "http://localhost:5555"}}, 200},
               });
  // The GUI needs nothing either.
  EXPECT_EQ(f.request("GET", "/").status, 200);
}

TEST(ApiAuth, RefusedBeforeAnyBodyByte) {
  ServerFixture f;
  // A head that announces 100 MiB and sends none of it: the answer comes
  // at once, and the connection closes (its body was never read).
  const std::string head =
      "POST /api/session/upload-file-binary?session_id=s HTTP/1.1\r\nHost: " + f.host_header() +
      "\r\nContent-Length: 104857600\r\n\r\n";
  const std::string reply = f.raw(head, /*first_response_only=*/false);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_FALSE(std::filesystem::exists(f.home() / "uploads" / "s"));
  // The same for a forbidden host.
  const std::string forbidden = f.raw(
      "POST /api/rpc HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 10485760\r\n\r\n", false);
  EXPECT_TRUE(forbidden.starts_with("HTTP/1.1 403 ")) << forbidden;
}

}  // namespace
}  // namespace brelm::http_server
