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
#include "alphabet.hpp"
#include "kernels/kernels.hpp"

namespace quorzan::python {

namespace {

constexpr const char* DECODE_PARAMETERS[] = {"s"};
constexpr Signature DECODE_SIGNATURE = {"decode", DECODE_PARAMETERS, 1, 0, 1};

constexpr char NOT_A_TEXT[] = "decode() expects str, bytes or bytearray";

// The text of a str is its UTF-8 form. A str without one (a lone
// surrogate) is refused like any other wrong type; running out of memory
// while converting stays a MemoryError.
bool refuse_unencodable() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, NOT_A_TEXT);
    return false;
}

// Outputs below this size are built by a copy from the decoder's block; from
// it on, the result object is created beforehand and lent to the decoder to
// write into.
constexpr size_t LEND_MIN_BYTES = 64;

// Texts from this size on are sized before their result is created, from
// their first SAMPLE_CHARS characters (a whole number of groups) or, when
// those are not all data groups, from the whole text.
constexpr size_t MEASURE_MIN_BYTES = size_t{1} << 20;
constexpr size_t SAMPLE_CHARS = 5 * 13107;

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

// Texts up to this size, and outputs up to it, stay on the stack: a
// bytearray's contents are copied into a buffer there, and the decoder's
// output starts in another (data groups give four bytes per five
// characters, so the output of such a text fits unless its signals expand
// it), so that a short call makes no heap allocation of its own.
constexpr size_t SMALL_TEXT_BYTES = 2048;
constexpr size_t SMALL_OUTPUT_BYTES = 2048;

// The text of the argument while the lock is released: a str's UTF-8 form or
// a bytes object read where it lies, with a reference held; a bytearray's
// contents copied, since they can change meanwhile.
struct Text {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool utf8 = false;  // a str's UTF-8 form; otherwise bytes read as Latin-1
    Ref held;
};

// Fills text from s; false with an error set (TypeError for a refused type).
// A bytearray whose contents fit is copied into small_copy. With
// str_in_place (CPython 3.10 on) a str's text is the UTF-8 form the str
// keeps itself, read where it lies: for an ASCII str its own characters.
// Otherwise it is a new bytes object no one else holds.
bool take_text(PyObject* s, bool str_in_place, Text& text, codec::BigBuffer& copy, uint8_t* small_copy) {
    const char* source = nullptr;
    if (is_str(s)) {
        const Utf8AndSize utf8_form = str_in_place ? utf8_and_size() : nullptr;
        Py_ssize_t n = 0;
        if (utf8_form != nullptr) {
            source = utf8_form(s, &n);
            if (source == nullptr) return refuse_unencodable();
            text.held = Ref(new_ref(s));
        } else {
            text.held = Ref(PyUnicode_AsUTF8String(s));
            if (!text.held) return refuse_unencodable();
            char* start = nullptr;
            if (PyBytes_AsStringAndSize(text.held.get(), &start, &n) < 0) return false;
            source = start;
        }
        text.data = reinterpret_cast<const uint8_t*>(source);
        text.size = static_cast<size_t>(n);
        text.utf8 = true;
        return true;
    }
    switch (byte_contents(s, source, text.size)) {
        case ByteContents::bytes:
            text.held = Ref(new_ref(s));
            text.data = reinterpret_cast<const uint8_t*>(source);
            return true;
        case ByteContents::bytearray:
            if (text.size <= SMALL_TEXT_BYTES) {
                if (text.size > 0) std::memcpy(small_copy, source, text.size);
                text.data = small_copy;
            } else {
                // Sized by the rule of KEEP_WARM_BYTES (py_api.hpp): the copy
                // is the largest block this call frees.
                copy = codec::BigBuffer(text.size + KEEP_WARM_BYTES);
                std::memcpy(copy.data(), source, text.size);
                text.data = copy.data();
            }
            return true;
        case ByteContents::not_bytes: PyErr_SetString(PyExc_TypeError, NOT_A_TEXT); return false;
        case ByteContents::failed: return false;
    }
    return false;
}

