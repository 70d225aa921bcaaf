// Background reaping of children that no handle waits for any more: a child
// killed by a destroyed `Child` (it may take a moment to die) or a detached
// one (it may run for hours). One thread polls all their pidfds, so no
// zombie is left behind and no runtime thread ever blocks on a reap.
#pragma once

namespace brelm::process::internal {

// Takes ownership of `pidfd`, a pidfd of an unreaped child of this process,
// and reaps the child once it has ended; then closes `pidfd`.
// Thread-safe; never blocks.
void reap_in_background(int pidfd) noexcept;

}  // namespace brelm::process::internal
