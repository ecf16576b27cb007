"""encode(): accepted arguments, the conversion of `threads` with its note, the
order of the checks, and the same text for every thread count."""

import array
import os
import random
import subprocess
import sys
import textwrap

import pytest

import quorzan

NOTE = "while processing 'threads'"


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


class IntSub(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise LookupError("from __index__")


@pytest.mark.parametrize("data", [
    b"abcd", bytearray(b"abcd"), BytesSub(b"abcd"), BytearraySub(b"abcd"),
], ids=lambda d: type(d).__name__)
def test_accepted_data(data):
    result = quorzan.encode(data)
    assert type(result) is str
    assert result == "vpA.S"


@pytest.mark.parametrize("data", [b"", bytearray()], ids=["bytes", "bytearray"])
def test_empty_input(data):
    assert quorzan.encode(data) == ""


@pytest.mark.parametrize("data", [
    "abc", memoryview(b"abc"), None, 1, [97], array.array("B", b"abc"),
], ids=repr)
def test_refused_data(data):
    with pytest.raises(TypeError) as info:
        quorzan.encode(data)
    assert info.value.args == ("encode() expects bytes or bytearray",)


@pytest.mark.parametrize("threads", [
    0, 1, 2, 4, 2**63, 2**64 - 1, True, False, IntSub(3), IntSub(2**64 - 1), Index(5), Index(2**64 - 1),
], ids=repr)
def test_accepted_threads(threads):
    assert quorzan.encode(b"abcd", threads) == "vpA.S"
    assert quorzan.encode(b"abcd", threads=threads) == "vpA.S"


@pytest.mark.parametrize("threads, error", [
    (-1, OverflowError),
    (2**64, OverflowError),
    (-(2**70), OverflowError),
    (IntSub(-1), OverflowError),
    (Index(-1), OverflowError),
    (Index(2**64), OverflowError),
    (None, TypeError),
    ("2", TypeError),
    (2.0, TypeError),
    (b"\x02", TypeError),
], ids=repr)
def test_refused_threads_carry_the_note(threads, error):
    with pytest.raises(error) as info:
        quorzan.encode(b"x", threads=threads)
    assert type(info.value) is error
    notes = getattr(info.value, "__notes__", None)
    if hasattr(BaseException, "add_note"):
        assert notes == [NOTE]
    else:
        assert notes is None


def test_index_errors_pass_through_with_the_note():
    with pytest.raises(LookupError) as info:
        quorzan.encode(b"x", BadIndex())
    assert info.value.args == ("from __index__",)
    if hasattr(BaseException, "add_note"):
        assert info.value.__notes__ == [NOTE]


class NoNotes(Exception):
    """An exception whose add_note is unusable: the exception still goes out."""

    add_note = None


class RaisesNoNotes:
    def __index__(self):
        raise NoNotes("plain")


def test_exception_without_usable_add_note_goes_out_unchanged():
    with pytest.raises(NoNotes) as info:
        quorzan.encode(b"x", RaisesNoNotes())
    assert info.value.args == ("plain",)
    assert getattr(info.value, "__notes__", None) is None


@pytest.mark.parametrize("data, threads, error", [
    ("abc", -1, OverflowError),
    (None, 2**64, OverflowError),
    (memoryview(b""), None, TypeError),
], ids=repr)
def test_threads_is_checked_before_data(data, threads, error):
    with pytest.raises(error) as info:
        quorzan.encode(data, threads=threads)
    assert info.value.args != ("encode() expects bytes or bytearray",)


def mixed_input(size, seed):
    """Bytes with every kind of item: random data, text, zero runs and fills."""
    rng = random.Random(seed)
    text = (b"The quick brown fox jumps over the lazy dog; 'quoted', \"double\" <tag> & \\n|\n")
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(5)
        n = rng.randrange(1, 5000)
        if kind == 0:
            out += rng.randbytes(n) if hasattr(rng, "randbytes") else bytes(rng.getrandbits(8) for _ in range(n))
        elif kind == 1:
            out += (text * (n // len(text) + 1))[:n]
        elif kind == 2:
            out += bytes(rng.randrange(40))
        elif kind == 3:
            out += bytes([rng.randrange(256)]) * rng.randrange(1, 3000)
        else:
            out += bytes(rng.randrange(3)) + bytes([rng.randrange(256), rng.randrange(256)])
    return bytes(out[:size])


@pytest.fixture(scope="module")
def big_inputs():
    return {
        "mixed 5 MiB": mixed_input(5 * 2**20 + 3, seed=1),
        "random 3 MiB": os.urandom(3 * 2**20 + 1),
        "zeros 4 MiB": bytes(4 * 2**20),
    }


@pytest.mark.parametrize("name", ["mixed 5 MiB", "random 3 MiB", "zeros 4 MiB"])
def test_every_thread_count_gives_the_same_text(big_inputs, name, library, libc_free):
    from conftest import c_call

    data = big_inputs[name]
    single = quorzan.encode(data)
    status, reference = c_call(library, libc_free, "quorzan_encode", data)
    assert status == 0 and single == reference.decode("ascii")
    for threads in (0, 2, 3, 8, 1000, 2**64 - 1):
        assert quorzan.encode(data, threads=threads) == single, threads
    assert quorzan.encode(bytearray(data), threads=2) == single
    assert quorzan.decode(single) == data


@pytest.mark.parametrize("size", [2097151, 2097152, 2097153])
def test_sizes_around_the_parallel_threshold(size):
    data = mixed_input(size, seed=size)
    single = quorzan.encode(data, threads=1)
    assert quorzan.encode(data, threads=2) == single
    assert quorzan.encode(data, threads=0) == single
    assert quorzan.decode(single) == data


def run_limited(script):
    """Runs a script in a child interpreter whose address space is capped."""
    code = textwrap.dedent("""
        import resource, sys
        import quorzan
        def cap(extra):
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))
    """) + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.parametrize("script", [
    pytest.param("""
        data = bytearray(256 << 20)  # a bytearray is copied before encoding
        cap(64 << 20)
        try:
            quorzan.encode(data)
        except MemoryError:
            print("MemoryError")
    """, id="encode copy"),
    pytest.param("""
        data = bytes(256 << 20)  # read in place; the text's block is sized up front
        cap(64 << 20)
        try:
            quorzan.encode(data)
        except MemoryError:
            print("MemoryError")
    """, id="encode text block"),
    pytest.param("""
        data = bytes(range(256)) * (1 << 20)  # 256 MiB of data groups
        cap(300 << 20)                         # room for the copy, not the text
        try:
            quorzan.encode(data)
        except MemoryError:
            print("MemoryError")
    """, id="encode output"),
    pytest.param("""
        text = "0" * (256 << 20)
        cap(64 << 20)
        try:
            quorzan.decode(text)
        except MemoryError:
            print("MemoryError")
    """, id="decode copy"),
    pytest.param("""
        text = bytearray(b"00000" * (50 << 20))  # a bytearray is copied before decoding
        cap(64 << 20)
        try:
            quorzan.decode(text)
        except MemoryError:
            print("MemoryError")
    """, id="decode copy of a bytearray"),
    pytest.param("""
        text = b"00000" * (50 << 20)  # 250 MiB of text, read in place; 200 MiB of bytes
        cap(150 << 20)                # no room for the result object
        try:
            quorzan.decode(text)
        except MemoryError:
            print("MemoryError")
    """, id="decode output"),
    pytest.param("""
        text = "#_3Lg" * (1 << 16)  # fill signals: 320 KiB of text, 128 MiB of bytes
        cap(64 << 20)               # the output outgrows the result object and cannot grow
        try:
            quorzan.decode(text)
        except MemoryError:
            print("MemoryError")
    """, id="decode output growth"),
])
def test_memory_exhaustion_is_memory_error(script):
    result = run_limited(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


INTERNAL_ERROR_LINES = ["True quorzan 1 str", "['MemoryError']"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.parametrize("mib, cap_mib, expected", [
    # 20 MiB in, 25 MiB of text: room for the text's block (26 MiB), not for
    # the block and the str together (51 MiB).
    (20, 40, INTERNAL_ERROR_LINES),
    # 256 MiB in, 320 MiB of text: room for the copy and the text together
    # (576 MiB), not for the text and the str together (640 MiB). From
    # CPython 3.10 on a str this large is made first and the text written
    # into it, so the call needs the input and the str alone.
    (256, 600, INTERNAL_ERROR_LINES if sys.version_info < (3, 10) else ["encoded", "[]"]),
])
def test_result_str_that_cannot_be_made_is_an_internal_error(mib, cap_mib, expected):
    result = run_limited(f"""
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(u.exc_type.__name__)
        data = bytes(range(256)) * ({mib} << 12)
        cap({cap_mib} << 20)
        try:
            quorzan.encode(data)
            print("encoded")
        except Exception as e:
            print("Exception", type(e).__name__)
        except BaseException as e:
            print(type(e).__bases__ == (BaseException,), type(e).__module__, len(e.args), type(e.args[0]).__name__)
        print(unraisable)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == expected
