// `brelm stdio` driven by our host (tests/sdk/host.py) as an embedding host
// drives it: one child per test, a scripted provider on loopback, frames
// compared byte for byte where the host reads them.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelm_test_paths.h"
#include "derive/messages.h"
#include "json/value.h"
#include "json/writer.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"
#include "base/sanitizer.h"

namespace brelm::sdk {
namespace {

namespace fs = std::filesystem;
using testing::kBrelm;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::slurp;

int64_t num(const json::Value& v) {
  if (v.is_u64()) return static_cast<int64_t>(v.as_u64());
  return v.as_i64();
}

struct Hosted {
  std::vector<std::string> lines;  // every stdout line, in order
  json::Value vars;                // what the steps kept
  int status = -1;                 // the child's exit status; -N for signal N
  std::string err;                 // the child's stderr
  std::string error;               // a step of the host that failed

  // The reply lines (no "method"), in order.
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.find("\"method\":") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The notifications of `method`, parsed.
  std::vector<json::Value> notes(const std::string& method) const {
    std::vector<json::Value> out;
    for (const std::string& line : lines) {
      auto v = json::Value::parse(line);
      if (!v || !v->is_object()) continue;
      const json::Value* m = v->find("method");
      if (m != nullptr && m->is_string() && m->as_string() == method) out.push_back(*v);
    }
    return out;
  }
  const json::Value& var(const std::string& name) const {
    static const json::Value none;
    const json::Value* v = vars.find(name);
    EXPECT_NE(v, nullptr) << name;
    return v != nullptr ? *v : none;
  }
  // What a failed run shows: its last lines and the end of its stderr.
  std::string story() const {
    std::string out = error + "\n";
    for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
      out += lines[i].substr(0, 400) + "\n";
    }
    return out + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  }
};

// Runs the host with `steps` (JSON text of the steps array) against
// `brelm <home options> <global> stdio`, its standard output a pipe of
// `stdout_pipe` bytes when given (the system's size otherwise), its
// standard input left non-blocking when asked.
Hosted host(ScriptedHome& h, const std::string& steps, std::vector<std::string> global = {},
            std::optional<int> stdout_pipe = std::nullopt, bool nonblocking_stdin = false) {
  json::Array argv{json::Value(std::string(kBrelm))};
  std::vector<std::string> args = h.command({});
  args.insert(args.end(), global.begin(), global.end());
  args.push_back("stdio");
  for (const std::string& a : args) argv.push_back(json::Value(a));
  json::Object env;
  env.insert_or_assign("PATH", json::Value(std::string(std::getenv("PATH"))));
  env.insert_or_assign("HOME", json::Value(h.tmp.path().string()));
  env.insert_or_assign("NO_COLOR", json::Value("1"));
  for (const std::string& kv : h.env) {
    const auto eq = kv.find('=');
    env.insert_or_assign(kv.substr(0, eq), json::Value(kv.substr(eq + 1)));
  }
  // A sanitizer runtime's settings are the build's, not the host's: a
  // report in the child ends it as it would end this process.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) env.insert_or_assign(name, json::Value(std::string(value)));
  }
  const fs::path script = h.tmp.path() / "host-script.json";
  const fs::path out = h.tmp.path() / "host-out.json";
  std::ofstream(script) << R"({"argv":)" << json::to_string(json::Value(std::move(argv)))
                        << R"(,"env":)" << json::to_string(json::Value(std::move(env)))
                        << (stdout_pipe ? R"(,"stdout_pipe":)" + std::to_string(*stdout_pipe) : "")
                        << (nonblocking_stdin ? R"(,"stdin_nonblocking":true)" : "")
                        << R"(,"steps":)" << steps << "}";
  const std::string command = "python3 " BRELM_SOURCE_DIR "/tests/sdk/host.py '" + script.string() +
                              "' '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  Hosted r;
  auto parsed = json::Value::parse(slurp(out));
  EXPECT_TRUE(parsed.ok()) << slurp(out);
  if (!parsed) return r;
  for (const json::Value& line : parsed->find("lines")->as_array()) r.lines.push_back(line.as_string());
  r.vars = *parsed->find("vars");
  r.status = static_cast<int>(num(*parsed->find("status")));
  r.err = parsed->find("stderr")->as_string();
  r.error = parsed->find("error")->as_string();
  return r;
}

std::string frame(const std::string& id, const std::string& method, const std::string& params = "") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

// A step sending `line` and a line feed, as raw text.
std::string send_line(const std::string& line) {
  return R"({"send":)" + json::to_string(json::Value(line + "\n")) + "}";
}

std::string ok(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}
std::string err(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + json::to_string(json::Value(message)) + "}}";
}

// ---- transport and loop -----------------------------------------------------------

// Everything is written at once, then stdin closes: every queued line is
// answered, in order, before the adapter ends.
TEST(SdkStdio, LinesAndFramesAreAnsweredInOrderThroughEndOfInput) {
  ScriptedHome h;
  const std::string request = frame("1", "nope");
  std::string padded = frame("5", "exact");
  padded.append(4194304 - padded.size(), ' ');
  const std::string steps =
      "[" + send_line("") + "," + send_line("   \t") + "," + send_line("{}") + "," +
      send_line("[" + frame("2", "shutdown") + "]") + "," +
      send_line(R"({"jsonrpc":"2.0","id":null,"method":"shutdown"})") + "," +
      send_line(R"({"jsonrpc":"2.0","method":"shutdown"})") + "," +
      send_line(R"({"jsonrpc":"1.0","id":"s","method":"nope"})") + "," +
      R"({"send":")" + R"({\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"crlf\"}\r\n"},)" +
      R"({"send_bytes":[")" + [] {
        std::string hex;
        for (char c : std::string(R"({"jsonrpc":"2.0","id":4,"method":"a)")) {
          char b[3];
          std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
          hex += b;
        }
        return hex;
      }() + R"(fffe","62227d0a"]},)" +
      R"({"send_bytes":[{"repeat":"x","count":4194305},"0a"]},)" + send_line(request) + "," +
      send_line(padded) + "," + R"({"send":)" + json::to_string(json::Value(frame("6", "last"))) +
      R"(},{"close":true},{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      err("null", -32700, "parse error: missing field `jsonrpc`"),
      err("null", -32700,
          "parse error: batches are not supported: send each request as a JSON object on a line of its own"),
      err("\"s\"", -32601, "method not found: nope"),
      err("3", -32601, "method not found: crlf"),
      err("4", -32601, "method not found: a\xEF\xBF\xBD\xEF\xBF\xBD" "b"),
      err("null", -32700, "stdin line exceeded 4194304 bytes without a newline \xE2\x80\x94 skipped"),
      err("1", -32601, "method not found: nope"),
      err("5", -32601, "method not found: exact"),
      err("6", -32601, "method not found: last"),
  };
  EXPECT_EQ(r.lines, want);
}

// `shutdown` with an id is answered, then the adapter ends with lines still
// unread and stdin open; without an id it changes nothing.
TEST(SdkStdio, ShutdownWithAnIdEndsTheAdapterAfterItsReply) {
  ScriptedHome h;
  const std::string steps = "[" + send_line(R"({"jsonrpc":"2.0","method":"shutdown"})") + "," +
                            send_line(R"({"jsonrpc":"x","id":7,"method":"shutdown","params":[1]})" "\n" +
                                      frame("8", "nope")) +
                            R"(,{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "info"});
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{ok("7", "{}")});
  EXPECT_NE(r.err.find("sdk stdio: shutdown requested -- exiting"), std::string::npos) << r.err;
}


// A host whose runtime left the pipe on the adapter's stdin non-blocking
// is served as any other: the adapter waits for each line, and ends at
// the end of its input.
TEST(SdkStdio, ANonBlockingStdinIsReadAsABlockingOne) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().text("hello"));
  const std::string steps =
      "[" + send_line(frame("1", "initialize", R"({"cwd":"","provider":"","model":""})")) +
      R"(,{"reply":1},)" +
      R"({"send":{"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"session_id":"nb","content_blocks":[{"type":"text","text":"hi"}]}}},)" +
      R"({"reply":2},{"wait":{"method":"session.event","params":{"session_id":"nb","event":{"type":"turn-end"}}}},)" +
      send_line(frame("3", "nope")) + R"(,{"reply":3,"as":"last"},{"close":true},{"exit":true}])";
  const Hosted r = host(h, steps, {}, std::nullopt, /*nonblocking_stdin=*/true);
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::to_string(r.var("last")),
            R"({"error":{"code":-32601,"message":"method not found: nope"},"id":3,"jsonrpc":"2.0"})");
  for (const std::string& line : r.lines) EXPECT_EQ(line.find("stdin read error"), std::string::npos) << line;
}

// A standard output that takes no write (a full disk: /dev/full) is no
// host that left: the adapter ends with an error status and says why on
// standard error. A file that takes them is the control.
TEST(SdkStdio, AStdoutThatCannotBeWrittenEndsTheAdapterWithAnError) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "/dev/full" : "a file");
    ScriptedHome h;
    const fs::path in = h.tmp.path() / "in.jsonl";
    const fs::path out = h.tmp.path() / "out.jsonl";
    const fs::path errors = h.tmp.path() / "err.txt";
    std::ofstream(in) << frame("1", "session/list") << "\n";
    const std::vector<std::string> args = h.command({"stdio"});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = ::open(full ? "/dev/full" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0) ::_exit(126);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      testing::exec_brelm(args, h.env);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    const std::string err_text = slurp(errors);
    if (full) {
      EXPECT_EQ(WEXITSTATUS(wstatus), 1) << err_text;
      EXPECT_NE(err_text.find("standard output cannot be written: No space left on device"), std::string::npos)
          << err_text;
    } else {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0) << err_text;
      EXPECT_EQ(slurp(out), ok("1", R"({"items":[]})") + "\n");
    }
  }
}

// ---- dispatcher --------------------------------------------------------------------

