"""Every device command through the callback transport, against a fake headset that speaks
the wire protocol: the request each one sends and the value each one resolves to."""
import asyncio
import logging
import time

import pytest

import orvik_sdk as sdk
from fake_headset import FakeHeadset, orvik_pb2, response_frame

pb2 = orvik_pb2()
_ids = iter(range(10**6))


def new_id(tag):
    return f"cmd-{tag}-{next(_ids)}"


def run(make):
    """Runs `make()` (an awaitable factory) inside a fresh event loop: commands need a running loop."""
    async def main():
        return await make()
    return asyncio.run(main())


def ask(call, answer=None):
    """Runs one command against a fresh headset; returns (result, the one request received)."""
    dev = new_id("one")
    headset = FakeHeadset(sdk, dev, answer=answer)
    try:
        result = run(lambda: call(dev))
        assert headset.errors == []
        assert len(headset.requests) == 1
        return result, headset.requests[0]
    finally:
        headset.close()


def resp(req, err_code=0, **members):
    r = pb2.OrvikResp(msg_id=req.msg_id, err_code=err_code)
    for name, value in members.items():
        field = getattr(r, name)
        if isinstance(value, list):
            field.extend(value)
        else:
            field.CopyFrom(value)
    return r


def set_fields(req):
    return [f.name for f, _ in req.message.ListFields()]


# ---------------------------------------------------------------------------------------------
# Queries: the flag each one sets and the shape of its result


QUERIES = [
    ("get_device_info", sdk.get_device_info, {"device_info": pb2.DeviceInfo(serial_number="SN-0042", eeg_electrode_topology=2)},
     {"serial_number": "SN-0042"}),
    ("get_device_info", sdk.get_device_info, {"device_info": pb2.DeviceInfo()}, {"serial_number": ""}),
    ("get_runtime_info", sdk.get_runtime_info, {"runtime_info": pb2.RuntimeInfo(boot_time=2**40 + 1, uptime_ms=2**63)},
     {"boot_time": 2**40 + 1, "uptime_ms": 2**63}),
    ("get_software_version", sdk.get_software_version, {"software_version": pb2.SoftwareVersionResp(version=b"\x01\x02\x03")},
     {"version": b"\x01\x02\x03"}),
    ("get_product_id", sdk.get_product_id, {"product_id": pb2.ProductIdResp(product_id=0)}, 0),
    ("get_product_id", sdk.get_product_id, {"product_id": pb2.ProductIdResp(product_id=4294967295)}, 4294967295),
    ("get_color_id", sdk.get_color_id, {"color_id": pb2.ColorIdResp(color_id=b"\x07\x00\x08")}, b"\x07\x00\x08"),
    ("get_headset_status", sdk.get_headset_status, {"headset_status": pb2.HeadsetStatusResp()},
     {"battery": 0, "anc_mode": 0, "anc_level": 0, "eq_mode": 0, "game_mode": False, "hires_audio": False,
      "prompt_language": 0}),
    ("get_headset_status", sdk.get_headset_status,
     {"headset_status": pb2.HeadsetStatusResp(battery=80, anc_mode=1, anc_level=11, eq_mode=3, game_mode=True,
                                              hires_audio=True, prompt_language=4294967295, ring=True)},
     {"battery": 80, "anc_mode": 1, "anc_level": 11, "eq_mode": 3, "game_mode": True, "hires_audio": True,
      "prompt_language": 4294967295}),
    ("get_battery_event", sdk.get_battery_event, {"battery_event": pb2.BatteryEvent(battery=87)}, {"battery": 87}),
    ("get_connected_devices", sdk.get_connected_devices,
     {"connected_device": pb2.ConnectedDeviceResp(phone_connected=True, active_host=2, active_host_mode=-3)},
     {"phone_connected": True, "car_connected": False, "active_host": 2, "active_host_mode": -3}),
    ("get_device_event_history", sdk.get_device_event_history,
     {"device_event_history": [pb2.DeviceEvent(timestamp=3, type=1), pb2.DeviceEvent(timestamp=1, type=99),
                               pb2.DeviceEvent(timestamp=4294967295, type=-1)]},
     [{"timestamp": 3, "type": 1}, {"timestamp": 1, "type": 99}, {"timestamp": 4294967295, "type": -1}]),
    ("get_device_event_history", sdk.get_device_event_history, {}, []),
    ("get_sensor_config", sdk.get_sensor_config,
     {"sensor_config": pb2.SensorConfig(imu_config=pb2.ImuConfig(acc_subscription=True, sample_rate=100))},
     {"imu_config": {"acc_subscription": True, "gyro_subscription": False, "sample_rate": 100}}),
    ("get_sensor_config", sdk.get_sensor_config,
     {"sensor_config": pb2.SensorConfig(eeg_config=pb2.EegConfig(eeg_subscription=True, sample_rate=256, filter=4),
                                        imu_config=pb2.ImuConfig(gyro_subscription=True),
                                        ppg_config=pb2.PpgConfig(ppg_mode=14, ppg_rate=2))},
     {"eeg_config": {"eeg_subscription": True, "filter": 4},
      "imu_config": {"acc_subscription": False, "gyro_subscription": True, "sample_rate": 0},
      "ppg_config": {"ppg_mode": 14, "ppg_rate": 2}}),
    ("get_sensor_config", sdk.get_sensor_config, {"sensor_config": pb2.SensorConfig()}, {}),
]


