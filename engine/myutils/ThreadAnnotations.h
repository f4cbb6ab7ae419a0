#pragma once

// Clang's thread-safety attributes (-Wthread-safety). They state which lock guards a member
// and which locks a function needs, takes or gives back, so that the compiler checks it.
// Other compilers see nothing.

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) TARNWICK_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock member: taken after these.
#define ACQUIRED_AFTER(...) TARNWICK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TARNWICK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: callers hold the lock (exclusively / at least shared).
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWICK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the lock and returns with it held.
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNWICK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives back a lock its caller held.
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNWICK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNWICK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: callers must not hold the lock (it takes it itself).
#define EXCLUDES(...) TARNWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: checks at run time that the lock is held; the analysis then assumes it.
#define ASSERT_CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(assert_capability(x))
// On a function: returns a reference to the lock.
#define RETURN_CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_THREAD_ANNOTATION(no_thread_safety_analysis)
