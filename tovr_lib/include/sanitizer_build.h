// Which sanitizer the build runs under, asked the same way whatever the
// compiler: gcc tells it by __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__,
// clang only through __has_feature. TOVR_ADDRESS_SANITIZER and
// TOVR_THREAD_SANITIZER are defined under that sanitizer, and only then.
#ifndef TOVR_LIB_SANITIZER_BUILD_H
#define TOVR_LIB_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__)
#define TOVR_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TOVR_THREAD_SANITIZER 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(TOVR_ADDRESS_SANITIZER)
#define TOVR_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(TOVR_THREAD_SANITIZER)
#define TOVR_THREAD_SANITIZER 1
#endif
#endif

#endif
