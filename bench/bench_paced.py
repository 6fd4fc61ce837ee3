"""One headset's frames at their real pace, through the SDK's Python boundary, against a
pure-Python peer on the same loop, same run.

The headset sends EEG 8/s, IMU 10/s and PPG 25/s. Each frame (from the module's mock
generators) is cut into 244-byte notifications, and all of a frame's notifications are fed
with feed_received_data the moment the frame is due; the EEG, IMU and PPG callbacks are set,
no analytics. The peer feeds the same chunks into bench/parser_peer's frame loop (CRC-16 in
Python, python3-protobuf, a record per packet, the callback) on the same loop.

What is measured over the window (after a warm-up, every thread of the process):
- CPU per frame: the sum of /proc/self/task/*/schedstat run times, minus the same loop that
  sleeps to the same schedule and feeds nothing (run in the same process, so idle SDK threads
  are in both);
- thread switches per frame: voluntary + involuntary from /proc/self/task/*/status, minus the
  feeding-nothing loop's own;
- the ratio SDK / peer.
Threads are sampled at the window's ends and once a second inside it: a thread that starts
inside the window counts from zero, one that ends counts up to its last sample, and their
number is reported (getrusage, which keeps the counts of ended threads, is the cross-check).

Also, reused from bench_boundary.py in child processes of their own: the back-to-back ingest
rate against the peer with its Python CRC, and the command round trip (median, p99) over the
callback transport with a write function that answers at once.

Run: ./dev bench, or
  ORVIK_BUILD_DIR=$PWD/build PYTHONPATH=$PWD/build/python /usr/bin/python3 bench/bench_paced.py
Environment: ORVIK_PACED_SECONDS (window, default 20), ORVIK_PACED_ROWS (paced,ingest,commands).
"""
import argparse
import json
import os
import pathlib
import resource
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CHUNK = 244
RATES = {"eeg": 8, "imu": 10, "ppg": 25}
IMU_RATE_HZ, PPG_MODE = 100, 0
WARMUP_S = 2.0
SAMPLE_EVERY_S = 1.0


def emit(result):
    print("RESULT " + json.dumps(result), flush=True)


# ---- per-thread accounting ------------------------------------------------------------------

def read_tasks():
    """{tid: (cpu_ns, switches)} for every thread of this process right now."""
    out = {}
    base = "/proc/self/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0])
            sw = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        sw += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended between listing and reading: its last sample stands
        out[int(tid)] = (cpu, sw)
    return out


def rusage_totals():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e9, r.ru_nvcsw + r.ru_nivcsw


class Window:
    """CPU and switches of every thread between start() and stop()."""

    def start(self):
        self.first = read_tasks()
        self.last = dict(self.first)
        self.ru0 = rusage_totals()

    def sample(self):
        self.last.update(read_tasks())

    def stop(self):
        now = read_tasks()
        self.ru1 = rusage_totals()
        self.last.update(now)
        cpu = sw = 0
        for tid, (c1, s1) in self.last.items():
            c0, s0 = self.first.get(tid, (0, 0))
            cpu += c1 - c0
            sw += s1 - s0
        self.started = len(set(now) - set(self.first))
        self.ended = len(set(self.first) - set(now))
        self.threads = len(now)
        self.cpu_ns, self.switches = cpu, sw
        self.ru_cpu_ns = self.ru1[0] - self.ru0[0]
        self.ru_switches = self.ru1[1] - self.ru0[1]
        return self


# ---- the paced loop -------------------------------------------------------------------------

def chunks_of(frame):
    return [frame[p:p + CHUNK] for p in range(0, len(frame), CHUNK)]


def schedule(sdk, seconds, first_seq=0):
    """(due time from the start, chunks of one frame), in due order, for `seconds` of headset."""
    makers = {
        "eeg": lambda s: sdk.create_mock_eeg_data(s, 256),
        "imu": lambda s: sdk.create_mock_imu_data(s, IMU_RATE_HZ),
        "ppg": lambda s: sdk.create_mock_ppg_data(s, PPG_MODE),
    }
    items = []
    for order, (kind, rate) in enumerate(RATES.items()):
        for k in range(int(seconds * rate)):
            items.append((k / rate, order, chunks_of(makers[kind](first_seq + k))))
    items.sort(key=lambda t: (t[0], t[1]))
    return [(t, c) for t, _, c in items]


def run_paced(events, seconds, feed, window=None):
    """Feeds each frame's chunks when due (feed None: sleeps to the same schedule only). The
    window (if any) covers the schedule and ends at `seconds`, a moment no frame is due."""
    t0 = time.perf_counter()
    if window is not None:
        window.start()
    next_sample = t0 + SAMPLE_EVERY_S
    sleep, clock = time.sleep, time.perf_counter
    for due, chunks in events:
        at = t0 + due
        now = clock()
        if at > now:
            sleep(at - now)
        if feed is not None:
            for c in chunks:
                feed(c)
        if window is not None and clock() >= next_sample:
            window.sample()
            next_sample += SAMPLE_EVERY_S
    end = t0 + seconds
    now = clock()
    if end > now:
        sleep(end - now)
    if window is not None:
        window.stop()
    return window


