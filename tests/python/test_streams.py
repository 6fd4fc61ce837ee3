"""Sensor packets and events from a headset reach the application's callbacks.

Frames are written with python3-protobuf over proto/orvik.proto and fed in through the
callback transport, as an application that owns its BLE link does.
"""
import pytest
pytest.importorskip("numpy", reason="needs numpy, installed for Debian's Python 3.11 only")
import logging
import struct
import threading
import time

import numpy as np
import pytest

import orvik_sdk as sdk
from fake_headset import orvik_pb2, response_frame

pb2 = orvik_pb2()
_n = iter(range(10**6))
CALLBACKS_LOGGER = "orvik_sdk.python.callbacks"
SETTERS = [
    sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_ppg_data_callback,
    sdk.set_device_event_callback, sdk.set_audio_event_callback, sdk.set_host_event_callback,
]


class Sink:
    """Collects the calls a callback receives for one device, on whatever thread they come."""

    def __init__(self, device_id):
        self.device_id = device_id
        self.calls = []
        self.threads = set()
        self._cv = threading.Condition()

    def __call__(self, device_id, *args):
        if device_id != self.device_id:
            return
        with self._cv:
            self.calls.append(args)
            self.threads.add(threading.get_ident())
            self._cv.notify_all()

    def wait(self, n, timeout=10.0):
        with self._cv:
            assert self._cv.wait_for(lambda: len(self.calls) >= n, timeout), f"{len(self.calls)} of {n} calls"
            return list(self.calls)


@pytest.fixture
def dev():
    device_id = f"streams-{next(_n)}"
    sdk.create_callback_transport(device_id, lambda _id, _chunk: None)
    yield device_id
    for setter in SETTERS:
        setter(None)
    sdk.destroy_callback_transport(device_id)


def feed(dev, **members):
    sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(**members)))


def eeg_packet(seq, voltages, status=None, rate=256, ts=0, flt=0):
    eeg = pb2.EegData(seq_num=seq, timestamp_ms=ts, sample_rate_hz=rate, filter=flt, eeg_voltages=voltages)
    if status is not None:
        eeg.electrode_status.CopyFrom(status)
    return pb2.SensorData(eeg_data=eeg)


def wait_for_log(caplog, text, timeout=10.0):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        hits = [r for r in caplog.records if r.getMessage() == text]
        if hits:
            return hits
        time.sleep(0.005)
    raise AssertionError(f"not logged: {text!r}; got {[r.getMessage() for r in caplog.records]}")


# ---- EEG ---------------------------------------------------------------------------------------

def test_eeg_packet_arrives_as_eeg_data_with_channel_status(dev):
    sink = Sink(dev)
    sdk.set_eeg_data_callback(sink)
    E = pb2.EegElectrodeStatus
    status = pb2.EegElectrodeStatusSet(
        m1=E(impedance=1000.5, aclq_state=1), t3=E(impedance=2000, aclq_state=2), a1=E(impedance=3000, aclq_state=3, lead_off=True),
        m2=E(impedance=4000, aclq_state=7), t4=E(impedance=5000), ref2=E(impedance=7000, aclq_state=2),
        ref1=E(impedance=9999, aclq_state=3, lead_off=True))  # a2 missing; ref1 carries no channel
    voltages = np.arange(224, dtype=np.float32) * np.float32(0.25) - np.float32(3.0)
    feed(dev, sensor_data=eeg_packet(64, voltages.tolist(), status, ts=8000, flt=5))
    (data,), = sink.wait(1)
    assert isinstance(data, sdk.EEGData)
    assert (data.seq_num, data.timestamp_ms, data.sample_rate_hz, data.filter) == (64, 8000, 256, 5)
    assert data.eeg_voltages == voltages.tolist()
    st = data.channel_status
    CQ = type(st[0].quality)  # ContactQuality, reachable only through the objects it hands out
    assert CQ.__name__ == "ContactQuality"
    assert {CQ.Good: "g"}[1] == "g" and hash(CQ.Off) == hash(3)  # hashable like the ints it equals
    assert [(s.impedance, s.quality, s.leadoff) for s in st] == [
        (1000.5, CQ.Good, False), (2000.0, CQ.Poor, False), (3000.0, CQ.Off, True),
        (4000.0, CQ.Unknown, False), (5000.0, CQ.Unknown, False), (0.0, CQ.Unknown, True), (7000.0, CQ.Poor, False)]
    assert [int(s.quality) for s in st] == [1, 2, 3, 0, 0, 0, 2]
    assert st[0].quality is CQ.Good
    assert type(st[0]).__name__ == "ChannelStatus" and not hasattr(sdk, "ChannelStatus")
    assert not hasattr(sdk, "ContactQuality")
    assert data.channel_status is not data.channel_status  # new objects on every access
    assert data.reference_degradation_level == 1  # reference channel Poor
    assert repr(data) == "EEGData(seq_num=64, timestamp_ms=8000, sample_rate_hz=256, filter=5, num_voltages=224)"


