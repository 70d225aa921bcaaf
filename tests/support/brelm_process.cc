/*
 * Runs the built executable as a child process and gives tests its exit status, its output and the
 * session log it leaves. start_brelm forks with the streams on files in a scratch folder, and
 * finish_brelm waits for the child and reads those files back. The folder is the only link between
 * the two, so both need the same path, and two runs at once in one folder would overwrite each
 * other's streams. ScriptedHome adds a temporary home, a workspace and a scripted model provider,
 * with its temporary folder as the scratch.
 */
#include "tests/support/brelm_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "base/uuid.h"
#include "brelm_test_paths.h"
#include "json/value.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "session_log/entry.h"

namespace brelm::testing {

namespace fs = std::filesystem;

const char* const kBrelm = BRELM_BINARY_DIR "/src/cmd/brelm/brelm";

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report size 0 and the process searches below read them.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t start_brelm(const std::vector<std::string>& args, const fs::path& scratch,
                  std::optional<std::string> stdin_text, const std::vector<std::string>& env,
                  const std::string& program) {
  const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  // The temporary stream is closed at the end of this statement, before the fork, so the child
  // finds the whole text.
  std::ofstream(in, std::ios::binary) << stdin_text.value_or("");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(stdin_text ? in.c_str() : "/dev/null", O_RDONLY);
    // O_TRUNC drops the output of an earlier run in the same scratch folder.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    exec_brelm(args, env, program);
  }
  return pid;
}

void exec_brelm(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& program) {
  ::unsetenv("Y_LORN_HOME");
  ::setenv("NO_COLOR", "1", 1);
  // putenv keeps the pointer instead of copying, so the strings must live until execv; they do, as
  // this function never returns. Coming after the two calls above, `env` can set either variable
  // again.
  for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
  ::umask(022);  // brelm must tighten it itself
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null and returns only on failure. The child then ends with 127 through
  // _exit, which skips the exit handlers and buffered output inherited from the test program.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Waiting comes first so that the files hold everything the child wrote. It also reaps the child,
// so call this once for each pid.
Ran finish_brelm(pid_t pid, const fs::path& scratch) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(scratch / "stdout"),
          slurp(scratch / "stderr")};
}

Ran run_brelm(const std::vector<std::string>& args, const fs::path& scratch,
              std::optional<std::string> stdin_text, const std::vector<std::string>& env,
              const std::string& program) {
  return finish_brelm(start_brelm(args, scratch, std::move(stdin_text), env, program), scratch);
}

ScriptedHome::ScriptedHome() : ScriptedHome(WireApi::kChatCompletions) {}

ScriptedHome::ScriptedHome(WireApi api) : ScriptedHome("home", "ws", api) {}

ScriptedHome::ScriptedHome(const std::filesystem::path& home_below, const std::filesystem::path& workspace_below,
                           WireApi api)
    : provider(api), home(tmp.path() / home_below), workspace(tmp.path() / workspace_below) {
  // Members are built in declaration order, so the provider already has its base_url() when the
  // home's files are written.
  EXPECT_TRUE(write_scripted_home(home, workspace, provider.base_url(), api));
  std::ofstream(workspace / "notes.txt") << "remember the milk\n";
  // The session's title is asked for beside the turn; it gets its own
  // answer so that the turn's replies stay in order.
  provider.when_body_contains(kTitleRequest, ScriptedReply().text("Files"));
}

