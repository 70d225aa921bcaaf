// Whether this is a sanitizer build (AddressSanitizer, ThreadSanitizer or
// MemorySanitizer). Their runtimes bring an allocator of their own, with
// shadow memory beside the heap, intercept the C library and initialise
// themselves before main: code that replaces or relies on those (the
// allocator's trimming, a start that answers before main, spawning with a
// shared address space) and tests that weigh memory ask here.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BRELM_SANITIZED 1
#endif
#endif

namespace brelm::base {

#ifdef BRELM_SANITIZED
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace brelm::base
