// The module's two functions, as method definitions for PyCMethod_New.
#pragma once

#include <Python.h>

namespace quorzan::python {

extern PyMethodDef ENCODE_METHOD;
extern PyMethodDef DECODE_METHOD;

}  // namespace quorzan::python
