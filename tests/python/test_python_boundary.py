"""The Python boundary under load: kept thread states at interpreter exit, log-level changes
seen by the very next record from a worker thread, dispatcher kinds that never wait for one
another, and futures whose loop closed before their result came.

Anything that could hang runs in a child interpreter process with a time-out.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import orvik_sdk as sdk

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(sdk.__file__), HERE]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout)


# ---------------------------------------------------------------------------------------------
# Interpreter exit with kept thread states

EXIT_BUSY = """
    import asyncio, logging, sys, time
    import orvik_sdk as sdk
    from fake_headset import orvik_pb2, response_frame, split_msg_id

    pb2 = orvik_pb2()

    # Every record of every worker reaches a handler, so workers keep taking the lock.
    logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
    MODE = sys.argv[1] if len(sys.argv) > 1 else "{mode}"

    def slow(dev, *args):
        time.sleep(0.002)

    for setter in (sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_ppg_data_callback,
                   sdk.set_device_event_callback, sdk.set_host_event_callback):
        setter(slow)

    async def main():
        # Answers inside the write function, on the runtime worker that writes.
        def answer(dev, chunk):
            msg_id, _ = split_msg_id(chunk[12:-2])
            sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(msg_id=msg_id)))

        answering = [f"exit-answer-{{i}}" for i in range(3)]
        for dev in answering:
            sdk.create_callback_transport(dev, answer)
        sdk.create_callback_transport("exit-silent", lambda d, c: None)
        # Warm the workers up (their thread states are kept from here on).
        for dev in answering:
            assert await sdk.set_game_mode(dev, True) is True
        pending = [sdk.set_game_mode(answering[i % 3], True) for i in range(300)]
        pending += [sdk.get_runtime_info("exit-silent") for _ in range(100)]  # each times out at 2 s
        for s in range(200):
            sdk.feed_received_data("exit-silent", sdk.create_mock_eeg_data(s * 32, 256))
            sdk.feed_received_data("exit-silent", sdk.create_mock_imu_data(s, 100))
        if MODE == "await-some":
            await asyncio.gather(*pending[:50])
        await asyncio.sleep(0.01)
        return pending

    loop = asyncio.new_event_loop()
    futures = loop.run_until_complete(main())
    if MODE == "closed-loop":
        loop.close()
    print("leaving", flush=True)
"""


@pytest.mark.parametrize("mode", ["leave-running", "await-some", "closed-loop"])
def test_exit_with_kept_thread_states_and_work_in_flight_is_clean(mode):
    # Repeated: a race at exit shows only now and then.
    for _ in range(3):
        proc = run_child(EXIT_BUSY.format(mode=mode))
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.strip() == "leaving"
        assert "Fatal Python error" not in proc.stderr


# ---------------------------------------------------------------------------------------------
# Log-level changes reach the very next record written on a worker thread

LEVELS = """
    import asyncio, json, logging, logging.config, sys, threading
    import orvik_sdk as sdk
    from fake_headset import orvik_pb2, response_frame, split_msg_id

    pb2 = orvik_pb2()
    records = []

    class Collect(logging.Handler):
        def emit(self, r):
            records.append((r.name, r.levelno, r.getMessage(), r.thread))

    HANDLER = "orvik_sdk.proto.msg_handler"
    COMMANDS = "orvik_sdk.proto.orvik.msg_builder.commands"
    for name in (HANDLER, COMMANDS):
        lg = logging.getLogger(name)
        lg.addHandler(Collect())
        lg.propagate = False
        lg.setLevel(logging.WARNING)

    def dict_config(logger_level, handler_level):
        logging.config.dictConfig({
            "version": 1, "disable_existing_loggers": False,
            "handlers": {"c": {"()": Collect, "level": handler_level}},
            "loggers": {HANDLER: {"level": logger_level, "handlers": ["c"], "propagate": False}},
        })

    imu_seen = threading.Semaphore(0)
    sdk.set_imu_data_callback(lambda dev, rec: imu_seen.release())

    def answer(dev, chunk):
        msg_id, _ = split_msg_id(chunk[12:-2])
        sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(msg_id=msg_id)))

    sdk.create_callback_transport("levels", answer)
    seq = iter(range(1, 10**6))

    def imu_line():
        # The handler writes its Debug line on a worker before it queues the packet's item.
        s = next(seq)
        sdk.feed_received_data("levels", sdk.create_mock_imu_data(s, 100))
        assert imu_seen.acquire(timeout=10)
        return [r for r in records if r[0] == HANDLER and r[2].startswith("IMU data for") and f"seq={s}," in r[2]]

    def request_line():
        before = len(records)
        async def command():
            return await sdk.set_game_mode("levels", True)
        assert asyncio.run(command()) is True
        return [r for r in records[before:] if r[0] == COMMANDS and r[2].startswith("app_to_mcu: {")]

    out = []
    for step, probe in json.loads(sys.argv[1]):
        exec(step)
        hits = (request_line if probe == "request" else imu_line)()
        # Always one record, at its level, from a thread that is not this one.
        workers = all(h[3] != threading.main_thread().ident for h in hits)
        out.append([step, len(hits), workers, sorted({h[1] for h in hits})])
    print(json.dumps(out))
