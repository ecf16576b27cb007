// The process-wide exception classes and the translation of codec faults into
// Python exceptions.
#include "py_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "check.hpp"

namespace quorzan::python {

namespace {

constexpr char DECODE_ERROR_NAME[] = "quorzan.QuorzanDecodeError";
constexpr char DECODE_ERROR_DOC[] =
    "Raised by decode() on malformed input.\n"
    "\n"
    "`code` is one of the spec section 10 conditions, as the string the shared\n"
    "test vectors use; `position` is the byte offset at which the error was\n"
    "detected, or None where the condition does not name one.";

// Not a module attribute: it only ever reaches a caller as a raised instance.
constexpr char INTERNAL_ERROR_NAME[] = "quorzan.QuorzanInternalError";
constexpr char INTERNAL_ERROR_DOC[] =
    "Raised when quorzan breaks one of its own invariants or cannot run its\n"
    "worker threads. It is not an error of the input. It derives from\n"
    "BaseException so that `except Exception` does not swallow it.";

constexpr char FALLBACK_FAULT_TEXT[] = "internal error";

// Each class is created at most once per process and then kept for good (the
// reference is never released). Creation runs with the interpreter lock held,
// as every API call must; a thread that finds the class missing first gives
// up the lock, then takes the creation mutex, then takes the lock back. So a
// thread never waits for the mutex while it holds the interpreter lock, and
// the thread inside the creation can always get the lock it needs.
std::mutex creation_mutex;
std::atomic<PyObject*> decode_error{nullptr};
std::atomic<PyObject*> internal_error{nullptr};

// std::mutex::lock reports a failure of the system's lock by throwing
// std::system_error; here that becomes false, with the text kept for the
// Python exception.
bool lock_creation(std::string& failure) noexcept {
    try {
        creation_mutex.lock();
        return true;
    } catch (const std::exception& e) {
        try {
            failure = e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}

// Null with a Python exception set when the class cannot be created, also
// when the creation mutex cannot be taken (RuntimeError).
PyObject* obtain_class(std::atomic<PyObject*>& slot, const char* name, const char* doc,
                       PyObject* base) noexcept {
    if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
    std::string failure;
    PyThreadState* saved = PyEval_SaveThread();
    const bool locked = lock_creation(failure);
    PyEval_RestoreThread(saved);
    if (!locked) {
        PyErr_Format(PyExc_RuntimeError, "cannot create %s: the lock guarding its creation failed: %s", name,
                     failure.empty() ? "unknown error" : failure.c_str());
        return nullptr;
    }
    PyObject* cls = slot.load(std::memory_order_acquire);
    if (cls == nullptr) {
        cls = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
        if (cls != nullptr) slot.store(cls, std::memory_order_release);
    }
    creation_mutex.unlock();
    return cls;
}

}  // namespace

void note_internal_fault(CodecOutcome& outcome, const char* what) noexcept {
    outcome.kind = CodecOutcome::internal_fault;
    try {
        outcome.message = what != nullptr && *what != '\0' ? what : FALLBACK_FAULT_TEXT;
    } catch (...) {
        outcome.message.clear();
    }
}

void classify_current_exception(CodecOutcome& outcome) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        outcome.kind = CodecOutcome::out_of_memory;
    } catch (const codec::InternalError& e) {
        note_internal_fault(outcome, e.what());
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold: for the codec's
        // buffers, a request too large to allocate.
        outcome.kind = CodecOutcome::out_of_memory;
    } catch (const std::exception& e) {
        note_internal_fault(outcome, e.what());
    } catch (...) {
        note_internal_fault(outcome, nullptr);
    }
}

PyObject* raise_outcome(const CodecOutcome& outcome) noexcept {
    if (outcome.kind == CodecOutcome::out_of_memory) return PyErr_NoMemory();
    return raise_internal_error(outcome.message.empty() ? FALLBACK_FAULT_TEXT
                                                        : outcome.message.c_str());
}

PyObject* raise_internal_error(const char* text) noexcept {
    PyObject* cls = obtain_class(internal_error, INTERNAL_ERROR_NAME, INTERNAL_ERROR_DOC,
                                 PyExc_BaseException);
    if (cls == nullptr) return nullptr;
    PyErr_SetString(cls, text);
    return nullptr;
}

bool offers_fast_calls() noexcept {
    const char* version = Py_GetVersion();
    if (version == nullptr || version[0] != '3' || version[1] != '.') return version != nullptr && version[0] > '3';
    unsigned minor = 0;
    for (const char* p = version + 2; *p >= '0' && *p <= '9'; ++p) minor = minor * 10 + static_cast<unsigned>(*p - '0');
    return minor >= 10;
}

Utf8AndSize utf8_and_size() noexcept {
    // The interpreter's symbols are global in the process that imported the
    // module: it resolves every other interpreter call the same way.
    static const Utf8AndSize found =
        reinterpret_cast<Utf8AndSize>(dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize"));
    return found;
}

PyObject* decode_error_class() noexcept {
    return obtain_class(decode_error, DECODE_ERROR_NAME, DECODE_ERROR_DOC, PyExc_ValueError);
}

}  // namespace quorzan::python
