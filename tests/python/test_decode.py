"""decode(): accepted arguments, the error table and how a message shows the
offending character."""

import unicodedata

import pytest

import quorzan


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


@pytest.mark.parametrize("argument, expected", [
    ("", b""),
    (b"", b""),
    (bytearray(), b""),
    ("\t\n\r ", b""),
    (b" \t \n\r", b""),
    ("vpA.S", b"abcd"),
    (b"vpA.S", b"abcd"),
    (bytearray(b"vpA.S"), b"abcd"),
    (StrSub("vpA.S"), b"abcd"),
    (BytesSub(b"vpA.S"), b"abcd"),
    (BytearraySub(b"vpA.S"), b"abcd"),
    (" vpA\n.S ", b"abcd"),
    ("xK#0@zV", b"hello"),
    (" x K # 0 @ z V ", b"hello"),
])
def test_accepted_arguments(argument, expected):
    result = quorzan.decode(argument)
    assert type(result) is bytes
    assert result == expected


@pytest.mark.parametrize("argument", [
    memoryview(b"vpA.S"), 42, None, 1.5, ["vpA.S"], "\ud800", "vpA.S\udfff", StrSub("\ud800"),
], ids=repr)
def test_refused_arguments(argument):
    with pytest.raises(TypeError) as info:
        quorzan.decode(argument)
    assert type(info.value) is TypeError
    assert info.value.args == ("decode() expects str, bytes or bytearray",)
    # A lone surrogate is refused as a type, never leaked as UnicodeEncodeError.
    assert info.value.__context__ is None


ERRORS = [
    # text, code, position, message
    ("vpA.\u00e9", "invalid_character", 4, "invalid character '\u00e9' at byte offset 4 is not a member of Alphabet-N"),
    (b"vpA.\xe9", "invalid_character", 4, "invalid character '\u00e9' at byte offset 4 is not a member of Alphabet-N"),
    (bytearray(b"vpA.\xe9"), "invalid_character", 4, "invalid character '\u00e9' at byte offset 4 is not a member of Alphabet-N"),
    (b"\x80", "invalid_character", 0, "invalid character '\\u{80}' at byte offset 0 is not a member of Alphabet-N"),
    ("\n\n\"0000", "invalid_character", 2, "invalid character '\"' at byte offset 2 is not a member of Alphabet-N"),
    ("a b c\u00e9", "invalid_character", 5, "invalid character '\u00e9' at byte offset 5 is not a member of Alphabet-N"),
    ("#####", "undefined_signal", None, "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE"),
    ("#{~6@", "undefined_signal", None, "undefined signal: group value 4433903616 is in FUTURE_SIGNAL_SPACE"),
    ("0", "invalid_final_block", None, "invalid final block of 1 character(s)"),
    ("%n", "invalid_final_block", None, "invalid final block of 2 character(s)"),
    ("01", "invalid_final_block", None, "invalid final block of 2 character(s)"),
    ("%nSc1", "unexpected_end_of_stream", None, "unexpected end of stream: more Quorzan characters were expected"),
]


@pytest.mark.parametrize("text, code, position, message", ERRORS, ids=[repr(e[0]) for e in ERRORS])
def test_error_table(text, code, position, message):
    with pytest.raises(quorzan.QuorzanDecodeError) as info:
        quorzan.decode(text)
    error = info.value
    assert type(error) is quorzan.QuorzanDecodeError
    assert isinstance(error, ValueError)
    assert error.code == code
    assert error.position == position and type(error.position) is type(position)
    assert error.args == (message,)
    assert str(error) == message


def test_error_can_be_raised_and_caught_as_value_error():
    with pytest.raises(ValueError):
        quorzan.decode("0")


