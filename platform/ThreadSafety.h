// ThreadSafety.h - clang's thread-safety annotations, as libusb and Abseil
// spell them, for the data a lock guards and the routines that need a lock
// held. Clang checks them with -Wthread-safety (tests/threadsafety builds the
// library and the platform that way, against libc++, whose std::mutex and
// std::lock_guard carry the matching annotations); every other compiler sees
// nothing. Not installed.
//
// Only locks taken through std::lock_guard are understood by the analysis; a
// routine that waits on a condition variable through std::unique_lock says
// that it holds the lock with AssertHeld once it has it.
#pragma once

#include <mutex>

#if defined(__clang__) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
#define BRELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRELK_THREAD_ANNOTATION(x)
#endif

// Data that is read and written only with the lock held.
#define GUARDED_BY(x) BRELK_THREAD_ANNOTATION(guarded_by(x))
// The data a pointer points to is guarded by the lock (the pointer is not).
#define PT_GUARDED_BY(x) BRELK_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock, and still holds it on return.
#define REQUIRES(...) BRELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock (the routine takes it).
#define EXCLUDES(...) BRELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The routine takes the lock and returns with it held, or releases it.
#define ACQUIRE(...) BRELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The routine returns the lock it names (for annotations that use it).
#define RETURN_CAPABILITY(x) BRELK_THREAD_ANNOTATION(lock_returned(x))
// The lock is known to be held from here on (checked by nothing at run time).
#define ASSERT_CAPABILITY(x) BRELK_THREAD_ANNOTATION(assert_capability(x))
// The analysis cannot follow this routine; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS BRELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brelk {

// Tells the analysis that `mu` is held here (taken through a std::unique_lock,
// which it does not follow). Costs nothing.
inline void AssertHeld(const std::mutex &mu) ASSERT_CAPABILITY(mu) { (void)mu; }

}  // namespace brelk
