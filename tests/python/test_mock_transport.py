"""The testing functions: the process-wide write callback, the mock transports and the
mock frame builders, used the way a test suite without a headset would use them."""
import asyncio
import logging
import time

import pytest

import orvik_sdk as sdk
from fake_headset import frame, orvik_pb2

pb2 = orvik_pb2()
_n = iter(range(10**6))


def new_id(tag):
    return f"mock-{tag}-{next(_n)}"


def run(make):
    async def main():
        return await make()
    return asyncio.run(main())


def decode_response(data: bytes):
    assert data[:7] == b"MRVN\x02\x20\x01"
    assert data[9] == 1 and data[10] == 0  # from the headset to the application
    length = int.from_bytes(data[7:9], "little")
    assert len(data) == 12 + length + 2
    return pb2.OrvikResp.FromString(bytes(data[12:12 + length]))


def request_frame(**fields):
    req = pb2.OrvikReq(**fields)
    return frame(req.SerializeToString(), 0, 1)


@pytest.fixture
def mock_transport():
    sdk.setup_mock_transport()
    yield
    sdk.setup_mock_transport()


@pytest.mark.parametrize("make, expected", [
    (lambda d: sdk.get_device_info(d), {"serial_number": "SN123456789"}),
    (lambda d: sdk.get_runtime_info(d), {"boot_time": 1767775445, "uptime_ms": 3600000}),
    (lambda d: sdk.get_sensor_config(d), {
        "eeg_config": {"eeg_subscription": True, "filter": 1},
        "imu_config": {"acc_subscription": True, "gyro_subscription": True, "sample_rate": 100},
    }),
    (lambda d: sdk.set_eeg_config(d, True, 2), True),
    (lambda d: sdk.sync_time(d), True),
    (lambda d: sdk.factory_reset(d), True),
    (lambda d: sdk.get_product_id(d), None),  # answered generically: no product_id member
    (lambda d: sdk.abort_ota(d), ()),
])
def test_device_commands_resolve_with_mock_answers(mock_transport, make, expected):
    dev = new_id("cmd")
    t0 = time.monotonic()
    assert run(lambda: make(dev)) == expected
    assert time.monotonic() - t0 < 1.5  # answered, not timed out


def test_mock_transport_logs_its_steps(mock_transport, caplog):
    caplog.set_level(logging.DEBUG, logger="orvik_sdk.python.testing")
    dev = new_id("logs")
    assert run(lambda: sdk.get_device_info(dev)) == {"serial_number": "SN123456789"}
    messages = [r.getMessage() for r in caplog.records if r.name == "orvik_sdk.python.testing"]
    assert any(m.startswith(f"Mock transport: write callback triggered, device={dev}, data_len=") for m in messages)
    assert any(m.startswith(f"Mock transport: injecting response for device={dev}, response_len=") for m in messages)
    assert "Mock transport: response injected" in messages


def test_generate_mock_response_answers_a_device_info_request():
    out = sdk.generate_mock_response(request_frame(msg_id=7, get_device_info=True))
    resp = decode_response(out)
    assert resp.msg_id == 7
    assert resp.device_info.serial_number == "SN123456789"


@pytest.mark.parametrize("wrap", [bytes, bytearray, list])
def test_generate_mock_response_accepts_byte_sequences(wrap):
    out = sdk.generate_mock_response(wrap(request_frame(msg_id=9, get_runtime_info=True)))
    assert decode_response(out).runtime_info.uptime_ms == 3600000


@pytest.mark.parametrize("data, expected", [
    (bytes(13), None),
    (frame(pb2.OrvikResp(msg_id=3).SerializeToString(), 1, 0), None),  # a response, not a request
])
def test_generate_mock_response_answers_nothing(data, expected):
    assert sdk.generate_mock_response(data) is expected


def test_generate_mock_response_refuses_text():
    with pytest.raises(TypeError):
        sdk.generate_mock_response("MRVN")