std::map<std::string, std::string> ScriptedHome::child_environment() const {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    // Only the first '=' separates, so a value may contain more of them.
    if (eq != std::string_view::npos) out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  out.erase("Y_LORN_HOME");
  out["NO_COLOR"] = "1";
  for (const std::string& kv : env) {
    const auto eq = kv.find('=');
    out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Set last, so an entry in `env` cannot replace it.
  out["Y_LORN_BIN"] = kBrelm;
  return out;
}

std::vector<std::string> ScriptedHome::turn_bodies() const {
  std::vector<std::string> out;
  for (auto& b : provider.bodies()) {
    // Title requests are known only by their text, so a turn whose body contains the same phrase
    // is left out too.
    if (b.find(kTitleRequest) == std::string::npos) out.push_back(b);
  }
  return out;
}

Ran ScriptedHome::run(std::vector<std::string> args, std::optional<std::string> stdin_text) {
  return finish_brelm(start(std::move(args), std::move(stdin_text)), tmp.path());
}

std::vector<std::string> ScriptedHome::command(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"--home", home.string(), "--workspace", workspace.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

pid_t ScriptedHome::start(std::vector<std::string> args, std::optional<std::string> stdin_text) {
  return start_brelm(command(args), tmp.path(), std::move(stdin_text), env);
}

// Can be read while the child still runs, and then holds only what it has written so far.
std::string ScriptedHome::out_so_far() const { return slurp(tmp.path() / "stdout"); }
std::string ScriptedHome::err_so_far() const { return slurp(tmp.path() / "stderr"); }

// Defaulted here because the unique_ptr members need the complete Runtime and AsyncLocalFsFactory,
// which the header only declares.
ScriptedHome::OpenedLog::OpenedLog() = default;
ScriptedHome::OpenedLog::OpenedLog(OpenedLog&&) noexcept = default;
ScriptedHome::OpenedLog::~OpenedLog() = default;

// The shape of the body decides the search: an "input" array is searched for function_call_output
// items and nothing else, otherwise "messages" is searched for tool messages and tool_result
// blocks. The first match wins.
std::string tool_result(const std::string& body, std::string_view call_id) {
  auto request = json::Value::parse(body);
  if (!request || !request->is_object()) return {};
  const auto text_at = [](const json::Value& v, std::string_view key) {
    const json::Value* s = v.find(key);
    // A missing key and a value that is not a string both give "", so a result whose content is an
    // array of blocks reads as empty.
    return s != nullptr && s->is_string() ? s->as_string() : std::string();
  };
  if (const json::Value* input = request->find("input"); input != nullptr && input->is_array()) {
    for (const json::Value& item : input->as_array()) {
      if (text_at(item, "type") == "function_call_output" && text_at(item, "call_id") == call_id) {
        return text_at(item, "output");
      }
    }
    return {};
  }
  const json::Value* messages = request->find("messages");
  if (messages == nullptr || !messages->is_array()) return {};
  for (const json::Value& m : messages->as_array()) {
    if (text_at(m, "role") == "tool" && text_at(m, "tool_call_id") == call_id) return text_at(m, "content");
    const json::Value* content = m.find("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const json::Value& b : content->as_array()) {
      if (text_at(b, "type") == "tool_result" && text_at(b, "tool_use_id") == call_id) {
        return text_at(b, "content");
      }
    }
  }
  return {};
}

std::vector<pid_t> processes_with_argument(const std::string& arg) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string cmdline = slurp(e.path() / "cmdline");  // empty for a zombie
    std::size_t at = 0;
    // Arguments are separated by null bytes and compared whole. "sh\0-c\0x\0" gives the pieces at
    // 0, 3 and 6, then `at` reaches the size, 8, and the loop ends.
    while (at < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', at);
      if (cmdline.substr(at, end - at) == arg) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// The condition is tested before the clock, so one that already holds returns at once. The bound
// is checked only between calls and does not interrupt a `done` that blocks.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_runs_with(const std::string& marker) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    // Joined with spaces, the marker may span arguments or match part of one: "run hello" is found
    // in "brelm run hello ". The calling process is searched as well.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

ScriptedHome::OpenedLog ScriptedHome::open_log() const {
  OpenedLog o;
  const auto logs = session_logs();
  EXPECT_EQ(logs.size(), 1u);
  // EXPECT does not stop the function, so this return guards logs[0]. The caller then gets a null
  // log, which last_turn_end accepts.
  if (logs.size() != 1) return o;
  // The runtime is the first member of OpenedLog and so is destroyed last, after the log and the
  // factory that use it.
  o.rt = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 1});
  o.factory = std::make_unique<persistence::AsyncLocalFsFactory>(
      o.rt->blocking(), persistence::LocalFactoryOptions::from_config(home / "sessions", {}));
  // The file name without .jsonl must be the session's UUID.
  auto id = base::parse_uuid(logs[0].stem().string());
  EXPECT_TRUE(id);
  if (!id) return o;
  auto opened = o.rt->block_on(o.factory->open_log(*id));
  EXPECT_TRUE(opened && *opened) << logs[0];
  if (opened && *opened) o.log = *opened;
  return o;
}

std::optional<std::string> ScriptedHome::OpenedLog::last_turn_end() const {
  std::optional<std::string> reason;
  if (!log) return reason;
  for (const auto& e : log->entries()) {
    // No early exit: each later record replaces the reason, which leaves the last one.
    if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) reason = end->reason;
  }
  return reason;
}

std::vector<fs::path> ScriptedHome::session_logs() const {
  std::vector<fs::path> out;
  // The iterator would throw on a missing folder; a run that made no sessions gives an empty list.
  if (!fs::exists(home / "sessions")) return out;
  for (const auto& e : fs::recursive_directory_iterator(home / "sessions")) {
    if (e.path().extension() == ".jsonl") out.push_back(e.path());
  }
  return out;
}

}  // namespace brelm::testing
