// What the bare help and version lines print, rendered when the executable
// is built.
//
// `brelm`, `brelm -h`, `brelm --help`, `brelm help` and `brelm --version`
// need no grammar beyond their text, yet building it with CLI11 and
// formatting the help costs over a million instructions and some thirty
// page faults at every start. The build runs parse_command_line on each of
// them (help_render.cc) and compiles its answers into the executable, which
// prints them before any static constructor runs (main.cc). Under a program
// name other than kPrebuiltProgram the usage line would differ, so the
// parser runs as for any other line.
#pragma once

namespace brelm::cmd {

struct PrebuiltOutcome {
  const char* argument;  // the single argument after the program; nullptr: none
  int exit_code;
  const char* out;  // for standard output
  const char* err;  // for standard error
};

inline constexpr const char* kPrebuiltProgram = "brelm";

// The lines rendered, by their argument.
inline constexpr const char* kPrebuiltArguments[] = {nullptr, "-h",        "--help",
                                                     "help",  "--version", "-V"};
inline constexpr int kPrebuiltCount = sizeof kPrebuiltArguments / sizeof kPrebuiltArguments[0];

// Defined in the generated source: kPrebuiltCount entries, in the order of
// kPrebuiltArguments.
extern const PrebuiltOutcome kPrebuiltOutcomes[];

}  // namespace brelm::cmd
