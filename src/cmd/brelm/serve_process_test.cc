// `brelm serve` and `brelm web` as a spawner runs them: the ready line, the
// authenticated client, and the ways the server stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "json/value.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "session_log/entry.h"
#include "tests/support/brelm_process.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"

namespace brelm::cmd {
namespace {

using testing::eventually;
using testing::Ran;
using testing::ScriptedHome;
using testing::ServeProcess;
using testing::ScriptedReply;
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

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One RPC call; its reply body, which must be a success.
std::string rpc_ok(const ServeProcess& s, const std::string& endpoint, const std::string& args) {
  const testing::HttpReply r = s.call("POST", "/api/rpc", R"({"endpoint":")" + endpoint + R"(","args":)" + args + "}",
                                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << endpoint;
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true)")) << endpoint << ": " << r.body;
  return r.body;
}

// What a session's one log file says: whether every line is a whole
// record, how its last turn ended, and the conversation as the model
// would be given it again.
struct KeptLog {
  bool whole = true;
  std::optional<std::string> turn_end;
  bool tool_round = false;
  std::string conversation;
};

KeptLog kept_log(const ScriptedHome& h) {
  KeptLog kept;
  const std::vector<std::filesystem::path> logs = h.session_logs();
  EXPECT_EQ(logs.size(), 1u);
  if (logs.size() != 1) return kept;
  const std::string raw = testing::slurp(logs[0]);
  kept.whole = !raw.empty() && raw.back() == '\n';
  for (const std::string& line : lines_of(raw)) kept.whole = kept.whole && json::Value::parse(line).ok();
  auto opened = h.open_log();
  EXPECT_TRUE(opened.log);
  if (!opened.log) return kept;
  for (const auto& e : opened.log->entries()) {
    if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) kept.turn_end = end->reason;
    if (const auto* r = std::get_if<session_log::ToolResult>(&e.kind)) kept.tool_round |= r->call_id == "c1";
  }
  for (const protocol::Message& m : opened.log->derive_messages()) kept.conversation += m.text() + "\n";
  return kept;
}

// A stop while a turn streams, whatever asks for it, interrupts the turn as
// a client's cancel does: the log keeps the tool round and the text that
// streamed and ends the turn "interrupted", and the process exits 0 well
// inside its deadline. A later server resumes the session from there.
TEST(ServeProcess, AStopDuringATurnInterruptsItAndExitsCleanly) {
  enum class Trigger : uint8_t { kSigterm, kSigint, kSighup, kSigquit, kShutdownRequest, kStdinLifetime };
  struct Case {
    const char* name;
    Trigger trigger;
    std::string logged;
    std::string forcing;  // how to force the exit, as told to whoever sent the signal
  };
  const Case kCases[] = {
      {"SIGTERM", Trigger::kSigterm, "received SIGTERM, shutting down",
       "shutdown in progress — a second SIGTERM or SIGINT forces the exit"},
      {"SIGINT", Trigger::kSigint, "received SIGINT, shutting down",
       "shutdown in progress — press Ctrl-C again to force quit"},
      {"SIGHUP", Trigger::kSighup, "received SIGHUP, shutting down",
       "shutdown in progress — a second SIGTERM or SIGINT forces the exit"},
      {"SIGQUIT", Trigger::kSigquit, "received SIGQUIT, shutting down",
       "shutdown in progress — a second SIGTERM or SIGINT forces the exit"},
      {"POST /shutdown", Trigger::kShutdownRequest, "received HTTP /shutdown, shutting down", ""},
      {"the stdin lifetime", Trigger::kStdinLifetime, "stdin lifetime ended, shutting down", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    for (int i = 0; i < 4; ++i) h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("T"));
    // One tool round, then a reply that never ends.
    h.provider.when_body_contains("start work", ScriptedReply().tool_call(
        "c1", "todo_write", {R"({"todos":[{"content":"step one","status":"in_progress"}]})"}));
    h.provider.when_body_contains("step one", ScriptedReply().text("working on it").stall());
    ServeStart start;
    if (c.trigger == Trigger::kStdinLifetime) {
      start.args = {"--lifetime-stdin"};
      start.stdin_pipe = true;
    }
    ServeProcess s(h, start);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    rpc_ok(s, "session/create", R"({"session_id":"work"})");
    {
      // The streamed text has reached the server once a follower sees it.
      testing::MuxClient follower(s.base(), s.cookie());
      ASSERT_TRUE(follower.ok()) << follower.error();
      follower.send(R"({"endpoint":"session/follow","args":{"address":"work"},"stream_id":1})");
      rpc_ok(s, "session/prompt",
             R"({"session_id":"work","request_id":"p0","mode":"queue","content":[{"type":"text","text":"start work"}]})");
      bool streamed = false;
      while (!streamed) {
        std::optional<std::string> frame = follower.recv();
        ASSERT_TRUE(frame) << s.err_so_far();
        streamed = frame->find("working on it") != std::string::npos;
      }
    }
    switch (c.trigger) {
      case Trigger::kSigterm: s.send_signal(SIGTERM); break;
      case Trigger::kSigint: s.send_signal(SIGINT); break;
      case Trigger::kSighup: s.send_signal(SIGHUP); break;
      case Trigger::kSigquit: s.send_signal(SIGQUIT); break;
      case Trigger::kShutdownRequest: {
        const testing::HttpReply r = s.call_anonymous(
            "POST", "/shutdown", R"({"token":")" + s.ready_signal().token + R"("})",
            {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 200) << r.body;
        break;
      }
      case Trigger::kStdinLifetime: s.send_stdin("{\"type\":\"shutdown\"}\n"); break;
    }
    const Ran end = s.wait();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find(c.logged), std::string::npos) << end.err;
    if (!c.forcing.empty()) {
      EXPECT_NE(end.err.find(c.forcing), std::string::npos) << end.err;
    }
    if (c.trigger != Trigger::kSigint) {
      EXPECT_EQ(end.err.find("Ctrl-C"), std::string::npos) << end.err;
    }
    EXPECT_NE(end.err.find("server shut down cleanly"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("forcing exit"), std::string::npos) << end.err;

    const KeptLog kept = kept_log(h);
    EXPECT_TRUE(kept.whole);
    EXPECT_TRUE(kept.tool_round);
    EXPECT_EQ(kept.turn_end, "interrupted");
    EXPECT_NE(kept.conversation.find("start work"), std::string::npos) << kept.conversation;
    EXPECT_NE(kept.conversation.find("working on it"), std::string::npos) << kept.conversation;
    if (c.trigger != Trigger::kSigterm) continue;

    // A new server resumes the session: its next turn carries the cut one.
    h.provider.when_body_contains("carry on", ScriptedReply().text("resumed"));
    ServeProcess t(h);
    ASSERT_TRUE(t.ready()) << t.ready_error();
    rpc_ok(t, "session/prompt",
           R"({"session_id":"work","request_id":"p1","mode":"queue","content":[{"type":"text","text":"carry on"}]})");
    ASSERT_TRUE(eventually([&] {
      return h.turn_bodies().back().find("carry on") != std::string::npos;
    })) << t.err_so_far();
    const std::string resumed = h.turn_bodies().back();
    EXPECT_NE(resumed.find("step one"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("working on it"), std::string::npos) << resumed;
    EXPECT_EQ(t.stop().status, 0);
  }
}

// The lines of `text` about accepting connections.
std::string accept_lines(const std::string& text) {
  std::string out;
  for (const std::string& line : lines_of(text)) {
    if (line.find("accept") != std::string::npos) out += line + "\n";
  }
  return out;
}

// CPU time the process has used so far (user and system), in clock ticks.
uint64_t cpu_ticks(pid_t pid) {
  const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  uint64_t ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  return ticks;
}

// The connections to its listening `port` that a process holds open (its
// other sockets, the listener's own among them, left out).
std::size_t open_connections(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;  // of the connections on the port
  std::istringstream table(testing::slurp("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    // "socket:[INODE]"
    if (!link_ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// More connections than descriptors: the listener says so once and waits
// for a connection to close (not a retry loop that floods the log and
// burns a core), and serves again once they have gone.
TEST(ServeProcess, OutOfDescriptorsTheListenerWaitsAndServesAgain) {
  ScriptedHome h;
  ServeStart start;
  start.descriptor_limit = std::make_pair(uint64_t{80}, uint64_t{80});
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string warned = "accept failed -- no room for more connections";

  std::vector<int> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.ready_signal().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 150; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << i;
    held.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return s.err_so_far().find(warned) != std::string::npos; }))
      << s.err_so_far();
  // A spinning loop shows within a second: a flood of lines and a core.
  const uint64_t before = cpu_ticks(s.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t used = cpu_ticks(s.pid()) - before;
  // Once per episode: a descriptor the server frees of its own (the start's
  // background work ending) lets one more connection in and the next
  // accept fails again, a new episode; a warning without a recovery before
  // it is a retry loop.
  bool starved = false;
  std::size_t warnings = 0;
  for (const std::string& line : lines_of(s.err_so_far())) {
    if (line.find("accept failed") != std::string::npos) {
      EXPECT_FALSE(starved) << "warned again while still starved:\n" << accept_lines(s.err_so_far());
      starved = true;
      ++warnings;
    } else if (line.find("accepting connections again") != std::string::npos) {
      starved = false;
    }
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_LT(used, static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)) / 2) << used << " ticks";

  EXPECT_GT(open_connections(s.pid(), s.ready_signal().port), 0u);  // the ones it took
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(eventually([&] { return s.call("GET", "/health").status == 200; })) << s.err_so_far();
  EXPECT_NE(s.err_so_far().find("accepting connections again"), std::string::npos);
  // The connections the clients closed, waiting in the backlog or taken
  // since, give their descriptors back as they are seen closed: not after
  // a header or keep-alive timeout.
  const uint16_t port = s.ready_signal().port;
  const auto freed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_connections(s.pid(), port) > 0 && std::chrono::steady_clock::now() < freed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open_connections(s.pid(), port), 0u);
  EXPECT_EQ(s.stop().status, 0);
}

// The soft descriptor limit of the line "Max open files" of a process.
std::string soft_descriptor_limit(pid_t pid) {
  for (const std::string& line : lines_of(testing::slurp("/proc/" + std::to_string(pid) + "/limits"))) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

// The server takes all the descriptors it may (up to its cap); the
// commands it runs get back the limit it was started with.
TEST(ServeProcess, TheServerRaisesItsDescriptorLimitAndCommandsGetTheirsBack) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  const uint64_t hard = std::min<uint64_t>(ours.rlim_max, 4096);
  ASSERT_GT(hard, 200u) << "this test needs a hard limit above 200";
  ScriptedHome h;
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("limits", ScriptedReply().tool_call("c1", "bash", {R"({"command":"ulimit -Sn"})"}));
  h.provider.when_body_contains("c1", ScriptedReply().text("seen"));
  ServeStart start;
  start.descriptor_limit = std::make_pair(uint64_t{200}, hard);
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  EXPECT_EQ(soft_descriptor_limit(s.pid()), std::to_string(hard));

  rpc_ok(s, "session/create", R"({"session_id":"limits"})");
  rpc_ok(s, "session/prompt",
         R"({"session_id":"limits","request_id":"p0","mode":"queue","content":[{"type":"text","text":"limits"}]})");
  ASSERT_TRUE(eventually([&] {
    return rpc_ok(s, "session/list", "{}").find(R"("last_turn_end":"completed")") != std::string::npos;
  })) << s.err_so_far();
  EXPECT_EQ(s.stop().status, 0);
  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  std::optional<std::string> shown;
  for (const auto& e : opened.log->entries()) {
    if (const auto* r = std::get_if<session_log::ToolResult>(&e.kind)) shown = r->result.rendered;
  }
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("200"), std::string::npos) << *shown;
  EXPECT_EQ(shown->find(std::to_string(hard)), std::string::npos) << *shown;
}

// A home with only the route's key variable: no model list cached, no
// default in settings.yaml. The server fetches the list as it starts, and
// that list makes the default usable for its sessions at once: the first
// session, prompted as soon as the server is ready, is answered by the
// route's model, which the model list names as the default too.
TEST(ServeProcess, AColdHomeWithOnlyTheKeyAnswersTheFirstPrompt) {
  ScriptedHome h;
  std::filesystem::remove_all(h.home / "cache");
  h.provider.set_models({{"m", 0}});
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("first words", ScriptedReply().text("first answer"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  rpc_ok(s, "session/create", R"({"session_id":"cold"})");
  rpc_ok(s, "session/prompt",
         R"({"session_id":"cold","request_id":"p0","mode":"queue","content":[{"type":"text","text":"first words"}]})");
  ASSERT_TRUE(eventually([&] {
    return rpc_ok(s, "session/list", "{}").find(R"("last_turn_end":)") != std::string::npos;
  })) << s.err_so_far();
  EXPECT_NE(rpc_ok(s, "session/list", "{}").find(R"("last_turn_end":"completed")"), std::string::npos)
      << rpc_ok(s, "session/list", "{}");
  std::vector<std::string> calls;  // the model calls (the list's GET has no body)
  for (const std::string& b : h.turn_bodies()) {
    if (b.find("first words") != std::string::npos) calls.push_back(b);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("model":"m")"), std::string::npos) << calls[0];
  EXPECT_NE(rpc_ok(s, "llm/models/list", "{}")
                .find(R"("default":{"model":"m","provider":"scripted-api","reasoning_effort":null})"),
            std::string::npos)
      << rpc_ok(s, "llm/models/list", "{}");
  // A session created now gets that model from the start.
  rpc_ok(s, "session/create", R"({"session_id":"later"})");
  EXPECT_EQ(s.stop().status, 0);
}

// A shell without the route's key starts the server on the routes it has
// and says what the default's route lacks; settings.yaml keeps the user's
// default model (a `web` that then refuses to start included).
TEST(ServeProcess, AMissingKeyKeepsTheDefaultModel) {
  const std::string settings = "llm:\n  default:\n    provider: scripted-api\n    model: m\n";
  {
    ScriptedHome h;
    h.env.clear();
    std::ofstream(h.home / "settings.yaml") << settings;
    ServeProcess s(h, {.log_filter = "warn"});
    ASSERT_TRUE(s.ready()) << s.ready_error();
    const Ran end = s.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    const std::vector<std::string> err = lines_of(end.err);
    const bool warned = std::any_of(err.begin(), err.end(), [](const std::string& line) {
      return line.find("WARN") != std::string::npos &&
             line.find("llm.default's route is dormant -- keeping settings.yaml llm.default") !=
                 std::string::npos &&
             line.find("set SCRIPTED_API_API_KEY") != std::string::npos;
    });
    EXPECT_TRUE(warned) << end.err;
    EXPECT_EQ(testing::slurp(h.home / "settings.yaml"), settings);
  }
  {
    ScriptedHome h;
    h.env.clear();
    std::ofstream(h.home / "settings.yaml") << settings;
    const Ran web = testing::run_brelm(h.command({"web", "--port", "0", "--dist-dir", (h.tmp.path() / "none").string()}),
                                       h.tmp.path(), std::nullopt, h.env);
    EXPECT_EQ(web.status, 1) << web.err;
    EXPECT_EQ(testing::slurp(h.home / "settings.yaml"), settings);
  }
}

}  // namespace
}  // namespace brelm::cmd
