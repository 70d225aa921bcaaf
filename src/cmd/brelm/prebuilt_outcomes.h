// What the bare help lines print, rendered when the executable is built.
//
// `brelm`, `brelm -h`, `brelm --help` and `brelm help` need no grammar beyond
// their text, yet building it with CLI11 and formatting it costs those lines
// over a million instructions and some thirty page faults at every start.
// The build runs parse_command_line on each of them (help_render.cc) and
// compiles its answers into the executable, which prints them without
// parsing. Under a program name other than kPrebuiltProgram the usage line
// would differ, so the parser runs as for any other line.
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
inline constexpr const char* kPrebuiltArguments[] = {nullptr, "-h", "--help", "help"};
inline constexpr int kPrebuiltCount = sizeof kPrebuiltArguments / sizeof kPrebuiltArguments[0];

// Defined in the generated source: kPrebuiltCount entries, in the order of
// kPrebuiltArguments.
extern const PrebuiltOutcome kPrebuiltOutcomes[];

}  // namespace brelm::cmd
