// The one way a fuzz target reports a broken property: a message on stderr
// and an abort, which libFuzzer and the corpus replay both treat as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, message)                                                  \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "property broken: %s (%s)\n", message, #cond);    \
            std::abort();                                                          \
        }                                                                          \
    } while (0)
