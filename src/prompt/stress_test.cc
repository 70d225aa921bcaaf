// Many sessions at once, as the turn engine runs them: each works on its
// own copy of one shared registry (providers shared between the copies)
// and reconciles its own instruction state over one shared file system.
// Meant to run under ThreadSanitizer (-DTSAN=ON) as well.
#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "base/test_files.h"
#include "derive/test_log.h"
#include "prompt/injections.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "prompt/render.h"

namespace brelm::prompt {
namespace {

TEST(Stress, SessionsShareTheRegistryAndTheFileSystem) {
  base::test::TempDir ws;
  std::filesystem::create_directory(ws / ".git");
  ws.write("AGENTS.md", "root");
  for (int i = 0; i < 4; ++i) ws.write("d" + std::to_string(i) + "/AGENTS.md", "dir");

  const SystemPrompt shared({.persona_prefix = "p", .sandbox_runner_available = true});
  async::Runtime rt{{.worker_threads = 4, .blocking_threads = 4}};
  LocalInstructionFs fs(rt.blocking());

  constexpr int kSessions = 8;
  std::vector<std::string> prompts(kSessions);
  std::vector<int> messages(kSessions, 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      SystemPrompt turn = shared;
      turn.set_persona_suffix("session " + std::to_string(s) + " in {{cwd}}");
      AssembleContext ctx{.model = "m", .cwd = ws.path().string()};
      ReconcileConfig config;
      config.cwd = ws.path().string();
      InstructionVersions versions;
      derive::test::LogBuilder log;
      for (int step = 0; step < 20; ++step) {
        auto assembled = turn.assemble(ctx);
        prompts[s] = render_prompt(assembled);
        render_runtime_context_snapshot(assembled);
        std::vector<std::string> touched{"d" + std::to_string(step % 4) + "/f.txt"};
        auto visible = visible_instruction_changes(log.records());
        auto m = rt.block_on(
            reconcile_instructions(config, versions, visible, fs, touched, step % 5 == 0));
        if (m) {
          log.add(std::move(*m));
          ++messages[s];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_TRUE(prompts[s].ends_with("session " + std::to_string(s) + " in " + ws.path().string()));
    // The root and d0 files at the first step, then one message per new
    // directory; nothing once every file is seen.
    EXPECT_EQ(messages[s], 4) << s;
  }
}

}  // namespace
}  // namespace brelm::prompt
