// The module's two functions, as method definitions for PyCMethod_New: one
// pair for each calling convention (see py_arguments.hpp). The exec step
// gives a module object the fast pair when the interpreter offers it.
#pragma once

#include <Python.h>

namespace quorzan::python {

extern PyMethodDef ENCODE_METHOD;
extern PyMethodDef DECODE_METHOD;
extern PyMethodDef ENCODE_FAST_METHOD;
extern PyMethodDef DECODE_FAST_METHOD;

}  // namespace quorzan::python