// One request per row, answered in order (no session exists).
TEST(SdkStdio, MethodsAnswerTheirParamsErrorsAndEmptyResults) {
  ScriptedHome h;
  struct Row {
    std::string method;
    std::string params;  // "" for none
    std::string reply;   // the result or error after "id":N,
  };
  const std::string abs_msg =
      " (relative paths anchor unpredictably to the server's launch directory)";
  // A folder that is not there, and a file, are no folder to work in (the
  // first write would make the one); the workspace is.
  const std::string missing = (h.tmp.path() / "gone" / "deeper").string();
  const std::string file = (h.tmp.path() / "a-file").string();
  std::ofstream(file) << "x";
  const std::string folder = h.workspace.string();
  const std::vector<Row> rows = {
      {"initialize", R"({"cwd":")" + missing + R"(","provider":"","model":""})",
       R"("error":{"code":-32602,"message":"initialize: cwd is not an existing folder: )" + missing + "\"}"},
      {"initialize", R"({"cwd":")" + file + R"(","provider":"","model":""})",
       R"("error":{"code":-32602,"message":"initialize: cwd is not an existing folder: )" + file + "\"}"},
      {"initialize", R"({"cwd":")" + folder + R"(","provider":"","model":""})",
       R"("result":{"server_info":{"name":"y-lorn-sdk-runtime","version":"0.3.0"}})"},
      {"session/List", "", R"("error":{"code":-32601,"message":"method not found: session/List"})"},
      {"session/list ", "", R"("error":{"code":-32601,"message":"method not found: session/list "})"},
      {"initialize", "",
       R"("error":{"code":-32602,"message":"invalid initialize params: invalid type: null, expected struct InitializeParams"})"},
      {"initialize", R"({"cwd":"","model":"m"})",
       R"("error":{"code":-32602,"message":"invalid initialize params: missing field `provider`"})"},
      {"initialize", R"({"cwd":"a/b","provider":"","model":""})",
       R"("error":{"code":-32602,"message":"cwd must be an absolute path: a/b)" + abs_msg + "\"}"},
      {"initialize", R"({"cwd":"","provider":"scripted-api","model":"  "})",
       R"x("error":{"code":-32602,"message":"initialize: provider and model must both be set (or both empty to use the server default)"})x"},
      {"initialize", R"({"cwd":"","provider":" nope ","model":"m"})",
       R"("error":{"code":-32602,"message":"initialize: no adapter registered for provider 'nope'"})"},
      // A route of the catalogue without its key says what it needs.
      {"initialize", R"({"cwd":"","provider":"openai-api","model":"gpt-4o"})",
       R"("error":{"code":-32602,"message":"initialize: route 'openai-api' is not live: set OPENAI_API_API_KEY"})"},
      {"initialize", R"(["","","",null,null])",
       R"("result":{"server_info":{"name":"y-lorn-sdk-runtime","version":"0.3.0"}})"},
      {"initialize", R"(["","",""])",
       R"("error":{"code":-32602,"message":"invalid initialize params: invalid length 3, expected struct InitializeParams with 5 elements"})"},
      {"session/cancel", "null",
       R"("error":{"code":-32602,"message":"invalid session/cancel params: invalid type: null, expected struct CancelParams"})"},
      {"session/cancel", R"({"session_id":"cold"})",
       R"("error":{"code":-32000,"message":"session not found"})"},
      {"session/prompt", "",
       R"("error":{"code":-32602,"message":"invalid session/prompt params: invalid type: null, expected struct SessionPromptParams"})"},
      {"session/prompt", R"(["s1"])",
       R"("error":{"code":-32602,"message":"invalid session/prompt params: invalid length 1, expected struct SessionPromptParams with 2 elements"})"},
      // A member that does not read is named.
      {"session/prompt", R"({"session_id":5,"content_blocks":[]})",
       R"("error":{"code":-32602,"message":"invalid session/prompt params: member `session_id`: invalid type: integer `5`, expected a string"})"},
      {"session/prompt", R"({"session_id":"s","content_blocks":[{"type":"text","text":"a"},{"type":"text","text":5}]})",
       R"("error":{"code":-32602,"message":"invalid session/prompt params: member `content_blocks[1].text`: invalid type: integer `5`, expected a string"})"},
      {"initialize", R"({"cwd":"","provider":"","model":"","max_tokens":-1})",
       R"("error":{"code":-32602,"message":"invalid initialize params: member `max_tokens`: invalid value: integer `-1`, expected u64"})"},
      {"session/search", R"({"query":"x","limit":1.5})",
       R"("error":{"code":-32602,"message":"gateway/bad-request: invalid args: member `limit`: invalid type: floating point `1.5`, expected u32"})"},
      {"session/page", R"({"session_id":"s","direction":"sideways"})",
       R"("error":{"code":-32602,"message":"gateway/bad-request: invalid args: member `direction`: unknown variant `sideways`, expected `backward` or `forward`"})"},
      {"session/cancel", R"({"session_id":["s"]})",
       R"("error":{"code":-32602,"message":"invalid session/cancel params: member `session_id`: invalid type: sequence, expected a string"})"},
      {"session/approve", R"({"approval_id":"a","decision":true})",
       R"("error":{"code":-32602,"message":"invalid approve params: member `decision`: data did not match any variant of untagged enum ApproveDecision"})"},
      {"session/approve", R"({"approval_id":"a","decision":"allow"})",
       R"("error":{"code":-32603,"message":"unknown approval id: a"})"},
      {"session/answer-question", R"({"question_id":"q"})",
       R"("error":{"code":-32602,"message":"invalid answer-question params: missing field `answer`"})"},
      {"session/answer-question", R"(["q",null])",
       R"("error":{"code":-32603,"message":"unknown question id: q"})"},
      {"session/search", "",
       R"("error":{"code":-32602,"message":"gateway/bad-request: invalid args: invalid type: null, expected struct SessionSearchRequest"})"},
      {"session/rewind", "null",
       R"("error":{"code":-32602,"message":"gateway/bad-request: invalid args: invalid type: null, expected struct SessionRewindRequest"})"},
      {"session/list", "", R"("result":{"items":[]})"},
      {"session/list", R"({"cursor":"x"})", R"("result":{"items":[]})"},
      {"session/search", R"({"query":"x"})", R"("result":{"has_more":false,"items":[]})"},
      {"session/page", R"({"session_id":"nobody"})",
       R"("error":{"code":-32603,"message":"session/not-found: session not found"})"},
      {"session/rewind", R"({"session_id":"nobody","at_seq":0})",
       R"("error":{"code":-32603,"message":"session/not-found: session not found"})"},
      {"session/select-model", R"({"session_id":"nobody","provider":"p","model":"m"})",
       R"("error":{"code":-32603,"message":"session/not-found: session not found"})"},
      {"shutdown", "[1]", R"("result":{})"},
  };
  std::string steps = "[";
  std::vector<std::string> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    steps += send_line(frame(id, rows[i].method, rows[i].params)) + ",";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + id + "," + rows[i].reply + "}");
  }
  steps += R"({"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.lines[i], want[i]) << rows[i].method;
  EXPECT_FALSE(fs::exists(missing));
}

// The model checks of initialize: a model the route does not offer, and
// the catalogue with any params at all.
TEST(SdkStdio, InitializeRefusesAModelTheRouteLacksAndTheCatalogueIgnoresParams) {
  ScriptedHome h;
  const std::string steps =
      "[" + send_line(frame("1", "initialize", R"({"cwd":"","provider":"scripted-api","model":"zz"})")) +
      "," + send_line(frame("2", "llm/models/list", R"("junk")")) + "," +
      send_line(frame("3", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_TRUE(r.lines[0].starts_with(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"initialize: model not available: )"))
      << r.lines[0];
  auto catalogue = json::Value::parse(r.lines[1]);
  ASSERT_TRUE(catalogue.ok());
  const json::Value* result = catalogue->find("result");
  ASSERT_NE(result, nullptr) << r.lines[1];
  EXPECT_EQ(json::to_string(*result->find("routable_providers")), R"(["scripted-api"])");
  EXPECT_EQ(json::to_string(*result->find("default")),
            R"({"model":"m","provider":"scripted-api","reasoning_effort":null})");
}

// ---- sessions ----------------------------------------------------------------------

std::string wait_event(const std::string& session, const std::string& subset) {
  return R"({"wait":{"method":"session.event","params":{"session_id":")" + session +
         R"(","event":)" + subset + "}}}";
}
std::string turn_end(const std::string& session) {
  return wait_event(session, R"({"type":"turn-end"})");
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The value of `field` in the first record of `type` of a log file that
// holds `also`.
std::string field_of_record(const fs::path& log, const std::string& type, const std::string& also,
                            const std::string& field) {
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("type":")" + type + "\"") == std::string::npos) continue;
    if (line.find(also) == std::string::npos) continue;
    auto v = json::Value::parse(line);
    if (!v) continue;
    const json::Value* f = v->find(field);
    if (f != nullptr && f->is_string()) return f->as_string();
  }
  return {};
}

// A host's session from its first prompt to its continuation by a second
// adapter: notifications, approvals, an answered question, the log under
// the id's UUID, and a log another process holds.
TEST(SdkStdio, APromptCreatesTheHostsSessionWhichAnotherAdapterContinues) {
  ScriptedHome h;
  const fs::path link = h.tmp.path() / "ws-link";
  fs::create_directory_symlink(h.workspace, link);
  const fs::path secret = h.home / ".credentials.yaml";
  std::ofstream(secret) << "";
  ::chmod(secret.c_str(), 0600);
  const std::string read_secret = R"({"file_path":")" + secret.string() + R"("})";
  h.provider.enqueue(ScriptedReply().text("hi there"));
  for (int i = 0; i < 3; ++i) {
    h.provider.enqueue(ScriptedReply().tool_call("r" + std::to_string(i), "read", {read_secret}));
    h.provider.enqueue(ScriptedReply().text("read " + std::to_string(i)));
  }
  h.provider.enqueue(ScriptedReply().tool_call(
      "q", "ask_user_question", {R"({"questions":[{"id":"q1","question":"Which colour?"}]})"}));
  h.provider.enqueue(ScriptedReply().text("noted"));

  auto prompt = [](int id, const std::string& text) {
    return R"({"send":{"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/prompt","params":{"session_id":"my-session","content_blocks":[{"type":"text","text":")" +
           text + R"("}]}}})";
  };
  auto await_approval = [](const std::string& var) {
    return R"({"wait":{"method":"session.event","params":{"session_id":"my-session","event":{"data":{"approval_request":{}}}}},"capture":{")" +
           var + R"(":["params","event","data","approval_request","approval_id"],")" + var +
           R"(_place":["params","event","data","approval_request","kept_place"]}})";
  };
  auto decide = [](int id, const std::string& var, const std::string& decision) {
    return R"({"send":{"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/approve","params":{"approval_id":"${)" + var + R"(}","decision":)" +
           decision + "}}}";
  };
  const std::string steps =
      "[" + send_line(frame("1", "initialize", R"({"cwd":")" + link.string() +
                                                   R"(","provider":"scripted-api","model":"m"})")) +
      R"(,{"reply":1,"as":"init"},)" + prompt(2, "hello") + R"(,{"reply":2,"as":"prompted"},)" +
      R"({"wait":{"method":"session.status","params":{"session_id":"my-session","status":"running"}}},)" +
      turn_end("my-session") + "," +
      // Allowed, then decided again.
      prompt(3, "read it") + "," + await_approval("a1") + "," + decide(4, "a1", R"("allow")") +
      R"(,{"reply":4,"as":"allowed"},)" + decide(5, "a1", R"({"deny":"late"})") +
      R"(,{"reply":5,"as":"again"},)" + turn_end("my-session") + "," +
      // Denied with a reason, then by an unexpected word.
      prompt(6, "read it") + "," + await_approval("a2") + "," +
      decide(7, "a2", R"({"deny":"not now","other":1})") + R"(,{"reply":7},)" + turn_end("my-session") +
      "," + prompt(8, "read it") + "," + await_approval("a3") + "," + decide(9, "a3", R"("Allow")") +
      R"(,{"reply":9},)" + turn_end("my-session") + "," +
      // A question, answered.
      prompt(10, "ask me") + "," +
      R"({"wait":{"method":"session.event","params":{"event":{"data":{"user_question":{}}}}},"capture":{"qid":["params","event","data","user_question","question_id"]}},)" +
      R"({"send":{"jsonrpc":"2.0","id":11,"method":"session/answer-question","params":{"question_id":"${qid}","answer":{"answers":[{"id":"q1","selected":["blue"]}]}}}},)" +
      R"({"reply":11,"as":"answered"},)" + turn_end("my-session") + "," +
      R"({"wait":{"method":"session.status","params":{"session_id":"my-session","status":"idle"}}},)" +
      send_line(frame("12", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "debug"});
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0);
  // Standard output carries frames only, whatever the log says.
  EXPECT_NE(r.err.find("DEBUG"), std::string::npos);
  for (const std::string& line : r.lines) {
    EXPECT_TRUE(line.starts_with(R"({"jsonrpc":"2.0",)")) << line;
  }
  EXPECT_EQ(json::to_string(*r.var("init").find("result")),
            R"({"server_info":{"name":"y-lorn-sdk-runtime","version":"0.3.0"}})");
  const std::string message_id = r.var("prompted").find("result")->find("message_id")->as_string();
  EXPECT_EQ(message_id.size(), 36u);
  EXPECT_EQ(message_id[14], '4');
  EXPECT_EQ(json::to_string(r.var("allowed")), R"({"id":4,"jsonrpc":"2.0","result":{"accepted":true}})");
  EXPECT_EQ(json::to_string(*r.var("again").find("error")),
            R"({"code":-32603,"message":"duplicate decision for approval: )" +
                r.var("a1").as_string() + "\"}");
  // The request tells the host what the read reaches.
  EXPECT_EQ(r.var("a1_place").as_string(), secret.string() + " is one of brelm's own files (its keys, settings and sessions)");
  EXPECT_EQ(json::to_string(r.var("answered")), R"({"id":11,"jsonrpc":"2.0","result":{"accepted":true}})");
  // The first turn's events, in order, each with a process-wide seq. The
  // model list fetched at start-up is told to every session whenever the
  // fetch ends, before the first turn or inside it: not one of its events.
  std::vector<std::string> first_turn;
  uint64_t last_seq = 0;
  for (const json::Value& note : r.notes("session.event")) {
    const json::Value& event = *note.find("params")->find("event");
    EXPECT_GT(num(*event.find("seq")), static_cast<int64_t>(last_seq));
    last_seq = static_cast<uint64_t>(num(*event.find("seq")));
    const std::string type = event.find("type")->as_string();
    if (type == "llm-models-updated") continue;
    if (first_turn.empty() || first_turn.back() != "turn-end") first_turn.push_back(type);
  }
  // One set of forwarders however often the session is prompted: each of
  // the five turns starts once.
  size_t starts = 0;
  for (const json::Value& note : r.notes("session.event")) {
    starts += note.find("params")->find("event")->find("type")->as_string() == "turn-start" ? 1 : 0;
  }
  EXPECT_EQ(starts, 5u);
  ASSERT_FALSE(first_turn.empty());
  EXPECT_EQ(first_turn.front(), "turn-start");
  EXPECT_EQ(first_turn.back(), "turn-end");

  // What the model saw of each decision.
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 9u);
  EXPECT_EQ(bodies[2].find("approval denied"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[4].find("not now"), std::string::npos) << bodies[4];
  EXPECT_NE(bodies[6].find("unexpected decision: Allow"), std::string::npos) << bodies[6];
  EXPECT_NE(bodies[8].find("blue"), std::string::npos) << bodies[8];

  // The log: under the id's UUID, with one session_init of an SDK client in
  // the real path of the working directory.
  std::vector<fs::path> logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].stem().string(), server::session_uuid("my-session").to_string());
  std::string text = slurp(logs[0]);
  EXPECT_EQ(count(text, R"("type":"session_init")"), 1u);
  EXPECT_NE(text.find(R"("cwd":")" + fs::canonical(h.workspace).string() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("client_kind":"sdk")"), std::string::npos);
  EXPECT_NE(text.find(R"("type":"model_selection")"), std::string::npos);

  // A second adapter continues the session from its log.
  h.provider.enqueue(ScriptedReply().text("welcome back"));
  const Hosted again = host(h, "[" + prompt(1, "again") + R"(,{"reply":1,"as":"p"},)" +
                                   turn_end("my-session") + "," + send_line(frame("2", "shutdown")) +
                                   R"(,{"exit":true}])");
  ASSERT_EQ(again.error, "") << again.err;
  EXPECT_NE(again.var("p").find("result"), nullptr);
  logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  text = slurp(logs[0]);
  EXPECT_EQ(count(text, R"("type":"session_init")"), 1u);
  EXPECT_NE(h.turn_bodies().back().find("hi there"), std::string::npos);

  // A log another process holds: busy, and nothing is created.
  const fs::path lock = logs[0].string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const Hosted busy = host(h, "[" + prompt(1, "again") + R"(,{"reply":1,"as":"p"},)" +
                                  send_line(frame("2", "shutdown")) + R"(,{"exit":true}])");
  ::close(fd);
  ASSERT_EQ(busy.error, "") << busy.err;
  EXPECT_EQ(json::to_string(*busy.var("p").find("error")),
            R"({"code":-32603,"message":"session is held by another Y-Lorn process — close that app (or wait for its idle eviction) before resuming the session here"})");
  EXPECT_EQ(h.session_logs().size(), 1u);
}

