// Whether the test program is built with a sanitizer.
#pragma once

namespace kivo::test {

// True in a thread-sanitizer build, whose instrumented code runs several
// times slower: tests that must keep a real-time pace (a crowd of parties
// heartbeating, an encoder waiting for acknowledgements) take a smaller
// configuration there, which still runs every thread the full one runs.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// True in an address-sanitizer build (unoptimised and instrumented, also
// several times slower than the normal build).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Either sanitizer: the configuration for tests that must keep a pace.
inline constexpr bool kSanitizer = kThreadSanitizer || kAddressSanitizer;

}  // namespace kivo::test
