/* The C library's speed on a file, for the command-line tool's benchmark
 * (bench/run_cli.sh): reads FILE whole, then encodes it (encode) or decodes
 * it (decode) with the C exports, and prints the seconds the call took. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorzan.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "encode") != 0 && strcmp(argv[1], "decode") != 0)) {
        fprintf(stderr, "usage: cli_peer encode|decode FILE\n");
        return 2;
    }
    FILE *f = fopen(argv[2], "rb");
    if (!f) { perror(argv[2]); return 1; }
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc((size_t)size + 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) { perror("read"); return 1; }
    fclose(f);
    const double t0 = now();
    quorzan_status st;
    if (argv[1][0] == 'e') {
        char *text; size_t n;
        st = quorzan_encode(data, (size_t)size, &text, &n);
        if (st == QUORZAN_OK) free(text);
    } else {
        unsigned char *bytes; size_t n;
        st = quorzan_decode(data, (size_t)size, &bytes, &n);
        if (st == QUORZAN_OK) free(bytes);
    }
    const double t1 = now();
    if (st != QUORZAN_OK) { fprintf(stderr, "%s\n", quorzan_strerror(st)); return 1; }
    printf("%.4f\n", t1 - t0);
    free(data);
    return 0;
}
