// The argument binding shared by encode() and decode().
//
// The functions are called by one of two conventions, chosen when the module
// object is made: the classic (args tuple, kwargs dict) one, the only one the
// 3.9 limited API offers, and from CPython 3.10 on the fast one (an array of
// positional values followed by the keyword values, with a tuple of the
// keywords' names), which spares the interpreter a tuple per call. Either is
// bound by the rules CPython applies to Python functions, with the same
// messages: too many positional arguments, unknown or repeated keywords,
// positional-only parameters passed by keyword, missing required parameters.
#pragma once

#include <Python.h>

namespace quorzan::python {

// A function's parameters: all positional, the first `positional_only` of
// them positional-only and the first `required` of them required. No
// keyword-only, variadic positional or variadic keyword parameters.
struct Signature {
    const char* function;            // the name used in messages
    const char* const* parameters;   // names in positional order
    Py_ssize_t count;
    Py_ssize_t positional_only;
    Py_ssize_t required;
};

// Binds args/kwargs (kwargs may be null) to the parameters. On success
// values[i] is a borrowed reference to the value of parameter i, or null when
// it was not given. On failure raises TypeError and returns false.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** values);

// The same for the fast convention: nargs positional values at args, then
// one value per name in kwnames (a tuple of str, or null for none).
bool bind_fast_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** values);

}  // namespace quorzan::python