RENDERINGS = [
    # offending character, how the message shows it
    ('"', "'\"'"),
    ("'", "'\\''"),
    ("\\", "'\\\\'"),
    (",", "','"),
    ("\x00", "'\\0'"),
    ("\x01", "'\\u{1}'"),
    ("\x0b", "'\\u{b}'"),
    ("\x7f", "'\\u{7f}'"),
    ("\x80", "'\\u{80}'"),
    ("\xa0", "'\\u{a0}'"),          # Zs
    ("\xad", "'\\u{ad}'"),          # Cf
    ("\u00e9", "'\u00e9'"),
    ("\u00ff", "'\u00ff'"),
    ("\u0301", "'\\u{301}'"),        # combining mark (Grapheme_Extend)
    ("\u0378", "'\\u{378}'"),        # unassigned (Cn)
    ("\u200b", "'\\u{200b}'"),       # Cf
    ("\u200d", "'\\u{200d}'"),       # Cf, Grapheme_Extend too
    ("\u2028", "'\\u{2028}'"),       # Zl
    ("\u2029", "'\\u{2029}'"),       # Zp
    ("\u3000", "'\\u{3000}'"),       # Zs
    ("\ue000", "'\\u{e000}'"),       # Co
    ("\ufeff", "'\\u{feff}'"),       # Cf
    ("\uff9e", "'\\u{ff9e}'"),       # Lm with Grapheme_Extend
    ("\u4e2d", "'\u4e2d'"),
    ("\U0001f600", "'\U0001f600'"),
    ("\U0001f3fb", "'\U0001f3fb'"),    # emoji modifier: Grapheme_Base in Unicode 15
    ("\U000e0100", "'\\u{e0100}'"),  # variation selector: Grapheme_Extend
    ("\U0010ffff", "'\\u{10ffff}'"), # noncharacter (Cn)
    ("\U000fffd0", "'\\u{fffd0}'"),  # plane 15 private use (Co)
]


@pytest.mark.parametrize("character, rendered", RENDERINGS, ids=[repr(c) for c, _ in RENDERINGS])
def test_character_rendering(character, rendered):
    # Behind two valid characters, so that the character is the first fault.
    with pytest.raises(quorzan.QuorzanDecodeError) as info:
        quorzan.decode("vp" + character + "A.S")
    assert info.value.args == (f"invalid character {rendered} at byte offset 2 is not a member of Alphabet-N",)
    assert info.value.position == 2


@pytest.mark.parametrize("whitespace", ["\t", "\n", "\r", " "])
def test_whitespace_is_never_the_offending_character(whitespace):
    with pytest.raises(quorzan.QuorzanDecodeError) as info:
        quorzan.decode(whitespace + "\x00")
    assert info.value.position == 1
    assert "'\\0'" in str(info.value)


@pytest.mark.parametrize("byte", range(0x80, 0x100))
def test_high_bytes_are_read_as_latin1(byte):
    with pytest.raises(quorzan.QuorzanDecodeError) as info:
        quorzan.decode(b"vpA." + bytes([byte]))
    with pytest.raises(quorzan.QuorzanDecodeError) as as_str:
        quorzan.decode("vpA." + chr(byte))
    assert info.value.args == as_str.value.args
    assert info.value.position == 4


ESCAPED_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}


@pytest.mark.skipif(unicodedata.unidata_version != "15.0.0",
                    reason="compares with the interpreter's own Unicode 15.0 tables")
def test_rendering_agrees_with_unicodedata():
    # Every Mn and Me character has Grapheme_Extend; the few Mc, Lm and Sk
    # characters that have it too are not decided by the category and left out.
    undecided = {"Mc", "Lm", "Sk"}
    for cp in range(0x80, 0x110000):
        category = unicodedata.category(chr(cp))
        if category in undecided or category == "Cs":
            continue
        try:
            quorzan.decode(chr(cp))
        except quorzan.QuorzanDecodeError as error:
            escaped = "\\u{" in error.args[0]
        if escaped != (category in ESCAPED_CATEGORIES):
            pytest.fail(f"U+{cp:04X} ({category}) rendered as {error.args[0]!r}")