// A str's text is its UTF-8 form; the bytes of bytes and bytearray are read
// as Latin-1, each byte the character of the same code point.
codec::Decoded run_decoder(const Text& text, codec::LentOutput lent, size_t from = 0) {
    const uint8_t* data = text.data + from;
    const size_t size = text.size - from;
    if (lent.data != nullptr)
        return text.utf8 ? codec::decode_text(data, size, lent) : codec::decode_latin1(data, size, lent);
    return text.utf8 ? codec::decode_text(data, size) : codec::decode_latin1(data, size);
}

// The output as a new bytes object: where it lies, in the lent storage or in
// the decoder's block. A large object is advised for huge pages before it
// is written, as the codec's own blocks are.
PyObject* copy_output(const codec::Decoded& decoded, const uint8_t* lent) {
    const uint8_t* bytes = decoded.in_lent ? lent : decoded.bytes.data();
    const size_t length = decoded.in_lent ? decoded.lent_length : decoded.bytes.size();
    if (length < codec::HUGE_PAGE_BYTES)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length));
    Ref result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    char* into = result ? PyBytes_AsString(result.get()) : nullptr;
    if (into == nullptr) return nullptr;
    codec::advise_huge_pages(into, length);
    std::memcpy(into, bytes, length);
    return result.release();
}

// The output outgrew the result object made for it, whose first
// first.lent_length bytes hold the output of the text before first.read. The
// rest of the text is measured alone, the result made again at the whole
// size, what was written copied into it once, and the rest decoded after
// it. A rest that does not measure as it stands (whitespace, a fault) is
// decoded alone into the decoder's own block, which is its output or its
// fault as the whole text has it (the decoder stops only at an item's
// start, in text read as it stands: the rest is a text of its own, whose
// offsets are those from first.read); both outputs are then copied into
// the result made again. Anything else (a rest that measures but does not
// decode as measured) has the whole text decoded again.
PyObject* decode_rest(const Text& text, const codec::Decoded& first, Ref& result) {
    bool measured = false;
    size_t rest = 0;
    codec::Decoded alone;
    CodecOutcome outcome = run_without_gil([&] {
        const std::optional<size_t> length = codec::decoded_length(text.data + first.read, text.size - first.read);
        measured = length.has_value();
        if (measured)
            rest = *length;
        else
            alone = run_decoder(text, codec::LentOutput{}, first.read);
    });
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
    if (!measured && !alone.ok) {
        result = Ref();
        codec::DecodeError error = alone.error;
        if (error.kind == codec::INVALID_CHARACTER) error.number += first.read;
        return raise_decode_error(error);
    }
    if (!measured && alone.bytes.size() <= static_cast<size_t>(PY_SSIZE_T_MAX) - first.lent_length) {
        const size_t whole = first.lent_length + alone.bytes.size();
        Ref grown(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(whole)));
        if (!grown) return nullptr;
        auto* into = reinterpret_cast<uint8_t*>(PyBytes_AsString(grown.get()));
        if (into == nullptr) return nullptr;
        const auto* written = reinterpret_cast<const uint8_t*>(PyBytes_AsString(result.get()));
        outcome = run_without_gil([&] {
            if (whole >= codec::HUGE_PAGE_BYTES) codec::advise_huge_pages(into, whole);
            std::memcpy(into, written, first.lent_length);
            if (!alone.bytes.empty()) std::memcpy(into + first.lent_length, alone.bytes.data(), alone.bytes.size());
        });
        if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
        return grown.release();
    }
    if (measured && rest <= static_cast<size_t>(PY_SSIZE_T_MAX) - first.lent_length) {
        const size_t whole = first.lent_length + rest;
        Ref grown(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(whole)));
        if (!grown) return nullptr;
        auto* into = reinterpret_cast<uint8_t*>(PyBytes_AsString(grown.get()));
        if (into == nullptr) return nullptr;
        const auto* written = reinterpret_cast<const uint8_t*>(PyBytes_AsString(result.get()));
        codec::Decoded last;
        outcome = run_without_gil([&] {
            if (whole >= codec::HUGE_PAGE_BYTES) codec::advise_huge_pages(into, whole);
            std::memcpy(into, written, first.lent_length);
            last = run_decoder(text, codec::LentOutput{into + first.lent_length, rest}, first.read);
        });
        if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
        if (last.ok && last.in_lent && last.lent_length == rest) return grown.release();
    }
    result = Ref();
    codec::Decoded again;
    outcome = run_without_gil([&] { again = run_decoder(text, codec::LentOutput{}); });
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
    if (!again.ok) return raise_decode_error(again.error);
    return copy_output(again, nullptr);
}

