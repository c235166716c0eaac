// Clang's thread-safety annotations: what guards a member, which lock a
// function needs or takes. `-Wthread-safety` (the TALVEN_THREAD_SAFETY build)
// checks them; under GCC they expand to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void BumpLocked() REQUIRES(mu_);
//
// A lock the analysis should see is one of pkg/base/mutex.h; a plain
// std::mutex is invisible to it.
#pragma once

#if defined(__clang__)
#define TALVEN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TALVEN_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) TALVEN_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY TALVEN_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) TALVEN_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) TALVEN_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TALVEN_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TALVEN_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TALVEN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALVEN_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TALVEN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TALVEN_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TALVEN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TALVEN_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TALVEN_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TALVEN_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  TALVEN_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TALVEN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TALVEN_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TALVEN_THREAD_ANNOTATION_(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) TALVEN_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TALVEN_THREAD_ANNOTATION_(no_thread_safety_analysis)
