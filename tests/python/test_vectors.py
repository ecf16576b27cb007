"""The shared vector table, run through encode() and decode()."""

import unicodedata

import pytest

import quorzan
from conftest import VECTOR_FILE, load_vectors, parse_byte_field

CASES = load_vectors()


def cases_of(kind):
    selected = [pytest.param(fields, id=f"line {number}") for k, fields, number in CASES if k == kind]
    if not selected:
        selected = [pytest.param(None, marks=pytest.mark.skip(reason=f"no {kind} cases in {VECTOR_FILE.name}"))]
    return selected


def test_table_is_known():
    assert {kind for kind, _, _ in CASES} <= {"encode", "decode", "error"}


@pytest.mark.parametrize("fields", cases_of("encode"))
def test_encode_cases(fields):
    data, text = parse_byte_field(fields[0]), fields[1]
    assert quorzan.encode(data) == text
    assert quorzan.encode(bytearray(data), threads=0) == text
    assert quorzan.decode(text) == data
    assert quorzan.decode(text.encode("ascii")) == data


@pytest.mark.parametrize("fields", cases_of("decode"))
def test_decode_cases(fields):
    text, data = parse_byte_field(fields[0]), parse_byte_field(fields[1])
    assert quorzan.decode(text) == data
    assert quorzan.decode(bytearray(text)) == data
    assert quorzan.decode(text.decode("latin-1")) == data


def expected_rendering(code_point):
    """How the message shows a character the table names, where Python's own
    notion of printable settles it (it differs only for combining marks)."""
    character = chr(code_point)
    if character in "\\'":
        return "'\\" + character + "'"
    if character.isprintable() and unicodedata.category(character) not in ("Mn", "Me"):
        return f"'{character}'"
    if code_point == 0:
        return "'\\0'"
    return "'\\u{%x}'" % code_point


@pytest.mark.parametrize("fields", cases_of("error"))
def test_error_cases(fields):
    # The table holds the decoder's UTF-8 text: a str argument.
    text_bytes = parse_byte_field(fields[0])
    text = text_bytes.decode("utf-8")
    code, character, number = fields[1], fields[2], fields[3]
    with pytest.raises(quorzan.QuorzanDecodeError) as info:
        quorzan.decode(text)
    error = info.value
    assert error.code == code
    if code == "invalid_character":
        assert error.position == int(number)
        rendered = expected_rendering(int(character))
        assert error.args == (f"invalid character {rendered} at byte offset {number} is not a member of Alphabet-N",)
    else:
        assert error.position is None
        if code == "undefined_signal":
            assert error.args == (f"undefined signal: group value {number} is in FUTURE_SIGNAL_SPACE",)
        elif code == "invalid_final_block":
            assert error.args == (f"invalid final block of {number} character(s)",)
        else:
            assert error.args == ("unexpected end of stream: more Quorzan characters were expected",)
    if text.isascii():
        # ASCII reads the same as bytes, bytearray and str.
        for variant in (text_bytes, bytearray(text_bytes)):
            with pytest.raises(quorzan.QuorzanDecodeError) as as_bytes:
                quorzan.decode(variant)
            assert as_bytes.value.args == error.args
            assert (as_bytes.value.code, as_bytes.value.position) == (error.code, error.position)
