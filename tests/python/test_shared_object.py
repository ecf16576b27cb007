"""The module's shared object as a C library: its exported symbols, the
three C functions called through ctypes on the module's own file, and C
programs that link against it or dlopen it with no interpreter present."""

import os
import pathlib
import shutil
import subprocess

import pytest

import quorzan
from conftest import VECTOR_FILE, c_call

TESTS = pathlib.Path(__file__).resolve().parents[1]
PUBLIC_HEADER_DIR = TESTS.parent / "capi"
C_COMPILER = shutil.which(os.environ.get("CC", "cc"))

EXPORTS = {"PyInit_quorzan", "quorzan_encode", "quorzan_decode", "quorzan_strerror"}


def dynamic_symbols(*options):
    result = subprocess.run(["nm", "-D", *options, quorzan.__file__], capture_output=True, text=True, check=True)
    return {line.split()[-1].split("@")[0] for line in result.stdout.splitlines() if line.strip()}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_exactly_four_symbols_are_exported():
    assert dynamic_symbols("--defined-only") == EXPORTS


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_no_logging_or_environment_reads():
    undefined = dynamic_symbols("--undefined-only")
    assert not undefined & {"printf", "fprintf", "puts", "fputs", "stderr", "stdout", "getenv", "secure_getenv"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_interpreter_symbols_are_weak_references():
    # A strong reference would stop a C program without libpython from
    # loading the module's object.
    result = subprocess.run(["nm", "-D", "--undefined-only", quorzan.__file__],
                            capture_output=True, text=True, check=True)
    strong = [line.split()[-1] for line in result.stdout.splitlines()
              if line.split()[0] == "U" and line.split()[-1].lstrip("_").startswith("Py")]
    assert strong == [], "add these to src/py_weak.h"


def build_c_program(tmp_path, name, sources, *options):
    program = tmp_path / name
    command = [C_COMPILER, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
               f"-I{PUBLIC_HEADER_DIR}", f"-I{TESTS / 'capi'}", *map(str, sources), "-o", str(program), *options]
    subprocess.run(command, check=True)
    return program


def run_without_interpreter(command):
    # A fresh process of a C program: no libpython is loaded, and none may be
    # pulled in by the module's object.
    environment = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    return subprocess.run(command, capture_output=True, text=True, env=environment)


@pytest.mark.skipif(C_COMPILER is None, reason="needs a C compiler")
def test_c_program_linked_against_the_module(tmp_path):
    module = pathlib.Path(quorzan.__file__)
    program = build_c_program(tmp_path, "linked", [TESTS / "capi" / "capi_test.c"],
                              f"-L{module.parent}", f"-l:{module.name}", f"-Wl,-rpath,{module.parent}")
    result = run_without_interpreter([str(program), str(VECTOR_FILE)])
    assert result.returncode == 0, result.stderr
    libraries = subprocess.run(["ldd", str(program)], capture_output=True, text=True).stdout
    assert module.name in libraries and "libpython" not in libraries


@pytest.mark.skipif(C_COMPILER is None, reason="needs a C compiler")
def test_c_program_dlopens_the_module_with_rtld_now(tmp_path):
    program = build_c_program(tmp_path, "dlopened", [TESTS / "capi" / "dlopen_test.c"],
                              "-D_POSIX_C_SOURCE=200809L", "-ldl")
    result = run_without_interpreter([str(program), quorzan.__file__, str(VECTOR_FILE)])
    assert result.returncode == 0, result.stderr


def test_module_file_is_the_stable_abi_build():
    assert quorzan.__file__.endswith(".abi3.so")


@pytest.mark.parametrize("data", [b"", b"abcd", b"hello", bytes(100), b"\x00\x01\x00" * 50, bytes(range(256)) * 9])
def test_c_encode_agrees_with_python(library, libc_free, data):
    status, text = c_call(library, libc_free, "quorzan_encode", data)
    assert status == 0
    assert text.decode("ascii") == quorzan.encode(data)
    status, back = c_call(library, libc_free, "quorzan_decode", text)
    assert (status, back) == (0, data)


@pytest.mark.parametrize("text, status", [
    (b"vpA.S", 0), (b" \t\r\n", 0), (b"\xe9", 1), (b"vpA.\xe9", 1), (b"\x00", 1),
    (b"%nSc1", 2), (b"#####", 3), (b"0", 4), (b"01", 4),
])
def test_c_decode_status_matches_python(library, libc_free, text, status):
    got, _ = c_call(library, libc_free, "quorzan_decode", text)
    assert got == status
    codes = [None, "invalid_character", "unexpected_end_of_stream", "undefined_signal", "invalid_final_block"]
    if status == 0:
        quorzan.decode(text)
    else:
        with pytest.raises(quorzan.QuorzanDecodeError) as info:
            quorzan.decode(text)
        assert info.value.code == codes[status]


def test_c_strerror(library):
    texts = [library.quorzan_strerror(code) for code in range(7)]
    assert texts == [
        b"ok", b"invalid character (not in Alphabet-N)", b"unexpected end of stream",
        b"undefined signal value (FUTURE_SIGNAL_SPACE)", b"invalid final block",
        b"memory allocation failure", b"invalid argument",
    ]


def test_c_null_arguments(library):
    import ctypes

    out, out_len = ctypes.c_void_p(), ctypes.c_size_t(7)
    assert library.quorzan_encode(None, 1, ctypes.byref(out), ctypes.byref(out_len)) == 6
    assert library.quorzan_decode(b"x", 1, None, ctypes.byref(out_len)) == 6
    assert out_len.value == 7 and out.value is None
