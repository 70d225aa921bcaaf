// brelm's entry point: process-wide setup, the command line, then the flow
// of the chosen subcommand. Every path ends in an explicit exit: the
// runtime's threads and whatever tasks a flow leaves behind are not
// awaited, so each flow flushes what must be written before it returns.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/process_init.h"
#include "cmd/brelm/command_line.h"
#include "cmd/brelm/flows.h"

int main(int argc, char** argv) {
  brelm::base::init_process();
  const std::vector<std::string> args(argv, argv + argc);
  brelm::cmd::ParseOutcome parsed = brelm::cmd::parse_command_line(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(parsed.exit_code);
  }
  const int status = brelm::cmd::run_flow(*parsed.cli);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
