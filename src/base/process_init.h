// Process-wide settings that must hold before anything else runs.
#pragma once

namespace brelm::base {

// Sets the file-creation mask to 077, so that every file and directory the
// process creates afterwards (logs, session logs, credentials, caches) has
// no group or other permission bits; and ignores SIGPIPE, so that writing
// to a closed pipe or socket fails with EPIPE instead of ending the
// process. Call once, first thing in main(), before any thread starts.
void init_process();

}  // namespace brelm::base
