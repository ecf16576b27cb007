/* A C99 program built against the installed quorzan package. */
#include <quorzan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Encodes a short string, decodes the result and compares it with the original, exiting nonzero at
   the first step that fails. */
int main(void) {
    static const char data[] = "Hello, World, this is text.";
    char *text = NULL;
    unsigned char *back = NULL;
    size_t text_len = 0, back_len = 0;
    /* sizeof counts the terminating NUL, so 28 - 1 = 27 bytes are encoded. */
    quorzan_status st = quorzan_encode(data, sizeof data - 1, &text, &text_len);
    if (st != QUORZAN_OK) {
        fprintf(stderr, "encode: %s\n", quorzan_strerror(st));
        return 1;
    }
    st = quorzan_decode(text, text_len, &back, &back_len);
    if (st != QUORZAN_OK) {
        fprintf(stderr, "decode: %s\n", quorzan_strerror(st));
        free(text);
        return 1;
    }
    /* The length is compared first, so memcmp never reads past the end of data. */
    if (back_len != sizeof data - 1 || memcmp(back, data, back_len) != 0) {
        fputs("round trip differs\n", stderr);
        return 1;
    }
    printf("%s\n", text);
    free(text);
    free(back);
    /* The exit status is 0 only if the library's message matches this exact wording. */
    return strcmp(quorzan_strerror(QUORZAN_ERR_INVALID_ARGUMENT), "invalid argument") != 0;
}
