#include "base/library_symbol.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace brelm::base {

void* library_symbol_or_exit(const char* library, const char* name) {
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* fn = lib != nullptr ? ::dlsym(lib, name) : nullptr;
  if (fn == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "cannot load %s: %s\n", library, why != nullptr ? why : "unknown error");
    std::_Exit(127);
  }
  return fn;
}

}  // namespace brelm::base
