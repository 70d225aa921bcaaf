// A session in a fixture workspace, turn by turn, against a golden
// transcript: the rendered system prompt, then every context message the
// turn engine would inject (instruction files, runtime snapshot, time),
// with its source.
//
// The workspace is built in a temporary directory (a ".git" marker cannot
// live in this repository); its path is written as "<ws>". Run with
// BRELM_UPDATE_GOLDEN=1 to rewrite the golden file after an intended
// change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "async/runtime.h"
#include "base/test_files.h"
#include "base/time_format.h"
#include "derive/test_log.h"
#include "prompt/injections.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "prompt/render.h"
#include "prompt/tool_guidance.h"
#include "serde/serde.h"
#include "brelm_test_paths.h"

namespace brelm::prompt {
namespace {

namespace fs = std::filesystem;
using derive::test::LogBuilder;

const std::string kGolden =
    std::string(BRELM_SOURCE_DIR) + "/src/prompt/testdata/workspace_session.golden.txt";

// Continues after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty: an empty string is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Plays the turn engine's part by hand. Injected messages go both to the transcript and to the
// log, and later calls read the log to decide what is still visible, so the order of calls shapes
// the result.
class Session {
 public:
  Session(const base::test::TempDir& ws) : ws_(ws.path().string()), fs_(rt_.blocking()) {
    SystemPrompt shared({.persona_prefix = "",
                         .persona_suffix = "",
                         .include_harness_identity = true,
                         .include_runtime_context = true,
                         .sandbox_runner_available = true});
    // The predicate accepts exactly these eight tool names; changing the list can change the
    // rendered prompt and with it the golden file.
    register_tool_guidance(
        shared,
        [](std::string_view n) {
          for (std::string_view t :
               {"read", "write", "edit", "glob", "grep", "bash", "web_fetch", "job_list"}) {
            if (n == t) return true;
          }
          return false;
        },
        false, tools::DelegationModes{false, false});
    register_surface(shared, Surface::kWebGui, "http://127.0.0.1:7777");
    prompt_ = shared;  // the turn's copy
    prompt_.set_persona_prefix("Powered by the {{model}} model.");
    prompt_.set_persona_suffix("Your working directory is {{cwd}}.");
    cwd_ = ws_ + "/pkg/app";
    // Fixed values instead of the host's own platform and model, so that the transcript does not
    // vary between machines.
    ctx_ = {.provider = "scripted",
            .model = "m-1",
            .cwd = cwd_,
            .platform = PlatformInfo{"linux", "x86_64", "bash"},
            .approval_policy = protocol::ApprovalPolicy::kAsk,
            .code_mode = false,
            .sandbox_mode = protocol::SandboxMode::kWorkspaceWrite};
    config_.cwd = cwd_;
    // Lies inside the temporary workspace, which keeps the real home directory's instructions out
    // of the transcript.
    config_.user_global = ws_ + "/home/AGENTS.md";
  }

  void heading(const std::string& what) { out_ += "=== " + what + "\n"; }

  void system_prompt() {
    heading("system prompt");
    out_ += render_prompt(prompt_.assemble(ctx_)) + "\n";
  }

  // `m.source` must be set, since it is dereferenced for the transcript. The message is moved into
  // the log last, after its text has been read.
  void append(protocol::Message m, const std::string& what, int64_t at_ms) {
    heading(what);
    out_ += "source: " + serde::to_json(*m.source) + "\n" + m.text() + "\n";
    log_.add(std::move(m), at_ms);
  }

  void instructions(const std::string& what, std::vector<std::string> touched, bool baseline,
                    int64_t at_ms) {
    auto visible = visible_instruction_changes(log_.records());
    // block_on waits for the result, so the locals and arguments passed by reference outlive the
    // work. An empty result leaves the log untouched.
    auto m = rt_.block_on(
        reconcile_instructions(config_, versions_, visible, fs_, touched, baseline));
    if (!m) {
      heading(what);
      out_ += "(nothing)\n";
      return;
    }
    append(std::move(*m), what, at_ms);
  }

  void runtime_context(const std::string& what, int64_t at_ms) {
    std::string text = render_runtime_context_snapshot(prompt_.assemble(ctx_));
    auto retained = retained_runtime_context_text(log_.records());
    // An empty optional equals no string, so the first non-empty snapshot is always appended.
    // Later ones are appended only if their text differs from the newest visible one.
    if (text.empty() || retained == text) {
      heading(what);
      out_ += "(unchanged)\n";
      return;
    }
    append(runtime_context_snapshot_message(std::move(text)), what, at_ms);
  }

