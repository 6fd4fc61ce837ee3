"""Firmware update from Python: the five classes, start_dfu over the mock transports and a
scripted headset, its errors and cancellation, and one update per device at a time."""
import asyncio
import hashlib
import logging
import os
import threading
import time

import pytest

import orvik_sdk as sdk
from fake_headset import FakeHeadset, frame, orvik_pb2

pb2 = orvik_pb2()
_n = iter(range(10**6))

ORDER = ["Loading File", "Calculating Checksums", "Starting", "Uploading", "Verifying", "Rebooting", "Completed"]
FLAGS = ["is_loading_file", "is_calculating_checksums", "is_starting", "is_uploading", "is_verifying",
         "is_rebooting", "is_completed", "is_failed", "is_aborted"]


def new_id(tag):
    return f"dfu-{tag}-{next(_n)}"


def run(make):
    async def main():
        return await make()
    return asyncio.run(main())


@pytest.fixture
def image(tmp_path):
    def make(size):
        data = bytes((i * 37 + (i >> 7)) & 0xFF for i in range(size))
        path = tmp_path / f"fw_{size}.bin"
        path.write_bytes(data)
        return str(path), data
    return make


@pytest.fixture(autouse=True)
def restore_transport():
    yield
    sdk.setup_mock_transport()


class Recorder:
    """A progress callback keeping what it was given (and optionally doing more)."""

    def __init__(self, also=None):
        self.reports = []
        self.also = also

    def __call__(self, progress):
        self.reports.append((progress, progress.state, progress.stats, progress.message, repr(progress)))
        if self.also:
            self.also(progress)


# ---- classes -----------------------------------------------------------------------------------

def test_dfu_config_defaults_and_repr():
    c = sdk.DfuConfig()
    assert (c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries) == (1024, 35, 5000, 3)
    assert repr(c) == "DfuConfig(segment_size=1024, segment_delay_ms=35, response_timeout_ms=5000, max_retries=3)"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"segment_size": 512, "max_retries": 5}, (512, 35, 5000, 5)),
    ((100, 0, 0, 0), {}, (100, 0, 0, 0)),
    ((1,), {"response_timeout_ms": 2**64 - 1}, (1, 35, 2**64 - 1, 3)),
])
def test_dfu_config_keeps_unnamed_defaults(args, kwargs, expected):
    c = sdk.DfuConfig(*args, **kwargs)
    assert (c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries) == expected


@pytest.mark.parametrize("kwargs, exc", [
    ({"max_retries": 2**32}, OverflowError),
    ({"segment_size": -1}, OverflowError),
    ({"segment_delay_ms": "35"}, TypeError),
])
def test_dfu_config_refuses_bad_values(kwargs, exc):
    with pytest.raises(exc):
        sdk.DfuConfig(**kwargs)


@pytest.mark.parametrize("attr", ["segment_size", "segment_delay_ms", "response_timeout_ms", "max_retries"])
def test_dfu_config_is_read_only(attr):
    with pytest.raises(AttributeError):
        setattr(sdk.DfuConfig(), attr, 1)


@pytest.mark.parametrize("config", [None, 5, "DfuConfig()"])
def test_dfu_manager_needs_a_config(config):
    with pytest.raises(TypeError, match="config"):
        sdk.DfuManager("dev", config)


def test_dfu_manager_repr_and_docs():
    assert repr(sdk.DfuManager("anything", sdk.DfuConfig())) == "DfuManager"
    assert sdk.DfuManager.__doc__ == "Python wrapper for DfuManager"
    assert sdk.DfuManager.__text_signature__ == "(device_id, config)"
    assert sdk.DfuConfig.__doc__ == "Python wrapper for DfuConfig"
    assert sdk.DfuState.__doc__ == "Python wrapper for DfuState"
    assert sdk.DfuStats.__doc__ == "Python wrapper for DfuStats"
    assert sdk.DfuProgress.__doc__ == "Python wrapper for DfuProgress"
    assert sdk.DfuManager.start_dfu.__text_signature__ == "($self, firmware_path, progress_callback)"
    assert sdk.DfuStats.eta_secs.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        sdk.DfuState()


def test_classes_come_last_in_import_order():
    names = [n for n in vars(sdk) if not n.startswith("__")]
    assert names[-5:] == ["DfuConfig", "DfuState", "DfuStats", "DfuProgress", "DfuManager"]


