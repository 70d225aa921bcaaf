// The HTTP server against real outside clients on loopback: headless
// Chromium (through puppeteer-core) for the browser flow and a foreign page
// of the same site, and the WebSocket clients of Python (`websockets`) and
// npm (`ws`) for /api/mux.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "brelm_test_paths.h"
#include "http_server/test_support.h"
#include "json/value.h"

namespace brelm::http_server {
namespace {

namespace fs = std::filesystem;
using test::kToken;
using test::ServerFixture;

const fs::path kPeers = fs::path(BRELM_SOURCE_DIR) / "tests/http-peers";

// A child process whose standard output is read line by line.
class Peer {
 public:
  explicit Peer(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  ~Peer() { (void)finish(); }
  // The next line without its end; empty at the end of the output.
  std::string line() {
    if (pipe_ == nullptr) return "";
    char buf[65536];
    if (std::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  int finish() {
    if (pipe_ == nullptr) return status_;
    const int raw = ::pclose(pipe_);
    pipe_ = nullptr;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  FILE* pipe_;
  int status_ = -1;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST(BrowserPeer, LaunchUrlCookieGuiAndAForeignPageOfTheSameSite) {
  // The peers come from scripts/install-deps; a missing one fails the test
  // rather than passing it unseen.
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium not installed (run scripts/install-deps)";
  ASSERT_TRUE(fs::exists(kPeers / "node_modules/puppeteer-core"))
      << "npm puppeteer-core not installed (run scripts/install-deps)";
  ServerFixture victim({.dist_dir = kPeers / "gui"});
  // The foreign page comes from another port of 127.0.0.1 (browser.cjs
  // serves it), so the same site as the victim, and the browser sends the
  // SameSite=Strict cookie along.
  Peer browser("node " + quote((kPeers / "browser.cjs").string()) + " " + quote(victim.base()) + " " +
               quote(std::string(kToken)) + " 2>&1");
  const std::string output = browser.line();
  const std::string rest = browser.line();
  ASSERT_EQ(browser.finish(), 0) << output << "\n" << rest;
  auto seen = json::Value::parse(output);
  ASSERT_TRUE(seen) << output;
  auto field = [&](const char* name) { return seen->find(name) ? seen->find(name)->dump() : "absent"; };

  EXPECT_EQ(field("launch_status"), "302");
  const std::string cookie = field("launch_cookie");
  EXPECT_NE(cookie.find("HttpOnly; SameSite=Strict; Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(field("index_status"), "200");
  EXPECT_NE(field("index_csp").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(field("gui_loaded"), "true");
  EXPECT_EQ(field("style_applied"), "\"rgb(1, 2, 3)\"");
  EXPECT_EQ(field("cookie_http_only"), "true");
  EXPECT_EQ(field("cookie_same_site"), "\"Strict\"");
  EXPECT_EQ(field("same_origin_ws"), "\"open\"");
  EXPECT_EQ(field("spa_route_loaded"), "true");
  // The foreign page's no-cors text POST is refused before the body is
  // stored, and its WebSocket never opens.
  EXPECT_EQ(field("cross_upload_status"), "401");
  EXPECT_EQ(field("cross_ws").rfind("\"refused", 0), 0u) << field("cross_ws");
  EXPECT_FALSE(fs::exists(victim.home() / "uploads" / "stolen"));
}

struct WsPeerCase {
  const char* name;
  std::string command;  // the client program, before its URL argument
  fs::path needed;
};

TEST(WebSocketPeers, QueryTokenCountAndGoingAway) {
  const WsPeerCase peers[] = {
      {"python websockets", "/usr/bin/python3 " + quote((kPeers / "ws_client.py").string()),
       "/usr/lib/python3/dist-packages/websockets"},
      {"npm ws", "node " + quote((kPeers / "ws_client.cjs").string()), kPeers / "node_modules/ws"},
  };
  for (const WsPeerCase& p : peers) {
    if (!fs::exists(p.needed)) {
      ADD_FAILURE() << p.name << " not installed (run scripts/install-deps)";
      continue;
    }
    ServerFixture f;
    const std::string ws = "ws://" + f.host_header();
    {
      Peer refused(p.command + " " + quote(ws + "/api/mux"));
      EXPECT_EQ(refused.line(), "refused 401") << p.name;
    }
    // The query token counts on /api/mux only.
    EXPECT_EQ(f.request("POST", "/api/rpc?token=" + std::string(kToken), {}, "{}").status, 401);

    auto& count = *f.state().ws_connection_count;
    Peer client(p.command + " " + quote(ws + "/api/mux?token=" + std::string(kToken)));
    EXPECT_EQ(client.line(), "open") << p.name;
    EXPECT_TRUE(eventually([&] { return count.load() == 1; })) << p.name;
    f.stop();
    EXPECT_EQ(client.line(), "closed 1001") << p.name;
    EXPECT_EQ(client.finish(), 0) << p.name;
    EXPECT_EQ(count.load(), 0u) << p.name;
  }
}

}  // namespace
}  // namespace brelm::http_server
