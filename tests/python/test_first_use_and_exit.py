"""First use of the SDK's shared instances from several threads at once, interpreter exit while
SDK threads feed, answer commands and run callbacks, and a Ctrl-C that ends an exit waiting for
a callback that does not return.

Each case is a program run many times, each run a fresh child interpreter (the first use only
happens once per process) bounded by a time-out, several at a time (child_runs.py).
"""
import collections
import re

import pytest

from child_runs import _describe, report, run_many, run_many_interrupted, summary


# ---------------------------------------------------------------------------------------------
# First use from several threads at once

FIRST_USE = """
    import asyncio, logging, os, sys, threading
    if sys.argv[2] == "debug":
        # Every record goes through a Python handler (formatted, written to nowhere).
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.StreamHandler(open(os.devnull, "w"))])
    import orvik_sdk as sdk

    sdk.setup_mock_transport()

    def command(n):
        async def main():
            return await asyncio.wait_for(sdk.get_device_info(f"first-use-{n}"), 10)
        assert asyncio.run(main()) == {"serial_number": "SN123456789"}

    WORK = {
        "eeg": lambda n: sdk.create_mock_eeg_data(n * 32, 256),
        "imu": lambda n: sdk.create_mock_imu_data(n, 100),
        "ppg": lambda n: sdk.create_mock_ppg_data(n, 0),
        "device_event": lambda n: sdk.create_mock_device_event(n, 1),
        "command": command,
    }
    kinds = sys.argv[1].split(",")
    start = threading.Barrier(len(kinds))
    errors = []

    def run(kind, n):
        start.wait()
        try:
            WORK[kind](n)
        except BaseException as e:
            errors.append(f"{kind}: {type(e).__name__}: {e}")

    sys.setswitchinterval(1e-6)  # the interpreter lock changes hands as often as it can
    threads = [threading.Thread(target=run, args=(k, n)) for n, k in enumerate(kinds)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sys.setswitchinterval(0.005)
    assert not errors, errors
    print("done", flush=True)
"""

FIRST_USE_CASES = {
    "mock_frames": "eeg,imu,ppg,device_event",
    "mock_frames_and_commands": "eeg,command,imu,command",
}


@pytest.mark.parametrize("logging_mode", ["default", "debug"])
@pytest.mark.parametrize("kinds", FIRST_USE_CASES.values(), ids=FIRST_USE_CASES.keys())
def test_four_threads_building_their_first_frame_at_once_finish(tmp_path, kinds, logging_mode):
    results = run_many(tmp_path, FIRST_USE, args=(kinds, logging_mode), timeout=15)

    def clean(r):
        return not r["hung"] and r["status"] == 0 and r["out"].strip() == "done"
    report(f"first_use[{kinds}/{logging_mode}]", results, clean)
    assert all(clean(r) for r in results), summary(results, clean)


# ---------------------------------------------------------------------------------------------
# Interpreter exit with SDK threads at work

