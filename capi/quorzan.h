/*
 * quorzan.h - C interface of the Quorzan radix-85 codec
 * Library version 0.5.1, Quorzan text format revision 0.5.0.
 */
#ifndef QUORZAN_H
#define QUORZAN_H

#include <stddef.h> /* size_t */

#ifdef __cplusplus
extern "C" {
#endif

/* QUORZAN_API marks the exported functions. The library is built with every
 * other symbol hidden, so these three are its whole binary interface. */
#ifndef QUORZAN_API
#  if defined(__GNUC__) && __GNUC__ >= 4
#    define QUORZAN_API __attribute__((visibility("default")))
#  else
#    define QUORZAN_API
#  endif
#endif

/*******************************************************************************
  Introduction

  Quorzan turns any byte sequence into a string of printable ASCII characters
  drawn from an 85-character alphabet, Alphabet-N, and turns such a string back
  into the bytes. Every byte sequence has exactly one canonical encoding, and
  quorzan_encode() produces it. quorzan_decode() accepts any well-formed
  stream, ignores whitespace (TAB, LF, CR, space) anywhere in it, and reports a
  malformed one as one of four error conditions.

  Usage:

      #include <quorzan.h>
      #include <stdlib.h>

      char *text;
      size_t text_len;
      quorzan_status st = quorzan_encode(data, data_len, &text, &text_len);
      if (st != QUORZAN_OK) {
          fprintf(stderr, "encode: %s\n", quorzan_strerror(st));
          return 1;
      }
      puts(text);                    // text is NUL-terminated
      free(text);

  Results are handed over in blocks obtained from malloc(); the caller owns
  them and releases them with free(). The library offers no release function
  and keeps no reference to a block it has returned.

  No initialisation is needed: the functions work as soon as the library is
  loaded. They keep no state between calls, read no files or environment
  variables, print nothing, and never let a C++ exception reach the caller.

  Thread safety: every function may be called from any number of threads at
  the same time. They share nothing but the C library's allocator. The
  encoder always runs on the calling thread.

  Linking: `pkg-config --cflags --libs quorzan`, or in CMake
  `find_package(quorzan)` and `target_link_libraries(app quorzan::quorzan)`
  (quorzan::quorzan_static for the static archive, which brings the C++
  runtime and the thread library along as link dependencies).
*******************************************************************************/

/*-*****************************************************************************
  Status codes

  Returned by quorzan_encode() and quorzan_decode(). The values and their
  meanings are stable: they will not be renumbered or reused in later
  versions. Codes 1 to 4 are the four decode error conditions, in the order
  of the format's own numbering (condition number + 1).

    value  name                                   meaning
    0      QUORZAN_OK                             success; *out and *out_len set
    1      QUORZAN_ERR_INVALID_CHARACTER          a character outside Alphabet-N
                                                  (and not whitespace)
    2      QUORZAN_ERR_UNEXPECTED_END_OF_STREAM   the text ends inside an item
    3      QUORZAN_ERR_UNDEFINED_SIGNAL           a group value in the reserved,
                                                  undefined signal space
    4      QUORZAN_ERR_INVALID_FINAL_BLOCK        a final block of one character,
                                                  or one that is not canonical
    5      QUORZAN_ERR_ALLOCATION                 memory could not be obtained
    6      QUORZAN_ERR_INVALID_ARGUMENT           a null pointer where none is
                                                  allowed

  The type is held in 32 bits.
*******************************************************************************/
#ifdef __cplusplus
#  define QUORZAN_ENUM_BASE_ : int
#else
#  define QUORZAN_ENUM_BASE_
#endif
typedef enum quorzan_status QUORZAN_ENUM_BASE_ {
    QUORZAN_OK = 0,
    QUORZAN_ERR_INVALID_CHARACTER = 1,
    QUORZAN_ERR_UNEXPECTED_END_OF_STREAM = 2,
    QUORZAN_ERR_UNDEFINED_SIGNAL = 3,
    QUORZAN_ERR_INVALID_FINAL_BLOCK = 4,
    QUORZAN_ERR_ALLOCATION = 5,
    QUORZAN_ERR_INVALID_ARGUMENT = 6
} quorzan_status;
#undef QUORZAN_ENUM_BASE_

/*-*****************************************************************************
  Encoding
*******************************************************************************/

/*! quorzan_encode() :
 *  Encodes the `data_len` bytes at `data` into their canonical Quorzan text.
 *  `data` may be NULL only when `data_len` is 0 (the empty input, whose
 *  encoding is the empty string). `out` and `out_len` must not be NULL.
 *
 *  On success `*out` receives a malloc() block of `*out_len` + 1 bytes: the
 *  text (ASCII, Alphabet-N characters only) followed by a NUL byte, so `*out`
 *  is also a C string. `*out_len` does not count the NUL. An empty result is
 *  still a non-null one-byte block. The caller releases it with free().
 *
 *  On failure neither `*out` nor `*out_len` is written.
 *
 * @return : QUORZAN_OK,
 *           QUORZAN_ERR_INVALID_ARGUMENT when `out` or `out_len` is NULL, or
 *             `data` is NULL with a non-zero `data_len`,
 *           QUORZAN_ERR_ALLOCATION when memory runs out.
 *           Encoding has no other failure: every byte sequence has a text.
 */
QUORZAN_API quorzan_status quorzan_encode(const void *data, size_t data_len, char **out,
                                          size_t *out_len);

/*-*****************************************************************************
  Decoding
*******************************************************************************/

/*! quorzan_decode() :
 *  Decodes the `text_len` bytes of Quorzan text at `text` back into bytes.
 *  The text need not be NUL-terminated; a NUL byte in it is an ordinary
 *  (invalid) character. Whitespace (TAB, LF, CR, space) is ignored anywhere.
 *  Bytes of 0x80 and above are never valid: such a text fails with the error
 *  the decoder finds first. `text` may be NULL only when `text_len` is 0.
 *  `out` and `out_len` must not be NULL.
 *
 *  On success `*out` receives a malloc() block of `*out_len` + 1 bytes: the
 *  decoded bytes, which may contain NUL bytes, followed by one byte whose
 *  value is unspecified. The result is not a C string; use `*out_len`. An empty
 *  result (an empty or all-whitespace text) is still a non-null block. The
 *  caller releases it with free().
 *
 *  On failure neither `*out` nor `*out_len` is written, and nothing partial
 *  is returned.
 *
 *  Output size: a text can decode to far more bytes than it has characters.
 *  A fill signal of five characters stands for up to 2,048 bytes, so
 *  `*out_len` can reach 409.6 bytes per input byte (exactly: never more than
 *  `text_len` / 5 * 2048 + 3; whitespace yields nothing). A 1 MiB text can
 *  thus decode to 429 MB, and the call needs about twice the output in
 *  memory while it runs; a malformed text fails only where the decoder
 *  reaches its fault, after decoding everything before it. To bound what an
 *  untrusted text can make the library allocate, bound its length before the
 *  call: a text of at most `limit` / 2048 * 5 bytes (integer division)
 *  decodes to at most `limit` bytes; 163,840 bytes of text for 64 MiB.
 *
 * @return : QUORZAN_OK,
 *           1 to 4 for a malformed text (see Status codes),
 *           QUORZAN_ERR_ALLOCATION when memory runs out,
 *           QUORZAN_ERR_INVALID_ARGUMENT when `out` or `out_len` is NULL, or
 *             `text` is NULL with a non-zero `text_len`.
 */
QUORZAN_API quorzan_status quorzan_decode(const char *text, size_t text_len, unsigned char **out,
                                          size_t *out_len);

/*-*****************************************************************************
  Messages
*******************************************************************************/

/*! quorzan_strerror() :
 *  Describes a status code.
 *
 * @return : a constant, NUL-terminated ASCII string with static storage; it
 *           lives as long as the library is loaded and must not be freed or
 *           modified. The seven codes give:
 *             0 "ok"
 *             1 "invalid character (not in Alphabet-N)"
 *             2 "unexpected end of stream"
 *             3 "undefined signal value (FUTURE_SIGNAL_SPACE)"
 *             4 "invalid final block"
 *             5 "memory allocation failure"
 *             6 "invalid argument"
 *           Any other value gives "unknown status".
 */
QUORZAN_API const char *quorzan_strerror(quorzan_status code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORZAN_H */
