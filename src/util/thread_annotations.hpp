// Clang's thread-safety attributes, so that the lock rules written beside a field or a
// function are checked by the compiler (-Wthread-safety; the order of locks needs
// -Wthread-safety-beta). Under g++ every macro is empty and nothing is checked.
//
// GUARDED_BY(m): the field is read and written only while holding m.
// PT_GUARDED_BY(m): the same, for what the (smart) pointer field points at.
// REQUIRES(m...): the caller holds m. EXCLUDES(m...): the caller does not hold m (the
// function takes it itself). ACQUIRE/RELEASE/TRY_ACQUIRE: the function takes or drops m.
// ACQUIRED_BEFORE(m...)/ACQUIRED_AFTER(m...): the order in which two locks may be nested.
// CAPABILITY marks a lock type, SCOPED_CAPABILITY a guard that holds a lock for its life.
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; say why beside it.
#pragma once

#if defined(__clang__)
#define QUILLMERE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUILLMERE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUILLMERE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUILLMERE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUILLMERE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLMERE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILLMERE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLMERE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILLMERE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMERE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUILLMERE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMERE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLMERE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUILLMERE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
