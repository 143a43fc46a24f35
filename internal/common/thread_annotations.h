// Which lock guards which data, and which functions need it, in a form
// clang's -Wthread-safety checks at compile time. Other compilers see
// nothing. The clang check build (tests/fuzz/project) compiles the
// daemon's sources with the analysis and -Werror.
#pragma once

#if defined(__clang__)
#define ZUND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUND_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define ZUND_CAPABILITY(x) ZUND_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime.
#define ZUND_SCOPED_CAPABILITY ZUND_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held (reads: held shared at least).
#define ZUND_GUARDED_BY(x) ZUND_THREAD_ANNOTATION(guarded_by(x))
#define ZUND_PT_GUARDED_BY(x) ZUND_THREAD_ANNOTATION(pt_guarded_by(x))
// A function the caller must hold the lock for: alone, or shared at least.
#define ZUND_REQUIRES(...) ZUND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZUND_REQUIRES_SHARED(...) ZUND_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the lock itself, so the caller must not hold it.
#define ZUND_EXCLUDES(...) ZUND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZUND_ACQUIRE(...) ZUND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZUND_ACQUIRE_SHARED(...) ZUND_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZUND_RELEASE(...) ZUND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZUND_RELEASE_SHARED(...) ZUND_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZUND_RELEASE_GENERIC(...) ZUND_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZUND_TRY_ACQUIRE(...) ZUND_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZUND_TRY_ACQUIRE_SHARED(...) ZUND_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ZUND_RETURN_CAPABILITY(x) ZUND_THREAD_ANNOTATION(lock_returned(x))
// Code the analysis cannot follow (a constructor before any other thread
// sees the object); say why beside it.
#define ZUND_NO_THREAD_SAFETY_ANALYSIS ZUND_THREAD_ANNOTATION(no_thread_safety_analysis)
