// The executable's command line: global options (accepted before the
// subcommand, after it or among its options), one required subcommand, and
// each subcommand's own options. The grammar is declared once to CLI11;
// help and usage texts come from that declaration.
//
// Parsing never prints or exits by itself: it returns what to print and
// the exit status, so that the whole grammar is testable in-process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "protocol/naming.h"

namespace brelm::cmd {

// The product's name as the command line shows it, and its version.
inline constexpr const char* kDisplayName = "Y-Lorn";
inline constexpr std::string_view kVersion = protocol::product::kProgramVersion;

// Either a parsed command line, or what to print and the exit status:
// 0 with the help or version on standard output; 2 with a usage error (or
// the help, for an empty command line) on standard error.
struct ParseOutcome {
  std::optional<app::Cli> cli;
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` are the process arguments, the program path first (its file name
// is the name usage lines show).
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace brelm::cmd
