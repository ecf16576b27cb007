/* The C interface driven from C99: the shared vector table through both
 * exports, then the argument rules, ownership of the result blocks and the
 * status texts.
 *
 * Usage: capi_test VECTORS_FILE
 */
#include "quorzan.h"
#include "quorzan.h" /* the include guard holds */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond, ...)                                              \
    do {                                                              \
        if (!(cond)) {                                                \
            ++failures;                                               \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__,    \
                    __LINE__, #cond);                                 \
            fprintf(stderr, __VA_ARGS__);                             \
            fputc('\n', stderr);                                      \
        }                                                             \
    } while (0)

/* ---- A growable byte buffer for the vector fields. ---- */

typedef struct {
    unsigned char *data;
    size_t len;
    size_t cap;
} bytes;

static void push(bytes *b, unsigned char c) {
    if (b->len == b->cap) {
        b->cap = b->cap ? 2 * b->cap : 64;
        b->data = (unsigned char *)realloc(b->data, b->cap);
        if (!b->data) {
            fputs("out of memory\n", stderr);
            exit(2);
        }
    }
    b->data[b->len++] = c;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A byte field: "=literal", or hex tokens "4142" / "HEX*N" separated by
 * single spaces. Returns 0 on a malformed field. */
static int parse_bytes(const char *field, bytes *out) {
    out->len = 0;
    if (field[0] == '=') {
        const char *p;
        for (p = field + 1; *p; ++p) push(out, (unsigned char)*p);
        return 1;
    }
    while (*field) {
        const char *tok = field;
        const char *end = strchr(field, ' ');
        const char *star;
        size_t tok_len, hex_len, i;
        unsigned long repeat = 1, r;
        if (!end) end = field + strlen(field);
        tok_len = (size_t)(end - tok);
        star = memchr(tok, '*', tok_len);
        hex_len = star ? (size_t)(star - tok) : tok_len;
        if (hex_len == 0 || hex_len % 2 != 0) return 0;
        if (star) {
            char *stop;
            repeat = strtoul(star + 1, &stop, 10);
            if (stop != end) return 0;
        }
        for (r = 0; r < repeat; ++r) {
            for (i = 0; i < hex_len; i += 2) {
                int hi = hex_digit(tok[i]), lo = hex_digit(tok[i + 1]);
                if (hi < 0 || lo < 0) return 0;
                push(out, (unsigned char)(hi * 16 + lo));
            }
        }
        field = *end ? end + 1 : end;
    }
    return 1;
}

/* ---- Checks through the exports. ---- */

#define SENTINEL_PTR ((void *)&failures)
#define SENTINEL_LEN ((size_t)0x5A5A5A5Au)

/* Encodes data and checks the result is `text`, NUL-terminated. */
static void check_encode(const bytes *data, const char *text, int line) {
    char *out = (char *)SENTINEL_PTR;
    size_t out_len = SENTINEL_LEN;
    size_t n = strlen(text);
    quorzan_status st = quorzan_encode(data->data, data->len, &out, &out_len);
    CHECK(st == QUORZAN_OK, "line %d: encode status %d", line, (int)st);
    if (st != QUORZAN_OK) return;
    CHECK(out != NULL && out != SENTINEL_PTR, "line %d: encode block", line);
    CHECK(out_len == n && memcmp(out, text, n) == 0, "line %d: encode gave '%s', want '%s'", line,
          out, text);
    CHECK(out[out_len] == '\0', "line %d: encode result is not NUL-terminated", line);
    free(out);
}

/* Decodes text and checks the result is `want`. */
static void check_decode(const bytes *text, const bytes *want, int line) {
    unsigned char *out = (unsigned char *)SENTINEL_PTR;
    size_t out_len = SENTINEL_LEN;
    quorzan_status st = quorzan_decode((const char *)text->data, text->len, &out, &out_len);
    CHECK(st == QUORZAN_OK, "line %d: decode status %d (%s)", line, (int)st, quorzan_strerror(st));
    if (st != QUORZAN_OK) return;
    CHECK(out != NULL && out != SENTINEL_PTR, "line %d: decode block", line);
    CHECK(out_len == want->len && (want->len == 0 || memcmp(out, want->data, want->len) == 0),
          "line %d: decode gave %lu bytes, want %lu", line, (unsigned long)out_len,
          (unsigned long)want->len);
    free(out);
}

/* Decodes text, expects `want` and the out-parameters left as they were. */
static void check_decode_fails(const char *text, size_t len, quorzan_status want, int line) {
    unsigned char *out = (unsigned char *)SENTINEL_PTR;
    size_t out_len = SENTINEL_LEN;
    quorzan_status st = quorzan_decode(text, len, &out, &out_len);
    CHECK(st == want, "line %d: decode status %d, want %d", line, (int)st, (int)want);
    CHECK(out == SENTINEL_PTR && out_len == SENTINEL_LEN, "line %d: out-parameters written on failure",
          line);
    if (st == QUORZAN_OK && out != SENTINEL_PTR) free(out);
}

static quorzan_status status_of_code(const char *code) {
    static const char *const codes[] = {"invalid_character", "unexpected_end_of_stream",
                                        "undefined_signal", "invalid_final_block"};
    int k;
    for (k = 0; k < 4; ++k)
        if (strcmp(code, codes[k]) == 0) return (quorzan_status)(k + 1);
    return QUORZAN_OK;
}

/* ---- The shared vector table. ---- */

static void run_vectors(const char *path) {
    FILE *f = fopen(path, "rb");
    char line[1 << 16];
    int line_no = 0, cases = 0;
    bytes a = {NULL, 0, 0}, b = {NULL, 0, 0};
    if (!f) {
        CHECK(f != NULL, "cannot open %s", path);
        return;
    }
    while (fgets(line, sizeof line, f)) {
        char *fields[6];
        int n = 0;
        char *p = line;
        size_t len = strlen(line);
        ++line_no;
        CHECK(len + 1 < sizeof line || line[len - 1] == '\n', "line %d too long", line_no);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        if (len == 0 || line[0] == '#') continue;
        fields[n++] = p;
        while (n < 6 && (p = strchr(p, '\t')) != NULL) {
            *p++ = '\0';
            fields[n++] = p;
        }
        ++cases;
        if (strcmp(fields[0], "encode") == 0 && n == 3) {
            if (!parse_bytes(fields[1], &a)) {
                CHECK(0, "line %d: bad byte field", line_no);
                continue;
            }
            b.len = 0;
            { const char *q; for (q = fields[2]; *q; ++q) push(&b, (unsigned char)*q); }
            check_encode(&a, fields[2], line_no);
            check_decode(&b, &a, line_no);
        } else if (strcmp(fields[0], "decode") == 0 && n == 3) {
            if (!parse_bytes(fields[1], &a) || !parse_bytes(fields[2], &b)) {
                CHECK(0, "line %d: bad byte field", line_no);
                continue;
            }
            check_decode(&a, &b, line_no);
        } else if (strcmp(fields[0], "error") == 0 && n == 5) {
            quorzan_status want = status_of_code(fields[2]);
            CHECK(want != QUORZAN_OK, "line %d: unknown error code %s", line_no, fields[2]);
            if (!parse_bytes(fields[1], &a)) {
                CHECK(0, "line %d: bad byte field", line_no);
                continue;
            }
            check_decode_fails(a.len ? (const char *)a.data : "", a.len, want, line_no);
        } else {
            CHECK(0, "line %d: unknown case '%s' with %d fields", line_no, fields[0], n);
        }
    }
    fclose(f);
    CHECK(cases > 0, "no cases in %s", path);
    free(a.data);
    free(b.data);
}

/* ---- The interface's own rules. ---- */

static void test_status_texts(void) {
    static const char *const texts[] = {
        "ok",
        "invalid character (not in Alphabet-N)",
        "unexpected end of stream",
        "undefined signal value (FUTURE_SIGNAL_SPACE)",
        "invalid final block",
        "memory allocation failure",
        "invalid argument",
    };
    static const int out_of_range[] = {7, 8, 100, -1, 0x7FFFFFFF, -0x7FFFFFFF - 1};
    int i;
    CHECK(QUORZAN_OK == 0 && QUORZAN_ERR_INVALID_CHARACTER == 1 &&
              QUORZAN_ERR_UNEXPECTED_END_OF_STREAM == 2 && QUORZAN_ERR_UNDEFINED_SIGNAL == 3 &&
              QUORZAN_ERR_INVALID_FINAL_BLOCK == 4 && QUORZAN_ERR_ALLOCATION == 5 &&
              QUORZAN_ERR_INVALID_ARGUMENT == 6,
          "status values");
    CHECK(sizeof(quorzan_status) == 4, "quorzan_status is %lu bytes", (unsigned long)sizeof(quorzan_status));
    for (i = 0; i <= 6; ++i) {
        const char *s = quorzan_strerror((quorzan_status)i);
        CHECK(s != NULL && strcmp(s, texts[i]) == 0, "strerror(%d) = '%s'", i, s ? s : "(null)");
        CHECK(s == quorzan_strerror((quorzan_status)i), "strerror(%d) is not a fixed string", i);
    }
    for (i = 0; i < (int)(sizeof out_of_range / sizeof out_of_range[0]); ++i) {
        const char *s = quorzan_strerror((quorzan_status)out_of_range[i]);
        CHECK(s != NULL && strcmp(s, "unknown status") == 0, "strerror(%d) = '%s'", out_of_range[i],
              s ? s : "(null)");
    }
}

static void test_null_pointers(void) {
    static const char abc[] = "abc";
    char *text = (char *)SENTINEL_PTR;
    unsigned char *data = (unsigned char *)SENTINEL_PTR;
    size_t len = SENTINEL_LEN;

    /* Every call below fails with 6 and leaves the out-parameters alone. */
    CHECK(quorzan_encode(NULL, 1, &text, &len) == QUORZAN_ERR_INVALID_ARGUMENT, "encode(NULL, 1)");
    CHECK(quorzan_encode(abc, 3, NULL, &len) == QUORZAN_ERR_INVALID_ARGUMENT, "encode out NULL");
    CHECK(quorzan_encode(abc, 3, &text, NULL) == QUORZAN_ERR_INVALID_ARGUMENT, "encode out_len NULL");
    CHECK(quorzan_encode(NULL, 0, NULL, NULL) == QUORZAN_ERR_INVALID_ARGUMENT, "encode both NULL");
    CHECK(quorzan_decode(NULL, 5, &data, &len) == QUORZAN_ERR_INVALID_ARGUMENT, "decode(NULL, 5)");
    CHECK(quorzan_decode("vpA.S", 5, NULL, &len) == QUORZAN_ERR_INVALID_ARGUMENT, "decode out NULL");
    CHECK(quorzan_decode("vpA.S", 5, &data, NULL) == QUORZAN_ERR_INVALID_ARGUMENT,
          "decode out_len NULL");
    /* The argument check comes before decoding: a malformed text with a
       null out-parameter is still 6. */
    CHECK(quorzan_decode("#####", 5, NULL, &len) == QUORZAN_ERR_INVALID_ARGUMENT,
          "decode checks arguments first");
    CHECK(text == SENTINEL_PTR && data == SENTINEL_PTR && len == SENTINEL_LEN,
          "out-parameters written on failure");
}

static void test_empty(void) {
    static const char *const blank_texts[] = {"", " ", "\t\n\r ", "\n\n\n"};
    char *text = NULL;
    unsigned char *data = NULL;
    size_t len = SENTINEL_LEN;
    size_t i;
    /* Empty input, null or not: status 0, length 0, a one-byte block with NUL. */
    CHECK(quorzan_encode(NULL, 0, &text, &len) == QUORZAN_OK, "encode(NULL, 0)");
    CHECK(text != NULL && len == 0 && text[0] == '\0', "encode(NULL, 0) result");
    free(text);
    text = NULL;
    CHECK(quorzan_encode("x", 0, &text, &len) == QUORZAN_OK, "encode(\"x\", 0)");
    CHECK(text != NULL && len == 0 && text[0] == '\0', "encode(\"x\", 0) result");
    free(text);

    len = SENTINEL_LEN;
    CHECK(quorzan_decode(NULL, 0, &data, &len) == QUORZAN_OK, "decode(NULL, 0)");
    CHECK(data != NULL && len == 0, "decode(NULL, 0) result");
    free(data);
    for (i = 0; i < sizeof blank_texts / sizeof blank_texts[0]; ++i) {
        data = NULL;
        len = SENTINEL_LEN;
        CHECK(quorzan_decode(blank_texts[i], strlen(blank_texts[i]), &data, &len) == QUORZAN_OK,
              "decode blank text %lu", (unsigned long)i);
        CHECK(data != NULL && len == 0, "decode blank text %lu result", (unsigned long)i);
        free(data);
    }
}

/* Known cases: the text is not NUL-terminated where it is read, NUL bytes
 * and bytes above 0x7F reach the decoder as characters. */
static void test_known_texts(void) {
    static const struct {
        const char *text;
        size_t len;
        quorzan_status want;
    } cases[] = {
        {"\xE9", 1, QUORZAN_ERR_INVALID_CHARACTER},
        {"vpA.\xE9", 5, QUORZAN_ERR_INVALID_CHARACTER},
        {"\x80", 1, QUORZAN_ERR_INVALID_CHARACTER},
        {"vpA.S\0", 6, QUORZAN_ERR_INVALID_CHARACTER},
        {"\0vpA.S", 6, QUORZAN_ERR_INVALID_CHARACTER},
        {"0", 1, QUORZAN_ERR_INVALID_FINAL_BLOCK},
        {"01", 2, QUORZAN_ERR_INVALID_FINAL_BLOCK},
        {"#####", 5, QUORZAN_ERR_UNDEFINED_SIGNAL},
        {"#####\xFF", 6, QUORZAN_ERR_UNDEFINED_SIGNAL}, /* the earlier fault wins */
        {"%nSc1", 5, QUORZAN_ERR_UNEXPECTED_END_OF_STREAM},
        {"vpA.Sx", 5, QUORZAN_OK}, /* only text_len bytes are read */
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].want == QUORZAN_OK) {
            bytes t = {NULL, 0, 0}, want = {NULL, 0, 0};
            size_t k;
            for (k = 0; k < cases[i].len; ++k) push(&t, (unsigned char)cases[i].text[k]);
            for (k = 0; k < 4; ++k) push(&want, (unsigned char)"abcd"[k]);
            check_decode(&t, &want, (int)i);
            free(t.data);
            free(want.data);
        } else {
            check_decode_fails(cases[i].text, cases[i].len, cases[i].want, (int)i);
        }
    }
}

