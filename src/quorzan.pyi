"""Type information for the extension module `quorzan`."""

from typing import List, SupportsIndex, Union

__version__: str
SPEC_VERSION: str
ALPHABET_N: str
R_SET: bytes
PROFILES: List[str]
MIN_PASSTHROUGH_BYTES: int
MAX_DP_ANALYSIS_BYTES: int
MAX_DP_SEGMENT_CHARS: int
MIN_FILL_BYTES: int
MIN_FILL_IN_SEGMENT_BYTES: int
MAX_FILL_BYTES: int
MIN_TAIL_ZEROS: int
MAX_TAIL_ZEROS: int
DP_SIGNAL_BASE: int
FILL_SIGNAL_BASE: int
TAIL_SIGNAL_BASE: int
FUTURE_SIGNAL_BASE: int
NUM_PROFILES: int
__all__: List[str]

class QuorzanDecodeError(ValueError):
    """Raised by decode() on malformed input."""

    code: str
    position: Union[int, None]

def encode(data: Union[bytes, bytearray], /, threads: SupportsIndex = 1) -> str:
    """Encode bytes as a Quorzan string."""

def decode(s: Union[str, bytes, bytearray], /) -> bytes:
    """Decode a Quorzan string back into bytes."""
