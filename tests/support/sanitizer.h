// Whether the tests run in a sanitizer build (AddressSanitizer or
// ThreadSanitizer). Their runtimes bring an allocator of their own, with
// shadow memory and red zones beside the heap, so a process's memory
// figure there holds more than the program's own.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRELM_TEST_SANITIZED 1
#endif
#endif

namespace brelm::testing {

#ifdef BRELM_TEST_SANITIZED
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace brelm::testing
