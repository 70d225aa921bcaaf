// `brelm serve` and `brelm web` as a spawner runs them: the ready line, the
// authenticated client, and the ways the server stops.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::cmd {
namespace {

using testing::Ran;
using testing::ScriptedHome;
using testing::ServeProcess;
using testing::ServeStart;

TEST(ServeProcess, ReadyLineThenAuthenticatedCallsThenCleanInterrupt) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const auto& ready = s.ready_signal();
  EXPECT_EQ(ready.event, "ready");
  EXPECT_EQ(ready.host, "127.0.0.1");
  EXPECT_NE(ready.port, 0);
  EXPECT_EQ(ready.pid, static_cast<uint32_t>(s.pid()));
  EXPECT_FALSE(ready.token.empty());
  EXPECT_EQ(ready.url, s.base() + "/?token=" + ready.token);
  EXPECT_FALSE(s.cookie().empty());

  EXPECT_EQ(s.call("GET", "/health").status, 200);
  const std::string files = "/api/files?path=" + h.workspace.string() + "/notes.txt";
  EXPECT_EQ(s.call("GET", files).status, 200) << s.call("GET", files).body;
  EXPECT_EQ(s.call_anonymous("GET", files).status, 401);

  const Ran end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "");
  EXPECT_NE(end.err.find("server shut down cleanly"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace brelm::cmd