@pytest.mark.parametrize("args", [(), (1, None), ("/tmp/x",)])
def test_start_dfu_argument_errors_raise_at_once(args):
    m = sdk.DfuManager("dev", sdk.DfuConfig())
    with pytest.raises(TypeError):
        m.start_dfu(*args)


# ---- a scripted headset behind set_write_callback ---------------------------------------------------

class ScriptedHeadset:
    """Answers the abort and start requests at once; the start answer carries an OTA response
    at offsets[0]; each window's finishing segment is answered with the next offset."""

    def __init__(self, offsets):
        self.offsets = list(offsets)
        self.requests = []

    def __call__(self, device_id, data):
        req = pb2.OrvikReq.FromString(data[12:-2])
        self.requests.append(req)
        if req.ota_req.HasField("ota_data"):
            if req.ota_req.ota_data.finished and self.offsets:
                self.answer(device_id, 0, self.offsets.pop(0))
            return
        if req.ota_req.cmd == pb2.Cmd_OtaStart and self.offsets:
            self.answer(device_id, req.msg_id, self.offsets.pop(0))
        else:
            self.answer(device_id, req.msg_id, None)

    @staticmethod
    def answer(device_id, msg_id, offset):
        resp = pb2.OrvikResp(msg_id=msg_id)
        if offset is not None:
            resp.ota_resp.state = pb2.OtaState_Downloading
            resp.ota_resp.offset = offset
            resp.ota_resp.result = pb2.OtaResult_Passed
        sdk.feed_received_data(device_id, frame(resp.SerializeToString(), 1, 0))


@pytest.mark.parametrize("offsets, delivered, first", [
    ([250], [25], 250),
    ([416, 424], [42], 416),    # 41.6 % and 42.4 % round to the same 42: only the first is delivered
    ([416, 700], [42, 70], 416),
    ([0, 500], [50], 500),      # 0 % repeats the pair of "Uploading 1 segments": dropped
])
def test_upload_reports_are_delivered_once_per_whole_percent(image, offsets, delivered, first):
    path, data = image(1000)
    headset = ScriptedHeadset(offsets)
    sdk.set_write_callback(headset)
    rec = Recorder()
    m = sdk.DfuManager(new_id("pct"), sdk.DfuConfig(segment_delay_ms=1, response_timeout_ms=300))
    with pytest.raises(RuntimeError) as e:
        run(lambda: m.start_dfu(path, rec))
    assert str(e.value) == "DFU failed: Timeout waiting for device response"

    states = [str(state) for _, state, _, _, _ in rec.reports]
    assert states == ["Loading File", "Calculating Checksums", "Starting", "Uploading"] + ["Uploading"] * len(delivered)
    uploads = rec.reports[4:]
    assert [round(stats.percentage()) for _, _, stats, _, _ in uploads] == delivered
    first_progress, _, first_stats, first_message, first_repr = uploads[0]
    assert first_stats.file_size == 1000 and first_stats.total_chunks == 1
    assert first_stats.md5_hash == hashlib.md5(data).hexdigest()
    assert first_stats.sha256_hash == hashlib.sha256(data).hexdigest()
    sent = 0 if first == offsets[0] else 5  # the first window: 1000 bytes in segments of 221
    assert first_message.startswith(f"Uploading: {first / 10:.1f}% ({sent}/1 segments, ")
    assert first_repr == (f"DfuProgress(state=Uploading, stats=DfuStats(file_size=1000, uploaded_bytes={first}, "
                          f"chunks_sent={sent}/1, percentage={first / 10:.1f}%), message='{first_message}')")
    if offsets == [250]:
        assert first_stats.percentage() == 25.0
        assert "percentage=25.0%" in repr(first_stats)
    # Getters hand out new objects holding copies.
    assert first_progress.stats is not first_progress.stats
    assert first_progress.stats.uploaded_bytes == first