def test_packet_without_electrode_status_has_no_channel_status(dev):
    sink = Sink(dev)
    sdk.set_eeg_data_callback(sink)
    feed(dev, sensor_data=eeg_packet(0, [1.0] * 14))
    (data,), = sink.wait(1)
    assert data.channel_status == []
    assert data.reference_degradation_level == 0
    assert data.to_linked_ear_avg() == [1.0 - 0.5] * 12


def linked_ear_packet(ref_values, ref_status):
    status = pb2.EegElectrodeStatusSet(**{n: pb2.EegElectrodeStatus(aclq_state=1) for n in ("m1", "t3", "a1", "m2", "t4", "a2")})
    status.ref2.CopyFrom(ref_status)
    voltages = []
    for i, r in enumerate(ref_values):
        voltages += [float(10 * c + i) for c in range(6)] + [float(r)]
    return voltages, status


@pytest.mark.parametrize("ref, ref_status, level, subtracted", [
    ([10, 20, 30], pb2.EegElectrodeStatus(aclq_state=1), 0, [5, 10, 15]),
    ([10, 20, 30], pb2.EegElectrodeStatus(aclq_state=1, lead_off=True), 2, [0, 0, 0]),
    ([10, 20], pb2.EegElectrodeStatus(aclq_state=3), 2, [0, 0]),
    ([0, 30, 0], pb2.EegElectrodeStatus(aclq_state=2), 1, [0, 0, 0]),
    ([10, 40, 20, 2], pb2.EegElectrodeStatus(aclq_state=2), 1, [5, 10, 10, 1]),
])
def test_to_linked_ear_avg_by_reference_state(dev, ref, ref_status, level, subtracted):
    sink = Sink(dev)
    sdk.set_eeg_data_callback(sink)
    voltages, status = linked_ear_packet(ref, ref_status)
    feed(dev, sensor_data=eeg_packet(0, voltages, status))
    (data,), = sink.wait(1)
    assert data.reference_degradation_level == level
    expected = [float(10 * c + i) - s for i, s in enumerate(subtracted) for c in range(6)]
    assert data.to_linked_ear_avg() == pytest.approx(expected)


def test_linked_ear_ignores_a_partial_sample(dev):
    sink = Sink(dev)
    sdk.set_eeg_data_callback(sink)
    feed(dev, sensor_data=eeg_packet(0, [2.0] * 15))
    (data,), = sink.wait(1)
    assert data.to_linked_ear_avg() == [1.0] * 12


def test_reref_callback_replaces_the_raw_one_and_rereferences_whole_packets(dev):
    raw, reref = Sink(dev), Sink(dev)
    sdk.set_eeg_data_callback(raw)
    sdk.set_eeg_data_reref_callback(reref)
    status = pb2.EegElectrodeStatusSet(m1=pb2.EegElectrodeStatus(aclq_state=1))
    full = [float(i) if i % 7 != 6 else 10.0 for i in range(224)] + [99.0] * 7  # 231 values
    feed(dev, sensor_data=eeg_packet(0, full, status))
    feed(dev, sensor_data=eeg_packet(32, [float(i) for i in range(192)]))
    calls = reref.wait(2)
    first, second = calls[0][0], calls[1][0]
    assert first.eeg_voltages == [float(7 * i + c) - 5.0 for i in range(32) for c in range(6)]
    assert len(first.channel_status) == 7 and first.seq_num == 0
    assert second.eeg_voltages == [float(i) for i in range(192)]
    assert raw.calls == []
    # Both setters share one slot: None on the raw one stops the re-referenced one too.
    sdk.set_eeg_data_callback(None)
    feed(dev, sensor_data=eeg_packet(64, [0.0] * 224))
    marker = Sink(dev)
    time.sleep(0.2)
    sdk.set_eeg_data_callback(marker)
    feed(dev, sensor_data=eeg_packet(96, [0.0] * 224))
    assert [c[0].seq_num for c in marker.wait(1)] == [96]
    assert len(reref.calls) == 2


