"""Programs run as fresh child interpreters, many times and several at a time, each bounded by a
time-out: a deadlock is a failed run reported with its stderr tail, never a stuck suite. The
interpreter under test is the one running the tests unless ORVIK_CHILD_PYTHON names another.
With ORVIK_EXIT_STRESS_REPORT set, each case appends one JSON line (case, clean runs, total
runs) to that file.
"""
import collections
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

from conftest import PYTHON_DIR

CHILD_PYTHON = os.environ.get("ORVIK_CHILD_PYTHON", sys.executable)
RUNS = 20
PARALLEL = 8


# A crashing run is a failed run; it need not leave a core file behind.
NO_CORE = "import resource; resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"


def _text(data):
    return data.decode(errors="replace") if isinstance(data, bytes) else (data or "")


def _one_run(script, args, timeout):
    env = _child_env()
    t0 = time.monotonic()
    try:
        p = subprocess.run([CHILD_PYTHON, str(script), *args], capture_output=True, text=True,
                           timeout=timeout, env=env)
        return {"status": p.returncode, "out": p.stdout, "err": p.stderr, "hung": False,
                "seconds": time.monotonic() - t0}
    except subprocess.TimeoutExpired as e:
        return {"status": None, "out": _text(e.stdout), "err": _text(e.stderr), "hung": True,
                "seconds": timeout}


def _describe(run):
    if run["hung"]:
        return f"hung (killed after {run['seconds']:.0f} s)"
    if run["status"] < 0:
        return f"killed by {signal.Signals(-run['status']).name}"
    return f"exit status {run['status']}"


def run_many(tmp_path, body, args=(), runs=RUNS, timeout=60):
    script = tmp_path / "child.py"
    script.write_text(NO_CORE + textwrap.dedent(body))
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        return list(pool.map(lambda _: _one_run(script, args, timeout), range(runs)))


def report(case, results, is_clean):
    clean = sum(1 for r in results if is_clean(r))
    path = os.environ.get("ORVIK_EXIT_STRESS_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"case": case, "clean": clean, "total": len(results),
                                "python": CHILD_PYTHON}) + "\n")
    return clean


def summary(results, is_clean):
    bad = [r for r in results if not is_clean(r)]
    counts = collections.Counter(_describe(r) for r in results)
    text = f"{len(bad)} of {len(results)} runs failed ({dict(counts)}) under {CHILD_PYTHON}"
    if bad:
        text += f"; first failure, {_describe(bad[0])}: stdout tail {bad[0]['out'][-500:]!r}, " \
                f"stderr tail {bad[0]['err'][-2500:]!r}"
    return text


def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PYTHON_DIR), env.get("PYTHONPATH")) if p)
    return env


def _interrupted_run(script, args, wait_for, timeout):
    """Starts the program, sends it one SIGINT once its stderr holds `wait_for`, and waits at most
    `timeout` seconds for it to end from there."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        # Files, not pipes: nothing the child writes can block it while nobody reads.
        p = subprocess.Popen([CHILD_PYTHON, str(script), *args], stdout=out, stderr=err, text=True,
                             env=_child_env())

        def read(f):
            f.seek(0)
            return f.read()

        deadline = time.monotonic() + 60
        while wait_for not in read(err) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        sent = p.poll() is None and wait_for in read(err)
        if sent:
            p.send_signal(signal.SIGINT)
        t0 = time.monotonic()
        try:
            p.wait(timeout=timeout)
            hung = False
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            hung = True
        return {"status": None if hung else p.returncode, "out": read(out), "err": read(err), "hung": hung,
                "seconds": time.monotonic() - t0, "interrupted": sent}


def run_many_interrupted(tmp_path, body, args, wait_for, runs=RUNS, timeout=10):
    """run_many, each run sent one SIGINT once its stderr holds `wait_for`."""
    script = tmp_path / "child.py"
    script.write_text(NO_CORE + textwrap.dedent(body))
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        return list(pool.map(lambda _: _interrupted_run(script, args, wait_for, timeout), range(runs)))
