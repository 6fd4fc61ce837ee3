"""Sensor packets from a headset feed the analytics: EEG into the engine, PPG HRV into stress."""
import math
import threading

import pytest

import orvik_sdk as sdk
from fake_headset import orvik_pb2, response_frame

pb2 = orvik_pb2()
_n = iter(range(10**6))


@pytest.fixture
def engine():
    def reset():
        sdk.algo_initialize()
        sdk.algo_shutdown()
        sdk.set_meditation_callback(None)
        sdk.set_stress_callback(None)

    reset()
    sdk.algo_initialize()
    devices = []
    yield devices
    reset()
    for d in devices:
        sdk.destroy_callback_transport(d)


def new_device(devices):
    dev = f"analytics-{next(_n)}"
    sdk.create_callback_transport(dev, lambda _id, _chunk: None)
    devices.append(dev)
    return dev


def packet(n):
    out = []
    for s in range(32):
        t = (n * 32 + s) / 256.0
        for c in range(7):
            out.append(20.0 * math.sin(2 * math.pi * 10 * t + c) + 5.0 * math.sin(2 * math.pi * 22 * t) + c)
    return out


class Calls:
    def __init__(self, device_id):
        self.device_id, self.calls, self.cv = device_id, [], threading.Condition()

    def __call__(self, device_id, *args):
        if device_id == self.device_id:
            with self.cv:
                self.calls.append(args)
                self.cv.notify_all()

    def wait(self, n, timeout=20.0):
        with self.cv:
            assert self.cv.wait_for(lambda: len(self.calls) >= n, timeout), f"{len(self.calls)} of {n}"
            return list(self.calls)


def test_fed_eeg_frames_give_the_scores_of_a_direct_feed(engine):
    over_the_wire, direct = new_device(engine), f"analytics-direct-{next(_n)}"
    wire_calls, direct_calls = Calls(over_the_wire), Calls(direct)
    sdk.set_meditation_callback(lambda dev, *a: (wire_calls if dev == over_the_wire else direct_calls)(dev, *a))
    for n in range(56):
        eeg = pb2.EegData(seq_num=n * 32, sample_rate_hz=256, eeg_voltages=packet(n))
        sdk.feed_received_data(over_the_wire, response_frame(pb2.OrvikResp(sensor_data=pb2.SensorData(eeg_data=eeg))))
        sdk.eeg_engine_feed_data(direct, packet(n), 7, None, 256, n * 32, 0, 0)
    assert len(direct_calls.calls) == 3  # windows due after packets 40, 48 and 56
    got = wire_calls.wait(3)
    assert got == pytest.approx(direct_calls.calls, rel=1e-6)


def test_ppg_hrv_reports_produce_stress_scores(engine):
    dev = new_device(engine)
    stress = Calls(dev)
    sdk.set_stress_callback(stress)
    # Confidence below the engine's minimum: not counted.
    for s in range(5):
        report = pb2.PpgReport(hrv=pb2.HrvResult(rr_intervals=[800], confidence=10))
        sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(
            sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=s, report=report)))))
    for s in range(5, 50):
        rr = 800 + (15 if s % 2 else -15)
        report = pb2.PpgReport(hrv=pb2.HrvResult(rr_intervals=[rr], confidence=90))
        sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(
            sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=s, report=report)))))
    # The ring of 40 intervals fills with report 44; every accepted report after it scores.
    calls = stress.wait(6)
    assert len(calls) == 6
    assert all(isinstance(v, float) and 0.0 <= v <= 100.0 for (v,) in calls)
    assert calls[0] == pytest.approx(calls[-1])  # the same alternating intervals throughout
    assert sdk.get_ppg_loss_stats(dev)["total_received"] == 50
