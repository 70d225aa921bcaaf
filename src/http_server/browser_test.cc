// What a browser meets: the launch URL traded for a cookie, the placeholder
// page or the web GUI with its assets, and the /api/mux WebSocket (a real
// Beast client): admitted with the query token, counted, closed with 1001
// at shutdown.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "http_server/test_support.h"

namespace brelm::http_server {
namespace {

namespace fs = std::filesystem;
using test::Header;
using test::kToken;
using test::ServerFixture;

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'";

TEST(AuthPage, LaunchUrlCookieAndPlaceholder) {
  ServerFixture f;
  auto launch = f.request("GET", "/?token=" + std::string(kToken) + "&x=1");
  EXPECT_EQ(launch.status, 302);
  EXPECT_EQ(launch.header("location"), "/");
  const std::string set = launch.header("set-cookie").value_or("");
  EXPECT_TRUE(set.starts_with("ylorn_session=v1.")) << set;
  EXPECT_TRUE(set.ends_with("; Max-Age=2592000; HttpOnly; SameSite=Strict; Path=/")) << set;
  const std::string cookie = set.substr(0, set.find(';'));

  auto gui = f.request("GET", "/", {{"Cookie", cookie}});
  EXPECT_EQ(gui.status, 200);
  EXPECT_EQ(gui.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(gui.header("content-security-policy"), std::string(kCsp));
  EXPECT_EQ(gui.header("cache-control"), std::nullopt);
  EXPECT_TRUE(gui.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
  EXPECT_NE(gui.body.find("  <title>Y-Lorn</title>\n"), std::string::npos);
  EXPECT_TRUE(gui.body.ends_with("</body>\n</html>\n"));
  // The server's own page says what it is and how to connect, with no
  // script for its policy to block.
  EXPECT_NE(gui.body.find("This Y-Lorn server is running."), std::string::npos);
  EXPECT_NE(gui.body.find("brelm web --dist-dir"), std::string::npos);
  EXPECT_EQ(gui.body.find("<script"), std::string::npos);

  auto refused = f.request("GET", "/?token=wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Y-Lorn authentication required; reopen the URL printed by Y-Lorn.\n");
  EXPECT_EQ(f.request("GET", "/?token=wrong", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(f.request("GET", "/", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(f.port())}}).status,
            401);

  // Without a Host the cookie is bound to the empty authority: useless for
  // the API, good only for "/" with a present but empty Host.
  const std::string bare = f.raw("GET /?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n");
  const std::size_t at = bare.find("ylorn_session=");
  ASSERT_NE(at, std::string::npos) << bare;
  const std::string hostless = bare.substr(at, bare.find(';', at) - at);
  EXPECT_EQ(f.request("GET", "/api/files?path=/etc/hostname", {{"Cookie", hostless}}).status, 401);
  EXPECT_TRUE(f.raw("GET / HTTP/1.1\r\nHost:\r\nCookie: " + hostless + "\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST(AuthPage, WebGuiAssets) {
  base::test::TempDir outside;
  const fs::path secret = outside.write("secret.txt", "outside");
  base::test::TempDir dist;
  dist.write("index.html", "<html>app</html>");
  dist.write("assets/app.js", "app()");
  dist.write("top.js", "top()");
  dist.write("favicon.ICO", "ico");
  fs::create_symlink(secret, dist / "leak.txt");
  fs::create_symlink(outside.path(), dist / "escape");
  ServerFixture f({.mode = server::AuthMode::kDisabled, .dist_dir = dist.path()});
  struct Case {
    std::string target;
    long status;
    std::string content_type;
    std::optional<std::string> cache;
    std::string body;
    bool csp = false;
  };
  const std::string index = "<html>app</html>";
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "no-cache", index, true},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable", "app()"},
      {"/top.js", 200, "text/javascript; charset=utf-8", "no-cache", "top()"},
      {"//top.js", 200, "text/javascript; charset=utf-8", "no-cache", "top()"},
      {"/top.js?v=3", 200, "text/javascript; charset=utf-8", "no-cache", "top()"},
      {"/favicon.ICO", 200, "application/octet-stream", "no-cache", "ico"},
      {"/settings/profile", 200, "text/html; charset=utf-8", "no-cache", index, true},  // SPA route
      {"/index.html", 200, "text/html; charset=utf-8", "no-cache", index, true},
      {"/missing.css", 404, "text/plain; charset=utf-8", std::nullopt, "not found\n"},
      {"/assets/../top.js", 400, "text/plain; charset=utf-8", std::nullopt, "invalid asset path\n"},
      {"/leak.txt", 404, "text/plain; charset=utf-8", std::nullopt, "not found\n"},
      {"/escape/secret.txt", 404, "text/plain; charset=utf-8", std::nullopt, "not found\n"},
  };
  for (const Case& c : cases) {
    auto r = f.request("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-security-policy").has_value(), c.csp) << c.target;
  }
  auto head = f.request("HEAD", "/top.js");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  fs::remove(dist / "index.html");
  auto unbuilt = f.request("GET", "/");
  EXPECT_EQ(unbuilt.status, 404);
  EXPECT_EQ(unbuilt.body, "frontend bundle not available (GUI not built)\n");
}

// Every page of the GUI is behind what "/" asks for, whatever path names
// it; the bundle's scripts and styles are not.
TEST(AuthPage, GuiPagesAskWhatTheRootAsks) {
  base::test::TempDir dist;
  dist.write("index.html", "<html>app</html>");
  dist.write("help.html", "<html>help</html>");
  dist.write("assets/app.js", "app()");
  ServerFixture f({.dist_dir = dist.path()});
  const std::string set =
      f.request("GET", "/?token=" + std::string(kToken)).header("set-cookie").value_or("");
  const std::string cookie = set.substr(0, set.find(';'));
  ASSERT_FALSE(cookie.empty());
  const std::string refusal = "Y-Lorn authentication required; reopen the URL printed by Y-Lorn.\n";
  struct Case {
    std::string target;
    bool with_cookie;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/index.html", false, 401, refusal},
      {"/settings/profile", false, 401, refusal},
      {"/help.html", false, 401, refusal},
      {"/assets/app.js", false, 200, "app()"},
      {"/index.html", true, 200, "<html>app</html>"},
      {"/settings/profile", true, 200, "<html>app</html>"},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers;
    if (c.with_cookie) headers.push_back({"Cookie", cookie});
    auto r = f.request("GET", c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The launch token on another page trades for the cookie as on "/", and
  // leads back to "/".
  auto launch = f.request("GET", "/settings/profile?token=" + std::string(kToken));
  EXPECT_EQ(launch.status, 302);
  EXPECT_EQ(launch.header("location"), "/");
  EXPECT_TRUE(launch.header("set-cookie").value_or("").starts_with("ylorn_session=v1."));
}

// A WebSocket client on its own io_context thread-free: blocking calls.
struct WsClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  boost::beast::websocket::response_type response;

  // The handshake's error, if any; the server's answer in `response`.
  boost::system::error_code open(uint16_t port, const std::string& target,
                                 const std::vector<Header>& headers = {}) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [headers](boost::beast::websocket::request_type& req) {
          for (const Header& h : headers) req.set(h.name, h.value);
        }));
    boost::system::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return ec;
  }
};

// Polls a counter the server moves on its own threads; the bound only
// detects a server that never gets there.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST(MuxSocket, AdmittedCountedAndClosedWith1001) {
  ServerFixture f;
  auto& count = *f.state().ws_connection_count;
  {
    WsClient refused;
    EXPECT_TRUE(refused.open(f.port(), "/api/mux"));
    EXPECT_EQ(refused.response.result_int(), 401u);
  }
  {
    // A page on another loopback port holding the cookie gets nowhere.
    auto launch = f.request("GET", "/?token=" + std::string(kToken));
    const std::string set = launch.header("set-cookie").value_or("");
    WsClient cross;
    EXPECT_TRUE(cross.open(f.port(), "/api/mux",
                           {{"Cookie", set.substr(0, set.find(';'))}, {"Origin", "http://localhost:5555"}}));
    EXPECT_EQ(cross.response.result_int(), 401u);
    // From its own origin the cookie opens it.
    WsClient same;
    EXPECT_FALSE(same.open(f.port(), "/api/mux",
                           {{"Cookie", set.substr(0, set.find(';'))},
                            {"Origin", "http://" + f.host_header()}}));
  }
  EXPECT_TRUE(eventually([&] { return count.load() == 0; }));

  WsClient a, b;
  ASSERT_FALSE(a.open(f.port(), "/api/mux?token=" + std::string(kToken)));
  ASSERT_FALSE(b.open(f.port(), "/api/mux?token=" + std::string(kToken)));
  EXPECT_TRUE(eventually([&] { return count.load() == 2; }));
  b.ws.close(boost::beast::websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return count.load() == 1; }));

  // Shutdown closes the open one with "going away".
  std::thread stopper([&] { f.stop(); });
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  a.ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(a.ws.reason().code, boost::beast::websocket::close_code::going_away);
  stopper.join();
  EXPECT_EQ(count.load(), 0u);
}

}  // namespace
}  // namespace brelm::http_server
