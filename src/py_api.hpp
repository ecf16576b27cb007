// The thin layer between the module and the CPython stable ABI.
//
// The module is compiled against the limited API of CPython 3.9 (the build
// defines Py_LIMITED_API once for the target), so one shared object serves
// every later interpreter. Everything the other files need beyond plain API
// calls lives here: an owning reference, the run of codec work with the
// interpreter lock released, the two process-wide exception classes and the
// raising of the internal-error exception.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorzan::python {

// An owned (strong) reference, released with Py_DecRef.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* object) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.release();
            if (old != nullptr) Py_DecRef(old);
        }
        return *this;
    }
    ~Ref() {
        if (object_ != nullptr) Py_DecRef(object_);
    }

    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// A new reference to an object the caller only borrows.
inline PyObject* new_ref(PyObject* object) {
    Py_IncRef(object);
    return object;
}

// Type tests by the type flags and the bytearray subtype test.
inline unsigned long type_flags(PyObject* object) { return PyType_GetFlags(Py_TYPE(object)); }
inline bool is_int(PyObject* object) { return (type_flags(object) & Py_TPFLAGS_LONG_SUBCLASS) != 0; }
// The exact types first, the arguments of nearly every call: a look at the
// object's type spares the call that reads its flags.
inline bool is_bytes(PyObject* object) {
    return Py_TYPE(object) == &PyBytes_Type || (type_flags(object) & Py_TPFLAGS_BYTES_SUBCLASS) != 0;
}
inline bool is_str(PyObject* object) {
    return Py_TYPE(object) == &PyUnicode_Type || (type_flags(object) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}
inline bool is_bytearray(PyObject* object) {
    return PyType_IsSubtype(Py_TYPE(object), &PyByteArray_Type) != 0;
}

// Where the bytes of a bytes or bytearray object (or of an instance of a
// subclass) lie, and which of the two it is: not_bytes for any other type,
// failed (with the interpreter's error set) when the object does not give
// them.
enum class ByteContents { bytes, bytearray, not_bytes, failed };

inline ByteContents byte_contents(PyObject* object, const char*& data, size_t& size) {
    Py_ssize_t n = -1;
    ByteContents kind;
    if (is_bytes(object)) {
        char* start = nullptr;
        if (PyBytes_AsStringAndSize(object, &start, &n) < 0) return ByteContents::failed;
        data = start;
        kind = ByteContents::bytes;
    } else if (is_bytearray(object)) {
        data = PyByteArray_AsString(object);
        n = PyByteArray_Size(object);
        kind = ByteContents::bytearray;
    } else {
        return ByteContents::not_bytes;
    }
    if (data == nullptr || n < 0) return ByteContents::failed;
    size = static_cast<size_t>(n);
    return kind;
}

// The fast calling convention (METH_FASTCALL | METH_KEYWORDS): positional
// values in an array, keyword values after them, their names in a tuple.
// The stable ABI has it from CPython 3.10 on; the module is compiled against
// the 3.9 limited API, whose headers do not name it, and offers it only to
// an interpreter that has it (see offers_fast_calls).
inline constexpr int FAST_CALL_FLAGS = 0x0080 | METH_KEYWORDS;
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// True when the running interpreter is CPython 3.10 or later, read from its
// version string ("3.12.1 (main, ...)"); Py_Version, the number, is in the
// stable ABI only from 3.11.
bool offers_fast_calls() noexcept;

// PyUnicode_AsUTF8AndSize, the UTF-8 form of a str kept by the str itself,
// which the stable ABI has from CPython 3.10 on. The module is built for 3.9,
// so it does not link against it: it is looked up in the running
// interpreter, once per process, and only by callers that run on 3.10 or
// later (the fast functions). Null where the interpreter's symbols cannot be
// found.
using Utf8AndSize = const char* (*)(PyObject*, Py_ssize_t*);
Utf8AndSize utf8_and_size() noexcept;

// How the blocks of a call are sized so that a loop of calls finds them warm.
//
// glibc serves a large request from a fresh mapping while it is above its
// mapping threshold, and raises the threshold to the size of each mapped
// block freed (up to 32 MiB); its trim threshold is twice that. The first
// call at a size maps its blocks and so raises the threshold past them;
// from then on they come from the heap, whose top chunk glibc hands back to
// the system whenever a free leaves it at the trim threshold or above. The
// blocks a call frees (its working block, a copy of its argument, the result
// the caller drops) lie next to each other at the top of the heap and merge
// into it, so the top then holds all of them plus the little the heap had
// to spare. Were the working block about the size of the rest (a text and
// its str), the top would reach twice the largest block on every call, and
// every call would fault its blocks in afresh. So:
// - the working block is KEEP_WARM_BYTES larger than the largest other
//   block of the call, the result included: the top then stays below twice
//   the working block, the threshold that block set;
// - there is at most one other block of ours, and where the result is made
//   after it is freed (encode's copy of a bytearray) it has room for the
//   result, which then takes its place instead of a place of its own.
// The extra room is never written, so it costs address space, not memory.
// Blocks from ALWAYS_MAPPED_BYTES on are always mapped afresh; no size of
// ours changes that.
inline constexpr size_t KEEP_WARM_BYTES = size_t{1} << 20;

// glibc's largest mapping threshold on 64-bit systems: a request of this
// size or more is served from a fresh mapping however the threshold has
// moved, its pages faulted in as they are first written.
inline constexpr size_t ALWAYS_MAPPED_BYTES = size_t{32} << 20;

// How a stretch of codec work ended.
struct CodecOutcome {
    enum Kind { done, out_of_memory, internal_fault } kind = done;
    std::string message;  // the fault's text for internal_fault
};

// Records an internal fault from inside a catch handler. Allocation of the
// text may fail itself; the fault then goes out with a fixed text.
void note_internal_fault(CodecOutcome& outcome, const char* what) noexcept;

// Sets outcome from the exception being handled. Called inside a catch block.
void classify_current_exception(CodecOutcome& outcome) noexcept;

// Runs work() with the interpreter lock released and takes the lock back on
// every path before it returns. work() must not touch any Python object.
// Exceptions are caught while the lock is still released and turned into the
// outcome; raise_outcome() turns that into a Python exception afterwards.
template <typename Work>
CodecOutcome run_without_gil(Work&& work) noexcept {
    CodecOutcome outcome;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        classify_current_exception(outcome);
    }
    PyEval_RestoreThread(saved);
    return outcome;
}

// Raises MemoryError or the internal-error exception for a failed outcome.
// Always returns null, for `return raise_outcome(...)`. Never throws, so it
// may be called from a catch handler at the boundary to the interpreter.
PyObject* raise_outcome(const CodecOutcome& outcome) noexcept;

// Raises the internal-error exception with the text as its only argument.
// Returns null. When the class cannot be created, its creation's error is
// raised instead (a RuntimeError when its creation lock fails).
PyObject* raise_internal_error(const char* text) noexcept;

// The class QuorzanDecodeError, created by the first caller in the process and
// shared by every module object after it. Borrowed; null with an error set
// when it could not be created (a RuntimeError when its creation lock fails).
PyObject* decode_error_class() noexcept;

}  // namespace quorzan::python