def idle_loop(events, seconds):
    """The same loop that feeds nothing: the cost to subtract."""
    return run_paced(events, seconds, None, Window())


def paced_result(side, fed, idle, frames, idle_frames, delivered):
    cpu = fed.cpu_ns / frames - idle.cpu_ns / idle_frames
    sw = fed.switches / frames - idle.switches / idle_frames
    return {"row": f"paced_{side}", "frames": frames, "delivered": delivered,
            "cpu_us": cpu / 1e3, "switches": sw,
            "cpu_us_rusage": (fed.ru_cpu_ns / frames - idle.ru_cpu_ns / idle_frames) / 1e3,
            "switches_rusage": fed.ru_switches / frames - idle.ru_switches / idle_frames,
            "fed_cpu_us": fed.cpu_ns / frames / 1e3, "idle_cpu_us": idle.cpu_ns / idle_frames / 1e3,
            "fed_switches": fed.switches / frames, "idle_switches": idle.switches / idle_frames,
            "threads": fed.threads, "started": fed.started + idle.started, "ended": fed.ended + idle.ended}


def row_paced_sdk(args):
    import orvik_sdk as sdk

    seconds = args.seconds
    counts = {"eeg": 0, "imu": 0, "ppg": 0}

    def hit(kind):
        counts[kind] += 1  # one callback of a kind at a time; each kind has its own key

    sdk.set_eeg_data_callback(lambda d, r: (len(r.eeg_voltages), hit("eeg")))
    sdk.set_imu_data_callback(lambda d, r: (len(r.acc_samples), hit("imu")))
    sdk.set_ppg_data_callback(lambda d, r: (r.heart_rate, hit("ppg")))
    dev = "bench-paced"
    sdk.create_callback_transport(dev, lambda d, c: None)
    feed_rx = sdk.feed_received_data

    def feed(c):
        feed_rx(dev, c)

    warm = schedule(sdk, WARMUP_S)
    events = schedule(sdk, seconds, first_seq=int(WARMUP_S * max(RATES.values())))
    run_paced(warm, WARMUP_S, feed)  # starts the SDK's threads and warms every path
    idle_s = max(5.0, seconds / 2)
    idle_events = schedule(sdk, idle_s)
    idle = idle_loop(idle_events, idle_s)
    for k in counts:
        counts[k] = 0
    fed = run_paced(events, seconds, feed, Window())
    time.sleep(0.2)
    delivered = dict(counts)
    sdk.set_eeg_data_callback(None)
    sdk.set_imu_data_callback(None)
    sdk.set_ppg_data_callback(None)
    emit(paced_result("sdk", fed, idle, len(events), len(idle_events), delivered))


def row_paced_peer(args):
    import orvik_sdk as sdk  # only for the mock generators: importing it starts no thread
    import boundary_peers as bp

    seconds = args.seconds
    pb = bp.orvik_pb2()
    counts = {"eeg": 0, "imu": 0, "ppg": 0}

    def hit(kind):
        counts[kind] += 1

    app_eeg = lambda d, r: (len(r.eeg_voltages), hit("eeg"))  # noqa: E731
    app_imu = lambda d, r: (len(r.acc_samples), hit("imu"))  # noqa: E731
    app_ppg = lambda d, r: (r.heart_rate, hit("ppg"))  # noqa: E731
    dev = "bench-paced"

    def handler(msg):
        if not msg.HasField("sensor_data"):
            return
        sd = msg.sensor_data
        if sd.HasField("eeg_data"):
            app_eeg(dev, bp.EegRecord(sd.eeg_data))
        elif sd.HasField("imu_data"):
            app_imu(dev, bp.ImuRecord(sd.imu_data))
        elif sd.HasField("ppg_data"):
            app_ppg(dev, bp.PpgRecord(sd.ppg_data))

    parser = bp.Parser(pb, handler)
    warm = schedule(sdk, WARMUP_S)
    events = schedule(sdk, seconds, first_seq=int(WARMUP_S * max(RATES.values())))
    run_paced(warm, WARMUP_S, parser.feed)
    idle_s = max(5.0, seconds / 2)
    idle_events = schedule(sdk, idle_s)
    idle = idle_loop(idle_events, idle_s)
    for k in counts:
        counts[k] = 0
    fed = run_paced(events, seconds, parser.feed, Window())
    emit(paced_result("peer", fed, idle, len(events), len(idle_events), dict(counts)))


