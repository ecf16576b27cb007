"""Faults forced from outside the module: every allocation of a call made to
fail in turn, the lock around the creation of the exception classes failing,
and an exception of no standard type thrown inside a call.

The module allocates through malloc and operator new, which neither
tracemalloc nor -X dev can make fail, so each case runs in a fresh interpreter
with the project's fault shim preloaded (LD_PRELOAD; tests/faults/fault_shim.h
tells what it replaces). The driver arms the shim through ctypes right before
the call and disarms it right after; an empty armed stretch counts no
allocation, so every allocation counted is one the call made (the module's
own, and the interpreter's on its behalf, such as the result object).
scripts/test-python.sh builds the shim and names it in QUORZAN_FAULT_SHIM;
without it these tests skip.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quorzan

SHIM = os.environ.get("QUORZAN_FAULT_SHIM")
pytestmark = pytest.mark.skipif(
    not SHIM or not pathlib.Path(SHIM).is_file(), reason="QUORZAN_FAULT_SHIM does not name the fault shim"
)


def module_has_its_own_operator_new():
    # The manylinux wheel's module carries its C++ runtime, local to it: the
    # shim's operator new does not replace the module's, whose allocations
    # reach the shim only through malloc, so it can fail them (MemoryError)
    # but not make them throw an exception of its own.
    if shutil.which("nm") is None:
        return False
    result = subprocess.run(["nm", "-D", "--undefined-only", quorzan.__file__], capture_output=True, text=True,
                            check=True)
    return not any(line.split()[-1].startswith("_Znwm") for line in result.stdout.splitlines() if line.strip())


needs_shared_operator_new = pytest.mark.skipif(
    module_has_its_own_operator_new(), reason="the module has its own operator new, which the shim cannot replace"
)

# Runs in the child: the cases of one group, each first once without a fault
# (so that what the interpreter keeps for good after a first use is in place),
# then with allocation 1, 2, ... failing until a run makes fewer. Prints one
# JSON line: per case the count of allocations and of each outcome, the
# failures seen, and the distinct call paths made to fail.
DRIVER = r'''
import ctypes, gc, json, sys
import quorzan

shim = ctypes.CDLL(None)
arm = shim.fault_arm_allocation
arm.argtypes = [ctypes.c_ulonglong, ctypes.c_int]
disarm = shim.fault_disarm_allocation
disarm.restype = ctypes.c_ulonglong
fired = shim.fault_fired
fired_path = shim.fault_fired_path
fired_path.restype = ctypes.c_ulonglong
live_blocks = shim.fault_live_blocks
live_blocks.restype = ctypes.c_ulonglong
KIND = {"null": 0, "foreign": 1}[sys.argv[2]]

def mixed(n):
    prose = b"The quick brown fox, jumping over the lazy dog; again.\n\t" * 40
    chunk = prose + bytes(3000) + bytes((i * 2654435761 >> 13) & 255 for i in range(1500)) + b"A" * 5000
    return (chunk * (n // len(chunk) + 1))[:n]

SMALL = mixed(14000)
LARGE = mixed(2097152 + 4096)
# A text whose room reaches 32 MiB: its str is made first and written in
# place (CPython 3.10 on), then cut to the text. Made by the case's first,
# unarmed call: made here, its blocks would change where the interpreter
# puts the short cases' results.
huge_input = []

def huge(kind=bytes):
    if not huge_input:
        huge_input.append(mixed(27 << 20))
    return kind(huge_input[0])
TEXT = quorzan.encode(SMALL)
SPACED = "\r\n ".join(TEXT[i:i + 60] for i in range(0, len(TEXT), 60))
FILLS = "#`yXq" * 8 + "vpA.S"
SHORT = SMALL[:200]
SHORT_TEXT = quorzan.encode(SHORT)
SHORT_TEXT_BYTEARRAY = bytearray(SHORT_TEXT.encode())
# Data groups for its first megabyte, then a run of zeros: the result
# outgrows the size its start suggests.
import random
OUTGROWN = quorzan.encode(random.Random(1).randbytes(1200000) + bytes(1 << 20))
# The same with a line break in the rest: the rest is decoded alone.
OUTGROWN_WRAPPED = OUTGROWN[:-1000] + "\n" + OUTGROWN[-1000:]

def error_of(call):
    try:
        call()
    except quorzan.QuorzanDecodeError as e:
        return ("QuorzanDecodeError", e.code, e.position, str(e))
    raise AssertionError("no decode error")

CASES = {
    "encode": [
        ("encode short bytes", lambda: quorzan.encode(SHORT)),
        ("encode short bytearray", lambda: quorzan.encode(bytearray(SHORT))),
        ("encode bytes", lambda: quorzan.encode(SMALL)),
        ("encode bytearray", lambda: quorzan.encode(bytearray(SMALL))),
        ("encode on 2 threads", lambda: quorzan.encode(LARGE, threads=2)),
        ("encode a huge bytes", lambda: quorzan.encode(huge())),
        ("encode a huge bytearray", lambda: quorzan.encode(huge(bytearray))),
        ("encode a huge bytes on 2 threads", lambda: quorzan.encode(huge(), threads=2)),
    ],
    "decode": [
        ("decode short str", lambda: quorzan.decode(SHORT_TEXT)),
        ("decode short bytearray", lambda: quorzan.decode(SHORT_TEXT_BYTEARRAY)),
        ("decode str", lambda: quorzan.decode(TEXT)),
        ("decode str with whitespace", lambda: quorzan.decode(SPACED)),
        ("decode bytes with whitespace", lambda: quorzan.decode(SPACED.encode())),
        ("decode bytearray", lambda: quorzan.decode(bytearray(TEXT.encode()))),
        ("decode fill signals", lambda: quorzan.decode(FILLS)),
        ("decode a large str that outgrows its start", lambda: quorzan.decode(OUTGROWN)),
        ("decode a large str that outgrows its start, wrapped there", lambda: quorzan.decode(OUTGROWN_WRAPPED)),
        ("decode Latin-1 bytes", lambda: quorzan.decode(SPACED.encode() + b"vpA.\xe9")),
        ("decode a malformed str", lambda: quorzan.decode("%nSc1")),
    ],
}

def outcome(call):
    try:
        return ("result", call())
    except quorzan.QuorzanDecodeError as e:
        return ("result", ("QuorzanDecodeError", e.code, e.position, str(e)))
    except MemoryError:
        return ("MemoryError", None)
    except BaseException as e:
        return (type(e).__name__, str(e))

report = {"cases": {}, "paths": []}
paths = set()
for name, call in CASES[sys.argv[1]]:
    expected = outcome(call)
    assert expected[0] == "result", expected
    seen, problems, n = {}, [], 1
    while True:
        arm(n, KIND)
        try:
            got = outcome(call)
        except MemoryError:
            # An allocation the interpreter makes around the call itself (a
            # frame object for the traceback, say) failed, outside the reach
            # of outcome's handlers: still a MemoryError.
            got = ("MemoryError", None)
        disarm()
        hit = bool(fired())
        if hit:
            paths.add(fired_path())
        kind = "same" if got == expected else got[0]
        detail = None if kind in ("same", "MemoryError") else got[1]
        if not hit and kind != "same":
            problems.append([n, "not reached", kind, repr(detail)])
        key = kind if detail is None else kind + ": " + str(detail)
        seen[key] = seen.get(key, 0) + 1
        del got
        gc.collect()
        if live_blocks():
            # Kept for good after a first use (the internal-error class is
            # created on its first raise), or leaked: a leak comes back.
            arm(n, KIND)
            outcome(call)
            disarm()
            gc.collect()
            if live_blocks():
                problems.append([n, "leak", live_blocks()])
        if not hit or n > 5000:
            break
        n += 1
    report["cases"][name] = {"allocations": n - 1, "outcomes": seen, "problems": problems}
report["paths"] = len(paths)
print(json.dumps(report))
'''


def run_child(args, env_extra=None, code=DRIVER):
    env = dict(os.environ)
    env["LD_PRELOAD"] = str(pathlib.Path(SHIM).resolve())
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=900
    )


def allowed(outcome, case):
    """The outcomes a failed allocation may have besides the normal result."""
    if outcome == "MemoryError" or outcome == "same":
        return True
    if case.startswith("encode") and outcome == "QuorzanInternalError: encode() could not create the result str":
        return True  # the interpreter could not create the str: reported as an internal error
    if case.endswith("on 2 threads") and outcome.startswith("QuorzanInternalError: failed to spawn thread"):
        return True
    return False


@pytest.mark.parametrize("group", ["encode", "decode"])
def test_every_allocation_failure_is_memory_error(group):
    child = run_child([group, "null"])
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout.splitlines()[-1])
    for case, result in report["cases"].items():
        # A short call works on the stack, and its small result comes from
        # the interpreter's own object allocator: it makes no heap allocation.
        if case.startswith(("encode short", "decode short")):
            assert result["allocations"] == 0, (case, result)
        else:
            assert result["allocations"] > 0, case
        assert result["problems"] == [], (case, result)
        for outcome in result["outcomes"]:
            assert allowed(outcome, case), (case, outcome)


@needs_shared_operator_new
@pytest.mark.parametrize("group", ["encode", "decode"])
def test_foreign_exception_becomes_internal_error(group):
    child = run_child([group, "foreign"])
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout.splitlines()[-1])
    kinds = set()
    for case, result in report["cases"].items():
        assert result["problems"] == [], (case, result)
        for outcome in result["outcomes"]:
            kinds.add(outcome)
            assert (
                allowed(outcome, case)
                or outcome == "QuorzanInternalError: internal error"
                or (case.endswith("on 2 threads") and outcome.startswith("QuorzanInternalError: worker panicked"))
            ), (case, outcome)
    assert "QuorzanInternalError: internal error" in kinds


IMPORT_UNDER_FAILING_LOCK = r'''
try:
    import quorzan
except RuntimeError as e:
    print("RuntimeError", e)
else:
    print("imported")
'''


def test_import_survives_a_failing_creation_lock():
    # The exec step creates QuorzanDecodeError under the creation lock.
    child = run_child([], {"QUORZAN_FAULT_LOCK_FROM": "1", "QUORZAN_FAULT_LOCK_CALLER": "quorzan"},
                      code=IMPORT_UNDER_FAILING_LOCK)
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.startswith("RuntimeError cannot create quorzan.QuorzanDecodeError"), child.stdout


# encode raises the internal error without the shim's exception too (when the
# interpreter cannot create the result str); decode only through it.
@pytest.mark.parametrize("group", ["encode", pytest.param("decode", marks=needs_shared_operator_new)])
def test_raising_an_internal_error_survives_a_failing_creation_lock(group):
    # The import takes the lock once; every later creation (that of the
    # internal-error class, raised from the call's exception handler) fails.
    child = run_child([group, "foreign"], {"QUORZAN_FAULT_LOCK_FROM": "2", "QUORZAN_FAULT_LOCK_CALLER": "quorzan"})
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout.splitlines()[-1])
    kinds = set()
    for case, result in report["cases"].items():
        assert result["problems"] == [], (case, result)
        kinds.update(result["outcomes"])
    lock_failures = {k for k in kinds if k.startswith("RuntimeError: cannot create quorzan.QuorzanInternalError")}
    assert lock_failures, kinds
    for outcome in kinds - lock_failures:
        assert outcome in ("same", "MemoryError") or outcome.startswith("RuntimeError: cannot create"), outcome
