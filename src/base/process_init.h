// Process-wide settings that must hold before anything else runs.
#pragma once

#include <sys/types.h>

namespace brelm::base {

// Sets the file-creation mask to 077, so that every file and directory the
// process creates afterwards (logs, session logs, credentials, caches) has
// no group or other permission bits; and ignores SIGPIPE, so that writing
// to a closed pipe or socket fails with EPIPE instead of ending the
// process. Call once, first thing in main(), before any thread starts.
void init_process();

// The file-creation mask the user started the process with, before
// init_process() narrowed it: what files made on the user's behalf (a
// file the model writes into a project, a command's output) are created
// with. Without init_process(), the mask the process runs with.
mode_t user_umask();

}  // namespace brelm::base
