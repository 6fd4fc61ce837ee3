"""Mock sensor packets: frames that decode to the documented packets and travel the SDK's road."""
import pytest
pytest.importorskip("numpy", reason="needs numpy, installed for Debian's Python 3.11 only")
import math
import threading

import numpy as np
import pytest

import orvik_sdk as sdk
from fake_headset import crc16_modbus, orvik_pb2

pb2 = orvik_pb2()
_n = iter(range(10**6))
f32 = np.float32
TWO_PI = f32(2.0) * f32(math.pi)


def decode(frame):
    """The OrvikResp inside a frame from the headset, after checking the frame itself."""
    assert frame[:7] == b"MRVN\x02\x20\x01"
    length = int.from_bytes(frame[7:9], "little")
    assert len(frame) == 12 + length + 2
    assert frame[9:12] == b"\x01\x00\x00"
    assert crc16_modbus(frame[:-2]) == int.from_bytes(frame[-2:], "little")
    resp = pb2.OrvikResp()
    resp.ParseFromString(frame[12:-2])
    assert resp.msg_id == 0 and resp.err_code == 0
    assert [f.name for f, _ in resp.ListFields()] == ["sensor_data"]
    return resp.sensor_data


def reference_eeg(seq, rate, wave):
    """The packet's voltages computed in 32-bit floats, sample after sample."""
    out = []
    for i in range(32):
        n = f32((seq * 32 + i) % 2**32)
        for j in range(6):
            phase = math.fmod(f32(f32(j) * f32(0.3) / TWO_PI) + f32(n * f32(8 + 2 * j) / f32(rate)), 1.0)
            phase = f32(phase)
            if wave == "sine":
                w = np.sin(f32(TWO_PI * phase), dtype=f32)
            elif wave == "square":
                w = f32(1.0) if phase < 0.5 else f32(-1.0)
            elif wave == "triangle":
                w = f32(4.0) * phase - f32(1.0) if phase < 0.5 else f32(3.0) - f32(4.0) * phase
            else:
                w = f32(2.0) * phase - f32(1.0)
            out.append(float(f32(150.0) * f32(w)))
        out.append(float(f32(10.0) * np.sin(f32(TWO_PI * f32(0.5) * n / f32(rate)), dtype=f32)))
    return out


@pytest.mark.parametrize("seq, rate, wave", [
    (0, 256, "sine"), (7, 256, "sine"), (3, 250, "square"), (11, 512, "triangle"), (5, 256, "sawtooth"),
])
def test_eeg_packet_values(seq, rate, wave):
    frame = (sdk.create_mock_eeg_data(seq, rate) if wave == "sine"
             else sdk.create_mock_eeg_data_with_waveform(seq, rate, wave))
    eeg = decode(frame).eeg_data
    assert (eeg.seq_num, eeg.timestamp_ms, eeg.sample_rate_hz, eeg.filter) == (seq, seq * 125, 256, 1)
    assert len(eeg.eeg_voltages) == 224 and list(eeg.sample_timestamps_us) == []
    assert list(eeg.eeg_voltages) == pytest.approx(reference_eeg(seq, rate, wave), abs=2e-3)


def test_first_sine_sample_values():
    eeg = decode(sdk.create_mock_eeg_data(0, 256)).eeg_data
    assert eeg.eeg_voltages[0] == 0.0
    assert eeg.eeg_voltages[1] == pytest.approx(150 * math.sin(0.3), rel=1e-5)
    assert decode(sdk.create_mock_eeg_data(0, 256)) == decode(sdk.create_mock_eeg_data_with_waveform(0, 256, "sine"))


def test_square_wave_is_exactly_plus_or_minus_150_and_case_is_ignored():
    eeg = decode(sdk.create_mock_eeg_data_with_waveform(2, 256, "Square")).eeg_data
    values = [v for i, v in enumerate(eeg.eeg_voltages) if i % 7 != 6]
    assert set(values) == {150.0, -150.0}
    assert decode(sdk.create_mock_eeg_data_with_waveform(2, 256, "SAWTOOTH")) == decode(
        sdk.create_mock_eeg_data_with_waveform(2, 256, "sawtooth"))


