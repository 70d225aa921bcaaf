// brelm's entry point: process-wide setup, then the command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/process_init.h"

int main(int argc, char** argv) {
  brelm::base::init_process();

  CLI::App app{"brelm: a coding agent that works in your workspace through tools, "
               "and keeps every session as a resumable log",
               "brelm"};
  app.set_version_flag("--version", std::string(BRELM_VERSION));
  app.require_subcommand(0, 1);

  struct Mode {
    const char* name;
    const char* about;
  };
  const Mode modes[] = {
      {"serve", "Serve the RPC and WebSocket API on one port"},
      {"web", "Serve the API and the web interface, and print its address"},
      {"stdio", "Speak JSON-RPC over standard input and output"},
      {"run", "Run one prompt headless to completion"},
      {"tui", "Open the terminal interface"},
      {"setup", "Choose a model provider and store its key"},
      {"trace", "Print the behaviour trace of one session log"},
  };
  for (const Mode& m : modes) app.add_subcommand(m.name, m.about);

  CLI11_PARSE(app, argc, argv);

  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "brelm: %s is not available in this build yet\n",
               app.get_subcommands().front()->get_name().c_str());
  return 2;
}
