#include "base/process_init.h"

#include <signal.h>
#include <sys/stat.h>

namespace brelm::base {

void init_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace brelm::base