EXIT = """
    import asyncio, logging, os, sys, threading, time
    # Warnings and errors reach stderr as "LOG <level> <logger>: <message>" lines.
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="LOG %(levelname)s %(name)s: %(message)s")
    # A full dispatcher would warn for every dropped item; those lines are not what is looked at.
    logging.getLogger("orvik_sdk.utils.callback_dispatcher").setLevel(logging.ERROR)
    import orvik_sdk as sdk

    VARIANT = sys.argv[1]
    FEED = "exit-feed"
    sdk.create_callback_transport(FEED, lambda d, c: None)
    FRAMES = [lambda i: sdk.create_mock_eeg_data(i * 32, 256), lambda i: sdk.create_mock_imu_data(i, 100),
              lambda i: sdk.create_mock_ppg_data(i, 0)]

    def start_feeders(kinds):
        # Daemon threads that feed generated frames until the interpreter ends them; their first
        # frames are built at once.
        start = threading.Barrier(len(kinds))
        def feed(make):
            start.wait()
            i = 0
            while True:
                sdk.feed_received_data(FEED, make(i))
                i += 1
        for k in kinds:
            threading.Thread(target=feed, args=(FRAMES[k],), daemon=True).start()

    def slow(dev, *args):
        time.sleep(0.05)

    busy_started = threading.Event()

    def busy_eeg(dev, record):
        if busy_started.is_set():
            return
        busy_started.set()
        os.write(1, b"busy-start\\n")
        until = time.monotonic() + 3.5
        n = 0
        while time.monotonic() < until:  # pure Python: holds the interpreter lock between switches
            n += 1
        os.write(1, b"busy-done\\n")

    status = 0
    if VARIANT == "feeders":
        sys.setswitchinterval(1e-6)  # their first frames race for the interpreter lock too
        start_feeders([0, 1, 2])
        time.sleep(0.3)
    elif VARIANT == "commands":
        sdk.setup_mock_transport()  # answers every request
        sdk.create_callback_transport("exit-silent", lambda d, c: None)  # answers none (2 s time-outs)
        start_feeders([0, 1])
        async def main():
            pending = [sdk.get_device_info(f"exit-mock-{i % 4}") for i in range(200)]
            pending += [sdk.set_game_mode(f"exit-mock-{i % 4}", True) for i in range(100)]
            pending += [sdk.get_runtime_info("exit-silent") for _ in range(50)]
            await asyncio.sleep(0.05)
            return pending
        loop = asyncio.new_event_loop()
        futures = loop.run_until_complete(main())  # left running on the loop, which is not closed
    elif VARIANT == "slow_callbacks":
        for setter in (sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_ppg_data_callback):
            setter(slow)
        start_feeders([0, 1, 2])
        time.sleep(0.3)
    elif VARIANT in ("busy_callback", "busy_callback_status_3"):
        sdk.set_eeg_data_callback(busy_eeg)
        sdk.set_imu_data_callback(slow)
        start_feeders([1])
        sdk.feed_received_data(FEED, FRAMES[0](0))
        assert busy_started.wait(20), "the EEG callback never started"
        time.sleep(0.1)
        if VARIANT == "busy_callback_status_3":
            status = 3
    else:
        raise SystemExit(f"unknown variant {VARIANT}")
    print("leaving", flush=True)
    sys.exit(status)
"""

WARNING_LINE = re.compile(r"^LOG WARNING (orvik_sdk\S*): (.*)$", re.M)

# variant: (exit status the application asked for, whether a callback is still busy at exit)
EXIT_VARIANTS = {
    "feeders": (0, False),
    "commands": (0, False),
    "slow_callbacks": (0, False),
    "busy_callback": (0, True),
    "busy_callback_status_3": (3, True),
}


def exit_problems(run, status, busy):
    problems = []
    if run["hung"] or run["status"] != status:
        problems.append(f"{_describe(run)}, expected exit status {status}")
    if "leaving" not in run["out"].splitlines():
        problems.append("the program did not reach its end")
    for sign in ("Fatal Python error", "terminate called"):
        if sign in run["err"]:
            problems.append(f"stderr holds {sign!r}")
    if busy:
        lines = run["out"].splitlines()
        if "busy-done" not in lines:
            problems.append("the busy EEG callback's end was not seen")
        warned = [m for m in WARNING_LINE.finditer(run["err"]) if re.search(r"eeg_data_callback", m.group(2))]
        if not warned:
            problems.append("no Warn record naming eeg_data_callback")
    return problems


@pytest.mark.parametrize("variant", EXIT_VARIANTS)
def test_exit_with_sdk_threads_at_work(tmp_path, variant):
    status, busy = EXIT_VARIANTS[variant]
    results = run_many(tmp_path, EXIT, args=(variant,), timeout=30)

    def clean(r):
        return not exit_problems(r, status, busy)
    report(f"exit[{variant}]", results, clean)
    problems = collections.Counter(p for r in results for p in exit_problems(r, status, busy))
    assert all(clean(r) for r in results), f"{dict(problems)}; " + summary(results, clean)


# ---------------------------------------------------------------------------------------------
# Ctrl-C while the exit waits for a callback that does not return

