// encode(data, /, threads=1): bytes or bytearray -> the canonical Quorzan str.
//
// Arguments are converted (and a bytearray copied) while the interpreter lock
// is held; the lock is released for the whole encoding, single-threaded or
// parallel (thread creation, joins and stitching included). The str is made
// before the lock is released and written in place where the interpreter
// allows it (CPython 3.10 on, for inputs above the short path's), and built
// from the text once the lock is back otherwise. The thread count changes
// the speed, never the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "big_buffer.hpp"
#include "py_arguments.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "format.hpp"
#include "py_functions.hpp"
#include "threads.hpp"
#include "py_api.hpp"

namespace quorzan::python {

namespace {

constexpr const char* ENCODE_PARAMETERS[] = {"data", "threads"};
constexpr Signature ENCODE_SIGNATURE = {"encode", ENCODE_PARAMETERS, 2, 1, 1};

constexpr char NOT_BYTES[] = "encode() expects bytes or bytearray";
constexpr char THREADS_NOTE[] = "while processing 'threads'";


// Attaches the note to the pending exception through its add_note method
// (Python 3.11 on). Where there is no such method, or calling it fails, the
// exception goes out unchanged.
// PyErr_Fetch and PyErr_Restore are the 3.9 limited API's way to hold an
// exception; newer headers mark them deprecated in favour of calls 3.9 lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void add_note_to_pending(const char* note) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        Ref add_note(PyObject_GetAttrString(value, "add_note"));
        if (add_note) {
            Ref text(PyUnicode_FromString(note));
            Ref call_args(text ? PyTuple_Pack(1, text.get()) : nullptr);
            Ref result(call_args ? PyObject_Call(add_note.get(), call_args.get(), nullptr) : nullptr);
        }
        PyErr_Clear();  // failures while decorating the exception are discarded
    }
    PyErr_Restore(type, value, traceback);
}
#pragma GCC diagnostic pop

// threads -> an unsigned 64-bit count. An int converts directly; anything else
// goes through its __index__ first. 2^64 - 1 is a valid count, told apart from
// the conversion's failure marker by the pending error.
bool convert_threads(PyObject* object, uint64_t& threads) {
    Ref index;
    if (!is_int(object)) {
        index = Ref(PyNumber_Index(object));
        if (!index) {
            add_note_to_pending(THREADS_NOTE);
            return false;
        }
        object = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        add_note_to_pending(THREADS_NOTE);
        return false;
    }
    threads = value;
    return true;
}

// Inputs up to this size are encoded into a text buffer on the stack (and a
// bytearray copied into one), so that a short call makes no heap allocation
// of its own: the whole encoding of n bytes fits in text_room(n) characters.
constexpr size_t SMALL_INPUT_BYTES = 1024;
constexpr size_t SMALL_TEXT_ROOM = SMALL_INPUT_BYTES + SMALL_INPUT_BYTES / 4 + 32;

// More than a str object takes beside its characters.
constexpr size_t STR_OVERHEAD_BYTES = 4096;

PyObject* new_text(PyObject* module, const char* text, uint64_t chars) {
    // The limited API builds a str only from characters it copies.
    PyObject* result = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(chars));
    if (result == nullptr) {
        PyErr_WriteUnraisable(module);
        return raise_internal_error("encode() could not create the result str");
    }
    return result;
}

PyObject* encode_small(PyObject* module, ByteContents kind, const char* source, size_t size, uint64_t threads) {
    uint8_t copy[SMALL_INPUT_BYTES];
    char text[SMALL_TEXT_ROOM];
    const auto* input = reinterpret_cast<const uint8_t*>(source);
    if (kind == ByteContents::bytearray) {
        if (size > 0) std::memcpy(copy, source, size);
        input = copy;
    }
    codec::ParallelWritten written;
    const CodecOutcome outcome = run_without_gil([&] {
        // The encoder's walk asks the same question of a short input; asked
        // here, a call that is one data run skips the entry's set-up too.
        if (codec::detail::one_data_run(input, size))
            written.chars = static_cast<uint64_t>(codec::detail::write_data_run(input, 0, size, text) - text);
        else
            written = codec::encode_on_threads_at(text, sizeof text, input, size, threads);
    });
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
    if (!written.failure.empty()) return raise_internal_error(written.failure.c_str());
    return new_text(module, text, written.chars);
}

