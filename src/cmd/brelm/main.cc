// brelm's entry point: process-wide setup, the command line, then the flow
// of the chosen subcommand. Every path ends in an explicit exit: the
// runtime's threads and whatever tasks a flow leaves behind are not
// awaited, so each flow flushes what must be written before it returns.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_init.h"
#include "base/sanitizer.h"
#include "cmd/brelm/command_line.h"
#include "cmd/brelm/flows.h"
#include "cmd/brelm/prebuilt_outcomes.h"
#include "process/process.h"
#include "security/agent_temp.h"
#include "shell/local_shell.h"

namespace {

// The outcome the build rendered for this very command line, if any.
const brelm::cmd::PrebuiltOutcome* prebuilt(int argc, char** argv) {
  if (argc < 1 || argc > 2) return nullptr;
  const char* slash = std::strrchr(argv[0], '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : argv[0], brelm::cmd::kPrebuiltProgram) != 0) {
    return nullptr;
  }
  for (int i = 0; i < brelm::cmd::kPrebuiltCount; ++i) {
    const brelm::cmd::PrebuiltOutcome& candidate = brelm::cmd::kPrebuiltOutcomes[i];
    if (argc == 1 ? candidate.argument == nullptr
                  : candidate.argument != nullptr && std::strcmp(argv[1], candidate.argument) == 0) {
      return &candidate;
    }
  }
  return nullptr;
}

[[noreturn]] void print_and_exit(const char* out, const char* err, int status) {
  std::fputs(out, stdout);
  std::fputs(err, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Prints the prebuilt outcome of this command line and exits, if there is one.
void answer_prebuilt(int argc, char** argv, char** /*envp*/) {
  const brelm::cmd::PrebuiltOutcome* known = prebuilt(argc, argv);
  if (known == nullptr) return;
  brelm::base::init_process();
  print_and_exit(known->out, known->err, known->exit_code);
}

// The prebuilt lines are answered from the executable's preinit array: once
// the loader is done, before any static constructor runs (the C++ runtime's
// emergency pool and locale ids, CLI11's validators, Asio's service ids),
// none of which their texts need. Only C library calls happen there.
// Sanitizer runtimes initialise themselves from the same array and intercept
// stdio, so those builds answer from main.
#ifndef BRELM_SANITIZED
__attribute__((section(".preinit_array"), used)) void (*const kAnswerPrebuilt)(int, char**,
                                                                                char**) =
    &answer_prebuilt;
#endif

}  // namespace

int main(int argc, char** argv) {
  brelm::base::init_process();
  answer_prebuilt(argc, argv, nullptr);
  // A server holds a descriptor per connection; its children get the
  // limit back.
  brelm::base::raise_descriptor_limit();
  // Left unbounded, the allocator gives each runtime thread an arena of its
  // own, and what one frees stays in it: a long turn's large buffers (tool
  // output, request bodies), allocated by whichever thread ran the step,
  // pile up in all of them. One arena keeps a turn's resident memory close
  // to what it holds (a 16 KiB tool step: about 220 KB unbounded, 110 with
  // two arenas, 90 with one); small blocks still come from each thread's
  // own cache, so the shared lock costs no measurable time per step.
  ::mallopt(M_ARENA_MAX, 1);
  const std::vector<std::string> args(argv, argv + argc);
  brelm::cmd::ParseOutcome parsed = brelm::cmd::parse_command_line(args);
  if (!parsed.cli) print_and_exit(parsed.out.c_str(), parsed.err.c_str(), parsed.exit_code);
  const int status = brelm::cmd::run_flow(*parsed.cli);
  // What commands still running leave behind is judged once they are
  // killed; no destructor runs past _exit: the agent's temporary folder
  // goes here.
  brelm::process::kill_running_groups();
  brelm::shell::judge_cut_commands();
  brelm::security::remove_agent_temp_dir();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