// A short text of data groups and a final block, the encoding of most
// short binary data, read here without the decoder's set-up: the groups by
// the kernel's group batch, the final block with its canonical check, into
// out (which has room for the text's data-group output and three bytes
// more). Returns the output's length, or NOT_PLAIN when the text is
// anything else (a signal, whitespace, a character outside Alphabet-N, a
// non-canonical or one-character final block), for the decoder to read it
// and name its fault. The same bytes as the decoder's for every text it
// reads: a data group is read as four bytes, a final block as its bytes,
// by both.
constexpr size_t NOT_PLAIN = ~size_t{0};

size_t read_plain_text(const uint8_t* text, size_t size, uint8_t* out) {
    const size_t groups = size / 5;
    const auto rest = static_cast<unsigned>(size % 5);
    if (rest == 1) return NOT_PLAIN;
    if (groups > 0 && codec::kernels::selected().read_data_groups(text, groups, out) != groups) return NOT_PLAIN;
    if (rest > 0 && !codec::read_canonical_final_block(text + 5 * groups, rest, out + 4 * groups)) return NOT_PLAIN;
    return 4 * groups + (rest > 0 ? rest - 1 : 0);
}

PyObject* decode_small(Text& text) {
    uint8_t output[SMALL_OUTPUT_BYTES + 3];
    size_t plain = NOT_PLAIN;
    codec::Decoded decoded;
    const CodecOutcome outcome = run_without_gil([&] {
        plain = read_plain_text(text.data, text.size, output);
        if (plain == NOT_PLAIN) decoded = run_decoder(text, codec::LentOutput{output, SMALL_OUTPUT_BYTES});
    });
    if (outcome.kind == CodecOutcome::done && plain != NOT_PLAIN)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output), static_cast<Py_ssize_t>(plain));
    text.held = Ref();  // the text is no longer needed
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);
    if (!decoded.ok) return raise_decode_error(decoded.error);
    return copy_output(decoded, output);
}

// The room a large text's result object is made with beyond the output its
// start suggests: a random text has a tail signal (three zero bytes) here
// and there, one in 16 MiB of input on average, each of which gives a few
// bytes more than data groups of its length, so that an object of the
// guess alone would be outgrown near the text's end, and its output
// copied into an object made again. A 256th of the guess holds the extra
// bytes of thousands of them.
size_t guess_slack(size_t expected) { return expected / 256; }

// A new result object cut to the first `length` bytes of its room where it
// lies, as the interpreter's own resize of a new bytes object does before
// it gives the rest of the block back (the limited API has no such
// resize): the size set, and the zero byte every bytes object ends with
// written after the bytes. The rest of the block, at most the guess's
// slack and mostly pages never touched, stays with the object. Only for
// an object no one but the call has seen.
void cut_result(PyObject* bytes, size_t length) {
    Py_SET_SIZE(bytes, static_cast<Py_ssize_t>(length));
    PyBytes_AsString(bytes)[length] = '\0';
}

