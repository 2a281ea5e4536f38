// Included first in every file of the ThreadSanitizer build: the C++
// library's shared_ptr releases the last reference with a plain 64-bit
// load over its two 32-bit counters, which the sanitizer cannot pair with
// the other owners' atomic decrements. The library's own annotation hooks
// tell it the order instead.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void AnnotateHappensBefore(const char* file, int line, const volatile void* address);
void AnnotateHappensAfter(const char* file, int line, const volatile void* address);
#ifdef __cplusplus
}
#endif
#define _GLIBCXX_SYNCHRONIZATION_HAPPENS_BEFORE(A) AnnotateHappensBefore(__FILE__, __LINE__, (A))
#define _GLIBCXX_SYNCHRONIZATION_HAPPENS_AFTER(A) AnnotateHappensAfter(__FILE__, __LINE__, (A))