INTERRUPTED_EXIT = """
    import logging, sys, threading, time
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="LOG %(levelname)s %(name)s: %(message)s")
    logging.getLogger("orvik_sdk.utils.callback_dispatcher").setLevel(logging.ERROR)
    import orvik_sdk as sdk

    EEG_KIND, IMU_KIND, FEEDERS, STATUS = sys.argv[1], sys.argv[2], sys.argv[3] == "feeders", int(sys.argv[4])
    never = threading.Event()  # set by nobody: the main thread that would set it is exiting

    def stuck(kind, started):
        def callback(dev, record):
            if started.is_set():
                return
            started.set()
            if kind == "blocked":    # in a call that gives the interpreter lock up
                never.wait()
            elif kind == "busy":     # pure Python, holding the lock between switches
                until = time.monotonic() + 120
                while time.monotonic() < until:
                    pass
            elif kind == "sleeping":  # waking up for the lock every 50 ms
                while True:
                    time.sleep(0.05)
        return callback

    sdk.create_callback_transport("interrupted", lambda d, c: None)
    waits = []
    for kind, setter, frame in ((EEG_KIND, sdk.set_eeg_data_callback, sdk.create_mock_eeg_data(0, 256)),
                                (IMU_KIND, sdk.set_imu_data_callback, sdk.create_mock_imu_data(0, 100))):
        if kind == "none":
            continue
        started = threading.Event()
        setter(stuck(kind, started))
        sdk.feed_received_data("interrupted", frame)
        waits.append(started)
    for started in waits:
        assert started.wait(20), "a callback never started"

    def feed():
        i = 1
        while True:
            sdk.feed_received_data("interrupted", sdk.create_mock_eeg_data(i * 32, 256))
            i += 1
    if FEEDERS:
        for _ in range(2):
            threading.Thread(target=feed, daemon=True).start()
        time.sleep(0.1)
    print("leaving", flush=True)
    sys.exit(STATUS)
"""

# variant: (EEG callback, IMU callback, daemon feeders, exit status asked for)
INTERRUPTED_EXIT_VARIANTS = {
    "blocked": ("blocked", "none", False, 0),
    "busy": ("busy", "none", False, 0),
    "sleeping": ("sleeping", "none", False, 0),
    "busy_and_blocked_with_feeders_status_3": ("busy", "blocked", True, 3),
    "sleeping_with_feeders": ("sleeping", "none", True, 0),
}
EXIT_WAITS = "Interpreter exit is waiting for"


def interrupted_exit_problems(run, status):
    problems = []
    if not run["interrupted"]:
        problems.append("the exit never waited for the callback (no Warn record), so no SIGINT was sent")
    elif run["hung"]:
        problems.append("still running 10 s after the SIGINT")
    elif run["status"] != status:
        problems.append(f"{_describe(run)}, expected exit status {status}")
    if "leaving" not in run["out"].splitlines():
        problems.append("the program did not reach its end")
    for sign in ("Fatal Python error", "terminate called", "Segmentation fault"):
        if sign in run["err"]:
            problems.append(f"stderr holds {sign!r}")
    if run["interrupted"] and not run["hung"] and "KeyboardInterrupt" not in run["err"]:
        problems.append("the interrupted wait was not reported (no KeyboardInterrupt on stderr)")
    return problems


@pytest.mark.parametrize("variant", INTERRUPTED_EXIT_VARIANTS)
def test_one_sigint_ends_an_exit_waiting_for_a_stuck_callback(tmp_path, variant):
    eeg, imu, feeders, status = INTERRUPTED_EXIT_VARIANTS[variant]
    results = run_many_interrupted(tmp_path, INTERRUPTED_EXIT, (eeg, imu, "feeders" if feeders else "-", str(status)),
                                   wait_for=EXIT_WAITS, runs=10)

    def clean(r):
        return not interrupted_exit_problems(r, status)
    report(f"interrupted_exit[{variant}]", results, clean)
    problems = collections.Counter(p for r in results for p in interrupted_exit_problems(r, status))
    assert all(clean(r) for r in results), f"{dict(problems)}; " + summary(results, clean)