// decode() once its argument is bound.
PyObject* decode_bound(PyObject* s, bool str_in_place) {
    Text text;
    codec::BigBuffer copy;
    uint8_t small_copy[SMALL_TEXT_BYTES];
    if (!take_text(s, str_in_place, text, copy, small_copy)) return nullptr;
    if (text.size <= SMALL_TEXT_BYTES) return decode_small(text);

    // The result is created before the decoder runs, at the output's size,
    // and the decoder writes into it. No other thread can reach the object
    // until it is returned, so writing its bytes without the lock is safe.
    // The size: a text is taken to be data groups (the encoding of binary
    // data is little else), and so is a large one whose first SAMPLE_CHARS
    // are data groups, so that the decoder's one pass both sizes and fills
    // its result; a text in lines is sized alike from the share of its
    // first SAMPLE_CHARS that is not whitespace, when the rest of those are
    // data groups (predicted_data_group_length). Any other large text is
    // measured first (decoded_length, a lighter read of it, which still
    // costs about a third of the decoding;
    // a text it cannot measure is decoded into the decoder's own block and
    // copied). A large text guessed from its start gets the room of
    // guess_slack beyond the guess, for its tail signals' few more bytes.
    // The object is kept when the output fills it, or all of it but some of
    // that room (cut_result); otherwise the output is copied once. An
    // output that outgrows the object does so near the text's end: the
    // decoder stops where the object is full, and only the rest of the text
    // is read for the object made again (decode_rest).
    Ref result;
    codec::LentOutput lent;
    size_t expected = codec::data_group_output_length(text.size);
    size_t slack = 0;
    if (text.size >= MEASURE_MIN_BYTES) {
        const CodecOutcome measured = run_without_gil([&] {
            const std::optional<size_t> start = codec::decoded_length(text.data, SAMPLE_CHARS);
            if (start && *start == codec::data_group_output_length(SAMPLE_CHARS)) {
                slack = guess_slack(expected);
                return;
            }
            // Text in lines: the prediction is close, not exact, so the
            // object is made that much smaller and its slack twice as wide,
            // for an output a little shorter or longer to fill it.
            if (const auto predicted = codec::predicted_data_group_length(text.data, text.size, SAMPLE_CHARS)) {
                expected = *predicted - guess_slack(*predicted);
                slack = 2 * guess_slack(*predicted);
                return;
            }
            const std::optional<size_t> exact = codec::decoded_length(text.data, text.size);
            expected = exact ? *exact : 0;
        });
        if (measured.kind != CodecOutcome::done) return raise_outcome(measured);
    }
    if (expected >= LEND_MIN_BYTES) {
        result = Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(expected + slack)));
        if (!result) return nullptr;
        lent.data = reinterpret_cast<uint8_t*>(PyBytes_AsString(result.get()));
        if (lent.data == nullptr) return nullptr;
        lent.size = expected + slack;
        lent.stop_at_end = true;
    }

    codec::Decoded decoded;
    const CodecOutcome outcome = run_without_gil([&] {
        if (lent.data != nullptr) codec::advise_huge_pages(lent.data, lent.size);
        decoded = run_decoder(text, lent);
    });
    if (outcome.kind == CodecOutcome::done && decoded.ok && decoded.stopped) return decode_rest(text, decoded, result);
    text.held = Ref();  // the text is no longer needed
    copy = codec::BigBuffer();
    if (outcome.kind != CodecOutcome::done) return raise_outcome(outcome);

    if (!decoded.ok) {
        result = Ref();
        return raise_decode_error(decoded.error);
    }
    if (decoded.in_lent && lent.size - decoded.lent_length <= slack) {
        if (decoded.lent_length != lent.size) cut_result(result.get(), decoded.lent_length);
        return result.release();
    }
    // The output is shorter than the lent object, or it outgrew it: one
    // copy. An object the output outgrew is freed first, for the copy to
    // take its place.
    if (!decoded.in_lent) result = Ref();
    return copy_output(decoded, lent.data);
}

// The boundaries to the interpreter, one per calling convention: whatever
// the call throws becomes a Python exception here, and raising it throws
// nothing.
PyObject* fail_from_exception() noexcept {
    CodecOutcome outcome;
    classify_current_exception(outcome);
    return raise_outcome(outcome);
}

PyObject* decode_function(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    try {
        PyObject* s = nullptr;
        if (!bind_arguments(DECODE_SIGNATURE, args, kwargs, &s)) return nullptr;
        return decode_bound(s, false);
    } catch (...) {
        return fail_from_exception();
    }
}

PyObject* decode_fast_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    try {
        // The common call, decode(s), needs no binding.
        if (nargs == 1 && kwnames == nullptr) return decode_bound(args[0], true);
        PyObject* s = nullptr;
        if (!bind_fast_arguments(DECODE_SIGNATURE, args, nargs, kwnames, &s)) return nullptr;
        return decode_bound(s, true);
    } catch (...) {
        return fail_from_exception();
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

PyMethodDef DECODE_FAST_METHOD = {
    "decode",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastFunction>(decode_fast_function))),
    FAST_CALL_FLAGS,
    DECODE_DOC,
};

}  // namespace quorzan::python