  void time_context(const std::string& what, std::string_view now, uint64_t turn) {
    const base::WallTime t = *base::parse_rfc3339(now);
    // Read before the append, or the new message would be its own baseline. In turn 1, with the
    // runtime snapshot at t0 + 2000 (11:58:02) as the newest message and 12:00:00 as `now`, the
    // elapsed time is "1m 58s".
    auto baselines = time_context_baselines(log_.records());
    append(time_context_message(render_time_context(t, turn, 1, baselines.last_message_ms,
                                                    "Europe/Berlin")),
           what, base::unix_millis(t));
  }

  // Leaves no heading in the transcript, but the record counts as a message for the time baseline.
  void user(const std::string& text, int64_t at_ms) { log_.add(derive::test::user(text), at_ms); }

  // Hides every record so far behind one compaction.
  void compact(int64_t at_ms) {
    // The range ends at the last record already in the log; the summary takes the next number and
    // so does not hide itself.
    log_.add(derive::test::summary(derive::test::user("checkpoint"), 1, log_.next_seq() - 1),
             at_ms);
  }

  // The temporary path differs from run to run, so it is replaced over the whole text at the end,
  // wherever it was printed.
  std::string transcript() const { return replace_all(out_, ws_, "<ws>"); }

 private:
  std::string ws_;
  std::string cwd_;
  // Declared before `fs_`, which is constructed from its blocking pool; members are built in this
  // order and destroyed in reverse.
  async::Runtime rt_{{.worker_threads = 1, .blocking_threads = 2}};
  LocalInstructionFs fs_;
  SystemPrompt prompt_{SystemPromptConfig{}};
  AssembleContext ctx_;
  ReconcileConfig config_;
  // Handed to every reconcile call, so it carries over from turn to turn and across the
  // compaction.
  InstructionVersions versions_;
  LogBuilder log_;
  std::string out_;
};

TEST(Golden, WorkspaceSessionAcrossTurns) {
  base::test::TempDir ws;
  fs::create_directories(ws / ".git");
  ws.write("AGENTS.md", "Root rules: run the tests.\n");
  ws.write("pkg/AGENTS.md", "Package rules.\n");
  ws.write("pkg/app/CLAUDE.md", "App rules.\n");
  ws.write("pkg/app/src/deep/AGENTS.md", "Deep rules.\n");
  ws.write("pkg/app/src/deep/notes.txt", "notes\n");
  ws.write("home/AGENTS.md", "User rules.\n");
  // Not on the path from the workspace root to pkg/app, so its text should not turn up in the
  // transcript.
  ws.write("elsewhere/AGENTS.md", "never applies\n");

  Session s(ws);
  const int64_t t0 = base::unix_millis(*base::parse_rfc3339("2026-01-15T11:58:00Z"));
  s.system_prompt();

  // Turn 1.
  s.user("fix the build", t0);
  s.instructions("turn 1 start: instructions", {}, true, t0 + 1000);
  s.runtime_context("turn 1 start: runtime context", t0 + 2000);
  s.time_context("turn 1 step 1: time", "2026-01-15T12:00:00Z", 1);
  s.instructions("turn 1 after read of src/deep/notes.txt", {"src/deep/notes.txt"}, false,
                 t0 + 130'000);
  // The same file by its absolute path, where the call before used a relative one.
  s.instructions("turn 1 after a second read there", {ws.path().string() + "/pkg/app/src/deep/notes.txt"},
                 false, t0 + 131'000);

  // Between turns: the root file changes, a CLAUDE.md beside it repeats it,
  // the package file goes.
  ws.write("AGENTS.md", "Root rules: run the tests twice.\n");
  // Differs from AGENTS.md only in the white space around the text.
  ws.write("CLAUDE.md", "\n  Root rules: run the tests twice.  \n");
  fs::remove(ws / "pkg/AGENTS.md");
  s.user("again", t0 + 3'600'000);
  s.instructions("turn 2 start: instructions", {}, true, t0 + 3'601'000);
  s.runtime_context("turn 2 start: runtime context", t0 + 3'602'000);
  // July puts Berlin at +02:00, where turn 1 in January had +01:00, so the transcript covers both
  // offsets.
  s.time_context("turn 2 step 1: time", "2026-07-01T06:30:00Z", 2);

  // A compaction hides every earlier instruction message: all files are
  // sent again as new at the next turn start.
  s.compact(t0 + 3'700'000);
  s.instructions("turn 3 start after compaction: instructions", {}, true, t0 + 3'701'000);

  const std::string got = s.transcript();
  // Any value counts, even an empty one. The file is written before the comparison, so an update
  // run compares the text with what it has just stored.
  if (std::getenv("BRELM_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(fs::path(kGolden).parent_path());
    base::test::write_file(kGolden, got);
  }
  EXPECT_EQ(got, base::test::read_file(kGolden));
}

}  // namespace
}  // namespace brelm::prompt
