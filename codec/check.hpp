// The one mechanism for a broken internal invariant.
//
// A failed check throws InternalError. The C exports turn it into a process
// terminate (nothing may unwind into a C caller); the Python module turns it
// into its internal-error exception. It is never a result of the codec: no
// input can make a check fail.
#pragma once

#include <stdexcept>

namespace quorzan::codec {

struct InternalError : std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace quorzan::codec

#define QUORZAN_CHECK(cond, message)                                  \
    do {                                                              \
        if (!(cond)) [[unlikely]]                                     \
            throw ::quorzan::codec::InternalError(message);           \
    } while (0)
