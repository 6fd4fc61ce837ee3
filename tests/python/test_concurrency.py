"""Threads that feed, poll, churn transports and exit with work in flight.

Each case runs in a child interpreter with a time-out, so a deadlock or a crash at exit is a
failed test and not a stuck run.
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR


def run_child(tmp_path, body, timeout, name="child.py"):
    script = tmp_path / name
    script.write_text(f"import sys\nsys.path[:0] = [{str(PYTHON_DIR)!r}]\n" + textwrap.dedent(body))
    try:
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"child did not finish within {timeout} s (hang); stderr tail: {(e.stderr or b'')[-2000:]!r}")


DEADLOCK_CASES = {
    # The message listener of a removed device re-creates it on a runtime thread while the
    # main thread, holding the GIL, waits for the registry in the next create.
    "churn_one_id": """
        import orvik_sdk as o
        for i in range(20000):
            o.create_callback_transport("t", lambda d, c: None)
            o.feed_received_data("t", o.create_mock_imu_data(i, 100))
            o.destroy_callback_transport("t")
        print("done")
    """,
    # A second thread holds the GIL while it waits for the registry read lock.
    "poll_names_while_feeding_fresh_ids": """
        import sys, threading, orvik_sdk as o
        sys.setswitchinterval(1e-4)  # the feeder gets the GIL back quickly from the busy poller
        stop = False
        def poll():
            while not stop:
                o.get_device_name("x")
                o.get_imu_loss_stats("x")
        t = threading.Thread(target=poll)
        t.start()
        for i in range(2000):
            o.create_callback_transport(f"d{i % 7}", lambda d, c: None)
            o.feed_received_data(f"d{i % 7}", o.create_mock_imu_data(i, 100))
            o.feed_received_data(f"fresh{i}", o.create_mock_imu_data(i, 100))
            o.destroy_callback_transport(f"d{i % 7}")
        stop = True
        t.join()
        print("done")
    """,
}


@pytest.mark.parametrize("body", DEADLOCK_CASES.values(), ids=DEADLOCK_CASES.keys())
def test_device_creation_under_churn_does_not_deadlock(tmp_path, body):
    out = run_child(tmp_path, body, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "done"


EXIT_CASES = {
    "feed_received_data": """
        import threading, time, orvik_sdk as o
        def f():
            i = 0
            while True:
                o.feed_received_data("d", o.create_mock_eeg_data(i, 256))
                i += 1
        threading.Thread(target=f, daemon=True).start()
        time.sleep(0.5)
    """,
    "eeg_engine_feed_data": """
        import threading, time, orvik_sdk as o
        o.algo_initialize()
        def f():
            i = 0
            while True:
                o.eeg_engine_feed_data("e", [float(i % 50)] * 224, 7, None, 256, i, i, 0)
                i += 1
        threading.Thread(target=f, daemon=True).start()
        time.sleep(0.5)
    """,
}


@pytest.mark.parametrize("body", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_exit_while_a_daemon_thread_feeds_is_clean(tmp_path, body):
    # The crash came in about half the runs, so one program is run twenty times.
    script = tmp_path / "exit.py"
    script.write_text(f"import sys\nsys.path[:0] = [{str(PYTHON_DIR)!r}]\n" + textwrap.dedent(body))
    codes = []
    for batch in range(4):
        procs = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for _ in range(5)]
        for p in procs:
            try:
                _, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                pytest.fail(f"a run did not exit within 60 s; stderr tail: {err[-2000:]!r}")
            codes.append((p.returncode, err[-300:]))
    assert [c for c, _ in codes] == [0] * 20, [c for c in codes if c[0] != 0][:3]


STRESS = """
    import asyncio, random, sys, threading, time
    import orvik_sdk as o

    DURATION = 8.0
    stop = threading.Event()
    errors = []
    counts = {}

    def worker(name, step):
        def run():
            n = 0
            try:
                while not stop.is_set():
                    step(n)
                    n += 1
            except BaseException as e:  # an InternalFault is a BaseException
                errors.append(f"{name}: {type(e).__name__}: {e}")
                stop.set()
            counts[name] = n
        return threading.Thread(target=run, name=name)

    IDS = [f"stress-{k}" for k in range(4)]

    def feed(n):
        dev = IDS[n % len(IDS)]
        o.feed_received_data(dev, [o.create_mock_eeg_data, o.create_mock_imu_data][n % 2](n, 256))
        o.feed_received_data(dev, o.create_mock_ppg_data(n, 1))

    def feed_engine(n):
        o.eeg_engine_feed_data(IDS[n % 2], [float(n % 40)] * 224, 7, None, 256, n, n, 0)

    def poll(n):
        dev = IDS[n % len(IDS)]
        o.get_device_name(dev)
        o.get_device_short_name(dev)
        o.get_eeg_loss_stats(dev)
        o.get_imu_loss_stats(dev)
        if n % 50 == 0:
            o.reset_ppg_loss_stats(dev)

    def churn(n):
        dev = IDS[n % len(IDS)]
        o.create_callback_transport(dev, lambda d, c: None)
        o.feed_received_data(dev, o.create_mock_imu_data(n, 100))
        o.set_device_name(dev, f"OV1B-{n:05d}")
        o.destroy_callback_transport(dev)

    def swap(n):
        o.set_eeg_data_callback(lambda *a: None if n % 2 else a)
        o.set_imu_data_callback(lambda *a: None)
        o.set_ppg_data_callback(None if n % 3 == 0 else (lambda *a: None))
        o.set_device_event_callback(lambda *a: None)
        o.set_meditation_callback(lambda *a: None)
        time.sleep(0.001)

    def commands(n):
        async def one():
            futs = [o.get_device_info(f"cmd-{n % 3}"), o.set_game_mode(f"cmd-{n % 3}", bool(n % 2)),
                    o.get_battery_event(IDS[n % len(IDS)])]
            await asyncio.wait(futs, timeout=0.3)
            for f in futs:
                f.cancel()
        asyncio.run(one())

    o.setup_mock_transport()
    o.algo_initialize()
    threads = [worker("feed-a", feed), worker("feed-b", feed), worker("engine", feed_engine),
               worker("poll-a", poll), worker("poll-b", poll), worker("churn", churn),
               worker("swap", swap), worker("commands", commands)]
    for t in threads:
        t.start()
    time.sleep(DURATION)
    stop.set()
    for t in threads:
        t.join(20)
    hung = [t.name for t in threads if t.is_alive()]
    print("hung:", hung, "errors:", errors, "counts:", sorted(counts.items()), file=sys.stderr)
    assert not hung and not errors
    # Every kind of work made progress while the others ran.
    assert all(counts.get(t.name, 0) > 0 for t in threads), counts
    print("done")
"""


def test_feeders_pollers_churn_commands_and_callback_swaps_at_once(tmp_path):
    out = run_child(tmp_path, STRESS, timeout=60, name="stress.py")
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "done"