@pytest.mark.parametrize("flag, command, members, expected", QUERIES,
                         ids=[f"{q[0]}-{i}" for i, q in enumerate(QUERIES)])
def test_query_sends_its_flag_and_shapes_the_answer(flag, command, members, expected):
    # err_code 3 on purpose: queries read their member, never the error code.
    result, req = ask(command, answer=lambda r: resp(r, err_code=3, **members))
    assert set_fields(req) == ["msg_id", flag]
    assert getattr(req.message, flag) is True
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)  # keys in the documented order


@pytest.mark.parametrize("command", [sdk.get_device_info, sdk.get_runtime_info, sdk.get_software_version,
                                     sdk.get_product_id, sdk.get_color_id, sdk.get_headset_status,
                                     sdk.get_battery_event, sdk.get_connected_devices, sdk.get_sensor_config])
def test_query_answered_without_its_member_resolves_to_none(command):
    result, _ = ask(command, answer=lambda r: resp(r, err_code=0))
    assert result is None


# ---------------------------------------------------------------------------------------------
# Settings: the exact member bytes after msg_id, and True for any answer


def key(**kw):
    return sdk.KeyConfig(**kw)


SETTINGS = [
    # audio settings
    (lambda d: sdk.set_anc_setting(d, 2, None), "ba01020802"),
    (lambda d: sdk.set_anc_setting(d, 2, 11), "ba0104080210" "0b"),
    (lambda d: sdk.set_anc_setting(d, 257, 11), "ba0102100b"),
    (lambda d: sdk.set_anc_setting(d, 1, 9), "ba01020801"),
    (lambda d: sdk.set_anc_setting(d, 1, 0), "ba01020801"),
    (lambda d: sdk.set_anc_setting(d, -1, 12), "ba0102100c"),
    (lambda d: sdk.set_wear_detection(d, 3), "a20100"),
    (lambda d: sdk.set_wear_detection(d, 1), "a201020801"),
    (lambda d: sdk.set_wear_detection(d, sdk.WearDetectionMode.PauseResume.int_value), "a201020801"),
    (lambda d: sdk.set_wear_detection(d, 258), "a20100"),
    (lambda d: sdk.set_volume_up_long_press(d, 2), "aa0100"),
    (lambda d: sdk.set_volume_up_long_press(d, 4), "aa01020804"),
    (lambda d: sdk.set_volume_down_long_press(d, 5), "b201020805"),
    (lambda d: sdk.set_eq_setting(d, 0), "7200"),
    (lambda d: sdk.set_eq_setting(d, 4294967295), "720608ffffffff0f"),
    (lambda d: sdk.set_key_setting(d, key(single_tap=1, double_tap=4, triple_tap=0, slide_mode=2), None),
     "7a080a060801100420" "02"),
    (lambda d: sdk.set_key_setting(d, None, None), "7a00"),
    (lambda d: sdk.set_key_setting(d, None, key(single_tap=3)), "7a00"),
    # a value above 2**31 - 1 travels as the negative int32 with the same 32 bits
    (lambda d: sdk.set_key_setting(d, key(single_tap=4294967295), None), "7a0d0a0b08ffffffffffffffffff01"),
    (lambda d: sdk.set_prompt_language(d, 3), "82010208" "03"),
    (lambda d: sdk.set_game_mode(d, True), "ca01020801"),
    (lambda d: sdk.set_game_mode(d, False), "ca0100"),
    (lambda d: sdk.set_spatial_audio(d, True), "9a01020801"),
    (lambda d: sdk.set_hires_audio(d, False), "d20100"),
    (lambda d: sdk.set_dual_connect(d, True), ""),
    (lambda d: sdk.find_headset(d, True, False), "da01020801"),
    (lambda d: sdk.find_headset(d, False, True), "da0100"),
    # host arbitration
    (lambda d: sdk.active_host_event_ack(d, 7), "8202020807"),
    # sensor and system commands
    (lambda d: sdk.set_debug_enabled(d, False), ""),
    (lambda d: sdk.set_debug_enabled(d, True), "980601"),
    (lambda d: sdk.factory_reset(d), "900101"),
]


