// Process-wide settings that must hold before anything else runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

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

// The most descriptors raise_descriptor_limit() asks for.
inline constexpr uint64_t kDescriptorLimitCap = 65536;

// Raises the soft limit on open descriptors to the hard one, at most
// kDescriptorLimitCap: a server holds one per connection, and the usual
// soft limit (1024) is soon reached by a thousand followers. The soft limit
// found stays what children get (see children_descriptor_limit). Call once
// from main(), before any thread starts; a refusal leaves the limit as it
// was.
void raise_descriptor_limit();

// The soft descriptor limit this process was started with, when
// raise_descriptor_limit() raised it: children are given it back (programs
// that use select() break on descriptors past 1024). Nothing otherwise.
// Thread-safe once raise_descriptor_limit() has returned.
std::optional<uint64_t> children_descriptor_limit();

}  // namespace brelm::base