std::string prompt_step(int id, const std::string& session, const std::string& text) {
  return R"({"send":{"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/prompt","params":{"session_id":")" + session +
         R"(","content_blocks":[{"type":"text","text":")" + text + R"("}]}}})";
}

const json::Value& result_of(const Hosted& r, const std::string& var) {
  const json::Value* result = r.var(var).find("result");
  static const json::Value none;
  EXPECT_NE(result, nullptr) << json::to_string(r.var(var));
  return result != nullptr ? *result : none;
}

// The session ids of every notification of `method` that names one.
std::set<std::string> session_ids_of(const Hosted& r, const std::string& method) {
  std::set<std::string> ids;
  for (const json::Value& note : r.notes(method)) {
    if (const json::Value* id = note.find("params")->find("session_id")) ids.insert(id->as_string());
  }
  return ids;
}

// A host's session named by another spelling of its UUID (or, for an id
// that is no UUID, by its log's UUID) is the same session in every
// method: the other spelling prompts and cancels it, and its events carry
// the id it was created under, in the adapter that created it and in a
// later one where the other spelling brings it up first.
TEST(SdkStdio, EverySpellingOfASessionsUuidNamesTheSameSession) {
  struct Row {
    std::string created;  // the id the host created the session under
    std::string other;    // another spelling of the same session
  };
  const std::string lower = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  const std::vector<Row> rows = {
      {lower, "6F9619FF-8B86-D011-B42D-00CF4FC964FF"},
      {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", "urn:uuid:" + lower},
      {"{" + lower + "}", "6f9619ff8b86d011b42d00cf4fc964ff"},
      {"my-session", server::session_uuid("my-session").to_string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.created + " / " + row.other);
    ScriptedHome h;
    testing::answer_titles(h, 1);
    h.provider.enqueue(ScriptedReply().text("one"));
    h.provider.enqueue(ScriptedReply().text("two"));
    const std::string created = json::to_string(json::Value(row.created));
    const std::string other = json::to_string(json::Value(row.other));
    auto prompt = [](int id, const std::string& session, const std::string& text) {
      return send_line(frame(std::to_string(id), "session/prompt",
                             R"({"session_id":)" + session + R"(,"content_blocks":[{"type":"text","text":")" +
                                 text + R"("}]})"));
    };
    auto ended = [](const std::string& session, int turn) {
      return R"({"wait":{"method":"session.event","params":{"session_id":)" + session +
             R"(,"event":{"type":"turn-end","data":{"turn":)" + std::to_string(turn) + "}}}}}";
    };
    const Hosted first = host(h, "[" + prompt(1, created, "one") + R"(,{"reply":1},)" + ended(created, 1) +
                                     "," + prompt(2, other, "two") + R"(,{"reply":2,"as":"p2"},)" +
                                     ended(other, 2) + "," + send_line(frame("3", "shutdown")) +
                                     R"(,{"exit":true}])");
    ASSERT_EQ(first.error, "") << first.story();
    EXPECT_NE(first.var("p2").find("result"), nullptr) << json::to_string(first.var("p2"));
    // Each turn's notifications name the session as its prompt did (the
    // host waited for the second turn's end under the other spelling).
    EXPECT_EQ(session_ids_of(first, "session.event"), (std::set<std::string>{row.created, row.other}));

    // A later adapter: the other spelling brings the session up, and its
    // events carry that spelling; the turn it starts is cancelled by
    // either name; a search by the other spelling finds it.
    h.provider.enqueue(ScriptedReply().text("thinking").stall());
    const Hosted again = host(
        h, "[" + prompt(1, other, "three") + R"(,{"reply":1,"as":"p1"},)" +
               R"({"wait":{"method":"session.event","params":{"session_id":)" + other +
               R"(,"event":{"data":{"delta":"thinking"}}}}},)" +
               send_line(frame("2", "session/cancel", R"({"session_id":)" + other + "}")) +
               R"(,{"reply":2,"as":"cancel"},)" + ended(other, 3) + "," +
               send_line(frame("3", "session/cancel", R"({"session_id":)" + created + "}")) +
               R"(,{"reply":3,"as":"again"},)" + send_line(frame("4", "session/list")) +
               R"(,{"reply":4,"as":"list"},)" +
               send_line(frame("6", "session/search", R"({"query":)" + other + "}")) +
               R"(,{"reply":6,"as":"search"},)" + send_line(frame("5", "shutdown")) + R"(,{"exit":true}])");
    ASSERT_EQ(again.error, "") << again.story();
    EXPECT_NE(again.var("p1").find("result"), nullptr) << json::to_string(again.var("p1"));
    EXPECT_EQ(json::to_string(*again.var("cancel").find("result")), R"({"cancelled":true})");
    EXPECT_EQ(json::to_string(*again.var("again").find("result")), R"({"cancelled":true})");
    EXPECT_EQ(session_ids_of(again, "session.event"), std::set<std::string>{row.other});
    EXPECT_EQ(session_ids_of(again, "session.status"), std::set<std::string>{row.other});
    const json::Array& items = again.var("list").find("result")->find("items")->as_array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].find("session_id")->as_string(), row.created);
    const json::Array& found = again.var("search").find("result")->find("items")->as_array();
    ASSERT_EQ(found.size(), 1u) << json::to_string(again.var("search"));
    EXPECT_EQ(found[0].find("session_id")->as_string(), row.created);
    ASSERT_EQ(h.session_logs().size(), 1u);
    EXPECT_EQ(field_of_record(h.session_logs()[0], "turn_end", R"("turn":3)", "reason"), "interrupted");
  }
}

// A host's session is listed and found by the host's id in a later
// adapter, though no listing ran while it was live: its log keeps the id.
TEST(SdkStdio, ALaterAdapterListsAndFindsTheHostsSessionByItsId) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().text("noted"));
  const Hosted first = host(h, "[" + prompt_step(1, "host-id-7", "remember this") + R"(,{"reply":1},)" +
                                   turn_end("host-id-7") + "," + send_line(frame("2", "shutdown")) +
                                   R"(,{"exit":true}])");
  ASSERT_EQ(first.error, "") << first.story();
  ASSERT_EQ(h.session_logs().size(), 1u);
  EXPECT_EQ(field_of_record(h.session_logs()[0], "session_init", "", "original_id"), "host-id-7");
  const Hosted later = host(
      h, "[" + send_line(frame("1", "session/list")) + R"(,{"reply":1,"as":"list"},)" +
             send_line(frame("2", "session/search", R"({"query":"host-id-7"})")) + R"(,{"reply":2,"as":"by_id"},)" +
             send_line(frame("3", "session/search", R"({"query":"remember"})")) + R"(,{"reply":3,"as":"by_text"},)" +
             send_line(frame("4", "shutdown")) + R"(,{"exit":true}])");
  ASSERT_EQ(later.error, "") << later.story();
  for (const char* var : {"list", "by_id", "by_text"}) {
    SCOPED_TRACE(var);
    const json::Array& items = later.var(var).find("result")->find("items")->as_array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].find("session_id")->as_string(), "host-id-7");
  }
}

// Listing, search pages, history pages both ways, rewind's limits, cancel
// and model selection on sessions the host made.
TEST(SdkStdio, SessionsAreListedSearchedPagedRewoundAndGivenModels) {
  ScriptedHome h;
  testing::answer_titles(h, 45);
  std::string steps = "[" + send_line(frame("1", "initialize",
                                            R"({"cwd":"","provider":"scripted-api","model":"m"})")) +
                      R"(,{"reply":1},)";
  for (int i = 0; i < 45; ++i) {
    h.provider.enqueue(ScriptedReply().text("ok"));
    const std::string id = (i < 10 ? "s-0" : "s-") + std::to_string(i);
    steps += prompt_step(100 + i, id, "hi") + ",";
  }
  for (int i = 0; i < 45; ++i) {
    const std::string id = (i < 10 ? "s-0" : "s-") + std::to_string(i);
    steps += turn_end(id) + ",";
  }
  const std::string settings = (h.home / "settings.yaml").string();
  steps += send_line(frame("2", "session/list")) + R"(,{"reply":2,"as":"list"},)" +
           send_line(frame("3", "session/search", R"({"query":"s-"})")) +
           R"(,{"reply":3,"as":"p1","capture":{"c1":["result","next_cursor"]}},)" +
           R"({"send":{"jsonrpc":"2.0","id":4,"method":"session/search","params":{"query":"s-","cursor":"${c1}"}}},)" +
           R"({"reply":4,"as":"p2","capture":{"c2":["result","next_cursor"]}},)" +
           R"({"send":{"jsonrpc":"2.0","id":5,"method":"session/search","params":{"query":"s-","cursor":"${c2}"}}},)" +
           R"({"reply":5,"as":"p3"},)" +
           // History pages: the newest entry, then forward from the start.
           send_line(frame("6", "session/page", R"({"session_id":"s-00","limit":1})")) +
           R"(,{"reply":6,"as":"newest","capture":{"head":["result","next_cursor"]}},)" +
           send_line(frame("7", "session/page", R"({"session_id":"s-00","direction":"forward","limit":2})")) +
           R"(,{"reply":7,"as":"fwd1","capture":{"f1":["result","next_cursor"]}},)" +
           R"({"send":{"jsonrpc":"2.0","id":8,"method":"session/page","params":{"session_id":"s-00","direction":"forward","anchor_seq":"${f1}"}}},)" +
           R"({"reply":8,"as":"fwd2"},)" +
           // Rewind: past the head, at the head, then everything.
           send_line(frame("9", "session/rewind", R"({"session_id":"s-00","at_seq":999999})")) +
           R"(,{"reply":9,"as":"beyond"},)" +
           R"({"send":{"jsonrpc":"2.0","id":10,"method":"session/rewind","params":{"session_id":"s-00","at_seq":"${head}"}}},)" +
           R"({"reply":10,"as":"at_head"},)" +
           send_line(frame("11", "session/rewind", R"({"session_id":"s-00","at_seq":0})")) +
           R"(,{"reply":11,"as":"all"},)" +
           send_line(frame("12", "session/cancel", R"({"session_id":"s-01"})")) +
           R"(,{"reply":12,"as":"cancel"},)" +
           // Model selection: for the session only, then also the default.
           R"({"read_file":")" + settings + R"(","as":"settings0"},)" +
           send_line(frame("13", "session/select-model",
                           R"({"session_id":"s-02","provider":"scripted-api","model":"m"})")) +
           R"(,{"reply":13,"as":"selected"},)" + R"({"read_file":")" + settings +
           R"(","as":"settings1"},)" +
           send_line(frame("14", "session/select-model",
                           R"({"session_id":"s-02","provider":"scripted-api","model":"m","persist_default":null})")) +
           R"(,{"reply":14},)" + R"({"read_file":")" + settings + R"(","as":"settings2"},)" +
           send_line(frame("15", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();

  EXPECT_EQ(result_of(r, "list").find("items")->as_array().size(), 45u);
  struct Page {
    const char* var;
    size_t items;
    bool more;
  };
  std::vector<std::string> seen;
  for (const Page& p : {Page{"p1", 20, true}, Page{"p2", 20, true}, Page{"p3", 5, false}}) {
    const json::Value& page = result_of(r, p.var);
    ASSERT_EQ(page.find("items")->as_array().size(), p.items) << p.var;
    EXPECT_EQ(page.find("has_more")->as_bool(), p.more) << p.var;
    EXPECT_EQ(page.find("next_cursor") != nullptr, p.more) << p.var;
    for (const json::Value& item : page.find("items")->as_array()) {
      seen.push_back(item.find("session_id")->as_string());
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 45u);

  const json::Value& newest = result_of(r, "newest");
  EXPECT_EQ(newest.find("header")->find("id")->as_string(), "s-00");
  EXPECT_EQ(newest.find("has_more")->as_bool(), true);
  const int64_t head = num(r.var("head"));
  const json::Value& fwd1 = result_of(r, "fwd1");
  const json::Value& fwd2 = result_of(r, "fwd2");
  EXPECT_EQ(fwd1.find("has_more")->as_bool(), true);
  EXPECT_EQ(fwd2.find("has_more")->as_bool(), false);
  EXPECT_EQ(num(*fwd2.find("next_cursor")), head);
  for (const json::Value& record : fwd2.find("records")->as_array()) {
    EXPECT_GT(num(*record.find("seq")), num(r.var("f1")));
  }

  EXPECT_EQ(json::to_string(*r.var("beyond").find("error")),
            R"({"code":-32602,"message":"gateway/bad-request: at_seq 999999 is beyond the session head ()" +
                std::to_string(head) + R"(); the rewind prefix must exist"})");
  EXPECT_EQ(json::to_string(result_of(r, "at_head")),
            R"({"at_seq":)" + std::to_string(head) + R"(,"rewound_count":0,"session_id":"s-00"})");
  EXPECT_GT(num(*result_of(r, "all").find("rewound_count")), 0);
  EXPECT_EQ(json::to_string(result_of(r, "cancel")), R"({"cancelled":true})");
  EXPECT_EQ(json::to_string(result_of(r, "selected")),
            R"({"selected":{"model":"m","provider":"scripted-api"}})");
  EXPECT_EQ(r.var("settings1").as_string(), r.var("settings0").as_string());
  EXPECT_NE(r.var("settings2").as_string(), r.var("settings0").as_string());
  EXPECT_NE(r.var("settings2").as_string().find("default"), std::string::npos)
      << r.var("settings2").as_string();
}

// A subagent's child is found by the sync pass: announced once, and its
// turn's end reported before its turn-end event.
TEST(SdkStdio, ASubagentIsAnnouncedAndItsEndReportedBeforeItsTurnEnd) {
  ScriptedHome h;
  // Both sessions' title requests hold the child's prompt too: theirs
  // are matched first.
  testing::answer_titles(h, 2);
  // The parent waits for its child, so the child's request is the first
  // to hold its prompt outside a title request.
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "subagent",
      {R"({"prompt":"count the notes","description":"counter","run_in_background":false})"}));
  h.provider.when_body_contains("count the notes", ScriptedReply().text("one note"));
  h.provider.enqueue(ScriptedReply().text("There is one note."));
  const std::string steps =
      "[" + send_line(frame("1", "initialize", R"({"cwd":"","provider":"scripted-api","model":"m"})")) +
      R"(,{"reply":1},)" + prompt_step(2, "parent", "delegate the count") + R"(,{"reply":2},)" +
      R"({"wait":{"method":"subagent.started","params":{"parent":"parent"}},"as":"started","capture":{"child":["params","child","session_id"]}},)" +
      R"({"wait":{"method":"subagent.finished"},"as":"finished"},)" + turn_end("parent") + "," +
      send_line(frame("3", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  const std::string child = r.var("child").as_string();
  EXPECT_EQ(json::to_string(*r.var("finished").find("params")),
            R"({"agent_id":")" + child + R"(","child":")" + child +
                R"(","last_assistant_message":"one note","parent":"parent","provider":"in-process","status":"ok","stop_reason":"completed"})");
  EXPECT_EQ(r.notes("subagent.started").size(), 1u);
  // subagent.finished precedes the child's turn-end event.
  size_t finished_at = 0, child_end_at = 0;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    if (r.lines[i].find(R"("method":"subagent.finished")") != std::string::npos) finished_at = i;
    if (r.lines[i].find(R"("session_id":")" + child + "\"") != std::string::npos &&
        r.lines[i].find(R"("type":"turn-end")") != std::string::npos) {
      child_end_at = i;
    }
  }
  EXPECT_GT(finished_at, 0u);
  EXPECT_GT(child_end_at, finished_at);
}