// The result str made before the encoding, for the encoder to write its
// text into (CPython 3.10 on), so that a call needs no working block and
// makes no copy of its text. The limited API has no call that hands out a
// new str's characters, but a str of two ASCII characters grown by
// PyUnicode_Resize is a compact ASCII str of the new length whose
// characters past the two are not written (a large one lies in pages not
// yet touched), and the UTF-8 form such a str reports is its own
// characters, inside the object. The str is the caller's alone until it is
// returned, so the encoder may write there without the lock; it is then
// cut to the text's length, in place (see fit_str). Only for a str above
// ALWAYS_MAPPED_BYTES: the cut makes its block shorter than the room asked
// for, and a mapped block freed at that length would set glibc's mapping
// threshold just below the next call's request, so that below that size
// every call would map and fault its str afresh. False with the
// interpreter's error set when the str cannot be made; true with str empty
// when its UTF-8 form is not its own characters as described, for the
// caller to take the copying path.
bool make_writable_str(size_t chars, Ref& str, char*& characters) {
    const Utf8AndSize utf8_form = utf8_and_size();
    if (utf8_form == nullptr || chars > static_cast<size_t>(PY_SSIZE_T_MAX)) return true;
    PyObject* grown = PyUnicode_FromStringAndSize("..", 2);
    if (grown == nullptr) return false;
    if (PyUnicode_Resize(&grown, static_cast<Py_ssize_t>(chars)) < 0) {
        Py_DecRef(grown);
        return false;
    }
    Ref made(grown);
    Py_ssize_t n = 0;
    const char* form = utf8_form(made.get(), &n);
    if (form == nullptr) return false;
    // The characters of a compact str follow its header, a few words.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(form) - reinterpret_cast<uintptr_t>(made.get());
    if (static_cast<size_t>(n) != chars || offset < 2 * sizeof(void*) || offset > 16 * sizeof(void*)) return true;
    // And what is written there must be what the str reads, at both ends:
    // two different characters in turn, so that whatever the block held
    // before cannot pass for either.
    auto* writable = const_cast<char*>(form);
    for (const char probe : {'0', '1'}) {
        writable[0] = probe;
        writable[chars - 1] = probe;
        if (PyUnicode_ReadChar(made.get(), 0) != static_cast<Py_UCS4>(probe) ||
            PyUnicode_ReadChar(made.get(), static_cast<Py_ssize_t>(chars - 1)) != static_cast<Py_UCS4>(probe)) {
            PyErr_Clear();
            return true;
        }
    }
    characters = writable;
    str = std::move(made);
    return true;
}

// The str made by make_writable_str, cut to the text's chars characters:
// the allocator gives the rest of its block back where it lies. Null with
// the interpreter's error set (MemoryError) when it cannot.
PyObject* fit_str(Ref& str, uint64_t chars) {
    PyObject* result = str.release();
    if (PyUnicode_Resize(&result, static_cast<Py_ssize_t>(chars)) < 0) {
        Py_DecRef(result);
        return nullptr;
    }
    return result;
}

