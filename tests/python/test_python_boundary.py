"""The Python boundary under load: kept thread states at interpreter exit, log-level changes
seen by the very next record from a worker thread, and dispatcher kinds that never wait for
one another.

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