/* A non-ASCII byte anywhere in a long ASCII text, at every alignment of the
 * word-at-a-time test, makes the call fail; the same text without it is fine. */
static void test_high_byte_positions(void) {
    enum { GROUPS = 40 };
    char text[GROUPS * 5];
    unsigned char *out = NULL;
    size_t out_len = 0, i, at;
    for (i = 0; i < GROUPS; ++i) memcpy(text + 5 * i, "vpA.S", 5);
    CHECK(quorzan_decode(text, sizeof text, &out, &out_len) == QUORZAN_OK && out_len == 4 * GROUPS,
          "long ASCII text");
    free(out);
    for (at = 0; at < sizeof text; ++at) {
        char saved = text[at];
        text[at] = (char)0xC3;
        check_decode_fails(text, sizeof text, QUORZAN_ERR_INVALID_CHARACTER, (int)at);
        /* cut right after the high byte: a lone lead byte at the very end */
        check_decode_fails(text, at + 1, QUORZAN_ERR_INVALID_CHARACTER, (int)at);
        text[at] = saved;
    }
}

/* Bytes with NUL and every other value survive a round trip, at many
 * lengths and kinds of content. */
static void test_round_trips(void) {
    unsigned char buf[4096];
    unsigned long state = 12345;
    size_t len, i;
    int kind;
    for (kind = 0; kind < 4; ++kind) {
        for (len = 0; len < sizeof buf; len = len < 64 ? len + 1 : len * 3 / 2) {
            char *text = NULL;
            unsigned char *back = NULL;
            size_t text_len = 0, back_len = 0;
            for (i = 0; i < len; ++i) {
                state = state * 1103515245ul + 12345ul;
                switch (kind) {
                    case 0: buf[i] = (unsigned char)(state >> 16); break;         /* random */
                    case 1: buf[i] = 0; break;                                     /* zeros */
                    case 2: buf[i] = (unsigned char)"ab\0c d,\"x\n"[i % 10]; break; /* text-like with NUL */
                    default: buf[i] = (unsigned char)((state >> 16) % 3 == 0 ? 0 : 'q'); break;
                }
            }
            if (quorzan_encode(buf, len, &text, &text_len) != QUORZAN_OK) {
                CHECK(0, "encode kind %d len %lu", kind, (unsigned long)len);
                continue;
            }
            CHECK(strlen(text) == text_len, "encoded text holds a NUL (kind %d len %lu)", kind,
                  (unsigned long)len);
            CHECK(quorzan_decode(text, text_len, &back, &back_len) == QUORZAN_OK,
                  "decode kind %d len %lu", kind, (unsigned long)len);
            CHECK(back_len == len && (len == 0 || memcmp(back, buf, len) == 0),
                  "round trip kind %d len %lu", kind, (unsigned long)len);
            free(text);
            free(back);
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s VECTORS_FILE\n", argv[0]);
        return 2;
    }
    run_vectors(argv[1]);
    test_status_texts();
    test_null_pointers();
    test_empty();
    test_known_texts();
    test_high_byte_positions();
    test_round_trips();
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