def test_reports_of_the_checksum_stage(image):
    path, _ = image(10)
    sdk.set_write_callback(ScriptedHeadset([]))
    rec = Recorder()
    m = sdk.DfuManager(new_id("stage"), sdk.DfuConfig(response_timeout_ms=100))
    with pytest.raises(RuntimeError):
        run(lambda: m.start_dfu(path, rec))
    progress, state, stats, message, _ = rec.reports[1]
    assert str(state) == repr(state) == "Calculating Checksums"
    assert message == "Calculating MD5 and SHA256 checksums"
    assert stats.md5_hash == "" and stats.file_size == 0  # fresh statistics before the checksums
    assert [f for f in FLAGS if getattr(state, f)] == ["is_calculating_checksums"]
    assert stats.elapsed_secs() >= 0.0 and stats.speed_bps() == 0.0 and stats.eta_secs() == 0.0
    with pytest.raises(AttributeError):
        progress.message = "x"
    with pytest.raises(AttributeError):
        stats.file_size = 1


# ---- complete updates ---------------------------------------------------------------------------

def check_complete_run(rec, data):
    states = [str(s) for _, s, _, _, _ in rec.reports]
    assert states[:3] == ORDER[:3]
    assert states[-3:] == ["Verifying", "Rebooting", "Completed"]
    assert [ORDER.index(s) for s in states] == sorted(ORDER.index(s) for s in states)
    # Answers injected by separate tasks may overtake each other, so the offsets the headset
    # reports need not rise steadily; the last upload report is the finished image.
    uploads = [stats.percentage() for _, s, stats, _, _ in rec.reports if str(s) == "Uploading"]
    assert uploads[0] == 0.0 and uploads[-1] == 100.0
    final = rec.reports[-1][2]
    assert final.file_size == len(data) and final.uploaded_bytes == len(data)
    assert final.md5_hash == hashlib.md5(data).hexdigest()
    assert rec.reports[-1][3] == "Firmware update completed successfully"
    assert final.elapsed_secs() > 6.0  # the fixed verify, apply and reboot pauses


def test_update_over_mock_dfu_transport_completes(image):
    path, data = image(5000)
    sdk.setup_mock_dfu_transport()
    rec = Recorder()
    m = sdk.DfuManager(new_id("full"), sdk.DfuConfig(segment_delay_ms=1))
    t0 = time.monotonic()
    assert run(lambda: m.start_dfu(path, rec)) == ()
    # Its abort is never answered: the 10 s wait comes first.
    assert time.monotonic() - t0 >= 16.0
    check_complete_run(rec, data)


def raising(progress):
    raise ValueError("callback broke")


@pytest.mark.parametrize("callback", ["recorder", "raising", None])
def test_update_over_mock_transport_completes(image, caplog, callback):
    caplog.set_level(logging.ERROR, logger="orvik_sdk.python.dfu")
    path, data = image(3000)
    sdk.setup_mock_transport()
    rec = Recorder(also=raising if callback == "raising" else None)
    m = sdk.DfuManager(new_id("mock"), sdk.DfuConfig())
    m.abort_dfu()  # before the run: no effect
    assert run(lambda: m.start_dfu(path, None if callback is None else rec)) == ()
    errors = [r.getMessage() for r in caplog.records if r.name == "orvik_sdk.python.dfu"]
    if callback is None:
        assert rec.reports == [] and errors == []
        return
    check_complete_run(rec, data)
    if callback == "raising":
        assert errors == ["Progress callback error: ValueError: callback broke"] * len(rec.reports)
    else:
        assert errors == []


# ---- failures, abort and cancellation ------------------------------------------------------------

@pytest.mark.parametrize("kind, text", [
    ("missing", "DFU failed: File not found: {path}: No such file or directory"),
    ("empty", "DFU failed: Invalid firmware: File is empty"),
    ("directory", "DFU failed: Failed to read file: Is a directory"),
])
def test_file_errors_raise_runtime_error_with_the_error_text(tmp_path, kind, text):
    if kind == "missing":
        path = str(tmp_path / "nope.bin")
    elif kind == "empty":
        path = str(tmp_path / "empty.bin")
        open(path, "wb").close()
    else:
        path = str(tmp_path)
    sdk.setup_mock_transport()
    rec = Recorder()
    m = sdk.DfuManager(new_id("file"), sdk.DfuConfig())
    with pytest.raises(RuntimeError) as e:
        run(lambda: m.start_dfu(path, rec))
    assert str(e.value) == text.format(path=path)
    assert [str(s) for _, s, _, _, _ in rec.reports] == ["Loading File"]  # no Failed report


