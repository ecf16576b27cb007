/* The C interface driven from C99 through dlopen: the program loads a shared
 * object with RTLD_NOW (every reference resolved at once, as a strict loader
 * would), looks the three exports up by name and runs the same checks as
 * capi_test.c through them. Run against the Python module's object, it shows
 * that the module serves a C program with no interpreter in the process.
 *
 * Usage: dlopen_test SHARED_OBJECT VECTORS_FILE
 */
#include <dlfcn.h>
#include <stdio.h>

#include "quorzan.h"

static quorzan_status (*loaded_encode)(const void *, size_t, char **, size_t *);
static quorzan_status (*loaded_decode)(const char *, size_t, unsigned char **, size_t *);
static const char *(*loaded_strerror)(quorzan_status);

/* capi_test.c, with its calls going to the looked-up functions. */
#define quorzan_encode loaded_encode
#define quorzan_decode loaded_decode
#define quorzan_strerror loaded_strerror
#define main capi_test_main
#include "capi_test.c"
#undef main

/* Object pointers converted to function pointers through memcpy: C99 has no
 * conversion between the two, POSIX guarantees the representation. */
static int look_up(void *library, const char *name, void *function_pointer, size_t size) {
    void *symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "dlsym(%s): %s\n", name, dlerror());
        return 0;
    }
    memcpy(function_pointer, &symbol, size);
    return 1;
}

int main(int argc, char **argv) {
    void *library;
    if (argc != 3) {
        fprintf(stderr, "usage: %s SHARED_OBJECT VECTORS_FILE\n", argv[0]);
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    if (!look_up(library, "quorzan_encode", &loaded_encode, sizeof loaded_encode) ||
        !look_up(library, "quorzan_decode", &loaded_decode, sizeof loaded_decode) ||
        !look_up(library, "quorzan_strerror", &loaded_strerror, sizeof loaded_strerror))
        return 1;
    return capi_test_main(argc - 1, argv + 1);
}
