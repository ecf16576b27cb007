"""The argument rules encode() and decode() share, with CPython's messages."""

import pytest

import quorzan

BINDING_ERRORS = [
    # encode(data, /, threads=1)
    (lambda: quorzan.encode(), "encode() missing 1 required positional argument: 'data'"),
    (lambda: quorzan.encode(b"x", 1, 2), "encode() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: quorzan.encode(b"x", 1, 2, 3), "encode() takes from 1 to 2 positional arguments but 4 were given"),
    (lambda: quorzan.encode(data=b"x"), "encode() got some positional-only arguments passed as keyword arguments: 'data'"),
    (lambda: quorzan.encode(b"x", data=b"y"), "encode() got some positional-only arguments passed as keyword arguments: 'data'"),
    (lambda: quorzan.encode(data=b"x", threads=1), "encode() got some positional-only arguments passed as keyword arguments: 'data'"),
    (lambda: quorzan.encode(threads=1), "encode() missing 1 required positional argument: 'data'"),
    (lambda: quorzan.encode(b"x", 2, threads=3), "encode() got multiple values for argument 'threads'"),
    (lambda: quorzan.encode(b"x", thread=2), "encode() got an unexpected keyword argument 'thread'"),
    # An unknown keyword is reported at once, before the positional-only one noted earlier.
    (lambda: quorzan.encode(data=b"x", other=1), "encode() got an unexpected keyword argument 'other'"),
    # Too many positional arguments is checked before any keyword.
    (lambda: quorzan.encode(b"x", 1, 2, bogus=1), "encode() takes from 1 to 2 positional arguments but 3 were given"),
    # decode(s, /) -- s may still be given by keyword
    (lambda: quorzan.decode(), "decode() missing 1 required positional argument: 's'"),
    (lambda: quorzan.decode(1, 2), "decode() takes 1 positional arguments but 2 were given"),
    (lambda: quorzan.decode("a", "b", "c"), "decode() takes 1 positional arguments but 3 were given"),
    (lambda: quorzan.decode("a", x=1), "decode() got an unexpected keyword argument 'x'"),
    (lambda: quorzan.decode("a", s="b"), "decode() got multiple values for argument 's'"),
    (lambda: quorzan.decode(**{"s": "a", "\u00e9": 1}), "decode() got an unexpected keyword argument '\u00e9'"),
    (lambda: quorzan.decode(**{"\ud800": 1}), "decode() got an unexpected keyword argument '\ud800'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


@pytest.mark.parametrize("call, expected", [
    (lambda: quorzan.decode(s="vpA.S"), b"abcd"),
    (lambda: quorzan.decode(**{"s": "vpA.S"}), b"abcd"),
    (lambda: quorzan.encode(b"abcd", threads=4), "vpA.S"),
    (lambda: quorzan.encode(b"abcd", 4), "vpA.S"),
    (lambda: quorzan.encode(*[b"abcd"], **{"threads": 0}), "vpA.S"),
])
def test_accepted_bindings(call, expected):
    assert call() == expected