@pytest.mark.parametrize("data, check", [
    (lambda: sdk.build_mock_generic_response(2),
     lambda r: (r.msg_id, r.err_code, r.HasField("device_info")) == (2, 0, False)),
    (lambda: sdk.build_mock_device_info_response(4294967295, "SN-Ω"),
     lambda r: (r.msg_id, r.device_info.serial_number, r.device_info.eeg_electrode_topology) == (4294967295, "SN-Ω", 0)),
    (lambda: sdk.create_mock_device_event(123456, 99),
     lambda r: (r.msg_id, r.device_event.timestamp, r.device_event.type) == (0, 123456, 99)),
    (lambda: sdk.create_mock_device_event(0, -5),
     lambda r: r.device_event.type == -5),
])
def test_built_frames_decode(data, check):
    assert check(decode_response(data()))


@pytest.mark.parametrize("call", [
    lambda: sdk.build_mock_generic_response(-1),
    lambda: sdk.build_mock_generic_response(2**32),
    lambda: sdk.create_mock_device_event(0, 2**31),
])
def test_out_of_range_integers_overflow(call):
    with pytest.raises(OverflowError):
        call()


def test_get_mock_dfu_state_is_a_fixed_summary():
    first = sdk.get_mock_dfu_state()
    assert first == {"firmware_size": 0, "received_size": 0, "state": "Unknown"}
    first["state"] = "changed"
    assert sdk.get_mock_dfu_state() == {"firmware_size": 0, "received_size": 0, "state": "Unknown"}


class Answerer:
    """A test write callback that answers each request with a built mock frame."""

    def __init__(self, build):
        self.build = build
        self.calls = []

    def __call__(self, device_id, data):
        self.calls.append((device_id, type(data)))
        req = pb2.OrvikReq.FromString(data[12:-2])
        sdk.feed_received_data(device_id, self.build(req.msg_id))
        return "ignored"


@pytest.mark.parametrize("build, make, expected", [
    (lambda mid: sdk.build_mock_generic_response(mid), lambda d: sdk.set_game_mode(d, True), True),
    (lambda mid: sdk.build_mock_device_info_response(mid, "SN-TEST"), lambda d: sdk.get_device_info(d),
     {"serial_number": "SN-TEST"}),
    # An answer with another msg_id completes nothing: the command times out.
    (lambda mid: sdk.build_mock_generic_response(mid + 1000), lambda d: sdk.set_game_mode(d, True), False),
])
def test_set_write_callback_frames_reach_the_callback_and_answers_complete(build, make, expected):
    answerer = Answerer(build)
    sdk.set_write_callback(answerer)
    try:
        dev = new_id("wcb")
        assert run(lambda: make(dev)) == expected
        assert answerer.calls == [(dev, bytes)]
    finally:
        sdk.setup_mock_transport()


def boom(device_id, data):
    raise ValueError("write failed")


@pytest.mark.parametrize("callback, text", [
    (None, "Error calling write_callback: TypeError: 'NoneType' object is not callable"),
    (boom, "Error calling write_callback: ValueError: write failed"),
])
def test_failing_write_callback_is_logged_and_the_command_times_out(caplog, callback, text):
    caplog.set_level(logging.ERROR, logger="orvik_sdk.python.testing")
    sdk.set_write_callback(callback)
    try:
        assert run(lambda: sdk.set_game_mode(new_id("fail"), True)) is False
        errors = [r.getMessage() for r in caplog.records if r.name == "orvik_sdk.python.testing"]
        assert errors == [text]
    finally:
        sdk.setup_mock_transport()


def test_mock_dfu_transport_leaves_device_commands_unanswered():
    sdk.setup_mock_dfu_transport()
    try:
        t0 = time.monotonic()
        assert run(lambda: sdk.get_device_info(new_id("dfu-cmd"))) is None
        assert time.monotonic() - t0 >= 1.9
    finally:
        sdk.setup_mock_transport()
