"""The interpreter lock is released while the codec runs, and calls from many
threads at once give the results of calls made one after the other."""

import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorzan


def count_during(call):
    """Runs call() while another thread counts; returns the counts taken just
    before and just after the call.

    The switch interval is raised so far that the interpreter never takes the
    lock away from the calling thread by itself: the counting thread, which
    sleeps between increments and so needs the lock back every time, can only
    advance while call() has released the lock.
    """
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def count():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            stop.wait(0.0002)

    old_interval = sys.getswitchinterval()
    thread = threading.Thread(target=count)
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
        started.wait()
        before = counter[0]
        call()
        after = counter[0]
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        thread.join()
    return before, after


@pytest.fixture(scope="module")
def data64():
    return os.urandom(64 * 2**20)


@pytest.mark.parametrize("threads", [1, 2])
def test_encode_releases_the_lock(data64, threads):
    before, after = count_during(lambda: quorzan.encode(data64, threads=threads))
    assert after > before


def test_decode_releases_the_lock(data64):
    text = quorzan.encode(data64[: 32 * 2**20])
    before, after = count_during(lambda: quorzan.decode(text))
    assert after > before


def test_calls_from_many_threads_agree():
    inputs = [os.urandom(n) + bytes(n % 50) + b"text, 'quoted' & <more>\n" * (n % 40) for n in range(0, 60000, 1500)]
    expected = [quorzan.encode(d) for d in inputs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        texts = list(pool.map(quorzan.encode, inputs))
        decoded = list(pool.map(quorzan.decode, texts))
    assert texts == expected
    assert decoded == inputs


@pytest.mark.parametrize("function", ["encode", "decode"])
def test_bytearray_changed_by_another_thread_gives_a_snapshot(function):
    # Another thread keeps replacing the contents of the bytearray, changing
    # its size each time (and so moving its storage), while this thread
    # encodes or decodes it. Each result must be that of one of the states
    # the bytearray passed through, whole; nothing may crash.
    states = [os.urandom(1 << 20), b"plain text, with 'quotes' & signs\n" * 3000 + bytes(5000),
              b"", os.urandom(3 << 20)]
    if function == "encode":
        inputs = states
        outputs = [quorzan.encode(s) for s in states]
        call = quorzan.encode
    else:
        inputs = [quorzan.encode(s).encode() for s in states]
        outputs = states
        call = quorzan.decode
    shared = bytearray(inputs[0])
    stop = threading.Event()

    def mutate():
        k = 0
        while not stop.is_set():
            k = (k + 1) % len(inputs)
            shared[:] = inputs[k]
            if k == 1:
                shared.extend(b"")  # a resize that keeps the state

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        seen = set()
        deadline = time.monotonic() + 5
        calls = 0
        while calls < 60 or (len(seen) < 3 and time.monotonic() < deadline):
            result = call(shared)
            assert result in outputs
            seen.add(outputs.index(result))
            calls += 1
            time.sleep(0)  # lets the other thread run between calls too
    finally:
        stop.set()
        mutator.join()
        sys.setswitchinterval(old_interval)
    assert len(seen) > 1  # the contents did change between calls
