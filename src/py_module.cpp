// The module `quorzan`: its entry point, its definition and the exec step that
// fills each new module object.
//
// Multi-phase initialisation: PyInit_quorzan only hands CPython the
// definition; CPython creates the module object and runs the one exec slot.
// The functions and constants are created anew for every module object; the
// exception class is created once per process and shared by all of them.
#include <cstdint>

#include "alphabet.hpp"
#include "format.hpp"
#include "py_functions.hpp"
#include "py_api.hpp"

namespace quorzan::python {

namespace {

struct IntegerConstant {
    const char* name;
    uint64_t value;
};

constexpr IntegerConstant INTEGER_CONSTANTS[] = {
    {"MIN_PASSTHROUGH_BYTES", codec::MIN_PASSTHROUGH_BYTES},
    {"MAX_DP_ANALYSIS_BYTES", codec::MAX_DP_ANALYSIS_BYTES},
    {"MAX_DP_SEGMENT_CHARS", codec::MAX_DP_SEGMENT_CHARS},
    {"MIN_FILL_BYTES", codec::MIN_FILL_BYTES},
    {"MIN_FILL_IN_SEGMENT_BYTES", codec::MIN_FILL_IN_SEGMENT_BYTES},
    {"MAX_FILL_BYTES", codec::MAX_FILL_BYTES},
    {"MIN_TAIL_ZEROS", codec::MIN_TAIL_ZEROS},
    {"MAX_TAIL_ZEROS", codec::MAX_TAIL_ZEROS},
    {"DP_SIGNAL_BASE", codec::DP_SIGNAL_BASE},
    {"FILL_SIGNAL_BASE", codec::FILL_SIGNAL_BASE},
    {"TAIL_SIGNAL_BASE", codec::TAIL_SIGNAL_BASE},
    {"FUTURE_SIGNAL_BASE", codec::FUTURE_SIGNAL_BASE},
    {"NUM_PROFILES", codec::NUM_PROFILES},
};

// The public names, in the order `from quorzan import *` documents them
// (SPEC_VERSION last), which is not the order they are set in.
constexpr const char* PUBLIC_NAMES[] = {
    "__version__",
    "encode",
    "decode",
    "QuorzanDecodeError",
    "ALPHABET_N",
    "R_SET",
    "PROFILES",
    "MIN_PASSTHROUGH_BYTES",
    "MAX_DP_ANALYSIS_BYTES",
    "MAX_DP_SEGMENT_CHARS",
    "MIN_FILL_BYTES",
    "MIN_FILL_IN_SEGMENT_BYTES",
    "MAX_FILL_BYTES",
    "MIN_TAIL_ZEROS",
    "MAX_TAIL_ZEROS",
    "DP_SIGNAL_BASE",
    "FILL_SIGNAL_BASE",
    "TAIL_SIGNAL_BASE",
    "FUTURE_SIGNAL_BASE",
    "NUM_PROFILES",
    "SPEC_VERSION",
};

// Sets module.name = value and consumes the new reference `value`. A null
// value means its creation failed, with the error already set.
bool set_new(PyObject* module, const char* name, PyObject* value) {
    Ref owned(value);
    return owned && PyObject_SetAttrString(module, name, owned.get()) == 0;
}

bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* method) {
    return set_new(module, method->ml_name, PyCMethod_New(method, module, module_name, nullptr));
}

PyObject* new_string(const char* text, size_t size) {
    return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size));
}

PyObject* new_profile_list() {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const char* profile : codec::PROFILES) {
        Ref item(new_string(profile, codec::PROFILE_SIZE));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* new_public_name_list() {
    constexpr Py_ssize_t count = sizeof(PUBLIC_NAMES) / sizeof(PUBLIC_NAMES[0]);
    Ref list(PyList_New(count));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_FromString(PUBLIC_NAMES[i]);
        if (name == nullptr || PyList_SetItem(list.get(), i, name) < 0) return nullptr;  // steals name
    }
    return list.release();
}

// Fills a new module object. Any failure leaves its Python exception set and
// ends the step; the import machinery then drops the half-filled module.
int exec_module(PyObject* module) noexcept {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    const bool fast = offers_fast_calls();
    if (!add_function(module, module_name.get(), fast ? &ENCODE_FAST_METHOD : &ENCODE_METHOD)) return -1;
    if (!add_function(module, module_name.get(), fast ? &DECODE_FAST_METHOD : &DECODE_METHOD)) return -1;

    PyObject* error_class = decode_error_class();  // borrowed, kept for the process
    if (error_class == nullptr || PyObject_SetAttrString(module, "QuorzanDecodeError", error_class) < 0)
        return -1;

    if (!set_new(module, "__version__", PyUnicode_FromString(codec::LIBRARY_VERSION))) return -1;
    if (!set_new(module, "SPEC_VERSION", PyUnicode_FromString(codec::SPEC_VERSION))) return -1;
    if (!set_new(module, "ALPHABET_N", new_string(codec::ALPHABET_N, codec::ALPHABET_SIZE))) return -1;
    if (!set_new(module, "R_SET",
                 PyBytes_FromStringAndSize(reinterpret_cast<const char*>(codec::R_SET.data()),
                                           static_cast<Py_ssize_t>(codec::R_SET_SIZE))))
        return -1;
    if (!set_new(module, "PROFILES", new_profile_list())) return -1;
    for (const IntegerConstant& constant : INTEGER_CONSTANTS)
        if (!set_new(module, constant.name, PyLong_FromUnsignedLongLong(constant.value))) return -1;
    if (!set_new(module, "__all__", new_public_name_list())) return -1;
    return 0;
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef MODULE_DEFINITION = {
    PyModuleDef_HEAD_INIT,
    "quorzan",
    "",       // an empty docstring, so that __doc__ is "" rather than None
    0,        // no per-module state
    nullptr,  // no method table: the exec step creates the functions
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quorzan::python

PyMODINIT_FUNC PyInit_quorzan(void) {
    return PyModuleDef_Init(&quorzan::python::MODULE_DEFINITION);
}
