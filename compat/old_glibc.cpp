// Linked only into the binaries of the manylinux wheel (QUORZAN_MANYLINUX):
// what lets an object built against a new glibc and a new GCC load on
// glibc 2.17 and later.
//
// glibc 2.34 moved the thread functions from libpthread into libc and gave
// them a new symbol version there; an object linked against 2.34 or later
// asks for that version and no older glibc loads it. The old versions are
// still exported by every glibc since, and are the same functions. The link
// (compat/CMakeLists.txt) renames the references to pthread_create and its
// kin to the __wrap_ functions below (ld --wrap), which call the function by
// its oldest version; the old glibc finds it in libpthread, which the link
// names as a needed library.
//
// The C++ runtime is linked statically and kept local to the object. Two of
// its parts would still ask a new glibc for something, and are replaced here:
// the test for a single-threaded process (a glibc 2.32 variable) and the
// verbose terminate handler (it writes to stderr).

#include <pthread.h>

#include <cstdlib>

#if defined(__x86_64__)
#define QUORZAN_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define QUORZAN_GLIBC_BASE "GLIBC_2.17"
#else
#error "the manylinux link knows the oldest glibc version of x86-64 and AArch64 only"
#endif

extern "C" {

int quorzan_glibc_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int quorzan_glibc_pthread_join(pthread_t, void**);
int quorzan_glibc_pthread_attr_setstacksize(pthread_attr_t*, size_t);
__asm__(".symver quorzan_glibc_pthread_create, pthread_create@" QUORZAN_GLIBC_BASE);
__asm__(".symver quorzan_glibc_pthread_join, pthread_join@" QUORZAN_GLIBC_BASE);
__asm__(".symver quorzan_glibc_pthread_attr_setstacksize, pthread_attr_setstacksize@" QUORZAN_GLIBC_BASE);

__attribute__((visibility("hidden"))) int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                void* (*start)(void*), void* arg) {
    return quorzan_glibc_pthread_create(thread, attr, start, arg);
}

__attribute__((visibility("hidden"))) int __wrap_pthread_join(pthread_t thread, void** result) {
    return quorzan_glibc_pthread_join(thread, result);
}

__attribute__((visibility("hidden"))) int __wrap_pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
    return quorzan_glibc_pthread_attr_setstacksize(attr, size);
}

// The runtime reads this to skip atomic reference counts while a process has
// one thread. Never true here: the counts stay atomic, as on a glibc without
// the variable.
__attribute__((visibility("hidden"))) extern const char __libc_single_threaded;
const char __libc_single_threaded = 0;

}  // extern "C"

namespace __gnu_cxx {

// A terminate inside the module ends the process without a word, as the
// library never writes to the streams of the program it is loaded into.
__attribute__((visibility("hidden"))) void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
