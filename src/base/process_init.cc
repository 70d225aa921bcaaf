#include "base/process_init.h"

#include <signal.h>
#include <sys/stat.h>

namespace brelm::base {

namespace {

// Written once, before any thread starts (see init_process).
std::optional<mode_t> g_inherited_umask;

}  // namespace

void init_process() {
  const mode_t before = ::umask(077);
  // Called from the preinit array and again from main: the first call saw
  // the user's mask.
  if (!g_inherited_umask) g_inherited_umask = before;
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<mode_t> inherited_umask() { return g_inherited_umask; }

}  // namespace brelm::base
