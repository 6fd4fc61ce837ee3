"""The SDK through its Python boundary against pure-Python peers of the same work, same run.

Rows (each in child processes of its own, so no state leaks from one row into the next):
- ingest: EEG frames from create_mock_eeg_data cut into 244-byte chunks, fed with
  feed_received_data over a callback transport to the EEG callback (paced so that no frame
  reaches the dispatcher's drop point: the figure is the rate the SDK sustains without loss),
  against parser_peer's frame
  loop (CRC-16/MODBUS in Python, then without it) + python3-protobuf + a record + the callback;
- minute: one headset-minute of EEG (8 packets/s), IMU (100 Hz, 5 samples a packet: 20/s) and
  PPG (25/s) with the analytics on, fed as fast as possible (a headset-second at a time, the
  next once the one before the last has reached its callbacks, so nothing is dropped); CPU of the whole process (all its
  threads) over 60 s of headset time, against the NumPy/SciPy peer (lib/boundary_peers.py);
- commands: await get_device_info over a callback transport whose write function answers at
  once, against bench_commands' asyncio + python3-protobuf peer;
- windows: one emotion window through eeg_engine_feed_emotion_window and one meditation window
  (zero-phase band-pass mode, 8 packets through eeg_engine_feed_data) against the NumPy/SciPy peers,
  the meditation model in the peer run by the same libtensorflowlite_c.so through ctypes;
- threads: mmap + munmap calls per 1,000 frames of steady-state ingest, counted with
  strace -f -c on two child runs of different length (the difference is the steady state).

Every figure is the median of repeats after a warm-up. Run:
  ORVIK_BUILD_DIR=$PWD/build PYTHONPATH=$PWD/build/python /usr/bin/python3 bench/bench_boundary.py [--quick]
"""
import argparse
import asyncio
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CHUNK = 244


