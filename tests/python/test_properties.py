"""Round-trip properties over generated inputs."""

from hypothesis import given, settings, strategies as st

import quorzan

ALPHABET = set(quorzan.ALPHABET_N)

# Byte strings built from pieces that make the encoder choose every kind of
# item: random data, text with reserved characters, zero runs around byte
# pairs, and long runs of one byte.
pieces = st.one_of(
    st.binary(max_size=64),
    st.text(alphabet=st.characters(min_codepoint=9, max_codepoint=126), max_size=300).map(
        lambda t: t.encode("ascii", "replace")),
    st.tuples(st.integers(0, 40), st.binary(min_size=2, max_size=2)).map(lambda p: bytes(p[0]) + p[1]),
    st.tuples(st.integers(0, 255), st.integers(1, 5000)).map(lambda p: bytes([p[0]]) * p[1]),
)
inputs = st.lists(pieces, max_size=12).map(b"".join)


@settings(max_examples=300, deadline=None)
@given(inputs)
def test_decode_inverts_encode(data):
    text = quorzan.encode(data)
    assert set(text) <= ALPHABET
    assert quorzan.decode(text) == data
    assert quorzan.decode(text.encode("ascii")) == data
    assert quorzan.encode(bytearray(data), threads=4) == text


@settings(max_examples=150, deadline=None)
@given(inputs, st.data())
def test_whitespace_anywhere_is_ignored(data, draw):
    text = quorzan.encode(data)
    cuts = sorted(draw.draw(st.lists(st.integers(0, len(text)), max_size=8)))
    spaced, last = [], 0
    for cut in cuts:
        spaced.append(text[last:cut])
        spaced.append(draw.draw(st.sampled_from(["\t", "\n", "\r", " ", "\r\n", "  "])))
        last = cut
    spaced.append(text[last:])
    assert quorzan.decode("".join(spaced)) == data


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=40), st.integers(0, 39), st.characters(blacklist_categories=("Cs",)))
def test_a_foreign_character_is_reported_where_it_stands(data, at, character):
    text = quorzan.encode(data)
    if character in ALPHABET or character in "\t\n\r ":
        return
    at = min(at, len(text))
    try:
        quorzan.decode(text[:at] + character + text[at:])
    except quorzan.QuorzanDecodeError as error:
        # Either the foreign character, or an earlier fault of the cut stream.
        if error.code == "invalid_character":
            assert error.position == at
    else:
        raise AssertionError("a foreign character was accepted")
