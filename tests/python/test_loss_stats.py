"""Per-device, per-stream packet-loss statistics read and reset from Python."""
import logging
import threading
import time

import pytest

import orvik_sdk as sdk
from fake_headset import orvik_pb2, response_frame

pb2 = orvik_pb2()
_n = iter(range(10**6))

STREAMS = {
    "eeg": (sdk.get_eeg_loss_stats, sdk.reset_eeg_loss_stats, "EEG"),
    "imu": (sdk.get_imu_loss_stats, sdk.reset_imu_loss_stats, "IMU"),
    "ppg": (sdk.get_ppg_loss_stats, sdk.reset_ppg_loss_stats, "PPG"),
}


def packet(stream, seq):
    if stream == "eeg":
        return pb2.SensorData(eeg_data=pb2.EegData(seq_num=seq, eeg_voltages=[0.0] * 7))
    if stream == "imu":
        return pb2.SensorData(imu_data=pb2.ImuData(seq_num=seq, acc_data=b"\x00" * 6))
    return pb2.SensorData(ppg_data=pb2.PpgData(seq_num=seq, report=pb2.PpgReport()))


@pytest.fixture
def dev():
    device_id = f"loss-{next(_n)}"
    sdk.create_callback_transport(device_id, lambda _id, _chunk: None)
    yield device_id
    sdk.destroy_callback_transport(device_id)


def feed_and_settle(dev, stream, seqs):
    """Feeds the packets and waits until the listener has counted them all."""
    get = STREAMS[stream][0]
    before = get(dev)["total_received"] + get(dev)["total_lost"]
    for s in seqs:
        sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(sensor_data=packet(stream, s))))
    # Each packet is counted by the device's listener task after the feed returns.
    marker = threading.Event()
    sdk.set_device_event_callback(lambda d, *a: marker.set() if d == dev else None)
    sdk.feed_received_data(dev, response_frame(pb2.OrvikResp(battery_event=pb2.BatteryEvent(battery=1))))
    assert marker.wait(10)
    sdk.set_device_event_callback(None)
    return get(dev)


@pytest.mark.parametrize("stream, seqs, received, lost, rate", [
    ("eeg", [0, 32, 96], 3, 1, 25.0),
    ("eeg", [0, 64, 96, 128], 4, 1, 20.0),
    ("imu", [5, 6, 9], 3, 2, 40.0),
    ("ppg", [1, 2, 3], 3, 0, 0.0),
    ("ppg", [10, 3], 1, 0, 0.0),  # a backward jump restarts the count
])
def test_gaps_are_counted_as_lost(dev, stream, seqs, received, lost, rate):
    stats = feed_and_settle(dev, stream, seqs)
    assert stats == {"total_received": received, "total_lost": lost, "loss_rate": rate}
    assert list(stats) == ["total_received", "total_lost", "loss_rate"]
    assert isinstance(stats["loss_rate"], float)
    others = [s for s in STREAMS if s != stream]
    for other in others:
        assert STREAMS[other][0](dev) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}


@pytest.mark.parametrize("stream", list(STREAMS))
def test_reset_logs_and_the_next_packet_counts_as_first(dev, stream, caplog):
    caplog.set_level(logging.INFO, logger="orvik_sdk.model.device")
    get, reset, label = STREAMS[stream]
    step = 32 if stream == "eeg" else 1
    feed_and_settle(dev, stream, [0, 3 * step])
    assert get(dev)["total_lost"] == 2
    assert reset(dev) is None
    assert get(dev) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}
    assert f"[{sdk.get_device_short_name(dev)}] {label} loss stats reset" in [r.getMessage() for r in caplog.records]
    # 0 after 3 steps would be a restart; after the reset it is a first packet, then a gap.
    assert feed_and_settle(dev, stream, [0, 2 * step]) == {"total_received": 2, "total_lost": 1,
                                                           "loss_rate": pytest.approx(100.0 / 3)}


def test_unknown_id_reads_zero_and_registers_the_device(caplog):
    caplog.set_level(logging.INFO, logger="orvik_sdk.model.device")
    dev = f"loss-new-{next(_n)}"
    try:
        assert sdk.get_eeg_loss_stats(dev) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}
        created = f"Created new device state and parser for: {dev}"
        assert [r.getMessage() for r in caplog.records].count(created) == 1
        sdk.get_ppg_loss_stats(device_id=dev)
        sdk.reset_imu_loss_stats(dev)
        assert [r.getMessage() for r in caplog.records].count(created) == 1
    finally:
        sdk.destroy_callback_transport(dev)


@pytest.mark.parametrize("fn", [f for pair in STREAMS.values() for f in pair[:2]])
def test_device_id_must_be_text(fn):
    with pytest.raises(TypeError, match="argument 'device_id'"):
        fn(5)
    with pytest.raises(TypeError):
        fn()


def test_docstrings_name_the_stream():
    assert sdk.get_imu_loss_stats.__doc__.startswith("Get IMU loss statistics")
    assert sdk.reset_ppg_loss_stats.__doc__.startswith("Reset PPG loss statistics")
