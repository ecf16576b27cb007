#include "py_arguments.hpp"

#include <string>

#include "py_api.hpp"

namespace quorzan::python {

namespace {

constexpr Py_ssize_t MAX_PARAMETERS = 8;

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

// Clears values and checks the number of positional arguments given.
bool start_binding(const Signature& signature, Py_ssize_t given, PyObject** values) {
    const Py_ssize_t n = signature.count;
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = nullptr;
    if (given <= n) return true;
    const char* verb = given == 1 ? "was" : "were";
    if (signature.required == n)
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given",
                     signature.function, n, given, verb);
    else
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given",
                     signature.function, signature.required, n, given, verb);
    return false;
}

// The keywords, one at a time in the order they were given, then the checks
// that need all of them.
class KeywordBinding {
public:
    KeywordBinding(const Signature& signature, PyObject** values) : signature_(signature), values_(values) {}

    bool add(PyObject* keyword, PyObject* value) {
        const Py_ssize_t index = parameter_index(signature_, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature_.function,
                         keyword);
            return false;
        }
        if (index < signature_.positional_only) {
            positional_only_by_keyword_[index] = true;
            any_positional_only_by_keyword_ = true;
            return true;
        }
        if (values_[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", signature_.function,
                         keyword);
            return false;
        }
        values_[index] = value;
        return true;
    }

    bool finish() const {
        if (any_positional_only_by_keyword_) {
            const std::string names = quoted_names(signature_, positional_only_by_keyword_);
            PyErr_Format(PyExc_TypeError,
                         "%s() got some positional-only arguments passed as keyword arguments: %s",
                         signature_.function, names.c_str());
            return false;
        }
        bool missing[MAX_PARAMETERS] = {};
        Py_ssize_t missing_count = 0;
        for (Py_ssize_t i = 0; i < signature_.required; ++i) {
            if (values_[i] == nullptr) {
                missing[i] = true;
                ++missing_count;
            }
        }
        if (missing_count > 0) {
            const std::string names = quoted_names(signature_, missing);
            PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional %s: %s", signature_.function,
                         missing_count, missing_count > 1 ? "arguments" : "argument", names.c_str());
            return false;
        }
        return true;
    }

private:
    const Signature& signature_;
    PyObject** values_;
    bool positional_only_by_keyword_[MAX_PARAMETERS] = {};
    bool any_positional_only_by_keyword_ = false;
};

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** values) {
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) return false;
    if (!start_binding(signature, given, values)) return false;
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = PyTuple_GetItem(args, i);

    KeywordBinding keywords(signature, values);
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &keyword, &value))
            if (!keywords.add(keyword, value)) return false;
    }
    return keywords.finish();
}

bool bind_fast_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** values) {
    if (!start_binding(signature, nargs, values)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];

    KeywordBinding keywords(signature, values);
    const Py_ssize_t named = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    if (named < 0) return false;
    for (Py_ssize_t i = 0; i < named; ++i) {
        PyObject* keyword = PyTuple_GetItem(kwnames, i);
        if (keyword == nullptr) return false;
        if (!keywords.add(keyword, args[nargs + i])) return false;
    }
    return keywords.finish();
}

}  // namespace quorzan::python
