// The brelm executable as a user runs it, for the tests that drive it: a
// child process with real streams, a real home directory whose preset
// catalogue routes the model to the scripted provider on loopback.
//
//   ScriptedHome h;
//   h.provider.enqueue(ScriptedReply().text("hi"));
//   Ran r = h.run({"run", "hello"});
//   EXPECT_EQ(r.status, 0);
//
// Not thread-safe: one test thread drives a home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_files.h"
#include "tests/support/scripted_provider.h"

namespace brelm::async {
class Runtime;  // async/runtime.h
}
namespace brelm::persistence {
class AsyncLocalFsFactory;  // persistence/factory.h
class SessionLogStore;      // persistence/session_log.h
}

namespace brelm::testing {

// The executable this build made.
extern const char* const kBrelm;
// What the title requests of a session say; ScriptedHome answers them apart.
inline constexpr const char* kTitleRequest = "Generate the session title";

struct Ran {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;
  std::string err;
};

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// Starts brelm with `args`, standard input from `stdin_text` (or
// /dev/null), extra environment variables ("NAME=value"), and the streams
// captured in files of `scratch`; `program` is the path executed and its
// argv[0]. The child runs with the umask 022 (brelm must tighten it) and
// without Y_LORN_HOME.
pid_t start_brelm(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                  std::optional<std::string> stdin_text = std::nullopt,
                  const std::vector<std::string>& env = {}, const std::string& program = kBrelm);
// In a forked child whose streams are set: the environment and umask
// start_brelm gives, then brelm runs in place of the child.
[[noreturn]] void exec_brelm(const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::string& program = kBrelm);
// Waits for the brelm that start_brelm started: its exit status and the
// streams it wrote.
Ran finish_brelm(pid_t pid, const std::filesystem::path& scratch);
Ran run_brelm(const std::vector<std::string>& args, const std::filesystem::path& scratch,
              std::optional<std::string> stdin_text = std::nullopt,
              const std::vector<std::string>& env = {}, const std::string& program = kBrelm);

// Polls until `done` holds; false when it did not within a generous bound
// (the bound only keeps a broken build from hanging the suite).
bool eventually(const std::function<bool()>& done);

// Whether a process whose command line holds `marker` runs on the machine.
bool process_runs_with(const std::string& marker);

// The live processes with `arg` among their arguments (a zombie has none):
// a command a test started, found again by a marker no other test uses.
std::vector<pid_t> processes_with_argument(const std::string& arg);

// A home whose preset catalogue holds the route "scripted-api" on the
// scripted provider, with its model list cached and its key in the
// environment.
struct ScriptedHome {
  base::test::TempDir tmp;
  ScriptedProvider provider{WireApi::kChatCompletions};
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path workspace = tmp.path() / "ws";
  // Extra environment of every brelm this home starts ("NAME=value").
  std::vector<std::string> env{"SCRIPTED_API_API_KEY=sk-test"};

  ScriptedHome();
  // The same home with the provider speaking `api` (the route's preset
  // names that API).
  explicit ScriptedHome(WireApi api);
  // The home and the workspace at these paths below the temporary folder
  // (the default: "home" and "ws"), e.g. a user's home folder as the
  // workspace with brelm's default home inside it.
  ScriptedHome(const std::filesystem::path& home_below, const std::filesystem::path& workspace_below,
               WireApi api = WireApi::kChatCompletions);

  // What a process that starts brelm itself (the terminal UI starting its
  // server) hands its child: this process's environment as start_brelm
  // gives it (no Y_LORN_HOME, NO_COLOR set) with the home's variables, and
  // the built executable as Y_LORN_BIN.
  std::map<std::string, std::string> child_environment() const;

  // The bodies of the turn's model calls (title requests left out).
  std::vector<std::string> turn_bodies() const;

  // `args` after the home's and the workspace's options.
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  Ran run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt);
  pid_t start(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt);
  std::string out_so_far() const;
  std::string err_so_far() const;

  // The run's one session log, opened as a resumed session opens it.
  struct OpenedLog {
    OpenedLog();
    OpenedLog(OpenedLog&&) noexcept;
    ~OpenedLog();
    std::unique_ptr<async::Runtime> rt;
    std::unique_ptr<persistence::AsyncLocalFsFactory> factory;
    std::shared_ptr<persistence::SessionLogStore> log;
    // The reason of the log's last turn_end record; none without one.
    std::optional<std::string> last_turn_end() const;
  };
  OpenedLog open_log() const;

  std::vector<std::filesystem::path> session_logs() const;
};

// The content of the tool result `call_id` in a model request body of any
// of the three APIs; "" when the request carries none.
std::string tool_result(const std::string& body, std::string_view call_id);

// Title requests get their own answers, so they never take a turn's.
inline void answer_titles(ScriptedHome& h, int n) {
  for (int i = 0; i < n; ++i) h.provider.when_body_contains(kTitleRequest, ScriptedReply().text("T"));
}

// A model step whose call waits for the user's approval: a write of
// notes.md that asks for full access.
inline ScriptedReply escalated_write(const std::string& call_id = "w1") {
  return ScriptedReply().tool_call(
      call_id, "write",
      {R"({"file_path":"notes.md","content":"x","sandbox_permissions":"danger-full-access",)",
       R"("justification":"needed"})"});
}

}  // namespace brelm::testing