// A host that stops reading gets every reply once it reads again; SIGTERM
// ends the adapter through the orderly stop.
TEST(SdkStdio, APausedHostGetsEveryReplyAndSigtermStopsTheAdapter) {
  ScriptedHome h;
  const std::string name(1000, 'm');
  std::string steps = R"([{"pause_reading":true},)";
  std::string batch;
  for (int i = 1; i <= 1500; ++i) batch += frame(std::to_string(i), name) + "\n";
  steps += R"({"send":)" + json::to_string(json::Value(batch)) + "}," +
           R"({"sleep":1},{"resume_reading":true},{"reply":1500},{"signal":"TERM"},{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "info"});
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1500u);
  for (int i = 1; i <= 1500; ++i) {
    EXPECT_EQ(r.lines[i - 1], err(std::to_string(i), -32601, "method not found: " + name));
  }
  EXPECT_NE(r.err.find("shutdown signal received -- stopping SDK stdio adapter"), std::string::npos)
      << r.err;
}

// A host that pauses reading while the adapter stops, and reads again
// two seconds later, gets the rest whole: the 700 KB reply it was in the
// middle of, with its line feed, then the end. (The stop used to give up
// after a second without progress and cut the line.)
TEST(SdkStdio, AStopWaitsForAHostThatPausesAndEndsOnALineBoundary) {
  const std::string name(700000, 'n');
  const std::string big = err("1", -32601, "method not found: " + name);
  const std::string shutdown = send_line(frame("2", "shutdown"));
  struct Case {
    const char* name;
    std::string stop;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"end of input", R"({"close":true})", {big}},
      {"shutdown", shutdown, {big, ok("2", "{}")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    const std::string steps = R"([{"pause_reading":true},)" + send_line(frame("1", name)) + "," + c.stop +
                              R"(,{"sleep":2},{"resume_reading":true},{"exit":true}])";
    const Hosted r = host(h, steps, {"--log-filter", "info"}, 4096);
    ASSERT_EQ(r.error, "") << r.story();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines, c.lines) << r.story();
    EXPECT_EQ(r.err.find("did not read stdout"), std::string::npos) << r.err;
  }
}

// `shutdown` ends an adapter whose host pauses reading while replies wait
// for room, however it is written: a method spelled with escapes, long
// params, trailing blanks, or a plain one behind 11,000 requests whose
// replies the host has not read (more than the input queue holds).
TEST(SdkStdio, ShutdownInEverySpellingEndsAnAdapterWhoseRepliesWaitForRoom) {
  struct Case {
    const char* name;
    int requests;        // before the shutdown, their replies unread
    std::string method;  // of those requests
    std::string shutdown;
  };
  const std::string big(1000, 'm');
  const Case kCases[] = {
      {"escaped letters", 1500, big, R"({"jsonrpc":"2.0","id":"end","method":"shut\u0064own"})"},
      {"long params", 1500, big,
       R"({"jsonrpc":"2.0","id":"end","method":"shutdown","params":{"pad":")" + std::string(5000, 'p') + "\"}}"},
      {"trailing blanks", 1500, big, frame("\"end\"", "shutdown") + std::string(5000, ' ')},
      {"behind 11,000 requests", 11000, "nope-nope-nope-nope", frame("\"end\"", "shutdown")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    std::string batch;
    for (int i = 1; i <= c.requests; ++i) batch += frame(std::to_string(i), c.method) + "\n";
    batch += c.shutdown + "\n";
    const std::string steps = R"([{"pause_reading":true},{"send":)" + json::to_string(json::Value(batch)) +
                              R"(},{"await_exit":"took"},{"exit":true}])";
    const Hosted r = host(h, steps, {"--log-filter", "info"}, 4096);
    ASSERT_EQ(r.error, "") << r.story();
    EXPECT_EQ(r.status, 0) << r.err;
    // It ended while the host still did not read (await_exit), after the
    // shutdown was handled.
    EXPECT_NE(r.err.find("sdk stdio: shutdown requested -- exiting"), std::string::npos) << r.err;
  }
}

// A log on disk that does not open is never written over: the prompt
// fails and nothing is created.
TEST(SdkStdio, APromptForALogThatDoesNotOpenCreatesNothing) {
  ScriptedHome h;
  const fs::path dir = h.home / "sessions" / "_no-cwd";
  fs::create_directories(dir);
  // A record of a kind this build does not know, and may not skip.
  const fs::path log = dir / (server::session_uuid("broken").to_string() + ".jsonl");
  const std::string record = R"({"seq":1,"type":"from_a_newer_build","at":1,"ts_ms":1000})" "\n";
  std::ofstream(log) << record;
  const Hosted r = host(h, "[" + prompt_step(1, "broken", "hi") + R"(,{"reply":1,"as":"p"},)" +
                               send_line(frame("2", "shutdown")) + R"(,{"exit":true}])");
  ASSERT_EQ(r.error, "") << r.story();
  const std::string reply = json::to_string(r.var("p"));
  EXPECT_TRUE(reply.starts_with(
      R"({"error":{"code":-32603,"message":"failed to open session log: )"))
      << reply;
  EXPECT_EQ(slurp(log), record);
  EXPECT_EQ(h.session_logs().size(), 1u);
}

// Cancel reaches a running turn: it ends interrupted, and the host only
// ever reads "running" or "idle" as the session's status.
TEST(SdkStdio, CancelEndsARunningTurn) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().text("thinking").stall());
  const std::string steps =
      "[" + prompt_step(1, "busy", "go") + R"(,{"reply":1},)" +
      wait_event("busy", R"({"data":{"delta":"thinking"}})") + "," +
      send_line(frame("2", "session/cancel", R"(["busy"])")) + R"(,{"reply":2,"as":"cancel"},)" +
      R"({"as":"end","wait":{"method":"session.event","params":{"session_id":"busy","event":{"type":"turn-end"}}}},)" +
      R"({"wait":{"method":"session.status","params":{"session_id":"busy","status":"idle"}}},)" +
      send_line(frame("3", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(json::to_string(*r.var("cancel").find("result")), R"({"cancelled":true})");
  EXPECT_EQ(r.var("end").find("params")->find("event")->find("data")->find("reason")->as_string(),
            "interrupted");
  for (const json::Value& note : r.notes("session.status")) {
    const std::string status = note.find("params")->find("status")->as_string();
    EXPECT_TRUE(status == "running" || status == "idle") << status;
  }
}

// However the adapter is stopped while a turn streams (SIGTERM, a
// hang-up, a quit, the host's end of input, its end of stdout closed), the turn is interrupted
// as a cancel interrupts it: the log keeps the text that streamed and ends
// the turn "interrupted", and the process exits 0 within its deadline.
TEST(SdkStdio, AStopDuringATurnInterruptsItAndExitsCleanly) {
  struct Case {
    const char* name;
    std::string stop;  // the host's step that stops the adapter
    std::string logged;  // empty: nothing particular
  };
  const Case kCases[] = {
      {"SIGTERM", R"({"signal":"TERM"})", "shutdown signal received -- stopping SDK stdio adapter"},
      {"SIGHUP", R"({"signal":"HUP"})", "received SIGHUP, shutting down"},
      {"SIGQUIT", R"({"signal":"QUIT"})", "received SIGQUIT, shutting down"},
      {"end of input", R"({"close":true})", ""},
      {"stdout closed", R"({"close_stdout":true})", "sdk stdio: stdout closed -- exiting"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    // Text, then a trickle that goes on (each piece a write the host may
    // no longer take), then nothing.
    ScriptedReply reply;
    reply.text("working on it");
    for (int i = 0; i < 1000; ++i) reply.pause(std::chrono::milliseconds(20)).text(".");
    reply.stall();
    h.provider.enqueue(std::move(reply));
    const std::string steps = "[" + prompt_step(1, "busy", "go") + R"(,{"reply":1},)" +
                              wait_event("busy", R"({"data":{"delta":"working on it"}})") + "," +
                              c.stop + R"(,{"exit":true}])";
    const Hosted r = host(h, steps, {"--log-filter", "info"});
    ASSERT_EQ(r.error, "") << r.story();
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.logged.empty()) {
      EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("deadline exceeded"), std::string::npos) << r.err;

    auto opened = h.open_log();
    ASSERT_TRUE(opened.log);
    EXPECT_EQ(opened.last_turn_end(), "interrupted");
    std::string conversation;
    for (const protocol::Message& m : opened.log->derive_messages()) conversation += m.text() + "\n";
    EXPECT_NE(conversation.find("working on it"), std::string::npos) << conversation;
  }
}

// A host sees settings edits: the settings watcher runs beside the
// adapter (and reloads the routes on an edit), as does the channel model
// sync.
TEST(SdkStdio, TheSettingsWatcherAndTheModelSyncRunBesideTheAdapter) {
  ScriptedHome h;
  std::ofstream(h.home / "config.yaml") << "intervals:\n  settings_poll_secs: 1\n";
  const fs::path settings = h.home / "settings.yaml";
  const std::string steps =
      "[" + send_line(frame("1", "initialize", R"({"cwd":""})")) + R"(,{"reply":1},)" +
      R"({"wait_stderr":"settings hot-reload watcher started"},)" +
      R"({"wait_stderr":"channel route model sync loop started"},)" +
      R"({"write_file":)" + json::to_string(json::Value(settings.string())) +
      R"(,"text":"llm:\n  default:\n    provider: scripted-api\n    model: m\n"},)" +
      R"({"wait_stderr":"settings or credentials changed -- reloading routes"},)" +
      send_line(frame("2", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "info,brelm::app=debug"});
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---- lines as the host wrote them -------------------------------------------------

// An id comes back as its text; a line that is no frame is told what is
// wrong with it.
TEST(SdkStdio, IdsComeBackAsWrittenAndUnreadableLinesSayWhatIsWrong) {
  ScriptedHome h;
  struct Row {
    std::string line;
    std::string reply;
  };
  auto nope = [](const std::string& id) { return err(id, -32601, "method not found: nope"); };
  auto parse = [](const std::string& what) { return err("null", -32700, "parse error: " + what); };
  std::string deep = R"({"jsonrpc":"2.0","id":1,"params":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}";
  const std::vector<Row> rows = {
      {frame("1e2", "nope"), nope("1e2")},
      {frame("-0", "nope"), nope("-0")},
      {frame("1.0", "nope"), nope("1.0")},
      {frame("1E+2", "nope"), nope("1E+2")},
      {frame(R"("\u00e9")", "nope"), nope(R"("\u00e9")")},
      {frame(R"([1,{"a":null}])", "nope"), nope(R"([1,{"a":null}])")},
      // Numbers of any size, beyond a double's range both ways.
      {frame("1e400", "nope"), nope("1e400")},
      {frame("-1e-400", "nope"), nope("-1e-400")},
      {frame("-123456789012345678901234567890e-7", "nope"), nope("-123456789012345678901234567890e-7")},
      // A lone half of a surrogate pair is not text: refused for what it is.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"nope"})",
       parse("the line is not JSON: lone leading surrogate in hex escape at line 1 column 30")},
      {R"({"jsonrpc":"2.0","id":"\udc00x","method":"nope"})",
       parse("the line is not JSON: lone trailing surrogate in hex escape at line 1 column 29")},
      {"this is not json", parse("the line is not JSON: expected ident at line 1 column 2")},
      {R"({"jsonrpc":"2.0","id":1)", parse("the line is not JSON: EOF while parsing an object at line 1 column 23")},
      {"[" + frame("1", "nope") + "]",
       parse("batches are not supported: send each request as a JSON object on a line of its own")},
      {"[]", parse("batches are not supported: send each request as a JSON object on a line of its own")},
      {R"(["2.0",1])",
       parse("a frame given as an array holds [jsonrpc, id, method, params, result, error]: invalid "
             "length 2, expected struct JsonRpcFrame with 6 elements")},
      {"42", parse("a request is a JSON object; invalid type: integer `42`, expected struct JsonRpcFrame")},
      {R"({"jsonrpc":2,"id":1,"method":"nope"})",
       parse("member `jsonrpc`: invalid type: integer `2`, expected a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":["nope"]})",
       parse("member `method`: invalid type: sequence, expected a string")},
      {R"({"jsonrpc":"2.0","error":{"code":"x","message":"m"}})",
       parse(R"(member `error`: invalid type: string "x", expected i32)")},
      {R"({"id":1,"method":"nope"})", parse("missing field `jsonrpc`")},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", parse("duplicate field `id`")},
      {deep, parse("the line nests arrays and objects deeper than 127 levels")},
  };
  std::string steps = "[";
  for (const Row& row : rows) steps += send_line(row.line) + ",";
  steps += R"({"close":true},{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  ASSERT_EQ(r.lines.size(), rows.size()) << r.story();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(r.lines[i], rows[i].reply) << rows[i].line;
}