@pytest.mark.parametrize("text", ["noise", "", "sine ", "Sinus"])
def test_unknown_waveform_raises_value_error_with_the_text(text):
    with pytest.raises(ValueError) as e:
        sdk.create_mock_eeg_data_with_waveform(0, 256, text)
    assert str(e.value) == f"Invalid waveform type: '{text}'. Must be one of: sine, square, triangle, sawtooth"


def test_eeg_electrode_status():
    seq = 4
    status = decode(sdk.create_mock_eeg_data(seq, 256)).eeg_data.electrode_status
    bases = [5000, 8000, 12000, 18000, 6000, 25000, 3000]
    for k, name in enumerate(["m1", "t3", "a1", "m2", "t4", "a2", "ref2"]):
        el = getattr(status, name)
        assert status.HasField(name)
        expected = f32(bases[k]) * (f32(1.0) + f32(0.2) * np.sin(f32(f32(seq) * f32(0.1) + f32(k)), dtype=f32))
        assert el.impedance == pytest.approx(float(expected), rel=1e-6)
        assert el.lead_off is False and el.aclq_state == 0
    assert not any(status.HasField(n) for n in ("ref1", "bias", "ref1_link"))


@pytest.mark.parametrize("rate, samples, reported", [(100, 5, 100), (30, 1, 100), (10, 0, 100), (200, 10, 200),
                                                      (25, 1, 25), (800, 40, 800), (19, 0, 100)])
def test_imu_packet_shapes(rate, samples, reported):
    imu = decode(sdk.create_mock_imu_data(9, rate)).imu_data
    assert (imu.seq_num, imu.timestamp_ms, imu.sample_rate) == (9, 90, reported)
    assert len(imu.acc_data) == 6 * samples and len(imu.gyro_data) == 6 * samples
    assert (imu.acc_scale, imu.gyro_scale) == (1.0, 1.0)


def test_imu_circular_motion_values():
    imu = decode(sdk.create_mock_imu_data(0, 100)).imu_data
    acc = np.frombuffer(imu.acc_data, dtype="<i2").reshape(-1, 3)
    gyro = np.frombuffer(imu.gyro_data, dtype="<i2").reshape(-1, 3)
    for k in range(5):
        a = f32(k) * f32(2.0) * f32(math.pi) / f32(5)
        s, c = np.sin(a, dtype=f32), np.cos(a, dtype=f32)
        assert list(acc[k]) == [int(s * f32(100)), int(c * f32(100)), int(s * f32(50)) + 16384]
        assert list(gyro[k]) == [int(s * f32(50)), int(c * f32(50)), int(s * f32(30))]


@pytest.mark.parametrize("seq, contact", [(20, 2), (21, 1), (0, 2), (1, 1)])
def test_ppg_generated_vitals(seq, contact):
    ppg = decode(sdk.create_mock_ppg_data(seq, 0xFFFF)).ppg_data
    assert (ppg.seq_num, ppg.timestamp_ms, ppg.report_rate, ppg.mode) == (seq, seq * 40, 4, 0xFFFF)
    rep = ppg.report
    assert rep.contact == contact
    assert len(rep.raw) == 25
    e = f32(seq) * f32(0.1)
    unsigned = lambda v: max(int(v), 0)  # noqa: E731
    assert rep.hr.hr == 720 + 10 * unsigned(f32(8) * np.sin(e, dtype=f32))
    assert 720 <= rep.hr.hr <= 790
    assert rep.hrv.rr_intervals == [45 + unsigned(f32(15) * np.sin(f32(0.7) * e, dtype=f32))]
    assert rep.spo2.spo2 == 97 + unsigned(f32(2) * np.sin(f32(0.3) * e, dtype=f32))
    t = f32(seq * 25 + 3) * f32(0.1)
    assert rep.raw[3].green1 == int(np.sin(f32(1.2) * t, dtype=f32) * f32(10000)) + 50000
    assert rep.raw[3].red == int(np.sin(t + f32(0.2), dtype=f32) * f32(4000)) + 25000


