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
#include <dlfcn.h>
#include <fenv.h>
#include <math.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibrary = "libm.so.6";

struct Api {
  double (*pow)(double, double) = nullptr;
  double (*log)(double) = nullptr;
  double (*fmod)(double, double) = nullptr;
  double (*modf)(double, double*) = nullptr;
  int (*fegetround)() = nullptr;
  int (*fesetround)(int) = nullptr;
};

void* symbol(void* lib, const char* name) {
  void* fn = lib != nullptr ? ::dlsym(lib, name) : nullptr;
  if (fn == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "cannot load %s: %s\n", kLibrary, why != nullptr ? why : "unknown error");
    std::_Exit(127);
  }
  return fn;
}

Api open_library() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  Api api;
  api.pow = reinterpret_cast<decltype(api.pow)>(symbol(lib, "pow"));
  api.log = reinterpret_cast<decltype(api.log)>(symbol(lib, "log"));
  api.fmod = reinterpret_cast<decltype(api.fmod)>(symbol(lib, "fmod"));
  api.modf = reinterpret_cast<decltype(api.modf)>(symbol(lib, "modf"));
  api.fegetround = reinterpret_cast<decltype(api.fegetround)>(symbol(lib, "fegetround"));
  api.fesetround = reinterpret_cast<decltype(api.fesetround)>(symbol(lib, "fesetround"));
  return api;
}

// Trivially destructible: threads still running at exit may call in.
const Api& api() {
  static const Api instance = open_library();
  return instance;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(hidden)

double pow(double x, double y) noexcept { return api().pow(x, y); }
double log(double x) noexcept { return api().log(x); }
double fmod(double x, double y) noexcept { return api().fmod(x, y); }
double modf(double x, double* integral) noexcept { return api().modf(x, integral); }
int fegetround(void) noexcept { return api().fegetround(); }
int fesetround(int mode) noexcept { return api().fesetround(mode); }

#pragma GCC visibility pop
}