# ---- the parent -----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--row", help=argparse.SUPPRESS)
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("ORVIK_PACED_SECONDS", "20")))
    ap.add_argument("--rows", default=os.environ.get("ORVIK_PACED_ROWS", "paced,ingest,commands"))
    ap.add_argument("--json", action="store_true", help="print the results as one JSON line too")
    args = ap.parse_args()
    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE / "lib"))
    from child_rows import goal, run_child
    if args.row:
        {"paced_sdk": row_paced_sdk, "paced_peer": row_paced_peer}[args.row](args)
        return 0

    env = dict(os.environ)
    env.setdefault("ORVIK_BUILD_DIR", str(ROOT / "build"))
    py = env.get("PYTHONPATH", "")
    if not any((pathlib.Path(p) / "orvik_sdk.abi3.so").exists() for p in py.split(":") if p):
        env["PYTHONPATH"] = str(pathlib.Path(env["ORVIK_BUILD_DIR"]) / "python") + (":" + py if py else "")
    rows = set(args.rows.split(","))
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    print(f"One headset at its real pace (EEG {RATES['eeg']}/s, IMU {RATES['imu']}/s, PPG {RATES['ppg']}/s, "
          f"{CHUNK}-byte chunks fed when due), {args.seconds:.0f} s window; module "
          f"{env['PYTHONPATH'].split(':')[0]}; {os.cpu_count()} CPUs, load before {load_before}")
    results = {}
    failed = False

    if "paced" in rows:
        extra = ["--seconds", str(args.seconds)]
        s = results["paced_sdk"] = run_child(__file__, "paced_sdk", env, extra)
        p = results["paced_peer"] = run_child(__file__, "paced_peer", env, extra)
        if "error" in s or "error" in p:
            print("  paced failed:", s.get("error", ""), p.get("error", ""))
            failed = True
        else:
            q = s["cpu_us"] / p["cpu_us"]
            print(f"  frames in the window: {s['frames']}; delivered SDK {s['delivered']}, peer {p['delivered']}; "
                  f"SDK threads {s['threads']} (started/ended in the windows: {s['started']}/{s['ended']})")
            print(f"  {'per frame, beyond the loop feeding nothing':<46} {'orvik_sdk':>10} {'peer':>10} {'ratio':>7}  goal")
            print(f"  {'CPU us (all threads, schedstat)':<46} {s['cpu_us']:>10.1f} {p['cpu_us']:>10.1f} {q:>6.2f}x  "
                  f"<= 1/3 of the peer: {goal(q <= 1 / 3)}")
            print(f"  {'CPU us (getrusage cross-check)':<46} {s['cpu_us_rusage']:>10.1f} {p['cpu_us_rusage']:>10.1f} "
                  f"{s['cpu_us_rusage'] / p['cpu_us_rusage']:>6.2f}x")
            print(f"  {'thread switches (status)':<46} {s['switches']:>10.2f} {p['switches']:>10.2f} {'':>7}  "
                  f"<= 2: {goal(s['switches'] <= 2.0)}")
            print(f"  {'thread switches (getrusage cross-check)':<46} {s['switches_rusage']:>10.2f} "
                  f"{p['switches_rusage']:>10.2f}")
            print(f"  (loop alone: CPU us/frame SDK process {s['idle_cpu_us']:.1f}, peer {p['idle_cpu_us']:.1f}; "
                  f"switches/frame {s['idle_switches']:.2f}, {p['idle_switches']:.2f})")

    if "ingest" in rows or "commands" in rows:
        boundary = HERE / "bench_boundary.py"
    if "ingest" in rows:
        r = results["ingest"] = run_child(boundary, "ingest", env, ["--quick"])
        if "error" in r:
            print("  ingest failed:", r["error"])
            failed = True
        else:
            q = r["sdk_fps"] / r["peer_crc_fps"]
            print(f"  back-to-back EEG ingest (bench_boundary --quick): {r['sdk_fps']:,.0f} frames/s against the "
                  f"peer's {r['peer_crc_fps']:,.0f}: {q:.2f}x (>= 8x: {goal(q >= 8)})")
            results["ingest"]["ratio"] = q
    if "commands" in rows:
        r = results["commands"] = run_child(boundary, "commands", env, ["--quick"])
        if "error" in r:
            print("  commands failed:", r["error"])
            failed = True
        else:
            print(f"  command round trip (get_device_info, answering write function, bench_boundary --quick): "
                  f"median {r['sdk_median_us']:.1f} us, p99 {r['sdk_p99_us']:.1f} us; peer median "
                  f"{r['peer_median_us']:.1f} us, p99 {r['peer_p99_us']:.1f} us")
    with open("/proc/loadavg") as f:
        print(f"  load after {' '.join(f.read().split()[:3])}")
    if args.json:
        print("JSON " + json.dumps(results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
