"""Shared helpers: the vector table and the module's own shared object."""

import ctypes
import pathlib

import pytest
from hypothesis import settings

import quorzan

# No example database: runs stay independent and leave nothing in the tree.
settings.register_profile("quorzan", database=None)
settings.load_profile("quorzan")

VECTOR_FILE = pathlib.Path(__file__).resolve().parents[1] / "vectors" / "vectors.txt"


def parse_byte_field(field):
    """A byte field of the vector table: '=literal' or hex tokens, HEX*N repeats."""
    if field.startswith("="):
        return field[1:].encode("ascii")
    out = bytearray()
    for token in field.split(" "):
        if "*" in token:
            hex_part, count = token.split("*")
            out += bytes.fromhex(hex_part) * int(count)
        else:
            out += bytes.fromhex(token)
    return bytes(out)


def load_vectors():
    """(kind, fields, line number) for every case line of the shared table."""
    if not VECTOR_FILE.exists():
        return []
    cases = []
    for number, line in enumerate(VECTOR_FILE.read_text(encoding="ascii").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        kind, *fields = line.split("\t")
        cases.append((kind, fields, number))
    return cases


@pytest.fixture(scope="session")
def library():
    """The module's shared object opened as a C library, with the C exports typed."""
    lib = ctypes.CDLL(quorzan.__file__)
    lib.quorzan_encode.argtypes = [
        ctypes.c_void_p, ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quorzan_encode.restype = ctypes.c_int32
    lib.quorzan_decode.argtypes = lib.quorzan_encode.argtypes
    lib.quorzan_decode.restype = ctypes.c_int32
    lib.quorzan_strerror.argtypes = [ctypes.c_int32]
    lib.quorzan_strerror.restype = ctypes.c_char_p
    return lib


@pytest.fixture(scope="session")
def libc_free():
    free = ctypes.CDLL(None).free
    free.argtypes = [ctypes.c_void_p]
    free.restype = None
    return free


def c_call(library, libc_free, function, data):
    """Calls quorzan_encode or quorzan_decode; returns (status, result bytes or None)."""
    out = ctypes.c_void_p()
    out_len = ctypes.c_size_t()
    status = getattr(library, function)(data, len(data), ctypes.byref(out), ctypes.byref(out_len))
    if status != 0:
        return status, None
    try:
        return status, ctypes.string_at(out.value, out_len.value)
    finally:
        libc_free(out)