// ---- notifications as hosts meet them --------------------------------------------

// One session's notifications, in the order the host read them.
struct SessionStory {
  std::vector<std::string> order;  // "turn-start", "delta", "status:idle", "gap", ...
  std::string streamed;            // the deltas' text
  size_t deltas = 0;
  std::string committed;           // the text of the assistant messages
  bool seq_rising = true;
  std::vector<json::Value> gaps;   // "session.gap" params
  std::vector<json::Value> settled;  // approval and question settlements

  size_t first(const std::string& what) const {
    return static_cast<size_t>(std::find(order.begin(), order.end(), what) - order.begin());
  }
  size_t last(const std::string& what) const {
    auto found = std::find(order.rbegin(), order.rend(), what);
    return found == order.rend() ? order.size() : order.size() - 1 - static_cast<size_t>(found - order.rbegin());
  }
};

SessionStory story_of(const Hosted& r, const std::string& session) {
  SessionStory s;
  uint64_t seq = 0;
  for (const std::string& line : r.lines) {
    auto v = json::Value::parse(line);
    if (!v || !v->is_object() || v->find("method") == nullptr) continue;
    const std::string method = v->find("method")->as_string();
    const json::Value& params = *v->find("params");
    const json::Value* id = params.find("session_id");
    if (id == nullptr || id->as_string() != session) continue;
    if (method == "session.status") {
      s.order.push_back("status:" + params.find("status")->as_string());
    } else if (method == "session.gap") {
      s.order.push_back("gap");
      s.gaps.push_back(params);
    } else if (method == "session.event") {
      const json::Value& event = *params.find("event");
      const uint64_t at = static_cast<uint64_t>(num(*event.find("seq")));
      s.seq_rising = s.seq_rising && at > seq;
      seq = at;
      const json::Value& data = *event.find("data");
      std::string type = event.find("type")->as_string();
      if (const json::Value* delta = data.find("delta")) {
        s.streamed += delta->as_string();
        ++s.deltas;
        type = "delta";
      } else if (const json::Value* message = data.find("message"); message != nullptr && type == "assistant-message") {
        for (const json::Value& block : message->find("content")->as_array()) {
          if (const json::Value* text = block.find("text")) s.committed += text->as_string();
        }
      } else if (data.find("approval_request_settled") != nullptr || data.find("user_question_settled") != nullptr) {
        s.settled.push_back(data);
        type = "settled";
      }
      s.order.push_back(type);
    }
  }
  return s;
}

// A reply streaming `n` deltas with nothing between them; what they say.
std::string enqueue_stream(ScriptedHome& h, int n, const std::string& each = "") {
  ScriptedReply reply;
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string delta = each.empty() ? std::to_string(i) + " " : each;
    text += delta;
    reply.text(std::move(delta));
  }
  h.provider.enqueue(std::move(reply));
  return text;
}

std::string status_is(const std::string& session, const std::string& status) {
  return R"({"wait":{"method":"session.status","params":{"session_id":")" + session +
         R"(","status":")" + status + R"("}}})";
}

fs::path log_of(ScriptedHome& h, const std::string& session) {
  return h.home / "sessions" / "_no-cwd" / (server::session_uuid(session).to_string() + ".jsonl");
}

// A host that reads all along, and one that stops reading while the turn
// streams and reads again once the log has its end (the session's 8 MiB
// buffer holds the turn), get every event of a turn streamed at full
// speed, in seq order, and "idle" only after the turn's end.
TEST(SdkStdio, AHostThatReadsOrPausesGetsEveryEventOfAFastTurnAndIdleAfterItsEnd) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "reading");
    ScriptedHome h;
    testing::answer_titles(h, 1);
    const std::string text = enqueue_stream(h, 10000);
    std::string steps = "[";
    if (pause) steps += R"({"pause_reading":true},)";
    steps += prompt_step(1, "fast", "go") + ",";
    if (pause) {
      steps += R"({"wait_file":")" + log_of(h, "fast").string() +
               R"(","contains":"\"type\":\"turn_end\""},{"resume_reading":true},)";
    }
    steps += R"({"reply":1},)" + turn_end("fast") + "," + status_is("fast", "idle") + "," +
             send_line(frame("2", "shutdown")) + R"(,{"exit":true}])";
    const Hosted r = host(h, steps);
    ASSERT_EQ(r.error, "") << r.story();
    const SessionStory s = story_of(r, "fast");
    EXPECT_EQ(s.deltas, 10000u);
    EXPECT_EQ(s.streamed, text);
    EXPECT_EQ(s.committed, text);
    EXPECT_TRUE(s.seq_rising);
    EXPECT_TRUE(s.gaps.empty());
    EXPECT_LT(s.first("turn-start"), s.first("delta"));
    EXPECT_GT(s.first("status:idle"), s.last("turn-end")) << r.story();
    EXPECT_EQ(r.err.find("lagged"), std::string::npos) << r.err;
  }
}

// A host that does not read while a turn streams far more than its
// session's buffer: the adapter's memory stays bounded, the log says so
// once, and when the host reads it is told of the gap and given the
// turn's records from the log, its whole text and its end, then "idle".
// Events the adapter dropped while it restated the turn are told in one
// more gap (a slow machine leaves it more of them), before "idle".
// (200,000 deltas make about 38 MB of lines: held, they would show
// whatever else a loaded machine adds to the process's memory.)
TEST(SdkStdio, AHostThatDoesNotReadIsToldOfTheGapAndGivenTheTurnFromTheLog) {
  ScriptedHome h;
  // 64 KiB for the session's lines.
  h.env.push_back("Y_LORN_SDK_SESSION_BUFFER=65536");
  // AddressSanitizer holds freed blocks back (256 MiB of them) to catch a
  // use after free; without that the figure is the program's (other
  // builds ignore the variable).
  const char* asan = std::getenv("ASAN_OPTIONS");
  h.env.push_back("ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=0");
  testing::answer_titles(h, 2);
  // A first turn, read as it streams, pays what any first turn costs (the
  // provider's connection, the HTTP library's load, the turn's threads)
  // before the figure starts; its lines fit the session's buffer however
  // slowly the host reads.
  enqueue_stream(h, 100, "w");
  const std::string text = enqueue_stream(h, 200000, "x");
  const std::string steps =
      "[" + prompt_step(1, "warm", "hi") + R"(,{"reply":1},)" + turn_end("warm") + "," +
      status_is("warm", "idle") + R"(,{"memory":"before"},)" +
      R"({"pause_reading":true},)" + prompt_step(2, "deaf", "go") + R"(,{"wait_file":")" +
      log_of(h, "deaf").string() + R"(","contains":"\"type\":\"turn_end\""},{"memory":"after"},)" +
      R"({"wait_stderr":"host is not reading stdout"},)" +
      R"({"resume_reading":true},{"reply":2},)" + status_is("deaf", "idle") + "," +
      send_line(frame("3", "shutdown")) + R"(,{"exit":true}])";
  // The kernel holds one page of what the adapter writes, not the 64 KiB a
  // pipe holds by default: had the adapter's writer moved half the
  // session's buffer into the pipe, that would read as the host reading,
  // and the host would be told of a gap before it read at all.
  const Hosted r = host(h, steps, {"--log-filter", "warn"}, 4096);
  ASSERT_EQ(r.error, "") << r.story();
  const int64_t grown_kib = num(*r.var("after").find("peak")) - num(*r.var("before").find("rss"));
  // The session's buffer, the events of a burst, and what the turn itself
  // costs (2-5 MiB here; 14-21 MiB under AddressSanitizer, whose shadow
  // and red zones grow with the heap; more with the threads' memory on a
  // loaded machine); holding the lines would add 38 MB (the figure 43 MiB
  // here, 48 MiB under AddressSanitizer).
  const int64_t bound_kib = (base::kSanitizerBuild ? 36 : 24) * 1024;
  EXPECT_LT(grown_kib, bound_kib) << "the adapter held the lines the host did not read";
  EXPECT_EQ(count(r.err, "host is not reading stdout"), 1u) << r.err;
  const SessionStory s = story_of(r, "deaf");
  ASSERT_FALSE(s.gaps.empty()) << r.story();
  EXPECT_LE(s.gaps.size(), 2u) << r.story();
  for (const json::Value& gap : s.gaps) EXPECT_GT(num(*gap.find("missed")), 0) << r.story();
  EXPECT_LT(s.deltas, 200000u);
  EXPECT_EQ(s.committed, text);
  EXPECT_TRUE(s.seq_rising);
  EXPECT_LT(s.first("gap"), s.last("turn-end"));
  EXPECT_GT(s.first("status:idle"), s.last("turn-end"));
  EXPECT_GT(s.first("status:idle"), s.last("gap"));
}

// A host that did not read while a subagent's child streamed more than
// its session holds gets the child's turn, its end included, restated
// before its parent's "idle": the parent, whose own lines fit, is not
// reported idle while a session below it is still behind.
TEST(SdkStdio, AHostThatFellBehindGetsTheChildsEndBeforeItsParentsIdle) {
  ScriptedHome h;
  h.env.push_back("Y_LORN_SDK_SESSION_BUFFER=65536");
  testing::answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "subagent",
      {R"({"prompt":"count the notes","description":"counter","run_in_background":false})"}));
  ScriptedReply child;
  for (int i = 0; i < 20000; ++i) child.text("x");
  h.provider.when_body_contains("count the notes", std::move(child));
  h.provider.enqueue(ScriptedReply().text("There are many notes."));
  const std::string steps =
      R"([{"pause_reading":true},)" + prompt_step(1, "parent", "delegate the count") + R"(,{"wait_file":")" +
      log_of(h, "parent").string() + R"(","contains":"\"type\":\"turn_end\""},{"resume_reading":true},)" +
      status_is("parent", "idle") + "," + send_line(frame("2", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "warn"}, 4096);
  ASSERT_EQ(r.error, "") << r.story();
  ASSERT_EQ(r.notes("subagent.started").size(), 1u) << r.story();
  const std::string child_id =
      r.notes("subagent.started")[0].find("params")->find("child")->find("session_id")->as_string();
  const SessionStory c = story_of(r, child_id);
  ASSERT_FALSE(c.gaps.empty()) << "the child never fell behind";
  size_t child_end = 0, parent_idle = 0;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    const std::string& line = r.lines[i];
    if (line.find(R"("session_id":")" + child_id + "\"") != std::string::npos &&
        line.find(R"("type":"turn-end")") != std::string::npos) {
      child_end = i;
    }
    if (line.find(R"("method":"session.status")") != std::string::npos &&
        line.find(R"("session_id":"parent")") != std::string::npos &&
        line.find(R"("status":"idle")") != std::string::npos) {
      parent_idle = i;
    }
  }
  EXPECT_GT(child_end, 0u);
  EXPECT_GT(parent_idle, child_end) << r.story();
  EXPECT_EQ(c.committed, std::string(20000, 'x'));
}