@pytest.mark.parametrize("call, member_hex", SETTINGS)
def test_setting_sends_its_member_and_resolves_true_on_any_answer(call, member_hex):
    result, req = ask(call, answer=lambda r: resp(r, err_code=6))
    assert req.member_bytes.hex() == member_hex
    assert result is True


def sensor(**parts):
    return pb2.OrvikReq(sensor_config=pb2.SensorConfig(**parts))


SENSOR = [
    (lambda d: sdk.set_eeg_config(d, True, None), sensor(eeg_config=pb2.EegConfig(eeg_subscription=True, sample_rate=256))),
    *[(lambda d, f=f: sdk.set_eeg_config(d, False, f),
       sensor(eeg_config=pb2.EegConfig(sample_rate=256, filter=sent)))
      for f, sent in [(1, 1), (2, 2), (4, 4), (3, 0), (5, 0), (7, 0), (257, 1), (260, 4), (4294967295, 0)]],
    (lambda d: sdk.set_imu_config(d, True, True, 100),
     sensor(imu_config=pb2.ImuConfig(acc_subscription=True, gyro_subscription=True, sample_rate=100))),
    *[(lambda d, r=r: sdk.set_imu_config(d, True, False, r),
       sensor(imu_config=pb2.ImuConfig(acc_subscription=True, sample_rate=sent)))
      for r, sent in [(30, 0), (1, 0), (None, 0), (0, 0), (800, 800), (25, 25), (-25, 0)]],
    (lambda d: sdk.set_ppg_config(d, 14, 2), sensor(ppg_config=pb2.PpgConfig(ppg_mode=14, ppg_rate=2))),
    *[(lambda d, r=r: sdk.set_ppg_config(d, 4294967295, r),
       sensor(ppg_config=pb2.PpgConfig(ppg_mode=4294967295, ppg_rate=sent)))
      for r, sent in [(1, 0), (5, 0), (None, 0), (3, 3), (4, 4)]],
]


@pytest.mark.parametrize("call, expected", SENSOR)
def test_sensor_command_fills_exactly_one_part_with_mapped_values(call, expected):
    result, req = ask(call)
    expected.msg_id = req.msg_id
    assert req.message == expected
    assert result is True


