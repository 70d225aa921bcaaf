// The flow of each subcommand after a successful parse, and how its outcome
// becomes the process's exit: a failure is written once to standard error
// as the fatal line "Y-Lorn: <message>" (a wrapped cause follows after
// ": ") and ends with status 1; success ends with status 0.
#pragma once

#include <string>

#include "app/cli.h"
#include "base/error.h"

namespace brelm::cmd {

// Runs the flow of `cli.mode` and returns the exit status; the caller
// flushes the streams and exits.
int run_flow(const app::Cli& cli);

// The prompt of `run`: the argument unless it is absent or "-", else all
// of standard input (which must not be a terminal and must be UTF-8). Not
// trimmed; a prompt that is empty after trimming is an error.
base::Expected<std::string> take_run_prompt(const app::RunArgs& args);

}  // namespace brelm::cmd