def test_eeg_packets_arrive_in_order_on_one_worker_at_a_time(dev):
    active = {"now": 0, "max": 0}
    lock = threading.Lock()
    seqs = []
    done = threading.Event()

    def cb(device_id, data):
        if device_id != dev:
            return
        with lock:
            active["now"] += 1
            active["max"] = max(active["max"], active["now"])
        time.sleep(0.0005)
        with lock:
            active["now"] -= 1
            seqs.append(data.seq_num)
            if len(seqs) == 200:
                done.set()

    sdk.set_eeg_data_callback(cb)
    for k in range(200):
        feed(dev, sensor_data=eeg_packet(k * 32, [float(k)] * 224))
    assert done.wait(20)
    assert seqs == [k * 32 for k in range(200)]
    assert active["max"] == 1


# ---- IMU and PPG -------------------------------------------------------------------------------

def test_imu_packet_arrives_with_decoded_samples(dev):
    sink = Sink(dev)
    sdk.set_imu_data_callback(sink)
    acc = struct.pack("<hhh", -1000, 2, 32767) + struct.pack("<hhh", 4, 5, -32768) + b"\x01"  # 13 bytes
    gyro = struct.pack("<hhh", 10, -20, 30)
    feed(dev, sensor_data=pb2.SensorData(imu_data=pb2.ImuData(
        seq_num=3, timestamp_ms=30, sample_rate=200, acc_data=acc, gyro_data=gyro, acc_scale=0.5, gyro_scale=2.0)))
    (data,), = sink.wait(1)
    assert isinstance(data, sdk.IMUData)
    assert (data.seq_num, data.timestamp_ms, data.sample_rate) == (3, 30, 200)
    assert (data.acc_data, data.gyro_data, data.acc_scale, data.gyro_scale) == (acc, gyro, 0.5, 2.0)
    samples = data.acc_samples
    assert all(isinstance(s, sdk.IMUSample) for s in samples)
    assert [(s.x, s.y, s.z) for s in samples] == [(-500.0, 1.0, 16383.5), (2.0, 2.5, -16384.0)]
    assert [(s.x, s.y, s.z) for s in data.gyro_samples] == [(20.0, -40.0, 60.0)]
    assert repr(samples[0]) == "IMUSample(x=-500.00, y=1.00, z=16383.50)"
    assert repr(data) == "IMUData(seq_num=3, timestamp_ms=30, sample_rate=200, acc_samples=2, gyro_samples=1)"


def test_imu_packet_without_bytes_is_ignored(dev):
    sink = Sink(dev)
    sdk.set_imu_data_callback(sink)
    feed(dev, sensor_data=pb2.SensorData(imu_data=pb2.ImuData(seq_num=1)))
    feed(dev, sensor_data=pb2.SensorData(imu_data=pb2.ImuData(seq_num=2, gyro_data=b"\x00" * 6)))
    assert [c[0].seq_num for c in sink.wait(1)] == [2]
    assert sdk.get_imu_loss_stats(dev)["total_received"] == 1


def test_ppg_report_arrives_as_ppg_data(dev):
    sink = Sink(dev)
    sdk.set_ppg_data_callback(sink)
    report = pb2.PpgReport(
        contact=1, hr=pb2.HrResult(hr=725, confidence=51), hrv=pb2.HrvResult(rr_intervals=[812, 790], confidence=50),
        spo2=pb2.Spo2Result(spo2=97, confidence=88),
        raw=[pb2.RawData(green1=1, green2=-1, ir=3, red=4), pb2.RawData(green1=5, green2=6, ir=7, red=8)])
    feed(dev, sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=9, timestamp_ms=360, report_rate=4, mode=14, report=report)))
    feed(dev, sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=10)))  # no report: ignored
    feed(dev, sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=11, report=pb2.PpgReport(contact=2))))
    calls = sink.wait(2)
    data, empty = calls[0][0], calls[1][0]
    assert isinstance(data, sdk.PPGData)
    assert (data.heart_rate, data.hr_confidence, data.hrv, data.hrv_confidence, data.spo2, data.spo2_confidence) == (
        72, 51, 812, 50, 97, 88)
    assert (data.seq_num, data.timestamp_ms, data.mode, data.report_rate, data.skin_contact) == (9, 360, 14, 4, True)
    assert data.raw_data == [1, 4294967295, 3, 4, 5, 6, 7, 8]
    assert data.get_raw_channels() == ([1, 5], [4294967295, 6], [3, 7], [4, 8])
    assert (data.has_valid_hr(), data.has_valid_hrv(), data.has_valid_spo2()) == (True, False, True)
    assert repr(data) == "PPGData(seq=9, hr=72 bpm (51%), hrv=812 ms (50%), spo2=97% (88%), contact=true)"
    assert empty.seq_num == 11 and empty.skin_contact is False and empty.heart_rate == 0 and empty.raw_data == []
    assert repr(empty).endswith("contact=false)")


