// The unary RPC surface through a client that is not ours: Python's
// http.client (rpc_http_client_test.py) against the real `brelm serve` in
// a scripted home, the server and the model provider held by this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brelm_test_paths.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::rpc {
namespace {

TEST(RpcHttpClient, EnvelopeAndRoundTripFromPython) {
  testing::ScriptedHome h;
  testing::answer_titles(h, 4);
  h.provider.when_body_contains("ping from python", testing::ScriptedReply().text("pong"));
  testing::ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::filesystem::path scratch = h.tmp.path() / "python";
  std::filesystem::create_directories(scratch);
  const testing::Ran py = testing::run_brelm(
      {BRELM_SOURCE_DIR "/src/rpc/rpc_http_client_test.py"}, scratch, std::nullopt,
      {"RPC_BASE_HOST=" + s.ready_signal().host, "RPC_BASE_PORT=" + std::to_string(s.ready_signal().port),
       "RPC_COOKIE=" + s.cookie()},
      "/usr/bin/python3");
  EXPECT_EQ(py.status, 0) << py.err << py.out << "\nserver:\n" << s.err_so_far();
}

}  // namespace
}  // namespace brelm::rpc