// A host that reads all along, at full speed or slowly, while a turn
// streams 200,000 deltas into a session buffer of 64 KiB: it falls behind
// and catches up again and again, and the gaps it is told of count
// exactly what it never gets (their sum is the deltas it did not see: the
// log restates everything else), the text is whole, "idle" comes after
// the turn's end, and a host that reads slowly is told so, never that it
// does not read.
TEST(SdkStdio, AReadingHostIsToldExactlyWhatItMissed) {
  struct Case {
    const char* name;
    std::string reading;  // a step that sets how the host reads, or none
  };
  const Case kCases[] = {
      {"at full speed", ""},
      {"slowly", R"({"throttle_reading":{"bytes":16384,"every":0.002}},)"},
  };
  constexpr int kDeltas = 200000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    h.env.push_back("Y_LORN_SDK_SESSION_BUFFER=65536");
    testing::answer_titles(h, 1);
    enqueue_stream(h, 10, "w");
    const std::string text = enqueue_stream(h, kDeltas, "x");
    // The big turn is the second: the title the first one gets (an event
    // the log does not restate) is in before it.
    const std::string steps =
        "[" + prompt_step(1, "fast", "hi") + R"(,{"reply":1},)" + turn_end("fast") + "," +
        status_is("fast", "idle") + R"(,{"wait_file":")" + log_of(h, "fast").string() +
        R"(","contains":"\"type\":\"session_rename\""},)" + c.reading + prompt_step(2, "fast", "go") +
        R"(,{"reply":2},{"wait":{"method":"session.event","params":{"session_id":"fast","event":{"type":"turn-end","data":{"turn":2}}}}},)" +
        status_is("fast", "idle") + R"(,{"unthrottle_reading":true},)" + send_line(frame("3", "shutdown")) +
        R"(,{"exit":true}])";
    const Hosted r = host(h, steps, {"--log-filter", "warn"});
    ASSERT_EQ(r.error, "") << r.story();
    const SessionStory s = story_of(r, "fast");
    ASSERT_FALSE(s.gaps.empty()) << "the host never fell behind";
    uint64_t missed = 0;
    for (const json::Value& gap : s.gaps) missed += static_cast<uint64_t>(num(*gap.find("missed")));
    // What the log does not keep: the deltas, and each step's usage.
    size_t usage = 0;
    for (const std::string& line : r.lines) usage += count(line, R"("data":{"usage":)");
    EXPECT_EQ(missed, uint64_t{kDeltas} + 10 + 2 - s.deltas - usage) << s.gaps.size() << " gaps";
    EXPECT_EQ(s.committed, std::string(10, 'w') + text);
    EXPECT_TRUE(s.seq_rising);
    EXPECT_GT(s.last("status:idle"), s.last("turn-end"));
    EXPECT_EQ(r.err.find("host is not reading stdout"), std::string::npos) << r.err;
    if (!c.reading.empty()) {
      EXPECT_EQ(count(r.err, "host reads stdout slower than"), 1u) << r.err;
    }
  }
}

// A cancel withdraws what the turn waits for: the host sees the approval
// and the question settled as "cancelled" before the turn's end, and the
// log keeps each settlement before the turn's end too, so the history
// shows them settled.
TEST(SdkStdio, ACancelSettlesTheApprovalAndTheQuestionItWithdraws) {
  ScriptedHome h;
  testing::answer_titles(h, 2);
  const fs::path secret = h.home / ".credentials.yaml";
  std::ofstream(secret) << "";
  ::chmod(secret.c_str(), 0600);
  h.provider.when_body_contains(
      "read it", ScriptedReply().tool_call("r1", "read", {R"({"file_path":")" + secret.string() + R"("})"}));
  h.provider.when_body_contains(
      "ask me", ScriptedReply().tool_call(
                    "q", "ask_user_question", {R"({"questions":[{"id":"q1","question":"Which colour?"}]})"}));
  const std::string steps =
      "[" + prompt_step(1, "ap", "read it") + R"(,{"reply":1},)" +
      R"({"wait":{"method":"session.event","params":{"session_id":"ap","event":{"data":{"approval_request":{}}}}},"capture":{"aid":["params","event","data","approval_request","approval_id"]}},)" +
      send_line(frame("2", "session/cancel", R"({"session_id":"ap"})")) + R"(,{"reply":2},)" +
      turn_end("ap") + "," + status_is("ap", "idle") + "," + prompt_step(3, "qu", "ask me") +
      R"(,{"reply":3},)" +
      R"({"wait":{"method":"session.event","params":{"session_id":"qu","event":{"data":{"user_question":{}}}}},"capture":{"qid":["params","event","data","user_question","question_id"]}},)" +
      send_line(frame("4", "session/cancel", R"({"session_id":"qu"})")) + R"(,{"reply":4},)" +
      turn_end("qu") + "," + status_is("qu", "idle") + "," + send_line(frame("5", "shutdown")) +
      R"(,{"exit":true}])";
  const Hosted r = host(h, steps);
  ASSERT_EQ(r.error, "") << r.story();
  const SessionStory ap = story_of(r, "ap");
  ASSERT_EQ(ap.settled.size(), 1u) << r.story();
  EXPECT_EQ(json::to_string(ap.settled[0]),
            R"({"approval_request_settled":{"approval_id":")" + r.var("aid").as_string() +
                R"(","outcome":"cancelled"}})");
  EXPECT_LT(ap.first("settled"), ap.last("turn-end"));
  const SessionStory qu = story_of(r, "qu");
  ASSERT_EQ(qu.settled.size(), 1u) << r.story();
  EXPECT_EQ(json::to_string(qu.settled[0]),
            R"({"user_question_settled":{"outcome":"cancelled","question_id":")" +
                r.var("qid").as_string() + R"("}})");
  EXPECT_LT(qu.first("settled"), qu.last("turn-end"));
  for (const char* session : {"ap", "qu"}) {
    const std::string log = slurp(log_of(h, session));
    EXPECT_EQ(count(log, "_settled\""), 1u) << log;
    const size_t settled = log.find("_settled\"");
    EXPECT_NE(log.find("\"outcome\":\"cancelled\"", settled), std::string::npos) << log;
    EXPECT_LT(settled, log.find("\"type\":\"turn_end\"")) << log;
  }
}

// A host's cancel of a parent stops its background children as serve's
// does (RpcCancel tells the rest): the child's running turn ends
// interrupted.
TEST(SdkStdio, ACancelOfTheParentStopsItsBackgroundChildren) {
  ScriptedHome h;
  testing::answer_titles(h, 4);
  auto child_call = std::make_shared<testing::ReplyGate>();
  h.provider.when_body_contains(R"("content":"slow child task)",
                                ScriptedReply().text("child done").held_by(child_call));
  h.provider.enqueue(ScriptedReply().tool_call(
      "s1", "subagent", {R"({"prompt":"slow child task","description":"slow","run_in_background":true})"}));
  h.provider.enqueue(ScriptedReply().text("waiting for it").stall());
  std::thread hosted([&] {
    // Its last wait never ends: the adapter is killed under it.
    (void)host(h, "[" + prompt_step(1, "p", "go") + R"(,{"reply":1},)" +
                      wait_event("p", R"({"data":{"delta":"waiting for it"}})") + "," +
                      send_line(frame("2", "session/cancel", R"(["p"])")) + R"(,{"reply":2},)" +
                      turn_end("p") + "," + wait_event("p", R"({"type":"never-sent"})") + "]");
  });
  fs::path parent_log, child_log;
  const bool stopped = testing::eventually([&] {
    if (child_call->arrived() < 1) return false;
    for (const fs::path& log : h.session_logs()) {
      (slurp(log).find(R"("type":"subagent_catalog")") != std::string::npos ? parent_log : child_log) = log;
    }
    return !child_log.empty() && !parent_log.empty() &&
           slurp(child_log).find(R"("reason":"interrupted")") != std::string::npos &&
           slurp(parent_log).find(R"("reason":"interrupted")") != std::string::npos;
  });
  child_call->open();
  for (pid_t pid : testing::processes_with_argument(h.home.string())) ::kill(pid, SIGKILL);
  hosted.join();
  ASSERT_TRUE(stopped) << (child_log.empty() ? "" : slurp(child_log));
}

// ---- sessions a crash cut -------------------------------------------------------------

// A host that reads on after it ended the connection (or was stopped) is
// told how the stop left its session: the approval the turn waited for
// settled, the turn's end "interrupted", then "idle", all before the
// process ends; the log holds the same.
TEST(SdkStdio, AReadingHostIsToldHowTheStopEndedTheTurn) {
  struct Case {
    const char* name;
    std::string stop;
  };
  const Case kCases[] = {
      {"end of input", R"({"close":true})"},
      {"shutdown", send_line(frame("9", "shutdown"))},
      {"SIGTERM", R"({"signal":"TERM"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    testing::answer_titles(h, 1);
    const fs::path secret = h.home / ".credentials.yaml";
    std::ofstream(secret) << "";
    ::chmod(secret.c_str(), 0600);
    h.provider.enqueue(ScriptedReply().tool_call("r1", "read", {R"({"file_path":")" + secret.string() + R"("})"}));
    const std::string steps =
        "[" + prompt_step(1, "ap", "read it") + R"(,{"reply":1},)" +
        R"({"wait":{"method":"session.event","params":{"session_id":"ap","event":{"data":{"approval_request":{}}}}}},)" +
        c.stop + R"(,{"exit":true}])";
    const Hosted r = host(h, steps);
    ASSERT_EQ(r.error, "") << r.story();
    EXPECT_EQ(r.status, 0) << r.err;
    const SessionStory ap = story_of(r, "ap");
    ASSERT_EQ(ap.settled.size(), 1u) << r.story();
    ASSERT_LT(ap.last("turn-end"), ap.order.size()) << r.story();
    EXPECT_LT(ap.first("settled"), ap.last("turn-end"));
    EXPECT_GT(ap.last("status:idle"), ap.last("turn-end")) << r.story();
    EXPECT_LT(ap.last("status:idle"), ap.order.size()) << r.story();
    std::string reason;
    for (const json::Value& note : r.notes("session.event")) {
      const json::Value& event = *note.find("params")->find("event");
      if (event.find("type")->as_string() != "turn-end") continue;
      const json::Value* data = event.find("data");
      if (const json::Value* why = data->find("reason")) reason = json::to_string(*why);
    }
    EXPECT_EQ(reason, "\"interrupted\"") << r.story();
    EXPECT_EQ(field_of_record(log_of(h, "ap"), "turn_end", "", "reason"), "interrupted");
  }
}

// A session the host leaves idle leaves the live set as serve's do (what
// it held goes back), and its next prompt brings it up again: the host
// hears of that turn as of the first, under the same id.
TEST(SdkStdio, AnIdleSessionIsEvictedAndItsNextPromptBringsItBack) {
  ScriptedHome h;
  testing::answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().text("first answer"));
  h.provider.enqueue(ScriptedReply().text("second answer"));
  const std::string steps =
      "[" + prompt_step(1, "idle-one", "hi") + R"(,{"reply":1},)" + turn_end("idle-one") + "," +
      status_is("idle-one", "idle") + R"(,{"wait_stderr":"evicted idle unfollowed sessions"},)" +
      prompt_step(2, "idle-one", "again") + R"(,{"reply":2,"as":"p2"},)" +
      R"({"wait":{"method":"session.event","params":{"session_id":"idle-one","event":{"type":"turn-end","data":{"turn":2}}}}},)" +
      send_line(frame("3", "shutdown")) + R"(,{"exit":true}])";
  const Hosted r = host(h, steps, {"--log-filter", "info"});
  ASSERT_EQ(r.error, "") << r.story();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.var("p2").find("result"), nullptr) << json::to_string(r.var("p2"));
  const SessionStory s = story_of(r, "idle-one");
  EXPECT_EQ(s.committed, "first answersecond answer");
  ASSERT_EQ(h.session_logs().size(), 1u);
  EXPECT_EQ(field_of_record(h.session_logs()[0], "turn_end", R"("turn":2)", "reason"), "completed");
}

// How many records of `type` a log file holds.
size_t records_of(const fs::path& log, const std::string& type) {
  return count(slurp(log), R"("type":")" + type + "\"");
}

// Ends the commands a killed brelm left behind (they run in groups of
// their own).
void end_left_commands(const std::string& marker) {
  for (pid_t pid : testing::processes_with_argument(marker)) ::kill(pid, SIGKILL);
}

// Continues `session` in stdio with the prompt "continue", answered
// "picked up", every request in the order a chat-completions provider
// demands; the body of that turn's request, "" when the host failed.
std::string continued_in_stdio(ScriptedHome& h, const std::string& session) {
  h.provider.enqueue(ScriptedReply().text("picked up"));
  const Hosted r = host(h, "[" + prompt_step(1, session, "continue") + R"(,{"reply":1},)" +
                               turn_end(session) + "," + send_line(frame("2", "shutdown")) +
                               R"(,{"exit":true}])");
  EXPECT_EQ(r.error, "") << r.story();
  EXPECT_EQ(h.provider.order_faults(), std::vector<std::string>{});
  const std::vector<std::string> bodies = h.turn_bodies();
  return r.error.empty() && !bodies.empty() ? bodies.back() : std::string();
}