# ---- events ------------------------------------------------------------------------------------

EVENT_CASES = [
    ("power_on", dict(device_event=pb2.DeviceEvent(type=1, timestamp=1234)), "device", (1, 1234, 0)),
    ("timeout_off", dict(device_event=pb2.DeviceEvent(type=5, timestamp=7)), "device", (5, 7, 0)),
    ("pairing", dict(device_event=pb2.DeviceEvent(type=2, timestamp=9)), "host", (1, 0)),
    ("battery_event", dict(battery_event=pb2.BatteryEvent(battery=80)), "device", (5, 0, 80)),
    ("headset_status", dict(headset_status=pb2.HeadsetStatusResp(battery=80)), "device", (5, 0, 80)),
    ("eq_mode", dict(audio_event=pb2.AudioEvent(type=1, eq_mode=3)), "audio", (1, 3)),
    ("codec", dict(audio_event=pb2.AudioEvent(type=2, eq_mode=3)), "audio", (3, 0)),
    ("spatial", dict(audio_event=pb2.AudioEvent(type=3, spatial_audio_enabled=True)), "audio", (2, 1)),
    ("host_activated", dict(active_host_event=pb2.ActiveHostEvent(event_type=2, event_id=17)), "host", (2, 17)),
    ("host_deactivated", dict(active_host_event=pb2.ActiveHostEvent(event_type=1, event_id=18)), "host", (3, 18)),
]


@pytest.mark.parametrize("name, members, kind, args", EVENT_CASES, ids=[c[0] for c in EVENT_CASES])
def test_events_reach_their_callback(dev, name, members, kind, args):
    sinks = {"device": Sink(dev), "audio": Sink(dev), "host": Sink(dev)}
    sdk.set_device_event_callback(sinks["device"])
    sdk.set_audio_event_callback(sinks["audio"])
    sdk.set_host_event_callback(sinks["host"])
    feed(dev, **members)
    # A battery event queued after it on every kind shows nothing else is still coming.
    feed(dev, battery_event=pb2.BatteryEvent(battery=255),
         audio_event=pb2.AudioEvent(type=1, eq_mode=255), active_host_event=pb2.ActiveHostEvent(event_type=2, event_id=255))
    sentinel = {"device": (5, 0, 255), "audio": (1, 255), "host": (2, 255)}
    for k, sink in sinks.items():
        expected = ([args] if k == kind else []) + [sentinel[k]]
        assert sink.wait(len(expected)) == expected
        assert all(isinstance(v, int) for call in sink.calls for v in call)


@pytest.mark.parametrize("members", [
    dict(device_event=pb2.DeviceEvent(type=0)), dict(device_event=pb2.DeviceEvent(type=6)),
    dict(audio_event=pb2.AudioEvent(type=0)), dict(active_host_event=pb2.ActiveHostEvent(event_type=0)),
])
def test_unlisted_event_types_call_nothing(dev, members):
    sinks = [Sink(dev), Sink(dev), Sink(dev)]
    for setter, sink in zip(SETTERS[3:], sinks):
        setter(sink)
    feed(dev, **members)
    feed(dev, battery_event=pb2.BatteryEvent(battery=1),
         audio_event=pb2.AudioEvent(type=2), active_host_event=pb2.ActiveHostEvent(event_type=2))
    assert [s.wait(1) for s in sinks] == [[(5, 0, 1)], [(3, 0)], [(2, 0)]]


# ---- failures and re-entry ---------------------------------------------------------------------