def test_abort_dfu_from_the_callback_ends_the_run(image):
    path, _ = image(20000)
    sdk.setup_mock_transport()
    holder = {}

    def on_progress(p):
        if p.state.is_uploading:
            holder["m"].abort_dfu()

    m = sdk.DfuManager(new_id("abort"), sdk.DfuConfig(segment_delay_ms=1))
    holder["m"] = m
    rec = Recorder(also=on_progress)
    with pytest.raises(RuntimeError) as e:
        run(lambda: m.start_dfu(path, rec))
    assert str(e.value) == "DFU failed: DFU aborted by user"
    assert not any(p.state.is_aborted or p.state.is_failed for p, *_ in rec.reports)


def test_cancelling_the_future_drops_the_run(image):
    path, _ = image(100)
    sent = []
    sdk.set_write_callback(lambda dev, data: sent.append(pb2.OrvikReq.FromString(data[12:-2])))
    m = sdk.DfuManager(new_id("cancel"), sdk.DfuConfig())

    async def main():
        fut = m.start_dfu(path, None)
        await asyncio.sleep(0.3)  # inside the unanswered abort's wait
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(1.0)
        return fut

    fut = run(main)
    assert fut.cancelled()
    assert [r.ota_req.cmd for r in sent] == [pb2.Cmd_OtaAbort]  # nothing sent after the cancel


def test_abort_ota_waits_for_an_answer_then_clears(caplog):
    caplog.set_level(logging.WARNING, logger="orvik_sdk.model.device")
    sdk.setup_mock_dfu_transport()  # leaves the abort unanswered
    t0 = time.monotonic()
    assert run(lambda: sdk.abort_ota(new_id("abort-ota"))) == ()
    assert time.monotonic() - t0 >= 9.9
    assert "⚠️ OTA_ABORT response timed out" in [r.getMessage() for r in caplog.records]


# ---- one update per device at a time -------------------------------------------------------------

class ImageHeadset(FakeHeadset):
    """A headset on its own callback transport that takes an image: an abort drops what it was
    receiving, the start announces the image, the data fill it, and the reboot installs what it
    received. `installed` is the MD5 of the image it runs afterwards."""

    def __init__(self, device_id):
        self._ota_lock = threading.Lock()
        self._receiving = bytearray()
        self.installed = None
        self.aborts = 0
        super().__init__(sdk, device_id, answer=self._answer)

    def _answer(self, req):
        ota = req.message.ota_req
        resp = pb2.OrvikResp(msg_id=req.msg_id)
        with self._ota_lock:
            if ota.HasField("ota_data"):
                d = ota.ota_data
                self._receiving[d.offset:d.offset + len(d.data)] = d.data
                if not d.finished:
                    return None
                resp.ota_resp.state = pb2.OtaState_DownloadFinished
                resp.ota_resp.offset = len(self._receiving)
            elif ota.cmd == pb2.Cmd_OtaAbort:
                self.aborts += 1
                self._receiving = bytearray()
            elif ota.cmd == pb2.Cmd_OtaStart:
                self._receiving = bytearray()
                resp.ota_resp.state = pb2.OtaState_Downloading
                resp.ota_resp.offset = 0
            elif ota.cmd == pb2.Cmd_OtaReboot:
                self.installed = hashlib.md5(self._receiving).hexdigest()
        return resp

    def kinds(self):
        """What each request frame received was, in order."""
        names = {pb2.Cmd_OtaAbort: "abort", pb2.Cmd_OtaStart: "start", pb2.Cmd_OtaVerifyImage: "verify",
                 pb2.Cmd_OtaApply: "apply", pb2.Cmd_OtaReboot: "reboot"}
        return ["data" if r.message.ota_req.HasField("ota_data") else names.get(r.message.ota_req.cmd, "other")
                for r in list(self.requests)]


