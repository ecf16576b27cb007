"""The call paths by size: short inputs and texts take a path of their own
(buffers on the stack), larger ones work in heap blocks sized by rules of
their own. Each size around a boundary gives what the C exports give for the
same bytes, through every argument type."""

import os
import platform
import random
import subprocess
import sys

import pytest

import quorzan

from conftest import c_call

# Sizes on both sides of each boundary: the short encode (1 KiB of input),
# the short decode (2 KiB of text, 2 KiB of output), and a few larger ones.
ENCODE_SIZES = [0, 1, 2, 3, 4, 5, 15, 16, 17, 199, 200, 1023, 1024, 1025, 1638, 1639, 2048, 4096, 65536]
TEXT_SIZES = [1, 2, 5, 6, 2045, 2046, 2047, 2048, 2049, 2050, 2560, 2565, 4096, 65536]


def kinds(size, seed):
    rng = random.Random(seed)
    random_bytes = rng.randbytes(size)
    text = bytes(rng.choice(b"the quick brown fox; 'jumps' <over> \"lazy\" dogs\n") for _ in range(size))
    runs = (bytes(7) + b"\x01\x02" + b"x" * 9 + rng.randbytes(5)) * (size // 23 + 1)
    return {"random": random_bytes, "text": text, "runs": runs[:size]}


@pytest.mark.parametrize("size", ENCODE_SIZES)
def test_encode_by_size_agrees_with_the_c_export(library, libc_free, size):
    for kind, data in kinds(size, size).items():
        status, expected = c_call(library, libc_free, "quorzan_encode", data)
        assert status == 0
        for argument in (data, bytearray(data)):
            text = quorzan.encode(argument)
            assert type(text) is str
            assert text.encode("ascii") == expected, (kind, type(argument))


@pytest.mark.parametrize("size", TEXT_SIZES)
def test_decode_by_text_size_agrees_with_the_c_export(library, libc_free, size):
    # Texts of exactly `size` characters: the encoding of enough input, cut.
    for kind, data in kinds(size, size).items():
        full = quorzan.encode(data + bytes(range(256)) * (size // 200 + 1))
        text = full[:size].encode("ascii")
        status, expected = c_call(library, libc_free, "quorzan_decode", text)
        for argument in (text.decode("ascii"), text, bytearray(text)):
            if status == 0:
                assert quorzan.decode(argument) == expected, (kind, type(argument))
            else:
                with pytest.raises(quorzan.QuorzanDecodeError):
                    quorzan.decode(argument)


@pytest.mark.parametrize("fills", [1, 2, 40, 400])
def test_short_text_whose_output_outgrows_the_short_path(library, libc_free, fills):
    # Each fill signal stands for up to 2048 bytes: a few characters of text
    # give far more output than the short path's buffer holds.
    data = b"".join(bytes([i & 255]) * 2048 + bytes([7]) for i in range(fills))
    text = quorzan.encode(data)
    assert len(text) < len(data) // 100
    for argument in (text, text.encode("ascii"), bytearray(text.encode("ascii"))):
        assert quorzan.decode(argument) == data


@pytest.mark.parametrize("size", [1, 16, 1024])
def test_short_calls_from_many_threads(size):
    from concurrent.futures import ThreadPoolExecutor
    inputs = [os.urandom(size) for _ in range(64)]
    texts = [quorzan.encode(d) for d in inputs]

    def work(k):
        for _ in range(200):
            assert quorzan.encode(inputs[k]) == texts[k]
            assert quorzan.decode(texts[k]) == inputs[k]
        return True

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(64)))


LAYOUTS = ["data groups throughout", "data groups, then text", "data groups, then fills", "text throughout",
           "text, then data groups", "wrapped at 76", "data groups, then a fault", "data groups and tails",
           "data groups and tails, then a fault", "data groups and tails, then wrapped",
           "data groups and tails, then fills", "wrapped at 64 with CRLF", "wrapped at 10, then at 200",
           "wrapped at 200, then at 10", "data groups and tails wrapped at 76, then a fault"]


def large_layouts():
    """Texts of a megabyte and more, by what their first stretch says about
    the rest: the size of a large text's result is taken from its start."""
    rng = random.Random(5)
    binary = rng.randbytes(1 << 20)
    prose = b"Some prose, with 'quotes' and <angle brackets>; a line.\n" * 24000
    zeros = bytes(300000)
    encoded = quorzan.encode(binary)
    # Tail signals (three zero bytes in random data) give more bytes than
    # data groups of their length: the output outgrows the size its start
    # suggests once most of the text is read.
    # Its start is data groups alone, as in most random data, so its size is
    # taken from there: the decoder stops where the result is full, a few
    # hundred characters from the end, and the rest is decoded on its own.
    tailed = binary[:300000] + b"".join(binary[i:i + 5000] + bytes(3) for i in range(300000, len(binary), 5000))
    tails = quorzan.encode(tailed)
    cut = len(tails) - 60

    def lines(text, width, end="\n"):
        return end.join(text[i:i + width] for i in range(0, len(text), width))

    # A wrapped text's size is predicted from the share of line ends in its
    # start: lines that narrow or widen further on make the output outgrow
    # the result or fall short of it.
    middle = len(encoded) // 2
    return {
        "data groups throughout": encoded,
        "data groups, then text": quorzan.encode(binary[:200000] + prose),
        "data groups, then fills": quorzan.encode(binary[:200000] + zeros + binary[:900000]),
        "text throughout": quorzan.encode(prose),
        "text, then data groups": quorzan.encode(prose[:100000] + binary),
        "wrapped at 76": "\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76)),
        "data groups, then a fault": encoded + "~",
        "data groups and tails": tails,
        "data groups and tails, then a fault": tails[:cut] + "\"" + tails[cut:],
        "data groups and tails, then wrapped": tails[:cut] + "\n".join(tails[i:i + 20] for i in range(cut, len(tails), 20)),
        "data groups and tails, then fills": quorzan.encode(tailed + bytes(70000)),
        "wrapped at 64 with CRLF": lines(encoded, 64, "\r\n"),
        "wrapped at 10, then at 200": lines(encoded[:middle], 10) + "\n" + lines(encoded[middle:], 200),
        "wrapped at 200, then at 10": lines(encoded[:middle], 200) + "\n" + lines(encoded[middle:], 10),
        "data groups and tails wrapped at 76, then a fault": lines(tails[:cut] + "\"" + tails[cut:], 76),
    }


@pytest.fixture(scope="module")
def layouts():
    return large_layouts()


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_large_texts_agree_with_the_c_export(library, libc_free, layouts, layout):
    text = layouts[layout]
    assert len(text) >= 1 << 20
    raw = text.encode("ascii")
    status, expected = c_call(library, libc_free, "quorzan_decode", raw)
    for argument in (text, raw, bytearray(raw)):
        if status == 0:
            assert quorzan.decode(argument) == expected, type(argument)
        else:
            with pytest.raises(quorzan.QuorzanDecodeError):
                quorzan.decode(argument)


WARM_LOOP = r'''
import os, resource, sys
import quorzan
op, size = sys.argv[1], int(sys.argv[2])
data = os.urandom(size)
text = quorzan.encode(data)
argument = {"encode bytes": data, "encode bytearray": bytearray(data), "decode str": text,
            "decode bytes": text.encode(), "decode bytearray": bytearray(text.encode())}[op]
call = quorzan.encode if op.startswith("encode") else quorzan.decode
for _ in range(3):
    call(argument)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(8):
    call(argument)
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 8)
'''


@pytest.mark.skipif(platform.system() != "Linux" or platform.libc_ver()[0] != "glibc", reason="glibc's heap")
@pytest.mark.parametrize("size", [65536, 262144, 1 << 20, 4 << 20])
@pytest.mark.parametrize("op", ["encode bytes", "encode bytearray", "decode str", "decode bytes", "decode bytearray"])
def test_a_loop_of_calls_keeps_its_memory_warm(op, size):
    # Once the first calls at a size have set the allocator's thresholds, a
    # call finds its blocks in the heap, in memory: a call that faulted its
    # result in afresh would take a fault per 4 KiB page of it.
    child = subprocess.run([sys.executable, "-c", WARM_LOOP, op, str(size)], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr[-2000:]
    faults = float(child.stdout)
    assert faults <= 8, faults


@pytest.mark.parametrize("outgrows", [False, True], ids=["data groups", "tail signals near the end"])
@pytest.mark.parametrize("size", [3000, 1 << 20, 3 << 20])
def test_decode_reads_a_str_in_place_from_3_10_on(size, outgrows):
    # The interpreter's own allocations are traced: from CPython 3.10 on a
    # str's text is read where it lies, so the call allocates its result and
    # nothing of the text's size; 3.9 has to make a UTF-8 copy of it first.
    # Random bytes without zeros have no tail signal; with a few near the
    # end the output outgrows the size of data groups. A large text's result
    # has room for that (a small fraction more, cut to the output after); a
    # short one's is made again at the whole size, the first one freed once
    # what it holds is copied: two results at most, still nothing of the
    # text's size.
    import tracemalloc
    data = bytearray(random.Random(size).randbytes(size).replace(b"\0", b"\1"))
    if outgrows:
        for at in range(size - 900, size - 100, 200):
            data[at:at + 3] = bytes(3)
    data = bytes(data)
    text = quorzan.encode(data)
    tracemalloc.start()
    try:
        result = quorzan.decode(text)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result == data
    if sys.version_info >= (3, 10):
        results = 2 if outgrows and size < (1 << 20) else 1
        assert peak < results * (size + size // 100) + 1024, peak
    else:
        assert peak >= len(text), peak


def encode_as_the_c_export(library, libc_free, inputs):
    """Each input encodes, from bytes and from a bytearray, to the C export's text."""
    for data in inputs:
        status, expected = c_call(library, libc_free, "quorzan_encode", data)
        assert status == 0
        assert quorzan.encode(data).encode("ascii") == expected, data
        assert quorzan.encode(bytearray(data)).encode("ascii") == expected, data


def test_inputs_too_short_for_any_signal_agree_with_the_walk(library, libc_free):
    # Below five bytes no signal can begin, and the module writes the
    # encoding as one data run itself; the C export goes through the
    # encoder's entry.
    # Every input of up to two bytes, and a sample of three and four bytes
    # with the zero and repeated bytes a signal would be made of.
    rng = random.Random(4)
    inputs = [b""] + [bytes([a]) for a in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
    for n in (3, 4, 5):
        inputs += [bytes(n), b"\x01" * n, b"\x00" * (n - 1) + b"\x01", b"ab;'"[:n] + b"c" * max(0, n - 4)]
        inputs += [rng.randbytes(n) for _ in range(3000)]
    encode_as_the_c_export(library, libc_free, inputs)


def test_short_inputs_without_a_possible_signal_agree_with_the_walk(library, libc_free):
    # A short input in which the look-ahead finds no item start where a
    # signal could begin is written by the module as one data run itself,
    # and the C export's through the encoder's entry. Each
    # signal's makings (three zero bytes, at an item start or two bytes after
    # it; five equal bytes; twenty text bytes) put into random bytes at every
    # offset near the start and the end of inputs of every length of the
    # short path's first groups, and at a sample of offsets further on, on
    # both sides of the last offset at which one can still begin.
    rng = random.Random(7)
    makings = [bytes(3), bytes(2), b"\x07" * 5, b"\x07" * 4, b"abcdefghij klmnopqrs", b"abcdefghij klmnopqr"]
    inputs = []
    for n in list(range(5, 48)) + [199, 200, 201, 1021, 1022, 1023, 1024]:
        offsets = set(range(min(n, 30))) | set(range(max(0, n - 30), n)) | {rng.randrange(n) for _ in range(8)}
        for making in makings:
            for at in sorted(offsets):
                data = bytearray(rng.randbytes(n))
                piece = making[: n - at]
                data[at:at + len(piece)] = piece
                inputs.append(bytes(data))
        inputs += [rng.randbytes(n) for _ in range(20)]
    encode_as_the_c_export(library, libc_free, inputs)


# The input length from which the text's room reaches 32 MiB, where the str
# is made first and written in place (CPython 3.10 on).
IN_PLACE_MIN_BYTES = ((32 << 20) - 5216) * 4 // 5


@pytest.mark.parametrize("size", [IN_PLACE_MIN_BYTES - 64, IN_PLACE_MIN_BYTES + 64])
def test_large_encode_written_into_its_str_agrees_with_the_c_export(library, libc_free, size):
    # Random bytes (a text of the whole room but for a few characters), with
    # text and zeros in their last MiB (a text a little shorter), and zeros
    # (a text of a few KiB in a room of 32 MiB): the str is cut to the text.
    rng = random.Random(size)
    head = rng.randbytes(size - (1 << 20))
    tail = bytearray(rng.randbytes(1 << 20))
    for at in range(0, 1 << 20, 40000):
        tail[at:at + 300] = (b"words, more words; " * 16)[:150] + bytes(150)
    for kind, data in {"random": head + rng.randbytes(1 << 20), "text near the end": head + bytes(tail),
                       "zeros": bytes(size)}.items():
        status, expected = c_call(library, libc_free, "quorzan_encode", data)
        assert status == 0
        for argument, threads in ((data, 1), (bytearray(data), 1), (data, 0), (data, 3)):
            text = quorzan.encode(argument, threads=threads)
            assert type(text) is str and len(text) == len(expected), (kind, type(argument), threads)
            assert text.encode("ascii") == expected, (kind, type(argument), threads)


def short_texts(rng):
    """Short texts of every kind the decoder tells apart: data groups and a
    final block of each length, cut anywhere; signals; whitespace; each
    character replaced by one outside Alphabet-N, by a non-ASCII one and by
    the pad digit; final blocks off by one from canonical."""
    texts = []
    for n in list(range(0, 24)) + [199, 200, 1637, 1638]:
        data = rng.randbytes(n)
        text = quorzan.encode(data)
        texts.append(text)
        for at in {0, len(text) // 2, len(text) - 1} if text else ():
            for c in (" ", "\n", "\x7f", "\xe9", "\u20ac", "~", "\"", quorzan.ALPHABET_N[-1]):
                texts.append(text[:at] + c + text[at + 1:])
            texts.append(text[:at] + text[at + 1:])
            texts.append(text[:at])
        if len(text) % 5 > 1:
            last = text[-1]
            index = quorzan.ALPHABET_N.index(last)
            for step in (-1, 1):
                if 0 <= index + step < len(quorzan.ALPHABET_N):
                    texts.append(text[:-1] + quorzan.ALPHABET_N[index + step])
    for data in (bytes(40), b"\x07" * 40, b"plain words of text, more than twenty", bytes(3) + b"ab"):
        texts.append(quorzan.encode(data))
        texts.append(quorzan.encode(rng.randbytes(8) + data + rng.randbytes(3)))
    return texts


def decode_outcome(argument):
    try:
        return quorzan.decode(argument)
    except quorzan.QuorzanDecodeError as e:
        return (e.code, e.position, str(e))


def test_short_texts_decode_as_the_long_path_does(library, libc_free):
    # A short text of data groups and a final block is read without the
    # decoder; anything else goes to the decoder. Each short text decodes as
    # the C export decodes it, and fails as the same text behind a long
    # prefix of data groups fails (which the long path reads), its position
    # moved by the prefix.
    rng = random.Random(11)
    prefix = quorzan.encode(rng.randbytes(2000))
    for text in short_texts(rng):
        raw = text.encode("utf-8")
        status, expected = c_call(library, libc_free, "quorzan_decode", raw)
        long_outcome = decode_outcome(prefix + text)
        for argument in (text, raw, bytearray(raw)):
            got = decode_outcome(argument)
            if status == 0:
                assert got == expected, (text, type(argument))
            else:
                assert isinstance(got, tuple), (text, type(argument))
                code, position, message = got
                assert long_outcome[0] == code, (text, type(argument), long_outcome, got)
                if position is not None:
                    assert long_outcome[1] == position + len(prefix.encode("utf-8")), (text, long_outcome, got)


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_large_texts_fail_where_the_whole_text_does(layouts, layout):
    # A decoder that stops where the result is full leaves the rest of the
    # text to be read alone (wrapped or faulty rests among the layouts); its
    # fault is the whole text's. The reference: the same text behind one
    # space, which the decoder compacts first and so reads in one go, its
    # offsets one further on.
    text = layouts[layout]
    reference = decode_outcome(" " + text)
    raw = text.encode("ascii")
    for argument in (text, raw, bytearray(raw)):
        got = decode_outcome(argument)
        if isinstance(reference, bytes):
            assert got == reference, type(argument)
            continue
        code, position, message = reference
        expected_position = None if position is None else position - 1
        assert isinstance(got, tuple), type(argument)
        assert got[:2] == (code, expected_position), (type(argument), got, reference)


@pytest.mark.parametrize("size", [1 << 20, 4 << 20])
@pytest.mark.parametrize("tails", [0, 1, 8, 20000])
def test_large_results_cut_to_their_output_are_plain_bytes(library, libc_free, size, tails):
    # A large text's result is made with room for a few tail signals more
    # than its start suggests and cut to the output: no tail, some, and (at
    # 1 MiB) more than the room holds, where the result is made again. Each is a bytes object
    # like any other: its length, contents, hash, end and buffer are those
    # of the output.
    import pickle
    rng = random.Random(size + tails)
    data = bytearray(rng.randbytes(size).replace(b"\0", b"\1"))
    for k in range(tails):
        at = size * 3 // 4 + k * (size // 4 - 16) // max(tails, 1)
        data[at:at + 3] = bytes(3)
    data = bytes(data)
    text = quorzan.encode(data)
    status, expected = c_call(library, libc_free, "quorzan_decode", text.encode("ascii"))
    assert status == 0 and expected == data
    for argument in (text, text.encode("ascii")):
        result = quorzan.decode(argument)
        assert type(result) is bytes and len(result) == len(data)
        assert result == data and hash(result) == hash(bytes(bytearray(data)))
        assert result[-1] == data[-1] and result[-3:] == data[-3:] and result.endswith(data[-100:])
        assert memoryview(result).nbytes == len(data) and pickle.loads(pickle.dumps(result)) == data
