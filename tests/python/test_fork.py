"""Processes forked from one that uses the SDK.

A child has none of its parent's threads, and a lock one of them held at the fork stays held in
it. Whatever the parent's SDK was doing, a child exits at once, and each of its SDK calls either
works or raises a RuntimeError at once. Each case is a parent program (a fresh interpreter, run
a few times) that forks children with os.fork in a given state and reports what each child saw;
a child still running after 15 s counts as hung.
"""
import collections
import json

import pytest

from child_runs import report, run_many, summary

PARENT = """
    import asyncio, json, logging, os, sys, threading, time
    import orvik_sdk as sdk

    STATE = sys.argv[1]

    class Discard(logging.Handler):
        # Every SDK record goes through Python's logging; nothing is written (a buffered file
        # that a parent thread was writing to at the fork would deadlock the child itself).
        def emit(self, record):
            pass

    logging.basicConfig(level=logging.DEBUG, handlers=[Discard()])

    def eeg(i):
        return sdk.create_mock_eeg_data(i * 32, 256)

    def forever(step):
        def run():
            i = 0
            while True:
                step(i)
                i += 1
        for _ in range(2):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.3)

    if STATE == "nothing_started":
        sdk.set_eeg_data_callback(lambda d, r: None)  # a slot set, no thread started
    elif STATE == "callback_running":
        started = threading.Event()
        def stuck(dev, record):
            started.set()
            time.sleep(60)
        sdk.set_eeg_data_callback(stuck)
        sdk.create_callback_transport("parent", lambda d, c: None)
        sdk.feed_received_data("parent", eeg(0))
        assert started.wait(10)
    elif STATE == "python_threads_feeding":
        # Damaged frames too: the parser warns while it holds the device's parser lock.
        sdk.create_callback_transport("parent", lambda d, c: None)
        forever(lambda i: sdk.feed_received_data("parent", eeg(i) if i % 2 else b"MRVN\\x09\\x09damaged"))
    elif STATE == "commands_in_flight":
        sdk.setup_mock_transport()
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        async def commands():
            while True:
                await asyncio.gather(*[sdk.get_device_info(f"parent-{i}") for i in range(20)])
        asyncio.run_coroutine_threadsafe(commands(), loop)
        time.sleep(0.3)
    elif STATE == "python_threads_feeding_the_engine":
        # No SDK thread: the engine runs on the feeding threads, and logs the rate it drops.
        sdk.algo_initialize()
        forever(lambda i: sdk.eeg_engine_feed_data("parent", [0.0] * (32 * 7), 7, [], 999, i, 0, 0))
    else:
        raise SystemExit(f"unknown state {STATE}")

    def command():
        async def main():
            return await asyncio.wait_for(sdk.get_device_info("child"), 5)
        sdk.setup_mock_transport()
        return asyncio.run(main())

    def unawaited_command():
        async def main():
            return sdk.sync_time("child")  # refused at the call: never a future left pending
        return type(asyncio.run(main())).__name__

    ACTIONS = {
        "exit": lambda: None,
        "command": command,
        "unawaited_command": unawaited_command,
        "feed": lambda: sdk.feed_received_data("child", eeg(1)),
        "engine": lambda: sdk.eeg_engine_feed_data("child", [0.0] * (32 * 7), 7, [], 256, 0, 0, 0),
        "callback_setter": lambda: sdk.set_imu_data_callback(None),
        "loss_stats": lambda: sdk.get_eeg_loss_stats("child"),
        "device_object": lambda: sdk.OrvikDevice.receive_data("child", eeg(2)),
        "frame_builders": lambda: (len(eeg(3)), len(sdk.create_mock_ppg_data(0, 0)),
                                   len(sdk.build_mock_generic_response(7)), sdk.is_orvik_device("OV-1")),
        "records": lambda: (repr(sdk.DfuConfig()), int(sdk.AncMode(1))),
    }

    children = {}
    for name, action in ACTIONS.items():
        for _ in range(2):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                t0 = time.monotonic()
                try:
                    seen = {"ok": repr(action())}
                except BaseException as e:
                    seen = {"error": type(e).__name__, "text": str(e)}
                seen["seconds"] = round(time.monotonic() - t0, 3)
                os.write(w, json.dumps(seen).encode())
                os.close(w)
                sys.exit(0)  # an ordinary exit: atexit hooks, finalisation
            os.close(w)
            children[pid] = (name, r)

    deadline = time.monotonic() + 15
    results = []
    while children and time.monotonic() < deadline:
        for pid in list(children):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                name, r = children.pop(pid)
                seen = json.loads(os.read(r, 1 << 16) or b"{}")
                results.append({"action": name, "exit": os.waitstatus_to_exitcode(status), **seen})
        time.sleep(0.01)
    for pid, (name, r) in children.items():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        seen = json.loads(os.read(r, 1 << 16) or b"{}")
        results.append({"action": name, "exit": "hung", **seen})
    print("RESULTS " + json.dumps(results), flush=True)
    os._exit(0)  # the parent's own threads are not what is tested
"""

PARENT_STATES = ["nothing_started", "callback_running", "python_threads_feeding", "commands_in_flight",
                 "python_threads_feeding_the_engine"]
# What needs neither the SDK's threads nor its locks: works in every child.
ALWAYS_WORK = {"exit", "frame_builders", "records"}
# In a child of a parent that started nothing, everything works as in any process.
WORKS_FRESH = {"command": "{'serial_number': 'SN123456789'}", "unawaited_command": "'Future'"}


def child_problems(state, seen):
    action = seen["action"]
    where = f"{action} (forked while {state})"
    if seen["exit"] == "hung":
        return [f"{where}: hung" + (" in the call" if "seconds" not in seen else " at exit")]
    problems = []
    if seen["exit"] != 0:
        problems.append(f"{where}: exit status {seen['exit']}")
    if action in ALWAYS_WORK or state == "nothing_started":
        if "error" in seen:
            problems.append(f"{where}: raised {seen['error']}: {seen['text'][:200]}")
        elif action in WORKS_FRESH and seen["ok"] != WORKS_FRESH[action]:
            problems.append(f"{where}: gave {seen['ok']}")
    elif seen.get("error") != "RuntimeError":
        problems.append(f"{where}: expected the RuntimeError, got {seen.get('error') or seen.get('ok')}")
    elif "forked" not in seen["text"] or '"spawn"' not in seen["text"] or '"forkserver"' not in seen["text"]:
        problems.append(f"{where}: the error does not say why and what to do: {seen['text']!r}")
    return problems


def run_problems(state, run):
    if run["hung"] or run["status"] != 0:
        return [f"parent: {run['status']} hung={run['hung']}: {run['err'][-1500:]}"]
    lines = [line for line in run["out"].splitlines() if line.startswith("RESULTS ")]
    if not lines:
        return [f"parent printed no results: {run['err'][-1500:]}"]
    seen = json.loads(lines[0][len("RESULTS "):])
    return [p for s in seen for p in child_problems(state, s)]


@pytest.mark.parametrize("state", PARENT_STATES)
def test_forked_children_exit_at_once_and_their_calls_work_or_raise(tmp_path, state):
    results = run_many(tmp_path, PARENT, args=(state,), runs=3, timeout=90)

    def clean(r):
        return not run_problems(state, r)
    report(f"fork[{state}]", results, clean)
    problems = collections.Counter(p for r in results for p in run_problems(state, r))
    assert all(clean(r) for r in results), f"{dict(problems)}; " + summary(results, clean)