"""

# (statement run just before the probe, which record it probes, whether Python keeps it)
LEVEL_STEPS = [
    ("pass", "imu", False),
    ("pass", "imu", False),  # the dropped level is now cached
    ("logging.getLogger(HANDLER).setLevel(logging.DEBUG)", "imu", True),
    ("logging.getLogger(HANDLER).setLevel(logging.INFO)", "imu", False),
    ("logging.getLogger(HANDLER).setLevel(logging.NOTSET); logging.getLogger('orvik_sdk').setLevel(logging.DEBUG)",
     "imu", True),
    ("logging.disable(logging.DEBUG)", "imu", False),
    ("logging.disable(logging.NOTSET)", "imu", True),
    ("logging.getLogger(HANDLER).disabled = True", "imu", False),
    ("logging.getLogger(HANDLER).disabled = False", "imu", True),
    ("dict_config('DEBUG', 'WARNING')", "imu", False),  # the handler drops it
    ("dict_config('DEBUG', 'DEBUG')", "imu", True),
    ("dict_config('WARNING', 'DEBUG')", "imu", False),
    ("dict_config('DEBUG', 'DEBUG')", "imu", True),
    ("pass", "request", False),
    ("logging.getLogger(COMMANDS).setLevel(logging.INFO)", "request", True),
    ("logging.getLogger(COMMANDS).setLevel(logging.ERROR)", "request", False),
    ("logging.getLogger(COMMANDS).setLevel(logging.DEBUG)", "request", True),
]


def test_level_changes_take_effect_on_the_very_next_worker_record():
    import json
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LEVELS), json.dumps([[s, p] for s, p, _ in LEVEL_STEPS])],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(sdk.__file__), HERE])),
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    expected = [[s, 1 if kept else 0, True, ([10] if p == "imu" else [20]) if kept else []]
                for s, p, kept in LEVEL_STEPS]
    assert got == expected


# ---------------------------------------------------------------------------------------------
# Dispatchers: drop point and order under a blocked callback; kinds independent of each other

DISPATCH_PRELUDE = """
    import json, logging, sys, threading, time
    import orvik_sdk as sdk
    from fake_headset import orvik_pb2, response_frame

    pb2 = orvik_pb2()

    def event(**members):
        return response_frame(pb2.OrvikResp(**members))

    # kind: (setter, dispatcher name, frame of item i, item number from the callback's arguments)
    KINDS = {
        "eeg": (sdk.set_eeg_data_callback, "eeg_callback",
                lambda i: sdk.create_mock_eeg_data(i * 32, 256), lambda a: a[0].seq_num // 32),
        "imu": (sdk.set_imu_data_callback, "imu_callback",
                lambda i: sdk.create_mock_imu_data(i, 100), lambda a: a[0].seq_num),
        "ppg": (sdk.set_ppg_data_callback, "ppg_callback",
                lambda i: sdk.create_mock_ppg_data(i, 0), lambda a: a[0].seq_num),
        "device": (sdk.set_device_event_callback, "device_event_callback",
                   lambda i: event(device_event=pb2.DeviceEvent(type=1, timestamp=i)), lambda a: a[1]),
        "audio": (sdk.set_audio_event_callback, "audio_event_callback",
                  lambda i: event(audio_event=pb2.AudioEvent(type=1, eq_mode=i)), lambda a: a[1]),
        "host": (sdk.set_host_event_callback, "host_event_callback",
                 lambda i: event(active_host_event=pb2.ActiveHostEvent(event_type=2, event_id=i)), lambda a: a[1]),
    }
    warnings = []

    class Collect(logging.Handler):
        def emit(self, r):
            warnings.append((r.levelno, r.getMessage()))

    logging.getLogger("orvik_sdk.utils.callback_dispatcher").addHandler(Collect())
    sdk.create_callback_transport("dispatch", lambda d, c: None)
"""

DROP_POINT = DISPATCH_PRELUDE + """
    setter, name, frame, number = KINDS[sys.argv[1]]
    extra = 7
    got, entered, release = [], threading.Event(), threading.Event()

    def blocked(dev, *args):
        got.append(number(args))
        if len(got) == 1:
            entered.set()
            release.wait(60)

    setter(blocked)
    sdk.feed_received_data("dispatch", frame(0))
    assert entered.wait(10)
    for i in range(1, 1025 + extra):  # 1024 wait behind the blocked one, then `extra` more
        sdk.feed_received_data("dispatch", frame(i))
    until = time.monotonic() + 20
    while len(warnings) < extra and time.monotonic() < until:
        time.sleep(0.01)
    release.set()
    while len(got) < 1025 and time.monotonic() < until:
        time.sleep(0.01)
    time.sleep(0.2)  # nothing further may come
    print(json.dumps({"got": got, "warnings": warnings, "name": name}))
"""


@pytest.mark.parametrize("kind", ["eeg", "imu", "ppg", "device", "audio", "host"])
def test_drop_point_and_order_under_a_blocked_callback(kind):
    import json
    proc = run_child(DROP_POINT.replace('sys.argv[1]', repr(kind)), timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # The blocked item has left the queue; the next 1024 wait and arrive in order; the rest are
    # dropped, each with the warning.
    assert out["got"] == list(range(1025))
    text = (f"⚠️  {out['name']} callback dispatcher is full (lagging callback). "
            "Dropping sample to prevent memory overflow!")
    assert out["warnings"] == [[30, text]] * 7


INDEPENDENT = DISPATCH_PRELUDE + """
    release = threading.Event()
    blocked = ["eeg", "imu", "ppg", "device"]
    entered = {k: threading.Event() for k in blocked}

    def blocking(kind):
        def cb(dev, *args):
            entered[kind].set()
            release.wait(60)
        return cb

    for k in blocked:
        KINDS[k][0](blocking(k))
        sdk.feed_received_data("dispatch", KINDS[k][2](1))
    assert all(e.wait(10) for e in entered.values())
    arrived = {}
    free = ["host", "audio"]
    for k in free:
        KINDS[k][0](lambda dev, *args, k=k: arrived.setdefault(k, time.monotonic()))
    t0 = time.monotonic()
    for k in free:
        sdk.feed_received_data("dispatch", KINDS[k][2](5))
    until = t0 + 10
    while len(arrived) < len(free) and time.monotonic() < until:
        time.sleep(0.005)
    still_blocked = not release.is_set()
    release.set()
    print(json.dumps({"arrived": sorted(arrived), "still_blocked": still_blocked,
                      "slowest_s": max(arrived.values(), default=t0) - t0}))
"""


def test_blocked_data_callbacks_do_not_delay_host_and_audio_events():
    import json
    proc = run_child(INDEPENDENT, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # They arrive while the EEG, IMU, PPG and device-event callbacks are still blocked.
    assert out["arrived"] == ["audio", "host"] and out["still_blocked"]


# ---------------------------------------------------------------------------------------------
# Futures whose loop closed before their result could be set

CLOSED_LOOPS = """
    import asyncio, gc, json, sys, time, tracemalloc, weakref
    import orvik_sdk as sdk

    CASE = sys.argv[1]
    DEVICE = "closed-loops"
    if CASE == "silent":
        sdk.create_callback_transport(DEVICE, lambda dev, chunk: None)  # never answers: the 2 s time-out
    else:
        sdk.setup_mock_transport()
    loops, kept = [], []

    async def leave_a_command():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        future = sdk.get_device_info(DEVICE)  # never awaited
        if CASE == "kept":
            kept.append(future)
        return future

    def closed_before_the_result():
        asyncio.run(leave_a_command())

    def closed_with_the_result_queued():
        loop = asyncio.new_event_loop()
        future = loop.run_until_complete(leave_a_command())
        # The result's call waits in the loop's ready queue; closing drops it uncalled.
        before, until = len(loop._ready), time.monotonic() + 2
        while len(loop._ready) == before and not future.done() and time.monotonic() < until:
            time.sleep(0.0005)
        loop.close()

    RUN, RUNS = {"answered": (closed_before_the_result, 1000), "kept": (closed_before_the_result, 1000),
                 "queued": (closed_with_the_result_queued, 200), "silent": (closed_before_the_result, 20)}[CASE]

    def batch():
        for _ in range(RUNS):
            RUN()
        kept.clear()
        until = time.monotonic() + 8  # the results (or the 2 s time-outs) come meanwhile
        while True:
            gc.collect()
            alive = sum(ref() is not None for ref in loops)
            if alive == 0 or time.monotonic() > until:
                break
            time.sleep(0.05)
        loops.clear()
        gc.collect()
        # Kept loops would be thousands of small blocks; the interpreter makes one-off tables
        # of hundreds of KB at times (under time.get_clock_info, which each new loop calls).
        small = sum(t.size for t in tracemalloc.take_snapshot().traces if t.size < 65536)
        return {"alive": alive, "traced": small}

    tracemalloc.start()
    print(json.dumps({"runs": RUNS, "batches": [batch(), batch()]}))
"""


@pytest.mark.parametrize("case", ["answered", "kept", "queued", "silent"])
def test_loops_closed_before_the_result_are_collected(case):
    # answered: asyncio.run returns before the mock transport's answer; kept: the same with the
    # futures held until the batch ends; queued: the answer's call was queued, and dropped when
    # the loop closed; silent: the device never answers and the time-out finds the loop closed.
    import json
    proc = run_child(CLOSED_LOOPS.replace("sys.argv[1]", repr(case)), timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    first, second = out["batches"]
    assert (first["alive"], second["alive"]) == (0, 0), out
    # A kept loop costs some KB; a batch after the warm-up one leaves no more behind than noise
    # (too few runs for that in the silent case).
    if out["runs"] >= 200:
        assert second["traced"] - first["traced"] < 100_000, out
