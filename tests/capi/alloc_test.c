/* Running out of memory inside the codec is status 5, with the
 * out-parameters untouched, and the library works again afterwards.
 *
 * The address-space limit (RLIMIT_AS) is lowered just above what the
 * process already uses, so that the codec's own buffers cannot grow: the
 * decoder's output for a text of fill signals that expands 400-fold, and the
 * encoder's text buffer for a large input. Sanitizer runtimes reserve huge
 * address ranges, so the test does not run under them. */
#define _POSIX_C_SOURCE 200809L
#include "quorzan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

#define SKIP 77

#ifndef UNDER_SANITIZER
static size_t address_space_in_use(void) {
    unsigned long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%lu", &pages) != 1) pages = 0;
    fclose(f);
    return (size_t)pages * 4096u;
}

static int limit_address_space(rlim_t bytes) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) return 0;
    lim.rlim_cur = bytes;
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

#endif

int main(void) {
#ifdef UNDER_SANITIZER
    puts("skipped under a sanitizer");
    return SKIP;
#else
    enum { HEADROOM = 64 << 20, FILL_GROUPS = 1 << 18, INPUT_BYTES = 96 << 20 };
    static const char fill[] = "#`yXq"; /* a fill signal: 2048 bytes of 'A' */
    struct rlimit old;
    char *text, *enc = (char *)&old;
    unsigned char *input, *dec = (unsigned char *)&old;
    size_t i, len = 12345, in_use;
    quorzan_status st_dec, st_enc;
    int failures = 0;

    if (getrlimit(RLIMIT_AS, &old) != 0) return SKIP;
    text = (char *)malloc(5u * FILL_GROUPS);
    input = (unsigned char *)malloc(INPUT_BYTES);
    if (!text || !input) return SKIP;
    for (i = 0; i < FILL_GROUPS; ++i) memcpy(text + 5 * i, fill, 5);
    for (i = 0; i < INPUT_BYTES; ++i) input[i] = (unsigned char)(i * 2654435761u >> 13);

    /* The fill signals are fine while memory lasts: a short prefix decodes. */
    if (quorzan_decode(text, 5 * 4, &dec, &len) != QUORZAN_OK || len != 4 * 2048) {
        fputs("the fill-signal text does not decode\n", stderr);
        return 1;
    }
    free(dec);
    dec = (unsigned char *)&old;
    len = 12345;

    in_use = address_space_in_use();
    if (in_use == 0 || !limit_address_space((rlim_t)(in_use + HEADROOM))) return SKIP;
    st_dec = quorzan_decode(text, 5u * FILL_GROUPS, &dec, &len);  /* needs ~512 MiB */
    st_enc = quorzan_encode(input, INPUT_BYTES, &enc, &len);       /* needs ~120 MiB */
    if (!limit_address_space(old.rlim_cur)) return 1;

    if (st_dec != QUORZAN_ERR_ALLOCATION) {
        fprintf(stderr, "decode under the limit: status %d, want 5\n", (int)st_dec);
        ++failures;
    }
    if (st_enc != QUORZAN_ERR_ALLOCATION) {
        fprintf(stderr, "encode under the limit: status %d, want 5\n", (int)st_enc);
        ++failures;
    }
    if (dec != (unsigned char *)&old || enc != (char *)&old || len != 12345) {
        fputs("out-parameters written on an allocation failure\n", stderr);
        ++failures;
    }
    if (quorzan_encode("hello", 5, &enc, &len) != QUORZAN_OK || strcmp(enc, "xK#0@zV") != 0) {
        fputs("the library does not work after an allocation failure\n", stderr);
        ++failures;
    } else {
        free(enc);
    }
    free(text);
    free(input);
    return failures != 0;
#endif
}
