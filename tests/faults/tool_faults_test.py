"""The command-line tool under injected faults: every allocation it makes
fails in turn, once as std::bad_alloc (or null from malloc) and once as an
exception of no standard type thrown by operator new. Each run must end with
exit status 1 and one line on standard error ("memory exhausted" or "internal
error: ..."), or with the normal output where the tool got by without the
memory, and never by a signal (an exception that escapes main ends the process
with SIGABRT).

Usage: tool_faults_test.py TOOL SHIM
"""

import os
import subprocess
import sys
import tempfile

TOOL, SHIM = sys.argv[1], os.path.abspath(sys.argv[2])

PROSE = b"The quick brown fox, jumping over the lazy dog; again.\n\t" * 40
INPUT = PROSE + bytes(3000) + bytes((i * 2654435761 >> 13) & 255 for i in range(1500)) + b"A" * 5000

# (name, arguments, standard input); the expected output is that of a run
# without a fault.
CASES = [
    ("encode", [], INPUT),
    ("encode unwrapped", ["-w", "0"], INPUT),
    ("decode", ["-d"], None),
    ("decode a malformed text", ["-d"], b"vpA.S\n%nSc1\n"),
    ("decode Latin-1 bytes", ["-d"], b"vpA.S\xe9"),
    ("help", ["--help"], b""),
]

EXPECTED_LINES = {
    "null": ["quorzan: memory exhausted"],
    "foreign": ["quorzan: memory exhausted", "quorzan: internal error: unknown exception"],
}


def run(args, stdin, env_extra=None):
    env = dict(os.environ)
    env["LD_PRELOAD"] = SHIM
    env.update(env_extra or {})
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=env, timeout=120)


def main():
    encoded = run([], INPUT).stdout
    problems = []
    failed_total = 0
    for kind in ("null", "foreign"):
        for name, args, stdin in CASES:
            stdin = encoded if stdin is None else stdin
            expected = run(args, stdin)
            n = 1
            while True:
                with tempfile.NamedTemporaryFile("r") as report:
                    got = run(args, stdin, {
                        "QUORZAN_FAULT_ALLOC_AT": str(n),
                        "QUORZAN_FAULT_KIND": kind,
                        "QUORZAN_FAULT_FROM": os.path.basename(TOOL),
                        "QUORZAN_FAULT_REPORT": report.name,
                    })
                    fields = report.read().split()
                fired = len(fields) == 2 and fields[1] == "1"
                where = f"{kind} {name}, allocation {n}"
                same = (got.returncode, got.stdout, got.stderr) == (
                    expected.returncode, expected.stdout, expected.stderr)
                if got.returncode < 0:
                    problems.append(f"{where}: killed by signal {-got.returncode}: {got.stderr[-500:]!r}")
                elif not fired:
                    if not same:
                        problems.append(f"{where}: not reached, yet the run differs")
                    break
                elif not same:
                    lines = got.stderr.decode(errors="replace").splitlines()
                    if got.returncode != 1 or len(lines) != 1 or lines[0] not in EXPECTED_LINES[kind]:
                        problems.append(f"{where}: status {got.returncode}, stderr {got.stderr[-500:]!r}")
                if n > 2000:
                    problems.append(f"{where}: no end to the allocations")
                    break
                failed_total += 1
                n += 1
            print(f"{kind:8} {name:26} {n - 1:4} allocations")
    print(f"{failed_total} allocations made to fail")
    if failed_total == 0:
        problems.append("no allocation was made to fail: the shim did not reach the tool")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
