"""The callback transport as an application that owns its BLE link uses it."""
import asyncio
import logging
import threading

import pytest

import orvik_sdk as sdk
from fake_headset import FakeHeadset, orvik_pb2, response_frame

pb2 = orvik_pb2()
_n = iter(range(10**6))


def new_id(tag):
    return f"ct-{tag}-{next(_n)}"


def run(make):
    async def main():
        return await make()
    return asyncio.run(main())


@pytest.fixture
def mtu():
    yield sdk.set_mtu
    sdk.set_mtu(247)


def big_request(dev, app_id_len):
    # announce_identity with a long app_id gives a frame of a chosen size.
    return sdk.announce_identity(dev, 1, "x" * app_id_len)


@pytest.mark.parametrize("mtu_value, app_id_len, chunk", [
    (247, 276, 244),   # a frame of about 300 bytes: 244 + the rest
    (247, 6, 244),     # a frame shorter than a chunk is one call
    (23, 40, 20),      # MTU 23 gives 20-byte chunks
    (517, 600, 514),
])
def test_frames_reach_write_fn_in_mtu_chunks(mtu, mtu_value, app_id_len, chunk):
    mtu(mtu_value)
    headset = FakeHeadset(sdk, new_id("chunks"))
    try:
        result = run(lambda: big_request(headset.device_id, app_id_len))
        assert len(headset.requests) == 1 and headset.errors == []
        total = len(headset.requests[0].frame)
        expected = [chunk] * (total // chunk) + ([total % chunk] if total % chunk else [])
        assert [len(c) for c in headset.chunks] == expected
        assert len(expected) > 1 or total < chunk
        assert headset.requests[0].message.announce_identity.app_id == "x" * app_id_len
        assert result == {"err_code": 0, "error": 0, "active_host_failure_reason": 0}
    finally:
        headset.close()


def test_set_mtu_accepts_23_to_517_and_only_warns_outside(mtu, caplog):
    caplog.set_level(logging.WARNING, logger="kx_ble_core")
    mtu(517)
    mtu(518)
    mtu(22)
    assert [r.getMessage() for r in caplog.records] == ["MTU value too large, ignoring.", "MTU value too small, ignoring."]
    assert all(r.name == "kx_ble_core.connect" for r in caplog.records)
    headset = FakeHeadset(sdk, new_id("mtu"))
    try:
        run(lambda: big_request(headset.device_id, 600))
        assert [len(c) for c in headset.chunks][0] == 514  # 517 is still in force
    finally:
        headset.close()
    with pytest.raises(OverflowError):
        sdk.set_mtu(-1)


def test_device_name_is_callback_transport_until_set():
    dev = new_id("name")
    assert sdk.get_device_name(dev) is None
    sdk.create_callback_transport(dev, lambda i, b: None)
    assert sdk.get_device_name(dev) == "callback_transport"
    sdk.set_device_name(dev, "OV1B-12345")
    assert sdk.get_device_name(dev) == "OV1B-12345"
    sdk.create_callback_transport(dev, lambda i, b: None)  # replaces the stored name again
    assert sdk.get_device_name(dev) == "callback_transport"
    sdk.destroy_callback_transport(dev)
    assert sdk.get_device_name(dev) is None


def test_second_create_replaces_the_write_function():
    dev = new_id("twice")
    first = FakeHeadset(sdk, dev)
    second = FakeHeadset(sdk, dev)
    try:
        assert run(lambda: sdk.factory_reset(dev)) is True
        assert first.chunks == [] and len(second.requests) == 1
    finally:
        first.close(destroy=False)
        second.close()


def test_receive_data_and_feed_received_data_have_the_same_effect():
    with pytest.raises(TypeError):
        sdk.OrvikDevice(1)
    device = sdk.OrvikDevice()
    for feeder in (sdk.feed_received_data, sdk.OrvikDevice.receive_data, device.receive_data):
        dev = new_id("feed")
        headset = FakeHeadset(sdk, dev, answer=lambda r: None)

        async def main():
            fut = sdk.get_product_id(dev)
            while not headset.requests:
                await asyncio.sleep(0.001)
            answer = pb2.OrvikResp(msg_id=headset.requests[0].msg_id, product_id=pb2.ProductIdResp(product_id=77))
            data = response_frame(answer)
            feeder(dev, data[:5])          # split like BLE notifications
            feeder(dev, bytearray(data[5:]))
            return await fut
        try:
            assert run(main) == 77
        finally:
            headset.close()


def test_fed_bytes_for_an_id_without_transport_still_reach_a_waiter():
    # A write function that writes to "the link" under another name: the answer is fed for
    # the same id, whatever transport carried the request.
    dev = new_id("nolink")
    headset = FakeHeadset(sdk, dev)
    try:
        sdk.feed_received_data(new_id("stranger"), response_frame(pb2.OrvikResp(msg_id=1)))  # creates, parses, no waiter
        assert run(lambda: sdk.set_hires_audio(dev, True)) is True
    finally:
        headset.close()


def test_destroy_then_recreate(caplog):
    caplog.set_level(logging.INFO, logger="orvik_sdk")
    dev = new_id("recreate")
    headset = FakeHeadset(sdk, dev)
    assert run(lambda: sdk.set_game_mode(dev, True)) is True
    headset.close()  # destroys
    messages = [r.getMessage() for r in caplog.records]
    assert f"[CallbackTransport] Destroyed device_id={dev}" in messages
    assert f"Device removed (state + parser): {dev}" in messages
    assert sdk.get_device_name(dev) is None
    caplog.clear()
    # Now no transport is left for the id: the command creates a fresh state and fails to send.
    assert run(lambda: sdk.set_game_mode(dev, True)) is False
    messages = [r.getMessage() for r in caplog.records]
    assert f"Created new device state and parser for: {dev}" in messages
    assert f"Failed to send command: No write callback and no central adapter — cannot send to {dev}" in messages
    again = FakeHeadset(sdk, dev)
    try:
        assert run(lambda: sdk.set_game_mode(dev, False)) is True
        assert again.requests[0].member_bytes == bytes.fromhex("ca0100")
    finally:
        again.close()
    # Destroying an id that was never created only logs.
    sdk.destroy_callback_transport(new_id("never"))


def test_write_fn_may_call_back_into_the_sdk():
    # Answering inline from inside write_fn (feeding on the SDK's own worker thread).
    dev = new_id("inline")
    pending = bytearray()

    def write(device_id, chunk):
        pending.extend(chunk)
        length = int.from_bytes(pending[7:9], "little")
        if len(pending) >= 14 + length:
            req = pb2.OrvikReq()
            req.ParseFromString(bytes(pending[12:12 + length]))
            del pending[:14 + length]
            sdk.feed_received_data(device_id, response_frame(pb2.OrvikResp(msg_id=req.msg_id)))

    sdk.create_callback_transport(dev, write)
    try:
        assert run(lambda: asyncio.gather(*[sdk.set_game_mode(dev, True) for _ in range(10)])) == [True] * 10
    finally:
        sdk.destroy_callback_transport(dev)

    # Destroying its own transport from inside write_fn: no deadlock, the command times out.
    dev2 = new_id("selfdestroy")
    calls = []

    def destroying(device_id, chunk):
        calls.append(len(chunk))
        sdk.destroy_callback_transport(device_id)

    sdk.create_callback_transport(dev2, destroying)
    assert run(lambda: sdk.factory_reset(dev2)) is False
    assert len(calls) == 1
    assert sdk.get_device_name(dev2) is None


def test_feeding_from_many_threads_while_commands_run():
    dev = new_id("threads")
    headset = FakeHeadset(sdk, dev)
    noise = response_frame(pb2.OrvikResp(msg_id=0, battery_event=pb2.BatteryEvent(battery=50)))
    stop = threading.Event()

    def spam():
        while not stop.is_set():
            sdk.feed_received_data(dev, noise)

    threads = [threading.Thread(target=spam) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        assert run(lambda: asyncio.gather(*[sdk.get_battery_event(dev) for _ in range(30)])) == [None] * 30
    finally:
        stop.set()
        for t in threads:
            t.join()
        headset.close()


@pytest.mark.parametrize("call, text", [
    (lambda: sdk.feed_received_data("x", "text"), "argument 'data'"),
    (lambda: sdk.feed_received_data(1, b""), "argument 'device_id'"),
    (lambda: sdk.create_callback_transport("x"), "create_callback_transport() missing 1 required positional argument: 'write_fn'"),
    (lambda: sdk.destroy_callback_transport(None), "argument 'device_id'"),
    (lambda: sdk.set_mtu("247"), "argument 'mtu'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert text in str(e.value)


def test_first_request_of_the_process_carries_msg_id_1(tmp_path):
    # A fresh interpreter: the process-wide counter starts at 1.
    import subprocess
    import sys
    import textwrap
    from conftest import PYTHON_DIR
    script = tmp_path / "first.py"
    script.write_text(textwrap.dedent(f"""
        import asyncio, sys
        sys.path[:0] = [{str(PYTHON_DIR)!r}]
        import orvik_sdk as sdk
        chunks = []
        sdk.create_callback_transport("first", lambda d, c: chunks.append(c))
        async def main():
            fut = sdk.factory_reset("first")
            while not chunks:
                await asyncio.sleep(0.001)
            fut.cancel()
        asyncio.run(main())
        print(chunks[0][12:14].hex())
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0801"
