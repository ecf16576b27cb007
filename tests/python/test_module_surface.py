"""The module object: attributes, their order and values, docstrings, __all__,
and the exception class shared by every module object of the process."""

import importlib
import sys

import pytest

import quorzan

ATTRIBUTE_ORDER = [
    "encode", "decode", "QuorzanDecodeError", "__version__", "SPEC_VERSION", "ALPHABET_N",
    "R_SET", "PROFILES", "MIN_PASSTHROUGH_BYTES", "MAX_DP_ANALYSIS_BYTES",
    "MAX_DP_SEGMENT_CHARS", "MIN_FILL_BYTES", "MIN_FILL_IN_SEGMENT_BYTES", "MAX_FILL_BYTES",
    "MIN_TAIL_ZEROS", "MAX_TAIL_ZEROS", "DP_SIGNAL_BASE", "FILL_SIGNAL_BASE",
    "TAIL_SIGNAL_BASE", "FUTURE_SIGNAL_BASE", "NUM_PROFILES", "__all__",
]

PUBLIC_NAMES = [
    "__version__", "encode", "decode", "QuorzanDecodeError", "ALPHABET_N", "R_SET", "PROFILES",
    "MIN_PASSTHROUGH_BYTES", "MAX_DP_ANALYSIS_BYTES", "MAX_DP_SEGMENT_CHARS", "MIN_FILL_BYTES",
    "MIN_FILL_IN_SEGMENT_BYTES", "MAX_FILL_BYTES", "MIN_TAIL_ZEROS", "MAX_TAIL_ZEROS",
    "DP_SIGNAL_BASE", "FILL_SIGNAL_BASE", "TAIL_SIGNAL_BASE", "FUTURE_SIGNAL_BASE",
    "NUM_PROFILES", "SPEC_VERSION",
]

VALUES = [
    ("__version__", "0.5.1"),
    ("SPEC_VERSION", "0.5.0"),
    ("ALPHABET_N", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`_~()[]{}@%$#"),
    ("R_SET", bytes.fromhex("20 22 27 2C 3B 5C 7C 3C 3E 26 09 0A 0D")),
    ("PROFILES", ["~^?%@+`$#!*.-", "~^+[]`?@!%#*(", "^~$#?%!`@[]+_", "~+?%@!^[]:`()",
                  "~%^`+?!$@(){}", "^~?@!+%*$()_#", "^~@%?$+!#[]=*", "^$~@?!%`[]:}{"]),
    ("MIN_PASSTHROUGH_BYTES", 20),
    ("MAX_DP_ANALYSIS_BYTES", 2048),
    ("MAX_DP_SEGMENT_CHARS", 2048),
    ("MIN_FILL_BYTES", 5),
    ("MIN_FILL_IN_SEGMENT_BYTES", 16),
    ("MAX_FILL_BYTES", 2048),
    ("MIN_TAIL_ZEROS", 3),
    ("MAX_TAIL_ZEROS", 32),
    ("DP_SIGNAL_BASE", 4294967296),
    ("FILL_SIGNAL_BASE", 4429185024),
    ("TAIL_SIGNAL_BASE", 4429709312),
    ("FUTURE_SIGNAL_BASE", 4433903616),
    ("NUM_PROFILES", 8),
    ("__all__", PUBLIC_NAMES),
]

ENCODE_DOC = (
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
    "saves."
)
DECODE_DOC = (
    "Decode a Quorzan string back into bytes.\n"
    "\n"
    "Accepts `str`, `bytes` or `bytearray`; ASCII is the only encoding a valid\n"
    "Quorzan stream can be in. Raises `QuorzanDecodeError` on malformed input."
)
ERROR_DOC = (
    "Raised by decode() on malformed input.\n"
    "\n"
    "`code` is one of the spec section 10 conditions, as the string the shared\n"
    "test vectors use; `position` is the byte offset at which the error was\n"
    "detected, or None where the condition does not name one."
)


def test_attributes_are_set_in_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                "__cached__", "__builtins__"}
    assert [name for name in vars(quorzan) if name not in standard] == ATTRIBUTE_ORDER
    assert quorzan.__doc__ == ""


@pytest.mark.parametrize("name, expected", VALUES, ids=[name for name, _ in VALUES])
def test_attribute_values(name, expected):
    value = getattr(quorzan, name)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(value, list):
        assert all(type(item) is str for item in value)


def test_constants_are_consistent_with_each_other():
    assert len(quorzan.ALPHABET_N) == len(set(quorzan.ALPHABET_N)) == 85
    assert len(quorzan.PROFILES) == quorzan.NUM_PROFILES
    assert quorzan.FUTURE_SIGNAL_BASE - quorzan.TAIL_SIGNAL_BASE == 2**22
    assert quorzan.TAIL_SIGNAL_BASE - quorzan.FILL_SIGNAL_BASE == 2**19
    assert quorzan.FILL_SIGNAL_BASE - quorzan.DP_SIGNAL_BASE == 2**27
    printable = {chr(c) for c in range(0x20, 0x7F)} | {"\t", "\n", "\r"}
    assert set(quorzan.ALPHABET_N) | set(quorzan.R_SET.decode()) == printable
    assert not set(quorzan.ALPHABET_N) & set(quorzan.R_SET.decode())
    for profile in quorzan.PROFILES:
        assert len(set(profile)) == 13 and set(profile) <= set(quorzan.ALPHABET_N[62:]) and "/" not in profile


@pytest.mark.parametrize("name, signature, doc", [
    ("encode", "(data, /, threads=1)", ENCODE_DOC),
    ("decode", "(s, /)", DECODE_DOC),
])
def test_function_objects(name, signature, doc):
    function = getattr(quorzan, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    assert function.__self__ is quorzan
    assert function.__module__ == "quorzan"
    assert function.__name__ == name


def test_decode_error_class():
    cls = quorzan.QuorzanDecodeError
    assert cls.__bases__ == (ValueError,)
    assert cls.__module__ == "quorzan"
    assert cls.__name__ == cls.__qualname__ == "QuorzanDecodeError"
    assert cls.__doc__ == ERROR_DOC


def test_reimport_gives_new_module_with_the_same_exception_class():
    first = sys.modules.pop("quorzan")
    try:
        second = importlib.import_module("quorzan")
        assert second is not first
        assert second.QuorzanDecodeError is first.QuorzanDecodeError
        assert second.encode is not first.encode
        assert second.PROFILES is not first.PROFILES
        assert second.decode.__self__ is second
        with pytest.raises(first.QuorzanDecodeError):
            second.decode("#####")
    finally:
        sys.modules["quorzan"] = first


def test_star_import_gives_the_public_names():
    namespace = {}
    exec("from quorzan import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(PUBLIC_NAMES)


def test_type_stub_names_every_public_name():
    import ast
    import pathlib

    stub = pathlib.Path(quorzan.__file__).with_name("quorzan.pyi")
    if not stub.exists():
        pytest.skip("module not installed from the wheel")
    names = set()
    for node in ast.parse(stub.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
    assert names == set(PUBLIC_NAMES) | {"__all__"}
