// Shared libraries opened on first use rather than by the loader at start
// (libssl, libm; see crypto_loader.h for why).
#pragma once

namespace brelm::base {

// The address of `name` in `library`, which is opened with RTLD_NOW |
// RTLD_LOCAL (opening it again yields the same handle). A library that
// cannot be opened, or lacks the name, stops the process with
// "cannot load {library}: {reason}" on standard error and exit status 127,
// as the loader would have stopped it at start had the library been linked.
// Callers keep the result in a function-local static.
void* library_symbol_or_exit(const char* library, const char* name);

}  // namespace brelm::base