def test_sync_time_sends_the_wall_clock_in_milliseconds():
    before = int(time.time() * 1000)
    result, req = ask(sdk.sync_time)
    after = int(time.time() * 1000)
    assert set_fields(req) == ["msg_id", "sync_timestamp_ms"]
    assert before <= req.message.sync_timestamp_ms <= after
    assert result is True


# ---------------------------------------------------------------------------------------------
# Host arbitration: requests and result maps


@pytest.mark.parametrize("call, member_hex", [
    (lambda d: sdk.announce_identity(d, 1), "f201020801"),
    (lambda d: sdk.announce_identity(d, 2, app_id="ab"), "f20106080212026162"),
    (lambda d: sdk.announce_identity(d, 2, "ab", None), "f20106080212026162"),
    (lambda d: sdk.announce_identity(d, 7, "", ""), "f201020807"),
    (lambda d: sdk.announce_identity(d, 1, app_version="1.2"), "f2010708011a03312e32"),
    (lambda d: sdk.request_owner(d), "fa01020801"),
    (lambda d: sdk.start_takeover(d), "fa01020802"),
    (lambda d: sdk.stop_takeover(d), "fa01020803"),
    (lambda d: sdk.takeover_heartbeat(d), "fa01020804"),
])
def test_host_command_request_bytes(call, member_hex):
    _, req = ask(call)
    assert req.member_bytes.hex() == member_hex


@pytest.mark.parametrize("members, err_code, expected", [
    ({}, 0, {"err_code": 0, "error": 0, "active_host_failure_reason": 0}),
    ({"active_host_control": pb2.ActiveHostControlResp(failure_reason=3)}, 12,
     {"err_code": 12, "error": 12, "active_host_failure_reason": 3}),
    ({"active_host_control": pb2.ActiveHostControlResp()}, 0,
     {"err_code": 0, "error": 0, "active_host_failure_reason": 0}),
    ({"connected_device": pb2.ConnectedDeviceResp(phone_connected=True, car_connected=False, active_host=1,
                                                  active_host_mode=2)}, -1,
     {"err_code": -1, "error": -1, "active_host_failure_reason": 0, "phone_connected": 1, "car_connected": 0,
      "active_host": 1, "active_host_mode": 2}),
])
@pytest.mark.parametrize("command", [sdk.request_owner, sdk.start_takeover, sdk.stop_takeover,
                                     sdk.takeover_heartbeat, lambda d: sdk.announce_identity(d, 1)])
def test_host_result_map(command, members, err_code, expected):
    result, _ = ask(command, answer=lambda r: resp(r, err_code=err_code, **members))
    assert result == expected
    assert all(type(v) is int for v in result.values())


# ---------------------------------------------------------------------------------------------
# Concurrency and ids


def test_commands_awaited_together_on_one_device_get_distinct_ids_and_their_own_answers():
    dev = new_id("together")
    # Each answer carries a product id derived from the request's msg_id.
    headset = FakeHeadset(sdk, dev, answer=lambda r: resp(r, product_id=pb2.ProductIdResp(product_id=r.msg_id * 10)),
                          delay_ms=(0.5, 6.0))
    try:
        async def main():
            return await asyncio.gather(*[sdk.get_product_id(dev) for _ in range(40)])
        results = run(main)
        ids = [r.msg_id for r in headset.requests]
        assert len(set(ids)) == 40
        assert sorted(results) == sorted(i * 10 for i in ids)

        async def two():
            return await asyncio.gather(sdk.factory_reset(dev), sdk.factory_reset(dev))
        assert run(two) == [True, True]
        a, b = headset.requests[-2:]
        assert abs(a.msg_id - b.msg_id) == 1  # consecutive when nothing else sends in between
    finally:
        headset.close()


def test_many_devices_concurrently():
    headsets = [FakeHeadset(sdk, new_id("many")) for _ in range(5)]
    try:
        async def main():
            return await asyncio.gather(*[sdk.set_game_mode(h.device_id, True) for h in headsets for _ in range(20)])
        assert run(main) == [True] * 100
        assert all(len(h.requests) == 20 for h in headsets)
    finally:
        for h in headsets:
            h.close()


