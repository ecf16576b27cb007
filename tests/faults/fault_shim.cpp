// The fault-injection shim of the tests (see fault_shim.h).
//
// Every replaced function asks decide() whether this call is the one to fail
// and otherwise hands the call on to the next definition of the same name
// (dlsym RTLD_NEXT): the C library's, libstdc++'s, or a sanitizer's. A
// thread-local depth keeps the calls the next definitions make themselves
// (libstdc++'s operator new calls malloc) from being counted twice.
#include "fault_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// Makes one chosen allocation, or mutex locks from a chosen count on, fail inside an otherwise
// normal process. A replaced allocation function looks up the next definitions on first use,
// passes its return address to decide(), then either reports failure in its own way or calls the
// next definition through a depth guard. Counted blocks go into a pointer set that free() and
// realloc() take them out of, so the set shows what a call left allocated. The fault_ functions
// arm, disarm and read shared atomics: arm first, run the call, disarm, then read. Environment
// variables can arm the same faults at load time, with a report written at exit.
struct InjectedFault {};  // what a FAULT_FOREIGN operator new throws

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedAllocFn = void* (*)(size_t, size_t);
using NewFn = void* (*)(size_t);
using NewNothrowFn = void* (*)(size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(size_t, std::align_val_t, const std::nothrow_t&);
using LockFn = int (*)(pthread_mutex_t*);

// The next definitions, filled in by resolve() and read without a lock, which works because
// resolve_state becomes 2 only after the last slot is written.
struct Next {
    MallocFn malloc;
    CallocFn calloc;
    ReallocFn realloc;
    FreeFn free;
    PosixMemalignFn posix_memalign;
    AlignedAllocFn aligned_alloc;
    AlignedAllocFn memalign;
    NewFn new_single, new_array;
    NewNothrowFn new_single_nothrow, new_array_nothrow;
    NewAlignedFn new_single_aligned, new_array_aligned;
    NewAlignedNothrowFn new_single_aligned_nothrow, new_array_aligned_nothrow;
    LockFn mutex_lock;
};

Next next_fns;
std::atomic<int> resolve_state{0};  // 0 not yet, 1 resolving, 2 done

// dlsym may allocate while the names are looked up; those requests are
// served from this buffer and never released.
alignas(64) unsigned char bootstrap[16384];
// Grows only: free() ignores bootstrap blocks, so their space is not reused.
size_t bootstrap_used = 0;

bool in_bootstrap(const void* p) {
    return p >= static_cast<const void*>(bootstrap) && p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

void* bootstrap_alloc(size_t size) {
    // Rounds up to a multiple of 64, so that each block starts 64-byte aligned as the buffer does:
    // 1 becomes 64, 100 becomes 128.
    size = (size + 63) & ~size_t{63};
    if (bootstrap_used + size > sizeof bootstrap) return nullptr;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return p;
}

template <typename Fn>
void look_up(Fn& slot, const char* name) {
    // RTLD_NEXT starts the search after the object holding this code; a plain lookup could find
    // the shim's own function, which would then call itself without end.
    slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve() {
    int expected = 0;
    // One thread wins the exchange from 0 to 1 and does the lookups; the others spin until the
    // state is 2, since the pointers may not be used before that.
    if (!resolve_state.compare_exchange_strong(expected, 1)) {
        while (resolve_state.load() != 2) {
        }
        return;
    }
    look_up(next_fns.malloc, "malloc");
    look_up(next_fns.calloc, "calloc");
    look_up(next_fns.realloc, "realloc");
    look_up(next_fns.free, "free");
    look_up(next_fns.posix_memalign, "posix_memalign");
    look_up(next_fns.aligned_alloc, "aligned_alloc");
    look_up(next_fns.memalign, "memalign");
    // The Itanium C++ ABI names of the operator new forms. The m is unsigned long, so they match
    // only where size_t is that type, as on 64-bit Linux.
    look_up(next_fns.new_single, "_Znwm");
    look_up(next_fns.new_array, "_Znam");
    look_up(next_fns.new_single_nothrow, "_ZnwmRKSt9nothrow_t");
    look_up(next_fns.new_array_nothrow, "_ZnamRKSt9nothrow_t");
    look_up(next_fns.new_single_aligned, "_ZnwmSt11align_val_t");
    look_up(next_fns.new_array_aligned, "_ZnamSt11align_val_t");
    look_up(next_fns.new_single_aligned_nothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t");
    look_up(next_fns.new_array_aligned_nothrow, "_ZnamSt11align_val_tRKSt9nothrow_t");
    look_up(next_fns.mutex_lock, "pthread_mutex_lock");
    // Must stay last: it publishes the whole table to threads that read the state in
    // ensure_resolved().
    resolve_state.store(2);
}

bool resolving() { return resolve_state.load(std::memory_order_relaxed) == 1; }

void ensure_resolved() {
    if (resolve_state.load(std::memory_order_acquire) != 2) resolve();
}

// The initial-exec model reaches the variable at a fixed offset from the thread pointer. The
// dynamic models may call into the loader, which can allocate on a thread's first access and so
// re-enter malloc.
__thread int depth __attribute__((tls_model("initial-exec"))) = 0;

// Raises depth for a scope and lowers it again even when the next operator new throws, so a real
// out-of-memory does not leave counting paused on this thread.
struct Nested {
    Nested() { ++depth; }
    ~Nested() { --depth; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
};

// ---- What is armed.

std::atomic<bool> armed{false};
std::atomic<unsigned long long> counted{0};
// Compared for equality with a count that starts at 1, so 0 fails nothing and merely counts.
std::atomic<unsigned long long> fail_at{0};
std::atomic<int> fail_kind{FAULT_NULL};
std::atomic<bool> fired{false};
std::atomic<unsigned long long> fired_path{0};
std::atomic<void*> fired_caller{nullptr};
// Counting waits for the first allocation from an object named so.
char start_prefix[256];
std::atomic<bool> started{true};

std::atomic<unsigned long long> lock_calls{0};
std::atomic<unsigned long long> lock_fail_from{0};  // 0: locks are not failed
char lock_prefix[256];

// Whether the object holding code address `address` has a file name
// beginning with `prefix`.
bool caller_in(const void* address, const char* prefix) {
    // Compares the file name after the last slash: the prefix "libc.so" matches
    // /lib/x86_64-linux-gnu/libc.so.6. An address that dladdr cannot place matches nothing.
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* base = strrchr(info.dli_fname, '/');
    base = base != nullptr ? base + 1 : info.dli_fname;
    return strncmp(base, prefix, strlen(prefix)) == 0;
}

// The C library, the dynamic loader and the sanitizer runtimes allocate for
// themselves (thread creation, a sanitizer's thread set-up); those requests
// are not counted. How the C library reports its own failures is its affair.
bool from_runtime(const void* caller) {
    static constexpr const char* RUNTIMES[] = {"libc.so", "ld-linux", "libasan", "libubsan", "liblsan", "libtsan"};
    for (const char* runtime : RUNTIMES)
        if (caller_in(caller, runtime)) return true;
    return false;
}

// A hash of the innermost return addresses of the allocating call, from the
// unwinder the C++ runtime links anyway (glibc's backtrace would dlopen it).
struct PathWalk {
    int frame = 0;
    unsigned long long hash = 1469598103934665603ull;
};

// Called by the unwinder once per frame, innermost first. Frames 3 to 7 enter the hash, at most
// five return addresses; after frame 7 the counter reaches 8 and the walk ends. Multiplying after
// each xor makes the order of the frames matter.
_Unwind_Reason_Code hash_frame(struct _Unwind_Context* context, void* arg) {
    auto* walk = static_cast<PathWalk*>(arg);
    // Frame 0 is path_hash, 1 decide(), 2 the replaced function.
    if (walk->frame >= 3) {
        walk->hash ^= static_cast<unsigned long long>(_Unwind_GetIP(context));
        walk->hash *= 1099511628211ull;
    }
    return ++walk->frame < 8 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Kept out of line, as decide() is, because hash_frame skips a fixed number of frames; inlining
// either would shift real callers into the skipped part.
__attribute__((noinline)) unsigned long long path_hash() {
    PathWalk walk;
    _Unwind_Backtrace(hash_frame, &walk);
    return walk.hash;
}

// ---- Blocks counted and not yet freed: an open-addressing set of pointers.

constexpr size_t LIVE_SLOTS = size_t{1} << 16;
// Marks a freed slot without ending a probe chain. If A sits in slot 7 and B, with the same hash,
// in slot 8, clearing slot 7 to null would make forget(B) stop there and leave B counted.
void* const TOMBSTONE = reinterpret_cast<void*>(1);
void* live[LIVE_SLOTS];
std::atomic<unsigned long long> live_count{0};
std::atomic_flag live_lock = ATOMIC_FLAG_INIT;

// A spin lock, because a pthread mutex would go through the replaced pthread_mutex_lock below.
// Code under it must not allocate or free a tracked block, as forget() would spin on the lock its
// own thread holds.
struct LiveGuard {
    LiveGuard() {
        while (live_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~LiveGuard() { live_lock.clear(std::memory_order_release); }
    LiveGuard(const LiveGuard&) = delete;
    LiveGuard& operator=(const LiveGuard&) = delete;
};

// Drops the low four bits, which are zero for 16-byte aligned blocks, and keeps the top 16 bits of
// the 64-bit product: 0 to 65535, exactly the range of LIVE_SLOTS. A change to the table size must
// change the shift too.
size_t slot_of(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

void remember(void* p) {
    if (p == nullptr) return;
    LiveGuard guard;
    // Linear probing from the hashed slot, wrapping by mask. The count k ends the loop after one
    // full round, in which case the block is not recorded.
    for (size_t i = slot_of(p), k = 0; k < LIVE_SLOTS; ++k, i = (i + 1) & (LIVE_SLOTS - 1)) {
        if (live[i] == nullptr || live[i] == TOMBSTONE) {
            live[i] = p;
            live_count.fetch_add(1);
            return;
        }
    }
}

void forget(void* p) {
    // Uncounted blocks come through here as well, so an empty set is answered without taking the
    // lock.
    if (p == nullptr || live_count.load(std::memory_order_relaxed) == 0) return;
    LiveGuard guard;
    for (size_t i = slot_of(p), k = 0; k < LIVE_SLOTS; ++k, i = (i + 1) & (LIVE_SLOTS - 1)) {
        if (live[i] == nullptr) return;
        if (live[i] == p) {
            live[i] = TOMBSTONE;
            live_count.fetch_sub(1);
            return;
        }
    }
}

enum class Decision { pass, count, fail };

// Whether this allocation passes uncounted, is counted, or is the one to fail.
__attribute__((noinline)) Decision decide(void* caller) {
    // Depth above 0 means the request comes from inside a next definition or the shim's own work.
    // The guard below extends that to dladdr and the unwinder, whose allocations would otherwise
    // recurse into decide().
    if (depth > 0 || !armed.load(std::memory_order_relaxed)) return Decision::pass;
    Nested nested;
    if (!started.load(std::memory_order_acquire)) {
        // The allocation that first matches the prefix opens the gate for all threads and goes on
        // to be counted itself.
        if (!caller_in(caller, start_prefix)) return Decision::pass;
        started.store(true, std::memory_order_release);
    }
    if (from_runtime(caller)) return Decision::pass;
    const unsigned long long n = counted.fetch_add(1) + 1;
    // Equality fails exactly one request: with fail_at 3, the third counted allocation fails and
    // the fourth is served and tracked, so the caller's recovery path can allocate.
    if (n != fail_at.load()) return Decision::count;
    fired.store(true);
    fired_caller.store(caller);
    fired_path.store(path_hash());
    return Decision::fail;
}

// Runs the next definition with counting paused, and tracks a counted block.
template <typename Call>
void* pass_on(Decision decision, Call call) {
    void* p;
    {
        Nested nested;
        p = call();
    }
    // Only counted blocks are tracked, so one obtained while disarmed or by the runtime does not
    // show up as left over. A null result is ignored by remember().
    if (decision == Decision::count) remember(p);
    return p;
}

// A failing C allocation: null with errno ENOMEM, as the C library's own
// (glibc's thread creation relies on the errno).
void* out_of_memory() {
    errno = ENOMEM;
    return nullptr;
}

// The C++ runtime takes the exception object from malloc, which returns to this shim. The count is
// already past fail_at by then, so that request is not failed as well.
[[noreturn]] void throw_injected() {
    if (fail_kind.load() == FAULT_FOREIGN) throw InjectedFault{};
    throw std::bad_alloc();
}

// An unset variable and text without a leading number both give 0, which the callers treat as not
// armed.
unsigned long long env_number(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? strtoull(text, nullptr, 10) : 0;
}

void copy_prefix(char (&to)[256], const char* from) {
    // strncpy adds no terminator when the source fills the space, hence the explicit one; longer
    // prefixes are cut to 255 characters.
    strncpy(to, from != nullptr ? from : "", sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

// Runs when the object is loaded. The atomics it sets have constant initialisers, so no later
// dynamic initialisation resets them.
__attribute__((constructor)) void arm_from_environment() {
    ensure_resolved();
    if (const unsigned long long at = env_number("QUORZAN_FAULT_ALLOC_AT"); at != 0) {
        const char* kind = getenv("QUORZAN_FAULT_KIND");
        const char* from = getenv("QUORZAN_FAULT_FROM");
        copy_prefix(start_prefix, from);
        // Set before arming, because fault_arm_allocation() leaves the gate alone and counting may
        // begin as soon as it returns.
        started.store(from == nullptr || *from == '\0');
        fault_arm_allocation(at, kind != nullptr && strcmp(kind, "foreign") == 0 ? FAULT_FOREIGN : FAULT_NULL);
    }
    if (const unsigned long long from = env_number("QUORZAN_FAULT_LOCK_FROM"); from != 0)
        fault_arm_lock(from, getenv("QUORZAN_FAULT_LOCK_CALLER"));
}

__attribute__((destructor)) void report_to_file() {
    const char* path = getenv("QUORZAN_FAULT_REPORT");
    if (path == nullptr) return;
    char line[64];
    // Writes the count and whether the fault fired, such as "17 1". Twenty digits, a space, a
    // digit, a newline and the terminator need 24 bytes at most.
    const int n = snprintf(line, sizeof line, "%llu %d\n", counted.load(), fired.load() ? 1 : 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
}

}  // namespace

// ---- Control.

extern "C" {

// Disarms first and arms last, so that the counters are not in use while they are reset. Emptying
// the set forgets blocks of an earlier run; freeing them later finds no entry and changes nothing.
void fault_arm_allocation(unsigned long long at, int kind) {
    armed.store(false);
    {
        LiveGuard guard;
        memset(live, 0, sizeof live);
        live_count.store(0);
    }
    counted.store(0);
    fired.store(false);
    fired_path.store(0);
    fired_caller.store(nullptr);
    fail_kind.store(kind);
    fail_at.store(at);
    armed.store(true);
}

// Stops counting but keeps the results readable until the next arming. Frees still update the set,
// so blocks released after this call leave the live count.
unsigned long long fault_disarm_allocation(void) {
    armed.store(false);
    return counted.load();
}

int fault_fired(void) { return fired.load() ? 1 : 0; }
unsigned long long fault_fired_path(void) { return fired_path.load(); }
void* fault_fired_caller(void) { return fired_caller.load(); }
unsigned long long fault_live_blocks(void) { return live_count.load(); }

// Switches lock faults off while the prefix is rewritten and on again with the last store, since
// the prefix is a plain array that pthread_mutex_lock reads.
void fault_arm_lock(unsigned long long from, const char* caller_prefix) {
    lock_fail_from.store(0);
    copy_prefix(lock_prefix, caller_prefix);
    lock_calls.store(0);
    lock_fail_from.store(from);
}

void fault_disarm_lock(void) { lock_fail_from.store(0); }

// ---- The C allocator.

void* malloc(size_t size) noexcept {
    // Has to come before ensure_resolved(): the thread inside dlsym would otherwise wait in
    // resolve() for a state that only it can set.
    if (resolving()) return bootstrap_alloc(size);
    ensure_resolved();
    // Taken here rather than in decide(), where it would give an address in this shim instead of
    // the allocating code.
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return out_of_memory();
    return pass_on(d, [&] { return next_fns.malloc(size); });
}

void* calloc(size_t count, size_t size) noexcept {
    if (resolving()) {
        // Refuses a product that would wrap; the next calloc makes this check itself on the normal
        // path.
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return bootstrap_alloc(count * size);  // static storage: already zero
    }
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return out_of_memory();
    return pass_on(d, [&] { return next_fns.calloc(count, size); });
}

void* realloc(void* old, size_t size) noexcept {
    ensure_resolved();
    if (in_bootstrap(old)) {
        void* p = malloc(size);
        if (p != nullptr) memcpy(p, old, size);  // the bootstrap block is at least as long
        return p;
    }
    // A size of 0 asks for a release rather than memory (glibc frees the block and returns null),
    // so it is neither counted nor failed.
    const Decision d = size == 0 ? Decision::pass : decide(__builtin_return_address(0));
    if (d == Decision::fail) return out_of_memory();
    void* p;
    {
        Nested nested;
        p = next_fns.realloc(old, size);
    }
    // A failed resize leaves the old block allocated, so it stays in the set; null for size 0 is
    // no failure, and the block goes.
    if (p != nullptr || size == 0) forget(old);
    if (d == Decision::count) remember(p);
    return p;
}

void free(void* p) noexcept {
    // Bootstrap memory does not belong to the C library's heap and must not reach its free.
    // Testing it before ensure_resolved() also lets dlsym release such a block during the lookup.
    if (p == nullptr || in_bootstrap(p)) return;
    ensure_resolved();
    // Before the real free: afterwards another thread could be given the same address and record
    // it, and this call would erase that new entry. Blocks from operator new arrive here too, as
    // libstdc++'s operator delete calls free.
    forget(p);
    next_fns.free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    // This function reports failure by its return value, so errno and *out stay as they were.
    if (d == Decision::fail) return ENOMEM;
    int err;
    {
        Nested nested;
        err = next_fns.posix_memalign(out, alignment, size);
    }
    // *out holds a block only when the call succeeded.
    if (err == 0 && d == Decision::count) remember(*out);
    return err;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return out_of_memory();
    return pass_on(d, [&] { return next_fns.aligned_alloc(alignment, size); });
}

void* memalign(size_t alignment, size_t size) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return out_of_memory();
    return pass_on(d, [&] { return next_fns.memalign(alignment, size); });
}

// ---- Locking.

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    ensure_resolved();
    if (lock_fail_from.load(std::memory_order_relaxed) != 0 && depth == 0) {
        // dladdr may take locks itself; with depth raised, those go straight to the real function
        // instead of being tested again.
        Nested nested;
        // Only calls from the matching object advance the count, and unlike allocations every one
        // from the threshold on fails: with 2, the first locks and all later ones return EDEADLK
        // with the mutex not taken.
        if (caller_in(__builtin_return_address(0), lock_prefix) &&
            lock_calls.fetch_add(1) + 1 >= lock_fail_from.load())
            return EDEADLK;
    }
    return next_fns.mutex_lock(mutex);
}

}  // extern "C"

// ---- operator new, every form.

void* operator new(size_t size) {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) throw_injected();
    return pass_on(d, [&] { return next_fns.new_single(size); });
}

// libstdc++'s array form calls the single form, which lands in the operator above; depth is 1 by
// then, so the request counts once.
void* operator new[](size_t size) {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) throw_injected();
    return pass_on(d, [&] { return next_fns.new_array(size); });
}

// A failure here is null for either fault kind, since a noexcept function that threw would end the
// process.
void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return nullptr;
    return pass_on(d, [&] { return next_fns.new_single_nothrow(size, tag); });
}

void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return nullptr;
    return pass_on(d, [&] { return next_fns.new_array_nothrow(size, tag); });
}

// The library's aligned form gets its memory from an aligned C allocator, possibly one replaced
// above; the raised depth lets that inner call pass uncounted.
void* operator new(size_t size, std::align_val_t alignment) {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) throw_injected();
    return pass_on(d, [&] { return next_fns.new_single_aligned(size, alignment); });
}

void* operator new[](size_t size, std::align_val_t alignment) {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) throw_injected();
    return pass_on(d, [&] { return next_fns.new_array_aligned(size, alignment); });
}

void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return nullptr;
    return pass_on(d, [&] { return next_fns.new_single_aligned_nothrow(size, alignment, tag); });
}

void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    ensure_resolved();
    const Decision d = decide(__builtin_return_address(0));
    if (d == Decision::fail) return nullptr;
    return pass_on(d, [&] { return next_fns.new_array_aligned_nothrow(size, alignment, tag); });
}