@pytest.mark.parametrize("args, expect", [
    ((1, 0, 0, 0, False), dict(contact=2, hr=0, hr_conf=0, rr=[0], hrv_conf=0, spo2=0, spo2_conf=0)),
    ((2, 70, 98, 850, True), dict(contact=1, hr=700, hr_conf=95, rr=[850], hrv_conf=90, spo2=98, spo2_conf=92)),
])
def test_ppg_given_vitals(args, expect):
    ppg = decode(sdk.create_mock_ppg_data_with_vitals(*args)).ppg_data
    assert (ppg.seq_num, ppg.timestamp_ms, ppg.report_rate, ppg.mode) == (args[0], args[0] * 1000, 2, 14)
    rep = ppg.report
    assert len(rep.raw) == 0
    assert (rep.contact, rep.hr.hr, rep.hr.confidence, list(rep.hrv.rr_intervals), rep.hrv.confidence,
            rep.spo2.spo2, rep.spo2.confidence) == tuple(expect.values())


@pytest.mark.parametrize("call", [
    lambda: sdk.create_mock_eeg_data(-1, 256),
    lambda: sdk.create_mock_imu_data(0, 2**32),
    lambda: sdk.create_mock_ppg_data_with_vitals(0, 0, 0, -5, True),
])
def test_out_of_range_integers_raise_overflow_error(call):
    with pytest.raises(OverflowError):
        call()


def test_skin_contact_must_be_a_bool():
    with pytest.raises(TypeError):
        sdk.create_mock_ppg_data_with_vitals(0, 70, 98, 800, 1)


def test_mock_frames_travel_the_sdk_road():
    dev = f"mock-{next(_n)}"
    sdk.create_callback_transport(dev, lambda _id, _chunk: None)
    got = {"eeg": [], "imu": [], "ppg": []}
    done = threading.Event()

    def collect(kind):
        def cb(device_id, data):
            if device_id == dev:
                got[kind].append(data)
                if all(len(v) == 2 for v in got.values()):
                    done.set()
        return cb

    sdk.set_eeg_data_callback(collect("eeg"))
    sdk.set_imu_data_callback(collect("imu"))
    sdk.set_ppg_data_callback(collect("ppg"))
    try:
        # EEG packets are numbered in steps of 32 on the wire, so the second mock packet is 32.
        stream = b"".join([sdk.create_mock_eeg_data(0, 256), sdk.create_mock_imu_data(0, 100),
                           sdk.create_mock_ppg_data(1, 0), sdk.create_mock_eeg_data(32, 256),
                           sdk.create_mock_imu_data(1, 100), sdk.create_mock_ppg_data_with_vitals(2, 65, 99, 900, True)])
        for i in range(0, len(stream), 20):  # notification-sized chunks
            sdk.feed_received_data(dev, stream[i:i + 20])
        assert done.wait(10)
        assert [d.seq_num for d in got["eeg"]] == [0, 32]
        assert [len(d.eeg_voltages) for d in got["eeg"]] == [224, 224]
        assert len(got["eeg"][0].channel_status) == 7
        assert [len(d.acc_samples) for d in got["imu"]] == [5, 5]
        assert 72 <= got["ppg"][0].heart_rate <= 79 and got["ppg"][0].skin_contact
        assert (got["ppg"][1].heart_rate, got["ppg"][1].spo2, got["ppg"][1].hrv) == (65, 99, 900)
        assert sdk.get_eeg_loss_stats(dev) == {"total_received": 2, "total_lost": 0, "loss_rate": 0.0}
    finally:
        for setter in (sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_ppg_data_callback):
            setter(None)
        sdk.destroy_callback_transport(dev)
