// libm is opened on first use rather than by the loader at start.
//
// The executable calls six of its functions, none of them on the way to
// most commands: ICU's number and plural code (pow, log, fmod, modf), RE2's
// prefilter tree (log) and libstdc++'s floating-point conversions in their
// rounding-sensitive fallbacks (fegetround, fesetround). Linked as a
// NEEDED library, libm costs every start its mapping, relocation and ifunc
// resolution (about ten page faults). The definitions below take those calls
// and forward them to the real libm, loaded once; with none left to
// resolve, the linker's --as-needed drops libm from the executable.
// Its static archive is no way out: its ifunc resolvers need ld.so-private
// symbols.
//
// The executable only: its tests link libm as usual.
#include <fenv.h>
#include <math.h>

#include "base/library_symbol.h"

namespace {

template <class Fn>
Fn resolve(const char* name) {
  return reinterpret_cast<Fn>(brelm::base::library_symbol_or_exit("libm.so.6", name));
}

}  // namespace

// Each forwarder keeps its target in a trivially destructible static, so
// that threads still running while the process exits may call in.
extern "C" {
#pragma GCC visibility push(hidden)

double pow(double x, double y) noexcept {
  static const auto real = resolve<double (*)(double, double)>("pow");
  return real(x, y);
}
double log(double x) noexcept {
  static const auto real = resolve<double (*)(double)>("log");
  return real(x);
}
double fmod(double x, double y) noexcept {
  static const auto real = resolve<double (*)(double, double)>("fmod");
  return real(x, y);
}
double modf(double x, double* integral) noexcept {
  static const auto real = resolve<double (*)(double, double*)>("modf");
  return real(x, integral);
}
int fegetround(void) noexcept {
  static const auto real = resolve<int (*)()>("fegetround");
  return real();
}
int fesetround(int mode) noexcept {
  static const auto real = resolve<int (*)(int)>("fesetround");
  return real(mode);
}

#pragma GCC visibility pop
}
