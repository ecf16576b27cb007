// decode(s, /): a Quorzan text as str, bytes or bytearray -> bytes.
//
// The argument is copied while the interpreter lock is held (a str as its
// UTF-8 form, bytes and bytearray as they are), the lock is released for the
// decoder, which reads a copied bytes or bytearray as Latin-1 (each byte the
// character of the same code point), and the result or the QuorzanDecodeError
// is built once the lock is back.
#include <string>

#include "py_arguments.hpp"
#include "decode.hpp"
#include "py_functions.hpp"
#include "py_api.hpp"
#include "latin1.hpp"
#include "message.hpp"

namespace quorzan::python {

namespace {

constexpr const char* DECODE_PARAMETERS[] = {"s"};
constexpr Signature DECODE_SIGNATURE = {"decode", DECODE_PARAMETERS, 1, 0, 1};

constexpr char NOT_A_TEXT[] = "decode() expects str, bytes or bytearray";

// The text of a str: its UTF-8 form, copied. A str without one (a lone
// surrogate) is refused like any other wrong type; running out of memory
// while converting stays a MemoryError.
enum class Conversion { ok, refused, failed };

Conversion copy_str(PyObject* s, Buffer& text) {
    Ref utf8(PyUnicode_AsUTF8String(s));
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Conversion::failed;
        PyErr_Clear();
        return Conversion::refused;
    }
    const char* data = PyBytes_AsString(utf8.get());
    const Py_ssize_t size = PyBytes_Size(utf8.get());
    if (data == nullptr || size < 0) return Conversion::failed;
    return copy_into(text, data, static_cast<size_t>(size)) ? Conversion::ok : Conversion::failed;
}

// Raises QuorzanDecodeError with the message as its only argument and the
// attributes `code` and `position`. An attribute that cannot be set is left
// out; the exception still goes out.
PyObject* raise_decode_error(const codec::DecodeError& error) {
    if (error.kind > codec::INVALID_FINAL_BLOCK) return raise_internal_error("unknown decode error kind");
    PyObject* cls = decode_error_class();
    if (cls == nullptr) return nullptr;
    const std::string text = messages::describe(error);
    Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) return nullptr;
    Ref call_args(PyTuple_Pack(1, message.get()));
    if (!call_args) return nullptr;
    Ref instance(PyObject_Call(cls, call_args.get(), nullptr));
    if (!instance) return nullptr;

    Ref code(PyUnicode_FromString(codec::ERROR_CODES[error.kind]));
    if (!code || PyObject_SetAttrString(instance.get(), "code", code.get()) < 0) PyErr_Clear();
    Ref position(error.kind == codec::INVALID_CHARACTER
                     ? PyLong_FromUnsignedLongLong(error.number)
                     : new_ref(Py_None));
    if (!position || PyObject_SetAttrString(instance.get(), "position", position.get()) < 0)
        PyErr_Clear();

    PyErr_SetObject(cls, instance.get());
    return nullptr;
}

PyObject* decode_impl(PyObject* args, PyObject* kwargs) {
    PyObject* s = nullptr;
    if (!bind_arguments(DECODE_SIGNATURE, args, kwargs, &s)) return nullptr;

    Buffer text;
    bool have_text = false;
    if (is_str(s)) {
        switch (copy_str(s, text)) {
            case Conversion::ok: have_text = true; break;
            case Conversion::failed: return nullptr;
            case Conversion::refused: break;
        }
    }
    if (!have_text) {
        if (is_str(s)) {
            PyErr_SetString(PyExc_TypeError, NOT_A_TEXT);
            return nullptr;
        }
        const char* data = nullptr;
        size_t size = 0;
        switch (byte_contents(s, data, size)) {
            case ByteContents::ok: break;
            case ByteContents::not_bytes: PyErr_SetString(PyExc_TypeError, NOT_A_TEXT); return nullptr;
            case ByteContents::failed: return nullptr;
        }
        if (!copy_into(text, data, size)) return nullptr;
    }

    // A str's text is its UTF-8 form; the bytes of bytes and bytearray are
    // read as Latin-1, each byte the character of the same code point.
    codec::Decoded decoded;
    const CodecOutcome outcome = run_without_gil([&] {
        decoded = have_text ? codec::decode_text(text.data(), text.size())
                            : codec::decode_latin1(text.data(), text.size());
    });
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);

    if (!decoded.ok) return raise_decode_error(decoded.error);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(decoded.bytes.data()),
                                     static_cast<Py_ssize_t>(decoded.bytes.size()));
}

// The boundary to the interpreter: whatever the call throws becomes a Python
// exception here, and raising it throws nothing.
PyObject* decode_function(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    try {
        return decode_impl(args, kwargs);
    } catch (...) {
        CodecOutcome outcome;
        classify_current_exception(outcome);
        return raise_outcome(outcome);
    }
}

constexpr char DECODE_DOC[] =
    "decode(s, /)\n"
    "--\n"
    "\n"
    "Decode a Quorzan string back into bytes.\n"
    "\n"
    "Accepts `str`, `bytes` or `bytearray`; ASCII is the only encoding a valid\n"
    "Quorzan stream can be in. Raises `QuorzanDecodeError` on malformed input.";

}  // namespace

PyMethodDef DECODE_METHOD = {
    "decode",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_function)),
    METH_VARARGS | METH_KEYWORDS,
    DECODE_DOC,
};

}  // namespace quorzan::python
