// Process-wide settings that must hold before anything else runs.
#pragma once

#include <sys/types.h>

#include <optional>

namespace brelm::base {

// Sets the file-creation mask to 077, so that every file and directory the
// process creates afterwards (logs, session logs, credentials, caches) has
// no group or other permission bits; and ignores SIGPIPE, so that writing
// to a closed pipe or socket fails with EPIPE instead of ending the
// process. Call once, first thing in main(), before any thread starts
// (a second call changes nothing).
void init_process();

// The file-creation mask the process was started with, before
// init_process() tightened it: the user's own, which the commands and
// servers brelm starts for the user get back. nullopt when init_process()
// has not run (tests): children then keep the process's mask.
std::optional<mode_t> inherited_umask();

}  // namespace brelm::base
