// Headless Chromium against the real `brelm serve` and `brelm web`: the
// page a user opens at "/", the GUI that another local site tries to frame,
// and a session that another local site tries to follow under --no-auth.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "brelm_test_paths.h"
#include "json/value.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::http_server {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::ServeProcess;
using testing::ServeStart;

const fs::path kPeers = fs::path(BRELM_SOURCE_DIR) / "tests/http-peers";

std::string quote(const std::string& s) { return "'" + s + "'"; }

// One scene of serve_browser.cjs: what the browser saw, parsed (null when
// the script failed; the test then fails with its output).
json::Value scene(const std::string& args) {
  EXPECT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium not installed (run scripts/install-deps)";
  EXPECT_TRUE(fs::exists(kPeers / "node_modules/puppeteer-core"))
      << "npm puppeteer-core not installed (run scripts/install-deps)";
  const std::string command = "node " + quote((kPeers / "serve_browser.cjs").string()) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[65536];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto seen = json::Value::parse(output);
  EXPECT_TRUE(seen) << output;
  return seen ? *seen : json::Value();
}

std::string dump(const json::Value& seen, const char* name) {
  const json::Value* v = seen.find(name);
  return v != nullptr ? v->dump() : "absent";
}

// A server without a GUI build shows a page that says what it is and how
// to connect; nothing on it is refused by its own policy.
TEST(ServeBrowser, TheLaunchUrlShowsWhatTheServerIs) {
  ScriptedHome h;
  ServeProcess s(h, {.authenticate = false});
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const json::Value seen = scene("page " + quote(s.ready_signal().url));
  EXPECT_EQ(dump(seen, "status"), "200");
  EXPECT_EQ(dump(seen, "url"), "\"" + s.base() + "/\"");
  EXPECT_NE(dump(seen, "csp").find("frame-ancestors 'none'"), std::string::npos);
  const std::string text = seen.find("text") ? seen.find("text")->as_string() : "";
  for (const char* words : {"Y-Lorn server", "This Y-Lorn server is running.", "brelm tui", "brelm stdio",
                            "brelm web --dist-dir"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words << " in:\n" << text;
  }
  EXPECT_EQ(dump(seen, "console_errors"), "[]");
}

// Logged in, the GUI opens in its own tab; framed by a page of another
// local site it shows nothing, by whatever path it is asked for.
TEST(ServeBrowser, AnotherLocalSiteCannotFrameTheGui) {
  ScriptedHome h;
  ServeProcess s(h, {.subcommand = "web", .args = {"--dist-dir", (kPeers / "gui").string()}, .authenticate = false});
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const json::Value seen = scene("frame " + quote(s.base()) + " " + quote(s.ready_signal().token));
  EXPECT_EQ(dump(seen, "own_tab_gui"), "true");
  const json::Value* framed = seen.find("framed");
  ASSERT_TRUE(framed != nullptr && framed->is_array()) << seen.dump();
  EXPECT_EQ(framed->as_array().size(), 3u) << seen.dump();
  for (const json::Value& f : framed->as_array()) EXPECT_EQ(dump(f, "gui"), "false") << f.dump();
  EXPECT_EQ(dump(seen, "refusals"), "3") << seen.dump();
}

// Without credentials (--no-auth) the server's own page may follow a
// session; a page of another local site can neither follow it nor store a
// file.
TEST(ServeBrowser, UnderNoAuthAnotherLocalSiteCannotFollowASession) {
  ScriptedHome h;
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("plan", ScriptedReply().text("the secret plan"));
  ServeProcess s(h, {.args = {"--no-auth"}});
  ASSERT_TRUE(s.ready()) << s.ready_error();
  auto rpc = [&](const std::string& endpoint, const std::string& args) {
    return s.call_anonymous("POST", "/api/rpc", R"({"endpoint":")" + endpoint + R"(","args":)" + args + "}",
                            {{"Content-Type", "application/json"}});
  };
  EXPECT_EQ(rpc("session/create", R"({"session_id":"work"})").status, 200);
  EXPECT_EQ(rpc("session/prompt",
                R"({"session_id":"work","request_id":"p0","mode":"queue","content":[{"type":"text","text":"plan"}]})")
                .status,
            200);
  ASSERT_TRUE(testing::eventually([&] {
    return rpc("session/list", "{}").body.find(R"("last_turn_end":"completed")") != std::string::npos;
  })) << s.err_so_far();

  const json::Value seen = scene("follow " + quote(s.base()) + " work");
  const json::Value* own = seen.find("own");
  ASSERT_NE(own, nullptr) << seen.dump();
  EXPECT_EQ(dump(*own, "state"), "\"open\"");
  EXPECT_NE(dump(*own, "frames").find("the secret plan"), std::string::npos) << own->dump();
  const json::Value* foreign = seen.find("foreign");
  ASSERT_NE(foreign, nullptr) << seen.dump();
  EXPECT_EQ(dump(*foreign, "state").rfind("\"refused", 0), 0u) << foreign->dump();
  EXPECT_EQ(dump(*foreign, "frames"), "[]");
  EXPECT_EQ(dump(seen, "foreign_upload"), "403");
  EXPECT_FALSE(fs::exists(h.home / "uploads" / "stolen"));
}

}  // namespace
}  // namespace brelm::http_server
