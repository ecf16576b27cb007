/* Fault injection for the tests: a chosen allocation fails, or the locking of
 * a mutex fails. The shim replaces malloc, calloc, realloc, posix_memalign,
 * aligned_alloc, memalign, free, every operator new and pthread_mutex_lock,
 * and passes each call on to the allocator or the C library it stands in
 * front of. It is linked into a test program, or preloaded (LD_PRELOAD) into
 * a process the tests start: the Python interpreter, the command-line tool.
 * It is never part of a shipped binary. Allocations the C library, the
 * dynamic loader and the sanitizer runtimes make for themselves (to create a
 * thread, say) are not counted.
 *
 * Preloaded, it can also be armed from the environment when it is loaded:
 *   QUORZAN_FAULT_ALLOC_AT=N     the N-th counted allocation fails
 *   QUORZAN_FAULT_KIND=foreign   ... and operator new then throws an
 *                                exception not derived from std::exception
 *                                (default: std::bad_alloc, or null)
 *   QUORZAN_FAULT_FROM=PREFIX    counting starts with the first allocation
 *                                made from an object whose file name begins
 *                                with PREFIX (the test program itself)
 *   QUORZAN_FAULT_LOCK_FROM=N    the N-th and every later pthread_mutex_lock
 *                                called from an object whose file name
 *                                begins with QUORZAN_FAULT_LOCK_CALLER fails
 *                                with EDEADLK
 *   QUORZAN_FAULT_REPORT=PATH    at exit, "counted fired" is written there
 */
#ifndef QUORZAN_FAULT_SHIM_H
#define QUORZAN_FAULT_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

enum { FAULT_NULL = 0, FAULT_FOREIGN = 1 };

/* Counts allocations from now on; the fail_at-th (1-based) fails, 0 for
 * none. A failing operator new throws std::bad_alloc (FAULT_NULL) or an
 * exception of no standard type (FAULT_FOREIGN); the nothrow forms and the C
 * functions return null with errno ENOMEM (posix_memalign returns ENOMEM).
 * Blocks counted are tracked from here until they are freed. */
void fault_arm_allocation(unsigned long long fail_at, int kind);
/* Stops counting; returns the number of allocations counted. */
unsigned long long fault_disarm_allocation(void);
/* Whether the armed allocation failed, and the call path it failed on (a
 * hash of its innermost return addresses) and its immediate caller. */
int fault_fired(void);
unsigned long long fault_fired_path(void);
void *fault_fired_caller(void);
/* Counted blocks not freed yet. Meaningful only where every release goes
 * through free (not under AddressSanitizer, whose operator delete does not). */
unsigned long long fault_live_blocks(void);

/* From the fail_from-th call on, pthread_mutex_lock called from an object
 * whose file name begins with caller_prefix returns EDEADLK. */
void fault_arm_lock(unsigned long long fail_from, const char *caller_prefix);
void fault_disarm_lock(void);

#ifdef __cplusplus
}
#endif

#endif