// A session killed (SIGKILL) while a tool call runs is continued by
// another process: in another mode than the one it was cut in, or under a
// setting that changes the system prompt. Its next turn begins with a
// system message of its own, and still every request keeps the order a
// chat-completions provider demands (the call's result right after it),
// and the cut turn is closed in the log.
TEST(SdkStdio, ASessionCutInAToolCallContinuesInAnotherModeOrUnderAChangedSetting) {
  struct Case {
    const char* name;
    bool cut_in_run;
  };
  const Case kCases[] = {{"cut in run, continued in stdio", true},
                         {"cut in stdio, continued under a changed setting", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    h.provider.enforce_message_order();
    testing::answer_titles(h, 4);
    const std::string marker = "83." + std::to_string(c.cut_in_run) + std::to_string(::getpid());
    h.provider.enqueue(ScriptedReply().text("Working.").tool_call(
        "c1", "bash", {R"({"command":"sleep )" + marker + R"("})"}));
    std::string session = "cut-session";
    // Killed once the command runs and the log on disk holds its call.
    auto called = [&] {
      const std::vector<fs::path> logs = h.session_logs();
      return !testing::processes_with_argument(marker).empty() && logs.size() == 1 &&
             slurp(logs[0]).find(R"("c1")") != std::string::npos;
    };
    if (c.cut_in_run) {
      const pid_t pid = h.start({"run", "go"});
      ASSERT_TRUE(testing::eventually(called));
      ::kill(pid, SIGKILL);
      (void)testing::finish_brelm(pid, h.tmp.path());
      session = h.session_logs()[0].stem().string();
    } else {
      std::thread cut([&] {
        // Its wait never ends: the process is killed under it.
        (void)host(h, "[" + prompt_step(1, session, "go") + R"(,{"reply":1},)" + turn_end(session) +
                          "]");
      });
      const bool ok = testing::eventually(called);
      for (pid_t pid : testing::processes_with_argument(h.home.string())) ::kill(pid, SIGKILL);
      cut.join();
      ASSERT_TRUE(ok);
      // The subagents' guidance is part of the system prompt.
      std::ofstream(h.home / "settings.yaml") << "subagent:\n  background_mode: one-shot\n";
    }
    end_left_commands(marker);
    const std::vector<fs::path> logs = h.session_logs();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(records_of(logs[0], "turn_end"), 0u) << slurp(logs[0]);

    const std::string last = continued_in_stdio(h, session);
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.find("continue"), std::string::npos) << last;
    // The new prompt was logged, and replaces the old one in the request.
    EXPECT_EQ(count(last, R"("role":"system")"), 1u) << last;
    EXPECT_EQ(count(slurp(logs[0]), R"("role":"system")"), 2u);
    // The model is told the turn was cut off, not that the user stopped it.
    EXPECT_NE(last.find("the cause is unknown"), std::string::npos) << last;
    EXPECT_EQ(last.find("The user stopped the previous request"), std::string::npos) << last;
    EXPECT_NE(last.find(R"("role":"tool","tool_call_id":"c1")"), std::string::npos) << last;
    const std::string text = slurp(logs[0]);
    EXPECT_NE(text.find("picked up"), std::string::npos);
    // Both turns are closed: the cut one as interrupted.
    EXPECT_EQ(records_of(logs[0], "turn_start"), 2u) << text;
    EXPECT_EQ(records_of(logs[0], "turn_end"), 2u) << text;
    EXPECT_NE(text.find(R"("reason":"interrupted","cut":true)"), std::string::npos) << text;
  }
}


// The ids of the tool calls a chat-completions request carries, in order.
std::vector<std::string> call_ids_of(const std::string& body) {
  std::vector<std::string> ids;
  auto request = json::Value::parse(body);
  const json::Value* messages = request && request->is_object() ? request->find("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return ids;
  for (const json::Value& m : messages->as_array()) {
    const json::Value* calls = m.find("tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const json::Value& c : calls->as_array()) {
      const json::Value* id = c.find("id");
      if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
    }
  }
  return ids;
}

// A model that numbers its calls per step uses "call_0" in both steps of a
// run killed (SIGKILL) while the second step's command runs. The session,
// continued in stdio, tells the model that the second call was cut off:
// its result is the interrupted text, not the first call's output.
TEST(SdkStdio, ACallCutByACrashIsAnsweredAsInterruptedThoughAnEarlierStepUsedItsId) {
  ScriptedHome h;
  h.provider.enforce_message_order();
  testing::answer_titles(h, 4);
  const std::string marker = "100." + std::to_string(::getpid());
  // What the first command prints: not found as such in its own text,
  // which the requests carry anyway.
  const std::string printed = "printed-" + marker;
  h.provider.enqueue(ScriptedReply().tool_call(
      "call_0", "bash", {R"({"command":"printf '%s-%s\\n' printed )" + marker + R"("})"}));
  h.provider.enqueue(
      ScriptedReply().tool_call("call_0", "bash", {R"({"command":"sleep )" + marker + R"("})"}));
  const pid_t pid = h.start({"run", "go"});
  // Killed once the second command runs and the log on disk holds its call.
  const bool running = testing::eventually([&] {
    const std::vector<fs::path> logs = h.session_logs();
    return !testing::processes_with_argument(marker).empty() && logs.size() == 1 &&
           count(slurp(logs[0]), R"("type":"tool_call","turn")") == 2;
  });
  ::kill(pid, SIGKILL);
  (void)testing::finish_brelm(pid, h.tmp.path());
  end_left_commands(marker);
  const std::vector<fs::path> logs = h.session_logs();
  ASSERT_TRUE(running) << h.err_so_far() << (logs.empty() ? "" : slurp(logs[0]));
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(count(slurp(logs[0]), R"("type":"tool_result","turn")"), 1u) << slurp(logs[0]);
  const std::string session = logs[0].stem().string();

  const std::string last = continued_in_stdio(h, session);
  ASSERT_FALSE(last.empty());
  const std::vector<std::string> ids = call_ids_of(last);
  ASSERT_EQ(ids.size(), 2u) << last;
  EXPECT_EQ(ids[0], "call_0");
  EXPECT_NE(testing::tool_result(last, ids[0]).find(printed), std::string::npos) << last;
  EXPECT_EQ(testing::tool_result(last, ids[1]), derive::kInterruptedToolCallText) << last;
  EXPECT_EQ(count(last, printed), 1u) << last;
}

// A process killed (SIGKILL) while its session waited on a child, with a
// background child and a background command at work, in a headless run
// or under a host: the next process that continues the session closes
// what the dead one left open. Every log's last turn ends, the command's
// job is listed as ended and job_output answers about it with what the
// command had printed (kept on disk while it ran), and list_agents lists
// the background child from the session's catalog before anyone has
// messaged it. The server continues a session a run left the same way a
// host does.
TEST(SdkStdio, ARestartClosesWhatACrashLeftOpenAndListsTheCataloguedChild) {
  struct Case {
    const char* name;
    bool cut_in_run;
    bool continued_by_serve;
  };
  const Case kCases[] = {{"cut under a host", false, false},
                         {"cut in a headless run", true, false},
                         {"cut in a headless run, continued by the server", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    testing::answer_titles(h, 4);
    const std::string marker = "85." + std::to_string(c.cut_in_run) + std::to_string(c.continued_by_serve) +
                               std::to_string(::getpid());
    // What the command prints: not found as such in its own text, which the
    // requests carry anyway.
    const std::string printed = "printed-" + marker;
    auto background_child = std::make_shared<testing::ReplyGate>();
    auto waited_child = std::make_shared<testing::ReplyGate>();
    h.provider.when_body_contains(R"("content":"background task)",
                                  ScriptedReply().text("late").held_by(background_child));
    h.provider.when_body_contains(R"("content":"waited task)",
                                  ScriptedReply().text("late").held_by(waited_child));
    h.provider.enqueue(
        ScriptedReply()
            .tool_call("j1", "bash",
                       {R"({"command":"printf '%s-%s\\n' printed )" + marker + "; sleep " + marker +
                        R"(","run_in_background":true})"})
            .tool_call("s1", "subagent",
                       {R"({"prompt":"background task","description":"bg","run_in_background":true})"}));
    h.provider.enqueue(ScriptedReply().tool_call(
        "s2", "subagent", {R"({"prompt":"waited task","run_in_background":false})"}));
    std::string session = "restarted";
    std::thread first;
    pid_t run_pid = -1;
    if (c.cut_in_run) {
      run_pid = h.start({"run", "go"});
    } else {
      first = std::thread([&] {
        // Its wait never ends: the process is killed under it.
        (void)host(h, "[" + prompt_step(1, session, "go") + R"(,{"reply":1},)" +
                          turn_end(session) + "]");
      });
    }
    // Killed once the children's calls hang, the command runs and the logs
    // on disk hold what the restart must close.
    const bool ok = testing::eventually([&] {
      if (background_child->arrived() < 1 || waited_child->arrived() < 1) return false;
      if (testing::processes_with_argument(marker).empty()) return false;
      std::size_t steps = 0, catalogs = 0, jobs = 0;
      for (const fs::path& log : h.session_logs()) {
        steps += records_of(log, "step_start") > 0 ? 1 : 0;
        catalogs += records_of(log, "subagent_catalog");
        jobs += records_of(log, "job_started");
      }
      if (steps != 3 || catalogs != 2 || jobs < 1) return false;
      // And the command's output is on disk.
      std::error_code ec;
      for (const auto& kept : fs::directory_iterator(h.home / "jobs", ec)) {
        if (slurp(kept.path()).find(printed) != std::string::npos) return true;
      }
      return false;
    });
    for (pid_t pid : testing::processes_with_argument(h.home.string())) ::kill(pid, SIGKILL);
    if (c.cut_in_run) {
      (void)testing::finish_brelm(run_pid, h.tmp.path());
    } else {
      first.join();
    }
    ASSERT_TRUE(ok);
    end_left_commands(marker);

    std::vector<fs::path> logs = h.session_logs();
    ASSERT_EQ(logs.size(), 3u);
    fs::path parent_log;  // the one with a catalog
    for (const fs::path& log : logs) {
      if (records_of(log, "subagent_catalog") > 0) parent_log = log;
    }
    ASSERT_FALSE(parent_log.empty());
    // A run's session is continued under its log's id.
    if (c.cut_in_run) session = parent_log.stem().string();
    const std::string child =
        field_of_record(parent_log, "subagent_catalog", "continuable", "child_id");
    const std::string job = field_of_record(parent_log, "job_started", R"("kind":"bash")", "job_id");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(job.empty());

    h.provider.enqueue(ScriptedReply().tool_call("l1", "list_agents", {"{}"}).tool_call(
        "l2", "job_list", {"{}"}));
    h.provider.enqueue(
        ScriptedReply().tool_call("o1", "job_output", {R"({"job_id":")" + job + R"("})"}));
    h.provider.enqueue(ScriptedReply().text("all clear"));
    if (c.continued_by_serve) {
      testing::ServeProcess s(h);
      ASSERT_TRUE(s.ready()) << s.ready_error();
      const testing::HttpReply r = s.call(
          "POST", "/api/rpc",
          R"({"endpoint":"session/prompt","args":{"session_id":")" + session +
              R"(","request_id":"r1","mode":"queue","content":[{"type":"text","text":"what is left?"}]}})",
          {{"Content-Type", "application/json"}});
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_TRUE(r.body.starts_with(R"({"ok":true)")) << r.body;
      // The cut turn and the new one both end, and the children's cut
      // turns, which the continued session closes beside its own turn.
      ASSERT_TRUE(testing::eventually([&] {
        if (records_of(parent_log, "turn_start") != 2 || records_of(parent_log, "turn_end") != 2) return false;
        for (const fs::path& log : h.session_logs()) {
          if (records_of(log, "turn_start") != records_of(log, "turn_end")) return false;
        }
        return true;
      })) << s.err_so_far() << slurp(parent_log);
      const testing::Ran end = s.stop();
      ASSERT_EQ(end.status, 0) << end.err;
    } else {
      const Hosted r = host(h, "[" + prompt_step(1, session, "what is left?") + R"(,{"reply":1},)" +
                                   turn_end(session) + "," + send_line(frame("2", "shutdown")) +
                                   R"(,{"exit":true}])");
      ASSERT_EQ(r.error, "") << r.story();
    }
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_GE(bodies.size(), 2u);
    const std::string& listed = bodies[bodies.size() - 2];
    EXPECT_NE(listed.find(child + " [inactive] [continuable]"), std::string::npos) << listed;
    EXPECT_NE(listed.find(job + " [Bash] Killed"), std::string::npos) << listed;
    EXPECT_NE(bodies.back().find("the process that ran this job ended before it finished; its "
                                 "output until then follows]\\n" + printed),
              std::string::npos)
        << bodies.back();
    // Once the log holds the job's end, what was kept of it is kept as
    // its end: no running copy is left.
    EXPECT_TRUE(testing::eventually([&] {
      std::error_code ec;
      for (const auto& kept : fs::directory_iterator(h.home / "jobs", ec)) {
        if (kept.path().extension() != ".end") return false;
      }
      return true;
    }));
    for (const fs::path& log : h.session_logs()) {
      SCOPED_TRACE(log.string());
      EXPECT_EQ(records_of(log, "turn_start"), records_of(log, "turn_end")) << slurp(log);
    }
    EXPECT_EQ(records_of(parent_log, "job_finished"), records_of(parent_log, "job_started"));
    background_child->open();
    waited_child->open();
  }
}

