/*
 * Turns a call's argument tuple and keyword dict into one array of borrowed values, in parameter
 * order. Positional values go in first, then keywords are matched by name to slots still empty,
 * and a null slot means "not given" to every later step. The checks run in a fixed order, which
 * decides the message a call with several mistakes gets. Helpers look up a keyword's position and
 * build the quoted name lists for two of the messages.
 */
#include "py_arguments.hpp"

#include <string>

#include "py_api.hpp"

namespace quorzan::python {

namespace {

// "'a'" or "'a', 'b'" for the parameters whose flag is set.
std::string quoted_names(const Signature& signature, const bool* selected) {
    std::string names;
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (!selected[i]) continue;
        if (!names.empty()) names += ", ";
        names += '\'';
        names += signature.parameters[i];
        names += '\'';
    }
    return names;
}

// Returns -1 for a name the signature does not have; the caller tests for that before using the
// result as an index.
Py_ssize_t parameter_index(const Signature& signature, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < signature.count; ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) return i;
    return -1;
}

}  // namespace

// values needs room for signature.count entries. After a failure it may be partly filled.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** values) {
    // Upper limit on signature.count: the two flag arrays below have this size and are indexed by
    // parameter position.
    constexpr Py_ssize_t MAX_PARAMETERS = 8;
    const Py_ssize_t n = signature.count;
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = nullptr;

    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) return false;
    // With count 2 and required 1, three positional values give "takes from 1 to 2 positional
    // arguments but 3 were given".
    if (given > n) {
        const char* verb = given == 1 ? "was" : "were";
        if (signature.required == n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given",
                         signature.function, n, given, verb);
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd %s given",
                         signature.function, signature.required, n, given, verb);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = PyTuple_GetItem(args, i);

    bool positional_only_by_keyword[MAX_PARAMETERS] = {};
    bool any_positional_only_by_keyword = false;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
            const Py_ssize_t index = parameter_index(signature, keyword);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             signature.function, keyword);
                return false;
            }
            // The value is not stored and the loop goes on, so that the message can list all such
            // names; an unknown keyword met later is still reported instead.
            if (index < signature.positional_only) {
                positional_only_by_keyword[index] = true;
                any_positional_only_by_keyword = true;
                continue;
            }
            // Dict keys are unique, so a filled slot was set by position, as in encode(b"", 1,
            // threads=2).
            if (values[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                             signature.function, keyword);
                return false;
            }
            values[index] = value;
        }
    }

    // Must come before the missing check: encode(data=b"") leaves slot 0 null and would otherwise
    // be reported as missing an argument.
    if (any_positional_only_by_keyword) {
        const std::string names = quoted_names(signature, positional_only_by_keyword);
        PyErr_Format(PyExc_TypeError,
                     "%s() got some positional-only arguments passed as keyword arguments: %s",
                     signature.function, names.c_str());
        return false;
    }

    bool missing[MAX_PARAMETERS] = {};
    Py_ssize_t missing_count = 0;
    for (Py_ssize_t i = 0; i < signature.required; ++i) {
        if (values[i] == nullptr) {
            missing[i] = true;
            ++missing_count;
        }
    }
    if (missing_count > 0) {
        const std::string names = quoted_names(signature, missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional %s: %s",
                     signature.function, missing_count, missing_count > 1 ? "arguments" : "argument",
                     names.c_str());
        return false;
    }
    return true;
}

}  // namespace quorzan::python