def cpu_now():
    """CPU seconds of the whole process, every thread included."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def median(values):
    return statistics.median(values)


def emit(result):
    print("RESULT " + json.dumps(result), flush=True)


def chunks_of(stream):
    return [stream[p:p + CHUNK] for p in range(0, len(stream), CHUNK)]


def eeg_stream(sdk, first, count):
    return b"".join(sdk.create_mock_eeg_data(s, 256) for s in range(first, first + count))


BATCH = 256  # frames per batch; at most two batches in flight stay below the 1024-item drop point


def batches_of(stream_frames):
    """Chunks of BATCH frames at a time: a list of chunk lists."""
    return [chunks_of(b"".join(stream_frames[i:i + BATCH])) for i in range(0, len(stream_frames), BATCH)]


def feed_paced(feed, dev, batches, counter, total, per_batch=BATCH):
    """Feeds as fast as the callbacks keep up: batch k goes in once batch k - 2 has arrived, so
    nothing waits long enough to be dropped. Returns the time the last frame arrived."""
    for k, chunks in enumerate(batches):
        if k >= 2:
            counter.wait_for((k - 1) * per_batch)
        for c in chunks:
            feed(dev, c)
    return counter.wait(total)


class Counter:
    """Counts callback calls; wait() returns when `target` arrived or nothing arrived for a while."""

    def __init__(self):
        self.n = 0
        self.target = 1 << 62
        self.done = threading.Event()

    def hit(self):
        self.n += 1
        if self.n >= self.target:
            self.done.set()

    def wait_for(self, target):
        """Blocks (without spinning) until `target` calls arrived."""
        self.target = target
        self.done.clear()
        if self.n >= target:
            return
        self.done.wait(60.0)

    def wait(self, target, quiet=0.5, limit=120.0):
        self.target = target
        self.done.clear()
        if self.n >= target:
            return time.perf_counter()
        end = time.perf_counter() + limit
        last_n, last_t = self.n, time.perf_counter()
        while time.perf_counter() < end:
            if self.done.wait(0.01):
                return time.perf_counter()
            if self.n != last_n:
                last_n, last_t = self.n, time.perf_counter()
            elif time.perf_counter() - last_t > quiet:
                return last_t  # some were dropped: the time of the last arrival we saw
        return time.perf_counter()


# ---- ingest ---------------------------------------------------------------------------------

def row_ingest(args):
    import orvik_sdk as sdk
    import boundary_peers as bp

    frames = 2_000 if args.quick else 10_000
    repeats = 3 if args.quick else 5
    frame_bytes = len(sdk.create_mock_eeg_data(0, 256))
    # One stream, the same bytes for the SDK and the peers (seq numbers run on across repeats
    # for the SDK so its loss statistics see an unbroken stream).
    streams = [batches_of([sdk.create_mock_eeg_data(s, 256) for s in range(k * frames, (k + 1) * frames)])
               for k in range(repeats + 1)]

    counter = Counter()

    def on_eeg(dev, rec):
        len(rec.eeg_voltages)
        counter.hit()

    sdk.set_eeg_data_callback(on_eeg)
    dev = "bench-ingest"
    sdk.create_callback_transport(dev, lambda d, c: None)
    feed = sdk.feed_received_data
    sdk_fps, sdk_cpu, delivered = [], [], []
    for k, chunks in enumerate(streams):
        counter.n, counter.target = 0, 1 << 62
        counter.done.clear()
        c0, t0 = cpu_now(), time.perf_counter()
        t1 = feed_paced(feed, dev, chunks, counter, frames)
        c1 = cpu_now()
        if k == 0:
            continue  # warm-up
        got = counter.n
        delivered.append(got)
        sdk_fps.append(got / (t1 - t0))
        sdk_cpu.append((c1 - c0) / max(got, 1) * 1e6)
    sdk.set_eeg_data_callback(None)
    sdk.destroy_callback_transport(dev)

    pb = bp.orvik_pb2()
    from google.protobuf.internal import api_implementation

    def peer(parser_cls):
        n = [0]
        app_cb = lambda dev, rec: (len(rec.eeg_voltages), n.__setitem__(0, n[0] + 1))  # noqa: E731

        def handler(msg):
            if msg.HasField("sensor_data") and msg.sensor_data.HasField("eeg_data"):
                app_cb("bench-ingest", bp.EegRecord(msg.sensor_data.eeg_data))

        fps, cpu = [], []
        for k, chunks in enumerate(streams):
            p = parser_cls(pb, handler)
            n[0] = 0
            c0, t0 = cpu_now(), time.perf_counter()
            for batch in chunks:
                for c in batch:
                    p.feed(c)
            t1, c1 = time.perf_counter(), cpu_now()
            assert n[0] == frames, f"peer delivered {n[0]} of {frames}"
            if k:
                fps.append(frames / (t1 - t0))
                cpu.append((c1 - c0) / frames * 1e6)
        return median(fps), median(cpu)

    crc_fps, crc_cpu = peer(bp.Parser)
    nocrc_fps, nocrc_cpu = peer(bp.ParserNoCrc)
    emit({"row": "ingest", "frames": frames, "frame_bytes": frame_bytes, "repeats": repeats,
          "sdk_fps": median(sdk_fps), "sdk_cpu_us": median(sdk_cpu), "delivered_min": min(delivered),
          "peer_crc_fps": crc_fps, "peer_crc_cpu_us": crc_cpu,
          "peer_nocrc_fps": nocrc_fps, "peer_nocrc_cpu_us": nocrc_cpu,
          "protobuf": api_implementation.Type()})


# ---- one headset-minute ---------------------------------------------------------------------

EEG_PER_S, IMU_PER_S, PPG_PER_S, IMU_RATE, PPG_MODE = 8, 20, 25, 100, 0


def minute_stream(sdk, seconds):
    """EEG, IMU and PPG frames in the order of their headset times: one list of chunks per
    headset-second, and the number of packets."""
    items = []
    for s in range(seconds * EEG_PER_S):
        items.append((s / EEG_PER_S, 0, sdk.create_mock_eeg_data(s, 256)))
    for s in range(seconds * IMU_PER_S):
        items.append((s / IMU_PER_S, 1, sdk.create_mock_imu_data(s, IMU_RATE)))
    for s in range(seconds * PPG_PER_S):
        items.append((s / PPG_PER_S, 2, sdk.create_mock_ppg_data(s, PPG_MODE)))
    items.sort(key=lambda t: (t[0], t[1]))
    return [chunks_of(b"".join(f for t, _, f in items if int(t) == s)) for s in range(seconds)], len(items)


def row_minute_sdk(args):
    import orvik_sdk as sdk

    seconds = 60
    repeats = 2 if args.quick else 3
    per_second = EEG_PER_S + IMU_PER_S + PPG_PER_S
    batches = minute_stream(sdk, seconds)[0]
    packets = seconds * per_second
    meditation_due = (seconds * 256 - 1280) // 256 + 1
    emotion_due = (seconds * 256 - 1536) // 768 + 1

    sensors, scores = Counter(), Counter()
    sdk.algo_initialize()
    sdk.load_emotion_model(str(ROOT / "tools/emotion_model/emotion_v2.bin"))
    sdk.set_eeg_data_callback(lambda d, r: (len(r.eeg_voltages), sensors.hit()))
    sdk.set_imu_data_callback(lambda d, r: (len(r.acc_samples), sensors.hit()))
    sdk.set_ppg_data_callback(lambda d, r: (r.heart_rate, sensors.hit()))
    sdk.set_meditation_callback(lambda d, m, c, a: scores.hit())
    sdk.set_emotion_callback(lambda d, v, a: scores.hit())
    sdk.set_emotion_quality_callback(lambda d, m, n, u: scores.hit())
    sdk.set_stress_callback(lambda d, s: scores.hit())
    feed = sdk.feed_received_data
    pct, wall, got_sensors, got_scores = [], [], [], []
    for k in range(repeats + 1):  # the first pass warms up
        dev = f"bench-minute-{k}"
        sdk.create_callback_transport(dev, lambda d, c: None)
        for c in (sensors, scores):
            c.n, c.target = 0, 1 << 62
            c.done.clear()
        c0, t0 = cpu_now(), time.perf_counter()
        feed_paced(feed, dev, batches, sensors, packets, per_batch=per_second)
        scores.wait(meditation_due + emotion_due, quiet=1.0)
        c1, t1 = cpu_now(), time.perf_counter()
        sdk.destroy_callback_transport(dev)
        if k:
            pct.append((c1 - c0) / seconds * 100)
            wall.append(t1 - t0)
            got_sensors.append(sensors.n)
            got_scores.append(scores.n)
    sdk.algo_shutdown()
    emit({"row": "minute_sdk", "pct": median(pct), "wall_s": median(wall), "packets": packets,
          "sensors_min": min(got_sensors), "scores_min": min(got_scores),
          "scores_due": meditation_due + emotion_due})


def row_minute_peer(args):
    import orvik_sdk as sdk  # only for the mock generators: import starts no thread
    import boundary_peers as bp

    seconds = 60
    repeats = 2 if args.quick else 3
    chunks = [c for batch in minute_stream(sdk, seconds)[0] for c in batch]
    pb = bp.orvik_pb2()
    counts = {"sensors": 0, "scores": 0}

    def hit(kind):
        counts[kind] += 1

    app_eeg = lambda d, r: (len(r.eeg_voltages), hit("sensors"))  # noqa: E731
    app_imu = lambda d, r: (len(r.acc_samples), hit("sensors"))  # noqa: E731
    app_ppg = lambda d, r: (r.heart_rate, hit("sensors"))  # noqa: E731
    app_score = lambda *a: hit("scores")  # noqa: E731
    emotion_model = bp.EmotionModel()
    pct = []
    for k in range(repeats + 1):
        dev = f"bench-minute-{k}"
        meditation = bp.MeditationPeer(mode=1)
        engine = bp.EegEngine(meditation, bp.EmotionPeer(emotion_model), app_score, app_score)
        stress = bp.StressPeer(engine.last_meditation, app_score)

        def handler(msg):
            if not msg.HasField("sensor_data"):
                return
            sd = msg.sensor_data
            if sd.HasField("eeg_data"):
                rec = bp.EegRecord(sd.eeg_data)
                app_eeg(dev, rec)
                engine.feed(dev, rec.eeg_voltages)
            elif sd.HasField("imu_data"):
                app_imu(dev, bp.ImuRecord(sd.imu_data))
            elif sd.HasField("ppg_data"):
                rec = bp.PpgRecord(sd.ppg_data)
                app_ppg(dev, rec)
                if sd.ppg_data.report.HasField("hrv"):
                    stress.update(dev, rec.hrv, rec.hrv_confidence)

        parser = bp.Parser(pb, handler)
        counts["sensors"] = counts["scores"] = 0
        c0 = cpu_now()
        for c in chunks:
            parser.feed(c)
        c1 = cpu_now()
        if k:
            pct.append((c1 - c0) / seconds * 100)
    emit({"row": "minute_peer", "pct": median(pct), "sensors": counts["sensors"], "scores": counts["scores"]})


# ---- commands -------------------------------------------------------------------------------

def row_commands(args):
    import gc
    sys.path.insert(0, str(HERE))
    import orvik_sdk as sdk
    import bench_commands as bc

    pb2 = bc.pb2
    sequential = 1_000 if args.quick else 3_000
    concurrent, devices = 5_000, 10
    repeats = 3

    def answer(msg_id):
        info = pb2.DeviceInfo(serial_number="SN123456789")
        return bc.frame(pb2.OrvikResp(msg_id=msg_id, device_info=info).SerializeToString(), 1, 0)

    answers = {}

    def prepare(first, count):
        for i in range(first, first + count):
            answers[i] = answer(i)

    def percentile(v, p):
        return bc.percentile(v, p)

    async def sdk_side():
        sdk.set_mtu(517)
        first = await bc.sdk_next_id("bench-probe")
        sdk.destroy_callback_transport("bench-probe")
        prepare(first, 200 + repeats * (sequential + concurrent) + 1000)
        feed = sdk.feed_received_data
        inside = [0.0]

        def make_write():
            def write(dev, chunk):
                t0 = time.perf_counter()
                feed(dev, answers[bc.read_msg_id(chunk)])
                inside[0] += time.perf_counter() - t0
            return write

        sdk.create_callback_transport("bench-seq", make_write())
        for _ in range(200):
            assert (await sdk.get_device_info("bench-seq"))["serial_number"] == "SN123456789"
        heads = [f"bench-dev-{i}" for i in range(devices)]
        for h in heads:
            sdk.create_callback_transport(h, make_write())
        meds, p99s, tps, ins = [], [], [], []
        for _ in range(repeats):
            inside[0] = 0.0
            lat = []
            for _ in range(sequential):
                t0 = time.perf_counter()
                r = await sdk.get_device_info("bench-seq")
                lat.append(time.perf_counter() - t0)
                assert r["serial_number"] == "SN123456789", r
            ins.append(inside[0] / sequential)
            meds.append(median(lat))
            p99s.append(percentile(lat, 99))
            t0 = time.perf_counter()
            res = await asyncio.gather(*[sdk.get_device_info(heads[i % devices]) for i in range(concurrent)])
            tps.append(concurrent / (time.perf_counter() - t0))
            ok = sum(1 for x in res if x and x["serial_number"] == "SN123456789")
            assert ok == concurrent, f"{concurrent - ok} lost"
        sdk.destroy_callback_transport("bench-seq")
        for h in heads:
            sdk.destroy_callback_transport(h)
        return median(meds), median(p99s), median(tps), median(ins)

    class PeerDevice(bc.PyDevice):
        def write(self, data):
            t0 = time.perf_counter()
            self.receive(answers[bc.read_msg_id(data)])
            self.inside += time.perf_counter() - t0

        async def get_device_info(self):
            resp = await self.send_and_wait(pb2.OrvikReq(get_device_info=True))
            if resp is None or not resp.HasField("device_info"):
                return None
            info = resp.device_info
            return {"serial_number": info.serial_number, "eeg_electrode_topology": info.eeg_electrode_topology}

    async def peer_side():
        loop = asyncio.get_running_loop()
        bc.PyDevice.next_id = max(answers) + 1
        prepare(bc.PyDevice.next_id, 200 + repeats * (sequential + concurrent) + 10)
        d = PeerDevice("py-seq", loop)
        for _ in range(200):
            assert (await d.get_device_info())["serial_number"] == "SN123456789"
        devs = [PeerDevice(f"py-dev-{i}", loop) for i in range(devices)]
        meds, p99s, tps, ins = [], [], [], []
        for _ in range(repeats):
            d.inside = 0.0
            lat = []
            for _ in range(sequential):
                t0 = time.perf_counter()
                r = await d.get_device_info()
                lat.append(time.perf_counter() - t0)
                assert r["serial_number"] == "SN123456789"
            ins.append(d.inside / sequential)
            meds.append(median(lat))
            p99s.append(percentile(lat, 99))
            t0 = time.perf_counter()
            res = await asyncio.gather(*[devs[i % devices].get_device_info() for i in range(concurrent)])
            tps.append(concurrent / (time.perf_counter() - t0))
            assert sum(1 for x in res if x and x["serial_number"] == "SN123456789") == concurrent
        return median(meds), median(p99s), median(tps), median(ins)

    gc.disable()
    s = asyncio.run(sdk_side())
    p = asyncio.run(peer_side())
    gc.enable()
    emit({"row": "commands", "sequential": sequential, "concurrent": concurrent, "devices": devices,
          "sdk_median_us": s[0] * 1e6, "sdk_p99_us": s[1] * 1e6, "sdk_tput": s[2], "sdk_headset_us": s[3] * 1e6,
          "peer_median_us": p[0] * 1e6, "peer_p99_us": p[1] * 1e6, "peer_tput": p[2],
          "peer_headset_us": p[3] * 1e6})


# ---- analytics windows ----------------------------------------------------------------------

def timed(fn, number, repeats):
    fn()
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - t0) / number)
    return median(runs)


def row_windows(args):
    import numpy as np
    import orvik_sdk as sdk
    import boundary_peers as bp

    number, repeats = (20, 5) if args.quick else (50, 7)
    window = np.fromfile(ROOT / "tests/data/emotion/sample_window.f32", dtype="<f4").reshape(5, 1536)
    flat = window.ravel().tolist()
    got = []
    sdk.algo_initialize()
    sdk.load_emotion_model(str(bp.EMOTION_MODEL))
    sdk.set_emotion_callback(lambda d, v, a: got.append(("emotion", d, v, a)))
    sdk.set_emotion_quality_callback(lambda d, m, n, u: got.append(("quality", d, m, n, u)))
    sdk_emotion = timed(lambda: sdk.eeg_engine_feed_emotion_window("bench-emotion", flat), number, repeats)
    peer = bp.EmotionPeer()
    peer_emotion = timed(lambda: got.append(peer.window("bench-emotion", window)), number, repeats)
    sdk_last, peer_last = got[number * repeats], got[-1]

    # Meditation: 8 packets of 32 samples x 7 channels at 256 Hz hold one window's new samples;
    # once 1280 samples are in, every 8th packet evaluates a window.
    sdk.algo_shutdown()
    sdk.algo_initialize()
    sdk.set_meditation_filter_mode(2)
    t = np.arange(40 * 32 * 8) / 256.0
    rows = [20.0 * np.sin(2 * np.pi * 10 * t + c) + 8.0 * np.sin(2 * np.pi * 50 * t) + 3.0 * np.sin(2 * np.pi * 1.3 * t * (c + 1)) + c
            for c in range(7)]
    sig = np.array(rows, dtype=np.float32)  # 7 x samples
    packets = [sig[:, i * 32:(i + 1) * 32].T.ravel().tolist() for i in range(sig.shape[1] // 32)]
    med_calls = []
    sdk.set_meditation_callback(lambda d, m, c, a: med_calls.append(m))
    seq = [0]
    feed = sdk.eeg_engine_feed_data

    def sdk_window():
        for _ in range(8):
            i = seq[0]
            feed("bench-med", packets[i % len(packets)], 7, None, 256, i, i * 125, 0)
            seq[0] = i + 1
    for _ in range(5):
        sdk_window()  # fill the 1280-sample ring
    n0 = len(med_calls)
    sdk_med = timed(sdk_window, number, repeats)
    sdk_windows = len(med_calls) - n0
    sdk.algo_shutdown()

    mpeer = bp.MeditationPeer(mode=2)
    peer_calls = []
    engine = bp.EegEngine(mpeer, None, lambda d, m, c, a: peer_calls.append(m), None)
    pseq = [0]

    def peer_window():
        for _ in range(8):
            i = pseq[0]
            engine.feed("bench-med", packets[i % len(packets)])
            pseq[0] = i + 1
    for _ in range(5):
        peer_window()
    p0 = len(peer_calls)
    peer_med = timed(peer_window, number, repeats)
    emit({"row": "windows", "sdk_emotion_us": sdk_emotion * 1e6, "peer_emotion_us": peer_emotion * 1e6,
          "sdk_emotion_result": sdk_last, "peer_emotion_result": list(peer_last),
          "sdk_meditation_us": sdk_med * 1e6, "peer_meditation_us": peer_med * 1e6,
          "sdk_windows": sdk_windows, "peer_windows": len(peer_calls) - p0,
          "windows_expected": 1 + number * repeats,
          "sdk_meditation_last": med_calls[-1], "peer_meditation_last": peer_calls[-1]})


# ---- thread states: mmap/munmap per 1,000 frames ----------------------------------------------

def row_ingest_steady(args):
    """Child under strace: feeds `--frames` EEG frames after a warm-up, counts arrivals."""
    import orvik_sdk as sdk

    warm = batches_of([sdk.create_mock_eeg_data(s, 256) for s in range(500)])
    stream = batches_of([sdk.create_mock_eeg_data(s, 256) for s in range(500, 500 + args.frames)])
    counter = Counter()
    sdk.set_eeg_data_callback(lambda d, r: (len(r.eeg_voltages), counter.hit()))
    dev = "bench-steady"
    sdk.create_callback_transport(dev, lambda d, c: None)
    feed_paced(sdk.feed_received_data, dev, warm, counter, 500)
    counter.n, counter.target = 0, 1 << 62
    counter.done.clear()
    if args.frames:
        feed_paced(sdk.feed_received_data, dev, stream, counter, args.frames)
    emit({"row": "ingest_steady", "frames": args.frames, "delivered": counter.n})


def strace_counts(frames, env):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        proc = subprocess.run(["strace", "-f", "-c", "-e", "trace=mmap,munmap", "-o", out.name,
                               sys.executable, __file__, "--row", "ingest_steady", "--frames", str(frames)],
                              capture_output=True, text=True, env=env, timeout=600)
        if proc.returncode:
            raise RuntimeError(proc.stderr[-2000:])
        res = [json.loads(line[7:]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")][0]
        calls = {}
        for line in out.read().splitlines():
            parts = line.split()
            if parts and parts[-1] in ("mmap", "munmap"):
                # % time, seconds, usecs/call, calls, [errors], syscall
                calls[parts[-1]] = int(parts[3])
        return res["delivered"], calls.get("mmap", 0), calls.get("munmap", 0)


def row_threads(args, env):
    if shutil.which("strace") is None:
        return {"row": "threads", "error": "strace not installed (./dev setup)"}
    small, large = (200, 1_200) if args.quick else (500, 3_500)
    reps = 1 if args.quick else 2
    per_k = []
    detail = None
    for _ in range(reps):
        d0, m0, u0 = strace_counts(small, env)
        d1, m1, u1 = strace_counts(large, env)
        frames = d1 - d0
        per_k.append(((m1 - m0) + (u1 - u0)) / frames * 1000)
        detail = {"frames": frames, "mmap": m1 - m0, "munmap": u1 - u0, "delivered": (d0, d1),
                  "fed": (small, large)}
    return {"row": "threads", "per_1000": median(per_k), **detail}


# ---- the parent: run the rows, print the table ------------------------------------------------

def run_child(row, args, env):
    from child_rows import run_child as run_row
    return run_row(__file__, row, env, ["--quick"] if args.quick else [])


def line(name, sdk, peer, ratio, target):
    print(f"  {name:<44} {sdk:>16} {peer:>16} {ratio:>8}  {target}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="short run")
    ap.add_argument("--row", help=argparse.SUPPRESS)
    ap.add_argument("--frames", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--only", help="comma-separated rows: ingest,minute,commands,windows,threads")
    args = ap.parse_args()
    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE / "lib"))
    from child_rows import goal
    if args.row:
        {"ingest": row_ingest, "minute_sdk": row_minute_sdk, "minute_peer": row_minute_peer,
         "commands": row_commands, "windows": row_windows, "ingest_steady": row_ingest_steady}[args.row](args)
        return 0

    env = dict(os.environ)
    env.setdefault("ORVIK_BUILD_DIR", str(ROOT / "build"))
    py = env.get("PYTHONPATH", "")
    if "orvik_sdk" not in py and not any((pathlib.Path(p) / "orvik_sdk.abi3.so").exists() for p in py.split(":") if p):
        env["PYTHONPATH"] = str(pathlib.Path(env["ORVIK_BUILD_DIR"]) / "python") + (":" + py if py else "")
    only = set((args.only or "ingest,minute,commands,windows,threads").split(","))
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    print(f"Python boundary: orvik_sdk against pure-Python peers, same run ({'quick' if args.quick else 'full'}); "
          f"{os.cpu_count()} CPUs, load average before {' '.join(load_before)}")
    print(f"  {'row':<44} {'orvik_sdk':>16} {'peer':>16} {'ratio':>8}  goal")
    results = {}

    if "ingest" in only:
        r = results["ingest"] = run_child("ingest", args, env)
        if "error" in r:
            print("  ingest failed:", r["error"])
        else:
            print(f"  ingest: {r['frames']} EEG frames of {r['frame_bytes']} bytes in {CHUNK}-byte chunks, "
                  f"fed as fast as the callbacks keep up (at most {2 * BATCH} frames in flight), median of {r['repeats']} "
                  f"(SDK delivered at least {r['delivered_min']}; peer protobuf: {r['protobuf']})")
            q1 = r["sdk_fps"] / r["peer_crc_fps"]
            q2 = r["sdk_fps"] / r["peer_nocrc_fps"]
            line("frames/s vs peer with its Python CRC", f"{r['sdk_fps']:,.0f}", f"{r['peer_crc_fps']:,.0f}",
                 f"{q1:.2f}x", f">= 10x: {goal(q1 >= 10)}")
            line("frames/s vs peer without CRC", f"{r['sdk_fps']:,.0f}", f"{r['peer_nocrc_fps']:,.0f}",
                 f"{q2:.2f}x", f">= 2x: {goal(q2 >= 2)}")
            line("CPU us/frame (whole process) vs peer with CRC", f"{r['sdk_cpu_us']:.1f}", f"{r['peer_crc_cpu_us']:.1f}",
                 f"{r['peer_crc_cpu_us'] / r['sdk_cpu_us']:.2f}x", "")
            line("CPU us/frame vs peer without CRC", f"{r['sdk_cpu_us']:.1f}", f"{r['peer_nocrc_cpu_us']:.1f}",
                 f"{r['peer_nocrc_cpu_us'] / r['sdk_cpu_us']:.2f}x", "")

    if "minute" in only:
        s = results["minute_sdk"] = run_child("minute_sdk", args, env)
        p = results["minute_peer"] = run_child("minute_peer", args, env)
        if "error" in s or "error" in p:
            print("  minute failed:", s.get("error", ""), p.get("error", ""))
        else:
            print(f"  headset-minute: {s['packets']} packets (EEG {EEG_PER_S}/s, IMU {IMU_PER_S}/s, PPG {PPG_PER_S}/s), "
                  f"meditation + emotion + stress on; SDK took {s['wall_s']:.2f} s wall, "
                  f"{s['sensors_min']} sensor and {s['scores_min']} score callbacks "
                  f"(peer {p['sensors']} and {p['scores']}; {s['scores_due']} windows due)")
            q = p["pct"] / s["pct"]
            line("% of a core over 60 s of headset time", f"{s['pct']:.3f} %", f"{p['pct']:.3f} %", f"{q:.2f}x",
                 f"<= 0.1 %: {goal(s['pct'] <= 0.1)}; >= 10x: {goal(q >= 10)}")

    if "commands" in only:
        r = results["commands"] = run_child("commands", args, env)
        if "error" in r:
            print("  commands failed:", r["error"])
        else:
            print(f"  get_device_info: {r['sequential']} sequential x 3, {r['concurrent']} concurrent over "
                  f"{r['devices']} devices x 3; the write function answers at once "
                  f"(inside it: SDK {r['sdk_headset_us']:.1f} us, peer {r['peer_headset_us']:.1f} us)")
            q = r["sdk_median_us"] / r["peer_median_us"]
            line("latency median (us)", f"{r['sdk_median_us']:.1f}", f"{r['peer_median_us']:.1f}", f"{q:.2f}x",
                 f"<= 2x the peer: {goal(q <= 2)}")
            q99 = r["sdk_p99_us"] / r["peer_p99_us"]
            line("latency p99 (us)", f"{r['sdk_p99_us']:.1f}", f"{r['peer_p99_us']:.1f}", f"{q99:.2f}x", "")
            qt = r["sdk_tput"] / r["peer_tput"]
            line("throughput, 5,000 concurrent (calls/s)", f"{r['sdk_tput']:,.0f}", f"{r['peer_tput']:,.0f}",
                 f"{qt:.2f}x", f">= 0.5x: {goal(qt >= 0.5)}")

    if "windows" in only:
        r = results["windows"] = run_child("windows", args, env)
        if "error" in r:
            print("  windows failed:", r["error"])
        else:
            q = r["peer_emotion_us"] / r["sdk_emotion_us"]
            print(f"  emotion window (example forest, 2 x 200 trees): SDK result {r['sdk_emotion_result']}, "
                  f"peer {r['peer_emotion_result']}")
            line("emotion window (us)", f"{r['sdk_emotion_us']:.1f}", f"{r['peer_emotion_us']:.1f}", f"{q:.1f}x",
                 f">= 50x: {goal(q >= 50)}")
            q = r["peer_meditation_us"] / r["sdk_meditation_us"]
            print(f"  meditation window: 8 packets via eeg_engine_feed_data, zero-phase band-pass mode + model "
                  f"(peer: SciPy sosfiltfilt + the same TFLite C library via ctypes); windows SDK "
                  f"{r['sdk_windows']}, peer {r['peer_windows']} of {r['windows_expected']}; last meditation score SDK "
                  f"{r['sdk_meditation_last']:.4f}, peer {r['peer_meditation_last']:.4f}")
            line("meditation window (us)", f"{r['sdk_meditation_us']:.1f}", f"{r['peer_meditation_us']:.1f}",
                 f"{q:.1f}x", f">= 7x: {goal(q >= 7)}")

    if "threads" in only:
        try:
            r = results["threads"] = row_threads(args, env)
        except Exception as e:  # noqa: BLE001 - reported as the row's failure
            r = results["threads"] = {"row": "threads", "error": str(e)}
        if "error" in r:
            print("  threads failed:", r["error"])
        else:
            print(f"  steady-state ingest under strace -f: {r['frames']} frames more in the long run "
                  f"(fed {r['fed']}, delivered {r['delivered']}): +{r['mmap']} mmap, +{r['munmap']} munmap")
            line("mmap + munmap per 1,000 frames", f"{r['per_1000']:.0f}", "-", "-",
                 f"~0 (no thread state per item): {goal(r['per_1000'] < 20)}")

    with open("/proc/loadavg") as f:
        print(f"  load average after {' '.join(f.read().split()[:3])}")
    failed = [k for k, v in results.items() if "error" in v]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
