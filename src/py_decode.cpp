// decode(s, /): a Quorzan text as str, bytes or bytearray -> bytes.
//
// The argument's text is settled while the interpreter lock is held (a str's
// UTF-8 form and a bytes object read in place, a bytearray copied), the lock
// is released for the decoder, which reads the bytes of bytes and bytearray
// as Latin-1 (each byte the character of the same code point), and the
// QuorzanDecodeError is built once the lock is back. The result bytes object
// is created beforehand and filled by the decoder where its size allows.
#include <cstring>
#include <optional>
#include <string>

#include "big_buffer.hpp"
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

// The text of a str: its UTF-8 form, a new bytes object no one else holds,
// read as it is. A str without one (a lone surrogate) is refused like any
// other wrong type; running out of memory while converting stays a
// MemoryError.
enum class Conversion { ok, refused, failed };

Conversion utf8_of(PyObject* s, Ref& utf8) {
    utf8 = Ref(PyUnicode_AsUTF8String(s));
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Conversion::failed;
        PyErr_Clear();
        return Conversion::refused;
    }
    return Conversion::ok;
}

// Outputs below this size are built by a copy from the decoder's block; from
// it on, the result object is created beforehand and lent to the decoder to
// write into.
constexpr size_t LEND_MIN_BYTES = 64;

// Texts from this size on are measured before their result is created.
constexpr size_t MEASURE_MIN_BYTES = size_t{1} << 20;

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

    // Where the text lies while the lock is released: the UTF-8 form of a str
    // and a bytes object are immutable and read in place, with a reference
    // held; a bytearray can change size and contents meanwhile, so its
    // contents are copied now.
    Ref held;
    codec::BigBuffer copy;
    const char* source = nullptr;
    size_t size = 0;
    bool utf8 = false;
    if (is_str(s)) {
        switch (utf8_of(s, held)) {
            case Conversion::ok: utf8 = true; break;
            case Conversion::failed: return nullptr;
            case Conversion::refused: PyErr_SetString(PyExc_TypeError, NOT_A_TEXT); return nullptr;
        }
        source = PyBytes_AsString(held.get());
        const Py_ssize_t n = PyBytes_Size(held.get());
        if (source == nullptr || n < 0) return nullptr;
        size = static_cast<size_t>(n);
    } else {
        switch (byte_contents(s, source, size)) {
            case ByteContents::ok: break;
            case ByteContents::not_bytes: PyErr_SetString(PyExc_TypeError, NOT_A_TEXT); return nullptr;
            case ByteContents::failed: return nullptr;
        }
        if (is_bytes(s)) {
            held = Ref(new_ref(s));
        } else {
            copy = codec::BigBuffer(size);
            if (size > 0) std::memcpy(copy.data(), source, size);
            source = reinterpret_cast<const char*>(copy.data());
        }
    }
    const auto* text = reinterpret_cast<const uint8_t*>(source);

    // The result is created before the decoder runs, at the output's size,
    // and the decoder writes into it. No other thread can reach the object
    // until it is returned, so writing its bytes without the lock is safe.
    // The size: a large text is measured first (decoded_length, with the lock
    // released; a text it cannot measure is decoded into the decoder's own
    // block and copied); a small one is taken to be data groups. The object
    // is kept exactly when the output fills it.
    Ref result;
    codec::LentOutput lent;
    size_t expected = codec::data_group_output_length(size);
    if (size >= MEASURE_MIN_BYTES) {
        std::optional<size_t> exact;
        const CodecOutcome measured = run_without_gil([&] { exact = codec::decoded_length(text, size); });
        if (measured.kind != CodecOutcome::done) return raise_outcome(measured);
        expected = exact ? *exact : 0;
    }
    if (expected >= LEND_MIN_BYTES) {
        result = Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(expected)));
        if (!result) return nullptr;
        lent.data = reinterpret_cast<uint8_t*>(PyBytes_AsString(result.get()));
        if (lent.data == nullptr) return nullptr;
        lent.size = expected;
    }

    // A str's text is its UTF-8 form; the bytes of bytes and bytearray are
    // read as Latin-1, each byte the character of the same code point.
    codec::Decoded decoded;
    const CodecOutcome outcome = run_without_gil([&] {
        if (lent.data != nullptr) codec::advise_huge_pages(lent.data, lent.size);
        if (lent.data != nullptr)
            decoded = utf8 ? codec::decode_text(text, size, lent) : codec::decode_latin1(text, size, lent);
        else
            decoded = utf8 ? codec::decode_text(text, size) : codec::decode_latin1(text, size);
    });
    held = Ref();  // the text is no longer needed
    copy = codec::BigBuffer();
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);

    if (!decoded.ok) {
        result = Ref();
        return raise_decode_error(decoded.error);
    }
    if (decoded.in_lent && decoded.lent_length == expected) return result.release();
    // The output is shorter than the lent object, or it outgrew it: one copy.
    const uint8_t* bytes = decoded.in_lent ? lent.data : decoded.bytes.data();
    const size_t length = decoded.in_lent ? decoded.lent_length : decoded.bytes.size();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length));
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