def test_raising_callback_is_logged_and_later_items_still_arrive(dev, caplog):
    caplog.set_level(logging.ERROR, logger=CALLBACKS_LOGGER)
    seqs = []
    done = threading.Event()

    def cb(device_id, data):
        if device_id != dev:
            return
        seqs.append(data.seq_num)
        if data.seq_num == 1:
            raise ValueError("bad")
        if data.seq_num == 3:
            done.set()

    sdk.set_ppg_data_callback(cb)
    for s in (1, 2, 3):
        feed(dev, sensor_data=pb2.SensorData(ppg_data=pb2.PpgData(seq_num=s, report=pb2.PpgReport())))
    assert done.wait(10)
    assert seqs == [1, 2, 3]
    (rec,) = wait_for_log(caplog, "Error calling ppg_data_callback: ValueError: bad")
    assert rec.name == CALLBACKS_LOGGER and rec.levelno == logging.ERROR


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("setter, members, text", [
    (sdk.set_device_event_callback, dict(battery_event=pb2.BatteryEvent(battery=1)),
     "Error calling device_event_callback: TypeError: 'int' object is not callable"),
    (sdk.set_audio_event_callback, dict(audio_event=pb2.AudioEvent(type=2)),
     "Error calling audio_event_callback: TypeError: 'int' object is not callable"),
    (sdk.set_host_event_callback, dict(device_event=pb2.DeviceEvent(type=2)),
     "Error calling host_event_callback: TypeError: 'int' object is not callable"),
])
def test_non_callable_is_stored_and_fails_at_delivery(dev, caplog, setter, members, text):
    caplog.set_level(logging.ERROR, logger=CALLBACKS_LOGGER)
    setter(5)
    feed(dev, **members)
    wait_for_log(caplog, text)


def test_exception_whose_str_fails(dev, caplog):
    caplog.set_level(logging.ERROR, logger=CALLBACKS_LOGGER)

    def cb(device_id, data):
        raise Unprintable()

    sdk.set_imu_data_callback(cb)
    feed(dev, sensor_data=pb2.SensorData(imu_data=pb2.ImuData(seq_num=1, acc_data=b"\x00" * 6)))
    wait_for_log(caplog, "Error calling imu_data_callback: Unprintable: <exception str() failed>")


def test_reref_errors_use_the_eeg_text(dev, caplog):
    caplog.set_level(logging.ERROR, logger=CALLBACKS_LOGGER)

    def cb(device_id, data):
        raise KeyError("k")

    sdk.set_eeg_data_reref_callback(cb)
    feed(dev, sensor_data=eeg_packet(0, [0.0] * 7))
    wait_for_log(caplog, "Error calling eeg_data_callback: KeyError: 'k'")


def test_callback_may_call_into_the_sdk_and_replace_itself(dev):
    results = []
    second = Sink(dev)
    done = threading.Event()

    def first(device_id, data):
        if device_id != dev:
            return
        results.append(sdk.get_eeg_loss_stats(device_id))
        results.append(sdk.get_device_name(device_id))
        sdk.set_eeg_data_callback(second)
        done.set()

    sdk.set_eeg_data_callback(first)
    feed(dev, sensor_data=eeg_packet(0, [0.0] * 224))
    assert done.wait(10)
    feed(dev, sensor_data=eeg_packet(32, [0.0] * 224))
    assert [c[0].seq_num for c in second.wait(1)] == [32]
    assert results[0] == {"total_received": 1, "total_lost": 0, "loss_rate": 0.0}
    assert results[1] == "callback_transport"


def test_setters_take_one_callback_argument():
    with pytest.raises(TypeError):
        sdk.set_imu_data_callback()
    sdk.set_ppg_data_callback(callback=None)
    assert sdk.set_host_event_callback.__text_signature__ == "(callback)"


def test_exit_with_callbacks_running_and_items_queued_is_clean(tmp_path):
    """The interpreter may exit while dispatcher workers are delivering: no crash, no hang."""
    import os
    import subprocess
    import sys
    script = tmp_path / "exit_busy.py"
    script.write_text(
        "import sys, time\n"
        f"sys.path[:0] = {[os.path.dirname(sdk.__file__), os.path.dirname(__file__)]!r}\n"
        "import orvik_sdk as sdk\n"
        "from fake_headset import orvik_pb2, response_frame\n"
        "pb2 = orvik_pb2()\n"
        "def slow(dev, data):\n"
        "    time.sleep(0.001)\n"
        "for setter in (sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_ppg_data_callback):\n"
        "    setter(slow)\n"
        "sdk.create_callback_transport('exit-dev', lambda d, c: None)\n"
        "for s in range(300):\n"
        "    sdk.feed_received_data('exit-dev', sdk.create_mock_eeg_data(s * 32, 256))\n"
        "    sdk.feed_received_data('exit-dev', sdk.create_mock_imu_data(s, 100))\n"
        "    sdk.feed_received_data('exit-dev', sdk.create_mock_ppg_data(s, 0))\n"
        "print('fed')\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "fed"
