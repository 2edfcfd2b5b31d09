// Thread-safety annotations, checked by clang's -Wthread-safety and empty
// for other compilers. Mark fields GUARDED_BY(mu_), helpers that need a lock
// EXCLUSIVE_LOCKS_REQUIRED(mu_) and public entry points LOCKS_EXCLUDED(mu_).
#ifndef FLOWLOOM_ENGINE_BASE_THREAD_ANNOTATIONS_H_
#define FLOWLOOM_ENGINE_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define FLOWLOOM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FLOWLOOM_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) FLOWLOOM_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY FLOWLOOM_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) FLOWLOOM_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) FLOWLOOM_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) FLOWLOOM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) FLOWLOOM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef EXCLUSIVE_LOCKS_REQUIRED
#define EXCLUSIVE_LOCKS_REQUIRED(...) FLOWLOOM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef LOCKS_EXCLUDED
#define LOCKS_EXCLUDED(...) FLOWLOOM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_EXCLUSIVE_LOCK
#define ASSERT_EXCLUSIVE_LOCK(...) FLOWLOOM_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#endif

// For the few functions whose locking the analysis cannot follow (a lock
// taken in one fork handler and released in another); each use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS FLOWLOOM_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // FLOWLOOM_ENGINE_BASE_THREAD_ANNOTATIONS_H_