# ---------------------------------------------------------------------------------------------
# No answer, failing write functions, no transport


def test_silent_headset_raising_write_and_no_transport(caplog):
    caplog.set_level(logging.DEBUG, logger="orvik_sdk")
    silent = FakeHeadset(sdk, new_id("silent"), answer=lambda r: None)
    failing = new_id("raising")

    def raising_write(device_id, chunk):
        raise ValueError("boom")

    sdk.create_callback_transport(failing, raising_write)
    nowhere = new_id("nowhere")
    try:
        async def main():
            t0 = time.monotonic()
            no_transport = await sdk.get_product_id(nowhere)  # fails at once, no time-out
            quick = time.monotonic() - t0
            results = await asyncio.gather(
                sdk.get_product_id(silent.device_id), sdk.set_game_mode(silent.device_id, True),
                sdk.request_owner(silent.device_id), sdk.active_host_event_ack(silent.device_id, 1),
                sdk.get_device_event_history(silent.device_id), sdk.set_spatial_audio(failing, True))
            return no_transport, quick, results, time.monotonic() - t0
        no_transport, quick, results, elapsed = run(main)
        assert no_transport is None and quick < 1.0
        assert results == [None, False, None, False, None, False]
        assert 1.95 <= elapsed < 3.5
        messages = [r.getMessage() for r in caplog.records]
        assert ("Failed to send command: No write callback and no central adapter — cannot send to " + nowhere) in messages
        assert "CallbackTransport write_fn error: ValueError: boom" in messages
        timeouts = [m for m in messages if m.startswith(f"⏰ send_and_wait timeout: device_id={silent.device_id},")]
        assert len(timeouts) == 5 and all(m.endswith("timeout=2000ms") for m in timeouts)

        # A late answer finds no waiter: the pending map of the device is empty again.
        late_id = silent.requests[0].msg_id
        caplog.clear()
        sdk.feed_received_data(silent.device_id, response_frame(pb2.OrvikResp(msg_id=late_id)))
        assert (f"⚠ RR: received response msg_id={late_id} but no waiter found. Waiting keys: [], "
                f"device_id={silent.device_id}") in [r.getMessage() for r in caplog.records]
    finally:
        silent.close()
        sdk.destroy_callback_transport(failing)
        sdk.destroy_callback_transport(nowhere)


# ---------------------------------------------------------------------------------------------
# KeyConfig, the record the key-setting command reads


def test_key_config_values_conversions_and_repr():
    k = sdk.KeyConfig()
    assert repr(k) == "KeyConfig(single_tap=0, double_tap=0, triple_tap=0, slide_mode=0)"
    assert repr(sdk.KeyConfig(double_tap=3)) == "KeyConfig(single_tap=0, double_tap=3, triple_tap=0, slide_mode=0)"
    k = sdk.KeyConfig(1, 2, 3, slide_mode=4294967295)
    assert (k.single_tap, k.double_tap, k.triple_tap, k.slide_mode) == (1, 2, 3, 4294967295)
    k.triple_tap = 7
    assert k.triple_tap == 7
    for bad, exc in [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError), (1.5, TypeError)]:
        with pytest.raises(exc):
            k.triple_tap = bad
        assert k.triple_tap == 7  # unchanged after a refused assignment
        with pytest.raises(exc):
            sdk.KeyConfig(single_tap=bad)


def test_key_setting_reads_the_key_config_once_at_the_call():
    dev = new_id("keyonce")
    headset = FakeHeadset(sdk, dev, delay_ms=(5, 10))
    try:
        k = sdk.KeyConfig(single_tap=1, double_tap=4, triple_tap=0, slide_mode=2)

        async def main():
            fut = sdk.set_key_setting(dev, k, None)
            k.single_tap = 6  # changed after the call: not what is sent
            return await fut
        assert run(main) is True
        assert headset.requests[0].member_bytes.hex() == "7a080a060801100420" "02"
    finally:
        headset.close()