def one_run(size):
    """The frames a headset receives in one complete run of an image (segments of 221 bytes at
    the default MTU)."""
    return ["abort", "start"] + ["data"] * -(-size // 221) + ["verify", "apply", "reboot"]


FAST = sdk.DfuConfig(segment_delay_ms=1)


@pytest.fixture
def headsets():
    made = []

    def make(tag):
        made.append(ImageHeadset(new_id(tag)))
        return made[-1]
    yield make
    for h in made:
        h.close()
        assert h.errors == []


def busy_text(device_id):
    return f"DFU failed: An update of device {device_id} is already running"


async def until_reported(run, rec, state):
    """Waits until the update `run` has reported `state` (a DfuState flag name); fails if the run
    ends first."""
    while not any(getattr(s, state) for _, s, *_ in list(rec.reports)):
        assert not run.done(), f"the update ended before {state}: {run.exception() or run.result()}"
        await asyncio.sleep(0.01)


async def refused(start):
    with pytest.raises(RuntimeError) as e:
        await start
    return str(e.value)


@pytest.mark.parametrize("second_manager", ["same", "other"])
def test_a_second_start_while_an_update_runs_is_refused_at_once(image, headsets, second_manager):
    path, data = image(700)
    other_path, _ = image(900)
    hs = headsets("busy")
    first_manager = sdk.DfuManager(hs.device_id, FAST)
    manager = first_manager if second_manager == "same" else sdk.DfuManager(hs.device_id, FAST)
    rec, refused_rec = Recorder(), Recorder()

    async def main():
        first = first_manager.start_dfu(path, rec)
        # Verify, apply and reboot await no answer: an abort landing there went unnoticed.
        await until_reported(first, rec, "is_verifying")
        text = await refused(manager.start_dfu(other_path, refused_rec))
        states_then = [str(s) for _, s, *_ in rec.reports]
        return text, states_then, await first

    text, states_then, result = run(main)
    assert text == busy_text(hs.device_id)
    assert states_then[-1] == "Verifying"  # refused before the first moved on
    assert result == ()
    check_complete_run(rec, data)
    assert hs.kinds() == one_run(len(data))  # nothing of the refused start reached the headset
    assert hs.installed == hashlib.md5(data).hexdigest()
    assert refused_rec.reports == []


async def start_once_free(manager, path, hs):
    """Starts an update as soon as the device's earlier run has let go of it: a cancelled run
    lets go when its task unwinds, just after the cancel. Returns the running start, known
    to run once its abort reaches the headset."""
    for _ in range(500):
        aborts = hs.aborts
        fut = manager.start_dfu(path, None)
        while not fut.done() and hs.aborts == aborts:
            await asyncio.sleep(0.01)
        if not fut.done() or fut.exception() is None:
            return fut
        assert str(fut.exception()) == busy_text(hs.device_id)
    raise AssertionError("the device stayed claimed")


@pytest.mark.parametrize("ending", ["completed", "failed", "cancelled", "cancelled at once"])
def test_after_an_update_ends_the_device_can_be_updated_again(image, headsets, tmp_path, ending):
    path, data = image(700)
    next_path, next_data = image(900)
    hs = headsets("again")
    manager = sdk.DfuManager(hs.device_id, FAST)
    rec = Recorder()

    async def main():
        if ending == "completed":
            assert await manager.start_dfu(path, rec) == ()
        elif ending == "failed":
            with pytest.raises(RuntimeError, match="File not found"):
                await manager.start_dfu(str(tmp_path / "missing.bin"), rec)
        else:
            first = manager.start_dfu(path, rec)
            if ending == "cancelled":
                await until_reported(first, rec, "is_uploading")
            first.cancel()
            with pytest.raises(asyncio.CancelledError):
                await first
        if ending in ("completed", "failed"):
            again = manager.start_dfu(next_path, None)  # freed before the first's result arrived
        else:
            again = await start_once_free(manager, next_path, hs)
        # The new run holds the device in its turn.
        duplicate = await refused(sdk.DfuManager(hs.device_id, FAST).start_dfu(path, None))
        return duplicate, await again

    duplicate, result = run(main)
    assert duplicate == busy_text(hs.device_id)
    assert result == ()
    assert hs.installed == hashlib.md5(next_data).hexdigest()
    assert hs.kinds()[-len(one_run(len(next_data))):] == one_run(len(next_data))


def test_two_devices_update_side_by_side(image, headsets):
    jobs = [(headsets("side"), *image(size)) for size in (700, 900)]

    async def main():
        runs = [sdk.DfuManager(hs.device_id, FAST).start_dfu(path, None) for hs, path, _ in jobs]
        # Each device is held by its own run only.
        duplicates = [await refused(sdk.DfuManager(hs.device_id, FAST).start_dfu(path, None))
                      for hs, path, _ in jobs]
        return duplicates, await asyncio.gather(*runs)

    duplicates, results = run(main)
    assert duplicates == [busy_text(hs.device_id) for hs, _, _ in jobs]
    assert results == [(), ()]
    for hs, _, data in jobs:
        assert hs.kinds() == one_run(len(data))
        assert hs.installed == hashlib.md5(data).hexdigest()
