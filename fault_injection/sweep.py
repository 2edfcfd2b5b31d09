"""Sweeps fault injection over scenarios: fails the Nth allocation or thread start.

For each scenario, kind (alloc, thread) and mode (once, persistent), runs the
scenario with N = 1, 1 + stride, ... until a run completes without the
injected failure ever coming. Each run must end in one of three ways:
  - the right result ("outcome: ok");
  - a clean error response or exception ("outcome: error: ...");
  - an abort whose last line on standard error is the library's own message
    (it starts with "flowloom_tarn_core: ").
Anything else fails the sweep: a hang (the run outlives --timeout), a wrong
result or lost value ("outcome: wrong: ..."), a crash, or an abort with
another message. Prints one line per scenario, kind and mode, and every
failure with its N; exits 1 when there was any.

A run with a line on standard error that starts with a --known-limit text is
counted apart, as a documented limit of the host, not as a failure.

Usage: sweep.py --shim libfault_shim.so --scenarios a,b -- <command> [args]
  The scenario's name is appended to the command.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

LIBRARY_PREFIX = "flowloom_tarn_core: "


def classify(completed, timed_out, known_limits=()):
    """Returns (passed, injected, description) of one run."""
    if timed_out:
        return False, True, "hang"
    out = completed.stdout
    err_lines = [line for line in completed.stderr.splitlines() if line.strip()]
    injected = "injected: yes" in out
    if completed.returncode == 0 and ("outcome: ok" in out or "outcome: error" in out) and "injected:" in out:
        return True, injected, "ok" if "outcome: ok" in out else "error"
    if completed.returncode == -signal.SIGABRT and err_lines and err_lines[-1].startswith(LIBRARY_PREFIX):
        return True, True, "library abort"
    if any(line.startswith(limit) for line in err_lines for limit in known_limits):
        return True, True, "known limit"
    wrong = [line for line in out.splitlines() if line.startswith("outcome: wrong")]
    if wrong:
        return False, injected, wrong[0]
    last = err_lines[-1] if err_lines else "(nothing on standard error)"
    return False, True, "exit status %s, last line: %s" % (completed.returncode, last)


def run_once(command, env, timeout, known_limits):
    try:
        completed = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout,
                                   errors="replace")
        return classify(completed, False, known_limits)
    except subprocess.TimeoutExpired:
        return classify(None, True)


def sweep(command, shim, scenario, kind, mode, stride, timeout, max_n, known_limits):
    """Returns (runs, failures) for one scenario, kind and mode."""
    failures = []
    outcomes = {}
    runs = 0
    n = 1
    while n <= max_n:
        env = dict(os.environ, LD_PRELOAD=shim, FLOWLOOM_FAULT_KIND=kind, FLOWLOOM_FAULT_AT=str(n),
                   FLOWLOOM_FAULT_MODE=mode)
        passed, injected, description = run_once(command + [scenario], env, timeout, known_limits)
        runs += 1
        outcomes[description] = outcomes.get(description, 0) + 1 if passed else outcomes.get(description, 0)
        if not passed:
            failures.append((n, description))
        if not injected:
            break
        n += 1 if kind == "thread" else stride
    else:
        failures.append((n, "still injecting after N = %d: raise --max-n" % max_n))
    summary = ", ".join("%s %d" % item for item in sorted(outcomes.items()) if item[1])
    print("%-14s %-6s %-10s %5d runs up to N=%-5d %s" % (scenario, kind, mode, runs, n, summary), flush=True)
    return runs, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shim", required=True)
    parser.add_argument("--scenarios", required=True, help="comma-separated scenario names")
    parser.add_argument("--kinds", default="alloc,thread")
    parser.add_argument("--modes", default="once,persistent")
    parser.add_argument("--stride", type=int, default=1, help="step between allocation counts")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a run counts as hung")
    parser.add_argument("--max-n", type=int, default=100000)
    parser.add_argument("--known-limit", action="append", default=[],
                        help="start of a line on standard error that marks a documented limit, not a failure")
    parser.add_argument("--repeat", type=int, default=1, help="sweeps of everything (thread timing varies)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no scenario command given")
    start = time.monotonic()
    all_failures = []
    total = 0
    for _ in range(args.repeat):
        for scenario in args.scenarios.split(","):
            for kind in args.kinds.split(","):
                for mode in args.modes.split(","):
                    runs, failures = sweep(command, os.path.abspath(args.shim), scenario, kind, mode, args.stride,
                                           args.timeout, args.max_n, tuple(args.known_limit))
                    total += runs
                    all_failures += [(scenario, kind, mode, n, what) for n, what in failures]
    for scenario, kind, mode, n, what in all_failures:
        print("FAILED %s %s %s N=%d: %s" % (scenario, kind, mode, n, what))
    print("sweep: %d runs, %d failures, %.0f s" % (total, len(all_failures), time.monotonic() - start))
    return 1 if all_failures else 0


if __name__ == "__main__":
    sys.exit(main())
