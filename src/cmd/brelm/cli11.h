// CLI11 for the command line, without the standard streams' start-up.
//
// With libstdc++ 12, every translation unit that includes <iostream> holds a
// static std::ios_base::Init, whose constructor builds the eight standard
// stream objects and the global locale (about an eighth of `brelm
// --version`'s instructions and a dozen page faults) before main runs.
// CLI11's headers include <iostream> only to name std::cout/std::cerr in code
// this program never calls (App::exit, deprecated and retired options,
// Timer): the help and error texts are built as strings and written by main
// with stdio. So here <iostream>'s declarations come without its initializer.
//
// Nothing in a file including this header may write to std::cout, std::cerr,
// std::cin or std::clog: no other part of the executable constructs them.
// Including <iostream> after this header brings the initializer back (the
// include guard is lifted again below).
#pragma once

#include <istream>
#include <ostream>

#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#define BRELM_CLI11_IOSTREAM_SKIPPED 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>

#ifdef BRELM_CLI11_IOSTREAM_SKIPPED
#undef _GLIBCXX_IOSTREAM
#undef BRELM_CLI11_IOSTREAM_SKIPPED
#endif