// encode() once its arguments are bound; threads_argument is null when not
// given. With str_in_place (CPython 3.10 on) the text is written into its
// str (make_writable_str).
PyObject* encode_bound(PyObject* module, PyObject* data, PyObject* threads_argument, bool str_in_place) {
    uint64_t threads = 1;
    if (threads_argument != nullptr && !convert_threads(threads_argument, threads)) return nullptr;

    // data is checked only now, so that a bad threads is reported first.
    const char* source = nullptr;
    size_t size = 0;
    const ByteContents kind = byte_contents(data, source, size);
    switch (kind) {
        case ByteContents::bytes:
        case ByteContents::bytearray: break;
        case ByteContents::not_bytes: PyErr_SetString(PyExc_TypeError, NOT_BYTES); return nullptr;
        case ByteContents::failed: return nullptr;
    }
    if (size <= SMALL_INPUT_BYTES) return encode_small(module, kind, source, size, threads);

    // A bytes object cannot change: it is read where it lies, with a
    // reference held for the whole call. A bytearray can change size and
    // contents while the lock is released, so the encoder reads a private
    // copy of it, taken now. The text is written once, into a working block
    // of its own, from which the str is copied; a str the allocator maps
    // afresh whatever it does (ALWAYS_MAPPED_BYTES) is written in place
    // instead where the interpreter allows it (make_writable_str), which
    // spares the working block's pages and the copy. The blocks are sized
    // by the rule of KEEP_WARM_BYTES (py_api.hpp): the copy has room for the
    // str, whose place it gives up when it is freed, just before the str is
    // made.
    const auto room = static_cast<size_t>(codec::parallel_room(size));
    const bool in_place = str_in_place && room >= ALWAYS_MAPPED_BYTES;
    Ref held;
    codec::BigBuffer copy;
    const auto* input = reinterpret_cast<const uint8_t*>(source);
    if (kind == ByteContents::bytes) {
        held = Ref(new_ref(data));
    } else {
        copy = codec::BigBuffer(room + STR_OVERHEAD_BYTES);
        std::memcpy(copy.data(), source, size);
        input = copy.data();
    }

    if (in_place) {
        Ref str;
        char* characters = nullptr;
        if (!make_writable_str(room, str, characters)) return nullptr;
        if (str) {
            codec::ParallelWritten written;
            const CodecOutcome outcome = run_without_gil([&] {
                if (room >= codec::HUGE_PAGE_BYTES) codec::advise_huge_pages(characters, room);
                written = codec::encode_on_threads_at(characters, room, input, size, threads);
            });
            if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
            if (!written.failure.empty()) return raise_internal_error(written.failure.c_str());
            copy = codec::BigBuffer();
            held = Ref();
            return fit_str(str, written.chars);
        }
    }

    codec::BigBuffer block;
    codec::ParallelWritten written;
    const CodecOutcome outcome = run_without_gil([&] {
        block = codec::BigBuffer(room + KEEP_WARM_BYTES);
        written = codec::encode_on_threads_at(reinterpret_cast<char*>(block.data()), room, input, size, threads);
    });
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
    if (!written.failure.empty()) return raise_internal_error(written.failure.c_str());

    copy = codec::BigBuffer();  // the copy is no longer needed; free it before the str exists
    held = Ref();
    return new_text(module, reinterpret_cast<const char*>(block.data()), written.chars);
}

// The boundaries to the interpreter, one per calling convention: whatever
// the call throws becomes a Python exception here, and raising it throws
// nothing.
PyObject* fail_from_exception() noexcept {
    CodecOutcome outcome;
    classify_current_exception(outcome);
    return raise_outcome(outcome);
}

PyObject* encode_function(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    try {
        PyObject* values[2];
        if (!bind_arguments(ENCODE_SIGNATURE, args, kwargs, values)) return nullptr;
        return encode_bound(module, values[0], values[1], false);
    } catch (...) {
        return fail_from_exception();
    }
}

PyObject* encode_fast_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    try {
        // The common call, encode(data), needs no binding.
        if (nargs == 1 && kwnames == nullptr) return encode_bound(module, args[0], nullptr, true);
        PyObject* values[2];
        if (!bind_fast_arguments(ENCODE_SIGNATURE, args, nargs, kwnames, values)) return nullptr;
        return encode_bound(module, values[0], values[1], true);
    } catch (...) {
        return fail_from_exception();
    }
}

constexpr char ENCODE_DOC[] =
    "encode(data, /, threads=1)\n"
    "--\n"
    "\n"
    "Encode bytes as a Quorzan string.\n"
    "\n"
    "Accepts `bytes` or `bytearray`, and always succeeds: every byte sequence\n"
    "has a Quorzan encoding, including the empty one.\n"
    "\n"
    "`threads` is a performance knob and nothing else: any value produces the\n"
    "same string, because the format has one canonical encoding and the parallel\n"
    "encoder reproduces it exactly (spec section 11.3). The default of 1 encodes\n"
    "on the calling thread; 0 asks for one worker per available core. Inputs\n"
    "below a couple of megabytes ignore it -- splitting them costs more than it\n"
    "saves.";

}  // namespace

PyMethodDef ENCODE_METHOD = {
    "encode",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_function)),
    METH_VARARGS | METH_KEYWORDS,
    ENCODE_DOC,
};

PyMethodDef ENCODE_FAST_METHOD = {
    "encode",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastFunction>(encode_fast_function))),
    FAST_CALL_FLAGS,
    ENCODE_DOC,
};

}  // namespace quorzan::python
