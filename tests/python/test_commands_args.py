"""Device commands refuse bad arguments at the call: nothing is sent, no device state appears."""
import asyncio
import logging

import pytest

import orvik_sdk as sdk
from fake_headset import FakeHeadset

DEV = "args-device"

BAD = [
    (lambda: sdk.get_device_info(), TypeError, "get_device_info() missing 1 required positional argument: 'device_id'"),
    (lambda: sdk.get_device_info(device_id=5), TypeError, "argument 'device_id': "),
    (lambda: sdk.set_eeg_config(DEV, 1, None), TypeError, "argument 'enabled': "),
    (lambda: sdk.set_eeg_config(DEV, True, 4294967296), OverflowError, ""),
    (lambda: sdk.set_eeg_config(DEV, True, sdk.EegFt.EegFilter50hz), TypeError, "argument 'eeg_filter': "),
    (lambda: sdk.set_imu_config(DEV, True, True, sdk.ImuSr.ImuSampleRate100hz), TypeError, "argument 'sample_rate': "),
    (lambda: sdk.set_imu_config(DEV, True, True), TypeError, "missing 1 required positional argument: 'sample_rate'"),
    (lambda: sdk.set_ppg_config(DEV, -1, 2), OverflowError, ""),
    (lambda: sdk.set_game_mode(DEV, 1), TypeError, "argument 'enabled': "),
    (lambda: sdk.set_eq_setting(DEV, -1), OverflowError, ""),
    (lambda: sdk.set_anc_setting(DEV, 1), TypeError, "set_anc_setting() missing 1 required positional argument: 'level'"),
    (lambda: sdk.set_anc_setting(DEV, 2**31, None), OverflowError, ""),
    (lambda: sdk.set_key_setting(DEV, None), TypeError, "missing 1 required positional argument: 'right_ear'"),
    (lambda: sdk.set_key_setting(DEV, None, 3), TypeError, "argument 'right_ear': 'int' object is not an instance of 'KeyConfig'"),
    (lambda: sdk.set_key_setting(DEV, "x", None), TypeError, "argument 'left_ear': "),
    (lambda: sdk.find_headset(DEV, True, 0), TypeError, "argument 'right_ring': "),
    (lambda: sdk.set_wear_detection(DEV, sdk.WearDetectionMode.PauseResume), TypeError, "argument 'mode': "),
    (lambda: sdk.announce_identity(DEV, 1, app_id=5), TypeError, "argument 'app_id': "),
    (lambda: sdk.announce_identity(DEV), TypeError, "missing 1 required positional argument: 'role'"),
    (lambda: sdk.active_host_event_ack(DEV, -1), OverflowError, ""),
    (lambda: sdk.request_owner(DEV, 1), TypeError, "request_owner() takes 1 positional arguments but 2 were given"),
    (lambda: sdk.factory_reset(DEV, extra=1), TypeError, "factory_reset() got an unexpected keyword argument 'extra'"),
    (lambda: sdk.sync_time(None), TypeError, "argument 'device_id': "),
]


@pytest.mark.parametrize("call, exc, text", BAD)
def test_bad_arguments_raise_at_the_call_and_send_nothing(call, exc, text, caplog):
    caplog.set_level(logging.DEBUG, logger="orvik_sdk")

    async def main():
        with pytest.raises(exc) as e:
            call()
        return str(e.value)
    message = asyncio.run(main())
    assert text in message
    logged = [r.getMessage() for r in caplog.records]
    assert not [m for m in logged if m.startswith("app_to_mcu") or m.startswith("Created new device state")]
    assert sdk.get_device_short_name(DEV) == "EVICE"  # no stored name: the device was never created


def test_without_a_running_loop_a_command_raises_and_sends_nothing():
    headset = FakeHeadset(sdk, "args-noloop")
    try:
        with pytest.raises(RuntimeError):
            sdk.factory_reset("args-noloop")
        assert headset.chunks == []
    finally:
        headset.close()


def test_a_cancelled_command_stays_cancelled():
    headset = FakeHeadset(sdk, "args-cancel", delay_ms=(50, 60))

    async def main():
        fut = sdk.get_product_id("args-cancel")
        await asyncio.sleep(0.005)
        fut.cancel()
        await asyncio.sleep(0.2)  # the answer arrives meanwhile
        return fut
    try:
        fut = asyncio.run(main())
        assert fut.cancelled()
        assert len(headset.requests) == 1
    finally:
        headset.close()
