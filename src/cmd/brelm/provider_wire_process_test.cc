// The executable's wire to the model provider, as a long turn uses it:
// connections kept and made again, and answers that stream without
// stalls from a server that writes each event alone without TCP_NODELAY.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"

namespace brelm::cmd {
namespace {

using testing::answer_titles;
using testing::Ran;
using testing::ScriptedHome;
using testing::ScriptedReply;

// Step `i` of a long turn: a glob that finds nothing, with arguments of
// its own (no repeated-call advisory).
ScriptedReply glob_step(int i) {
  return ScriptedReply().tool_call("c" + std::to_string(i), "glob",
                                   {R"({"pattern":"*.none)" + std::to_string(i) + R"("})"});
}

// A turn of `steps` tool steps and a closing answer, queued in `h`.
void queue_turn(ScriptedHome& h, int steps) {
  answer_titles(h, 1);
  for (int i = 0; i < steps; ++i) h.provider.enqueue(glob_step(i));
  h.provider.enqueue(ScriptedReply().text("done"));
}

// Every step of a long turn goes over the connection the one before it
// used; only the session's title, asked beside the first step, may need a
// second one. The count used to vary from run to run (a step's connection
// was closed whenever the end of its body came after the stream's own end
// marker), so the turn is run ten times.
TEST(ProviderWire, ALongTurnKeepsItsConnection) {
  for (int run = 0; run < 10; ++run) {
    ScriptedHome h;
    queue_turn(h, 120);
    const Ran r = h.run({"run", "look around"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
    EXPECT_LE(h.provider.server().connections_accepted(), 2) << "run " << run;
  }
}

// A kept connection that the provider closes between two steps is made
// again for the next step, and the turn goes on as if nothing happened.
TEST(ProviderWire, AConnectionTheProviderDroppedIsMadeAgain) {
  ScriptedHome h;
  answer_titles(h, 1);
  h.provider.enqueue(glob_step(0).then_drop_connection());
  h.provider.enqueue(glob_step(1).then_drop_connection());
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "look around"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
  EXPECT_EQ(h.turn_bodies().size(), 3u);
  EXPECT_GE(h.provider.server().connections_accepted(), 3);
  EXPECT_EQ(r.err.find("retry"), std::string::npos) << r.err;
}

// The route's own settings in the home: `extra` lines under its entry.
void route_settings(ScriptedHome& h, const std::string& extra) {
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  providers:\n    - id: scripted-api\n      provider: scripted\n      channel: api\n"
      << extra;
}

// A call that fails on the way, before or after the answer began, is
// retried with the route's backoff and the turn completes; what a broken
// answer brought is dropped (the log and the next request hold the
// answer of the retry alone). A 401 is never retried: the control.
TEST(ProviderWire, TransportFailuresAreRetriedAndTheTurnCompletes) {
  struct Case {
    std::string name;
    ScriptedReply failing;
    int times;  // in a row
    std::string failure;  // in the log's llm_retry record
  };
  const Case kCases[] = {
      // Three times: curl itself makes a request again that a kept
      // connection failed, and the run keeps up to two (the title's and
      // the turn's), so the third reset at the latest reaches brelm.
      {"a reset before any answer", ScriptedReply::connection_reset(), 3, "Connection reset by peer"},
      {"a stream cut after its first delta", ScriptedReply().text("Partial ans").unfinished(), 1,
       "stream ended without a terminal finish event"},
      {"silence after the first delta", ScriptedReply().text("Partial ans").stall(), 1,
       "timed out after 1s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    route_settings(h, "      stream_idle_timeout_ms: 1000\n");
    answer_titles(h, 1);
    h.provider.enqueue(glob_step(0));
    for (int i = 0; i < c.times; ++i) h.provider.enqueue(c.failing);
    h.provider.enqueue(ScriptedReply().text("Whole answer."));
    const Ran r = h.run({"run", "look around"});
    ASSERT_EQ(r.status, 0) << r.err;
    // What streamed before a break stays on its own line, said void.
    const bool broke = c.name != "a reset before any answer";
    EXPECT_EQ(r.out, broke ? "Partial ans\nWhole answer.\n" : "Whole answer.\n");
    EXPECT_EQ(r.err.find("the answer broke off") != std::string::npos, broke) << r.err;
    EXPECT_EQ(h.turn_bodies().size(), 2u + c.times);
    auto opened = h.open_log();
    ASSERT_TRUE(opened.log);
    EXPECT_EQ(opened.last_turn_end(), "completed");
    const std::string log = testing::slurp(h.session_logs().at(0));
    EXPECT_NE(log.find("\"type\":\"llm_retry\""), std::string::npos) << log;
    EXPECT_NE(log.find(c.failure), std::string::npos) << log;
    EXPECT_EQ(log.find("Partial ans"), std::string::npos) << log;
    EXPECT_NE(log.find("Whole answer."), std::string::npos);
  }
  // The control: a refused key ends the turn at once.
  ScriptedHome h;
  answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply::http_error(401, "bad key"));
  h.provider.enqueue(ScriptedReply().text("never"));
  const Ran r = h.run({"run", "look around"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(h.turn_bodies().size(), 1u);
}

// A server that names its time is not asked again before it: Retry-After
// is the least wait, whatever the jitter. The time is the provider's own:
// from the answer that named it to the next request.
TEST(ProviderWire, NoRetryComesBeforeTheTimeTheServerNamed) {
  ScriptedHome h;
  answer_titles(h, 1);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  h.provider.when(
      [&](const testing::RecordedRequest& request) {
        if (request.body.find(testing::kTitleRequest) != std::string::npos) return false;
        std::lock_guard lock(mu);
        arrivals.push_back(std::chrono::steady_clock::now());
        return false;
      },
      ScriptedReply());
  for (int i = 0; i < 2; ++i) {
    h.provider.enqueue(ScriptedReply::http_error(429, R"({"error":{"message":"slow down"}})", "3"));
  }
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 3u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::seconds(3)) << "retry " << i;
  }
}

// Acknowledgements this network namespace's TCP sent only when its
// delayed-ACK timer ran out; -1 when the kernel does not say.
long delayed_acks() {
  std::ifstream in("/proc/self/net/netstat");
  for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "DelayedACKs") return std::stol(value);
    }
  }
  return -1;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kOwnNetwork = "BRELM_TEST_OWN_NETWORK";

// A server that writes every event alone and never sets TCP_NODELAY holds
// each event back until the one before is acknowledged; a client that
// lets its acknowledgements wait for the delayed-ACK timer (as a reused
// connection does) stalls each model call by some 40 ms. The turn runs in
// a network namespace of its own, so that the kernel's count of
// acknowledgements sent by that timer is this turn's alone: a stalled call
// adds at least one, a client that acknowledges as it reads none (a
// loaded machine may still let a few run out).
TEST(ProviderWire, ASmallWritesServerWithoutNoDelayDoesNotStallTheCalls) {
  if (std::getenv(kOwnNetwork) == nullptr) {
    // Run this test again, alone, in a user and network namespace.
    if (std::system("unshare --user --map-root-user --net true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no user and network namespaces here";
    }
    const std::string again = std::string(kOwnNetwork) + "=1 unshare --user --map-root-user --net '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=ProviderWire."
                              "ASmallWritesServerWithoutNoDelayDoesNotStallTheCalls";
    const int status = std::system(again.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in its own network failed";
    return;
  }
  ASSERT_TRUE(loopback_up());
  constexpr int kSteps = 30;
  ScriptedHome h;
  h.provider.server().set_no_delay(false);
  queue_turn(h, kSteps);
  const long before = delayed_acks();
  ASSERT_GE(before, 0);
  const Ran r = h.run({"run", "look around"});
  const long timed_out = delayed_acks() - before;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
  EXPECT_LT(timed_out, kSteps / 3);
}

}  // namespace
}  // namespace brelm::cmd
