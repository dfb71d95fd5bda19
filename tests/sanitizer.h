// The sanitizer a test build runs under, named in the reasons of the tests
// it skips. GCC defines __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__; clang
// answers __has_feature.

#ifndef NATJOIN_TESTS_SANITIZER_H_
#define NATJOIN_TESTS_SANITIZER_H_

#if defined(__SANITIZE_THREAD__)
#define NATJOIN_SANITIZER_NAME "ThreadSanitizer"
#elif defined(__SANITIZE_ADDRESS__)
#define NATJOIN_SANITIZER_NAME "AddressSanitizer"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NATJOIN_SANITIZER_NAME "ThreadSanitizer"
#elif __has_feature(address_sanitizer)
#define NATJOIN_SANITIZER_NAME "AddressSanitizer"
#endif
#endif
#ifndef NATJOIN_SANITIZER_NAME
#define NATJOIN_SANITIZER_NAME "a sanitizer"
#endif

// "ThreadSanitizer", "AddressSanitizer", or "a sanitizer" when neither is
// known (or none is on).
inline const char* SanitizerName() { return NATJOIN_SANITIZER_NAME; }

#endif  // NATJOIN_TESTS_SANITIZER_H_