// Background jobs outlive every orderly end of the process that ran them,
// as they outlive its crash (the test above): a command still running when
// `run` ends its turn, `stdio` is shut down or `serve` is stopped, and one
// that finished before anyone read its output, are both listed after a
// resume in stdio, with what they printed.
TEST(SdkStdio, JobsAndTheirOutputOutliveEveryOrderlyEndOfTheProcessThatRanThem) {
  enum class End { kRun, kStdio, kServe };
  const std::pair<const char*, End> kCases[] = {
      {"run ends its turn", End::kRun}, {"stdio shut down", End::kStdio}, {"serve stopped", End::kServe}};
  for (const auto& [name, end] : kCases) {
    SCOPED_TRACE(name);
    ScriptedHome h;
    testing::answer_titles(h, 4);
    const std::string marker = "86." + std::to_string(static_cast<int>(end)) + std::to_string(::getpid());
    const std::string long_printed = "printed-long-" + marker;
    const std::string quick_printed = "printed-quick-" + marker;
    // The finished job's notice (stdio and serve) starts a turn of its own.
    auto notice_last = [](const testing::RecordedRequest& r) {
      const std::size_t notice = r.body.rfind("finished [status: done]");
      const std::size_t answered = r.body.rfind(R"("role":"assistant")");
      return notice != std::string::npos && (answered == std::string::npos || answered < notice);
    };
    for (int i = 0; i < 2; ++i) h.provider.when(notice_last, ScriptedReply().text("noted"));
    h.provider.enqueue(
        ScriptedReply()
            .tool_call("j1", "bash",
                       {R"({"command":"printf '%s\\n' printed-long-)" + marker + "; sleep " + marker +
                        R"(","run_in_background":true})"})
            .tool_call("j2", "bash",
                       {R"({"command":"printf '%s\\n' printed-quick-)" + marker +
                        R"(","run_in_background":true})"}));
    // The turn's last step waits until the quick job has ended.
    auto last_step = std::make_shared<testing::ReplyGate>();
    h.provider.enqueue(ScriptedReply().text("started").held_by(last_step));
    std::string session = "jobs-" + marker;
    // ... and until the long one has printed (its output kept on disk).
    auto quick_ended = [&] {
      if (last_step->arrived() < 1) return false;
      bool printed = false;
      std::error_code ec;
      for (const auto& kept : fs::directory_iterator(h.home / "jobs", ec)) {
        printed = printed || slurp(kept.path()).find(long_printed) != std::string::npos;
      }
      if (!printed) return false;
      for (const fs::path& log : h.session_logs()) {
        if (records_of(log, "job_finished") >= 1) return true;
      }
      return false;
    };
    auto ended_turn = [&] {
      for (const fs::path& log : h.session_logs()) {
        if (records_of(log, "turn_end") >= 1) return true;
      }
      return false;
    };
    if (end == End::kRun) {
      const pid_t pid = h.start({"run", "go"});
      const bool ok = testing::eventually(quick_ended);
      last_step->open();
      const testing::Ran ran = testing::finish_brelm(pid, h.tmp.path());
      ASSERT_TRUE(ok);
      ASSERT_EQ(ran.status, 0) << ran.err;
      session = h.session_logs().at(0).stem().string();
    } else if (end == End::kStdio) {
      std::thread first([&] {
        const Hosted r = host(h, "[" + prompt_step(1, session, "go") + R"(,{"reply":1},)" +
                                     turn_end(session) + "," + send_line(frame("2", "shutdown")) +
                                     R"(,{"exit":true}])");
        EXPECT_EQ(r.error, "") << r.story();
      });
      const bool ok = testing::eventually(quick_ended);
      last_step->open();
      first.join();
      ASSERT_TRUE(ok);
    } else {
      testing::ServeProcess s(h);
      ASSERT_TRUE(s.ready()) << s.ready_error();
      const testing::HttpReply created = s.call(
          "POST", "/api/rpc",
          R"({"endpoint":"session/create","args":{"session_id":")" + session + R"(","cwd":")" +
              h.workspace.string() + R"("}})",
          {{"Content-Type", "application/json"}});
      ASSERT_TRUE(created.body.starts_with(R"({"ok":true)")) << created.body;
      const testing::HttpReply r = s.call(
          "POST", "/api/rpc",
          R"({"endpoint":"session/prompt","args":{"session_id":")" + session +
              R"(","request_id":"r1","mode":"queue","content":[{"type":"text","text":"go"}]}})",
          {{"Content-Type", "application/json"}});
      ASSERT_TRUE(r.body.starts_with(R"({"ok":true)")) << r.body;
      const bool ok = testing::eventually(quick_ended);
      last_step->open();
      ASSERT_TRUE(ok) << s.err_so_far();
      ASSERT_TRUE(testing::eventually(ended_turn)) << s.err_so_far();
      const testing::Ran stopped = s.stop();
      ASSERT_EQ(stopped.status, 0) << stopped.err;
    }
    // The orderly end stopped the long command.
    EXPECT_TRUE(testing::processes_with_argument(marker).empty());
    end_left_commands(marker);
    std::vector<fs::path> logs = h.session_logs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string long_job = field_of_record(logs[0], "job_started", "printed-long", "job_id");
    const std::string quick_job = field_of_record(logs[0], "job_started", "printed-quick", "job_id");
    ASSERT_FALSE(long_job.empty()) << slurp(logs[0]);
    ASSERT_FALSE(quick_job.empty()) << slurp(logs[0]);

    h.provider.enqueue(ScriptedReply()
                           .tool_call("l1", "job_list", {"{}"})
                           .tool_call("o1", "job_output", {R"({"job_id":")" + long_job + R"("})"})
                           .tool_call("o2", "job_output", {R"({"job_id":")" + quick_job + R"("})"}));
    h.provider.enqueue(ScriptedReply().text("all clear"));
    const Hosted r = host(h, "[" + prompt_step(1, session, "what is left?") + R"(,{"reply":1},)" +
                                 turn_end(session) + "," + send_line(frame("2", "shutdown")) +
                                 R"(,{"exit":true}])");
    ASSERT_EQ(r.error, "") << r.story();
    const std::vector<std::string> bodies = h.turn_bodies();
    ASSERT_FALSE(bodies.empty());
    const std::string& last = bodies.back();
    const std::string listed = testing::tool_result(last, "l1");
    EXPECT_NE(listed.find(long_job + " [Bash] Killed"), std::string::npos) << listed;
    EXPECT_NE(listed.find(quick_job + " [Bash] Done"), std::string::npos) << listed;
    const std::string stopped = testing::tool_result(last, "o1");
    EXPECT_NE(stopped.find("[stopped when the process that ran it ended; its output until then "
                           "follows]\n" + long_printed),
              std::string::npos)
        << stopped;
    EXPECT_NE(stopped.find("[status: Killed]"), std::string::npos) << stopped;
    const std::string done = testing::tool_result(last, "o2");
    EXPECT_NE(done.find(quick_printed), std::string::npos) << done;
    EXPECT_NE(done.find("[status: Done]"), std::string::npos) << done;
    EXPECT_EQ(records_of(logs[0], "job_finished"), records_of(logs[0], "job_started")) << slurp(logs[0]);

    // And again after the resuming process has ended too.
    h.provider.enqueue(
        ScriptedReply().tool_call("o3", "job_output", {R"({"job_id":")" + long_job + R"("})"}));
    h.provider.enqueue(ScriptedReply().text("still clear"));
    const Hosted again = host(h, "[" + prompt_step(1, session, "and now?") + R"(,{"reply":1},)" +
                                     turn_end(session) + "," + send_line(frame("2", "shutdown")) +
                                     R"(,{"exit":true}])");
    ASSERT_EQ(again.error, "") << again.story();
    const std::string later = testing::tool_result(h.turn_bodies().back(), "o3");
    EXPECT_NE(later.find(long_printed), std::string::npos) << later;
    EXPECT_NE(later.find("[status: Killed]"), std::string::npos) << later;
  }
}

// ---- stopping ---------------------------------------------------------------------

// A host that stops reading (its stdout pipe full, the adapter's writer
// stuck in a write) and then says it is done, or one that reads all along
// and closes its end of stdout while nothing is being written: however it
// ends the connection and whatever the session is doing, the adapter
// interrupts the turn, leaves no command running and exits within its
// deadline, dropping what the host did not read (and saying so).
TEST(SdkStdio, TheAdapterStopsWithinItsDeadlineWhetherOrNotTheHostReads) {
  enum class State { kCommand, kApproval, kIdle, kUnreadReplies };
  struct Case {
    const char* name;
    bool paused;       // the host stopped reading first
    State state;
    std::string stop;  // the host's step that ends the connection
  };
  const std::string close_stdin = R"({"close":true})";
  const std::string shutdown = send_line(frame("99", "shutdown"));
  const std::string close_stdout = R"({"close_stdout":true})";
  const Case kCases[] = {
      {"paused, command running, end of input", true, State::kCommand, close_stdin},
      {"paused, command running, shutdown", true, State::kCommand, shutdown},
      {"paused, command running, stdout closed", true, State::kCommand, close_stdout},
      {"paused, approval waiting, end of input", true, State::kApproval, close_stdin},
      {"paused, approval waiting, shutdown", true, State::kApproval, shutdown},
      {"paused, approval waiting, stdout closed", true, State::kApproval, close_stdout},
      {"paused, idle, end of input", true, State::kIdle, close_stdin},
      {"paused, idle, shutdown", true, State::kIdle, shutdown},
      {"paused, idle, stdout closed", true, State::kIdle, close_stdout},
      {"paused, replies waiting for room, end of input", true, State::kUnreadReplies, close_stdin},
      {"paused, replies waiting for room, shutdown", true, State::kUnreadReplies, shutdown},
      {"paused, replies waiting for room, stdout closed", true, State::kUnreadReplies, close_stdout},
      {"reading, command running, stdout closed", false, State::kCommand, close_stdout},
      {"reading, approval waiting, stdout closed", false, State::kApproval, close_stdout},
      {"reading, idle, stdout closed", false, State::kIdle, close_stdout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    testing::answer_titles(h, 1);
    const std::string marker = "97." + std::to_string(::getpid()) + std::to_string(&c - kCases);
    const fs::path secret = h.home / ".credentials.yaml";
    std::ofstream(secret) << "";
    ::chmod(secret.c_str(), 0600);
    // More than the pipe holds, before the turn settles into its wait.
    ScriptedReply reply;
    for (int i = 0; i < 300; ++i) reply.text(std::string(40, 'y'));
    if (c.state == State::kCommand) {
      reply.tool_call("c1", "bash", {R"({"command":"sleep )" + marker + R"("})"});
    } else if (c.state == State::kApproval) {
      reply.tool_call("r1", "read", {R"({"file_path":")" + secret.string() + R"("})"});
    }
    h.provider.enqueue(std::move(reply));
    const std::string log = log_of(h, "held").string();
    std::string steps = "[";
    if (c.paused) steps += R"({"pause_reading":true},)";
    steps += prompt_step(1, "held", "go") + ",";
    if (!c.paused) steps += R"({"reply":1},)";
    switch (c.state) {
      case State::kCommand:
        steps += R"({"wait_process":")" + marker + R"("},)";
        break;
      case State::kApproval:
        steps += R"({"wait_file":")" + log + R"(","contains":"\"type\":\"approval_request\""},)";
        break;
      case State::kIdle:
        steps += R"({"wait_file":")" + log + R"(","contains":"\"type\":\"turn_end\""},)";
        if (!c.paused) steps += status_is("held", "idle") + ",";
        break;
      case State::kUnreadReplies: {
        // 1.6 MB of replies, more than the loop queues for a host, to
        // requests few enough that the adapter takes them all in (the
        // host's writes end, so that it can close its end after them).
        steps += R"({"wait_file":")" + log + R"(","contains":"\"type\":\"turn_end\""},)";
        std::string batch;
        for (int i = 1; i <= 40; ++i) batch += frame(std::to_string(100 + i), std::string(40000, 'm')) + "\n";
        steps += R"({"send":)" + json::to_string(json::Value(batch)) + "},";
        break;
      }
    }
    steps += c.stop + R"(,{"await_exit":"took"},{"exit":true}])";
    const Hosted r = host(h, steps, {"--log-filter", "info"}, 4096);
    // No command outlives the adapter (one that did is ended here).
    EXPECT_EQ(testing::processes_with_argument(marker), std::vector<pid_t>{});
    end_left_commands(marker);
    if (!r.error.empty()) {
      ADD_FAILURE() << r.story();
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const json::Value& took = r.var("took");
    EXPECT_LT(took.is_f64() ? took.as_f64() : static_cast<double>(num(took)), 5.0) << r.err;
    EXPECT_EQ(r.err.find("deadline exceeded"), std::string::npos) << r.err;
    if (c.paused && c.stop != close_stdout) {
      EXPECT_NE(r.err.find("sdk stdio: the host did not read stdout before the stop"), std::string::npos)
          << r.err;
    }
    const std::string end = field_of_record(log, "turn_end", "", "reason");
    const bool cut = c.state == State::kCommand || c.state == State::kApproval;
    EXPECT_EQ(end, cut ? "interrupted" : "completed");
  }
}

}  // namespace
}  // namespace brelm::sdk
