// Clang's thread-safety annotations: which lock guards a field, which lock a function needs.
// A clang build checks them (-Wthread-safety); with any other compiler they expand to nothing.
// Only annotated capabilities take part (see annotated_mutex.h): a plain std::mutex is invisible
// to the analysis with libstdc++.
#pragma once

#if defined(__clang__)
#define TRELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TRELVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TRELVO_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TRELVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) TRELVO_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) TRELVO_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) TRELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TRELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TRELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TRELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TRELVO_THREAD_ANNOTATION(no_thread_safety_analysis)
