#!/usr/bin/env python3
"""The parser benchmark's peer in Python: the same EEG stream (224 voltages and 7
electrode statuses per frame, cut into 244-byte chunks) framed and decoded by a Python
loop over python3-protobuf, against build/bench/bench_parser measured in the same run."""
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", ROOT / "build"))
FRAMES = 256
CHUNK = 244
BUFFER_MAX_SIZE = 10240


sys.path.insert(0, str(ROOT / "tools"))
from orvik_wire import PREFIX, crc16_modbus as crc16, frame, orvik_pb2 as load_schema  # noqa: E402,F401


def eeg_frame(pb, seq):
    r = pb.OrvikResp()
    e = r.sensor_data.eeg_data
    e.seq_num = seq
    e.timestamp_ms = 1000 + seq
    e.sample_rate_hz = 256
    e.eeg_voltages.extend([(i % 50) * 0.5 - 12.0 for i in range(224)])
    for name in ("m2", "t4", "a2", "ref1", "bias", "m1", "ref2"):
        s = getattr(e.electrode_status, name)
        s.lead_off = seq % 2 == 0
        s.aclq_state = 1
        s.impedance = 12.5
    return frame(r.SerializeToString(), 1, 0)


class Parser:
    """The same frame loop as the SDK's parser, reduced to the good-frame path plus resync."""

    def __init__(self, pb, handler, check_crc=True):
        self.pb = pb
        self.buf = bytearray()
        self.expected = 0
        self.handler = handler
        self.check_crc = check_crc

    def feed(self, chunk):
        if len(self.buf) + len(chunk) > BUFFER_MAX_SIZE:
            self.buf.clear()
            self.expected = 0
            return
        self.buf += chunk
        buf = self.buf
        while len(buf) > 12:
            if self.expected == 0:
                i = buf.find(PREFIX)
                if i < 0:
                    buf.clear()
                    return
                if i:
                    del buf[:i]
                    if len(buf) < 12:
                        return
                self.expected = 12 + (buf[7] | (buf[8] << 8)) + 2
            n = self.expected
            if len(buf) < n:
                return
            if self.check_crc and (buf[n - 2] | (buf[n - 1] << 8)) != crc16(memoryview(buf)[: n - 2]):
                del buf[:7]
                self.expected = 0
                continue
            src, dst = buf[9], buf[10]
            payload = bytes(buf[12 : n - 2])
            if src == 1 and dst != 1:
                msg = self.pb.OrvikResp.FromString(payload)
            elif dst == 1 and src != 1:
                msg = self.pb.OrvikReq.FromString(payload)
            else:
                msg = None
            if msg is not None:
                self.handler(msg)
            del buf[:n]
            self.expected = 0


def run_python(pb, seconds=3.0):
    stream = b"".join(eeg_frame(pb, k * 32) for k in range(FRAMES))
    chunks = [stream[p : p + CHUNK] for p in range(0, len(stream), CHUNK)]
    count = [0]

    def consume(msg):
        sum(msg.sensor_data.eeg_data.eeg_voltages)
        count[0] += 1

    parser = Parser(pb, consume)
    rounds = 0
    start = time.perf_counter()
    while True:
        for c in chunks:
            parser.feed(c)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            break
    if count[0] != rounds * FRAMES:
        raise SystemExit(f"python peer lost frames: {count[0]} of {rounds * FRAMES}")
    return rounds * FRAMES / elapsed, rounds * len(stream) / elapsed, len(stream) / FRAMES


def run_cpp():
    exe = BUILD / "bench" / "bench_parser"
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_filter=BM_ParseEegStream$",
                          "--benchmark_min_time=2"], check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return b["items_per_second"], b["bytes_per_second"]


def main():
    pb = load_schema()
    from google.protobuf.internal import api_implementation

    py_fps, py_bps, frame_bytes = run_python(pb)
    cpp_fps, cpp_bps = run_cpp()
    print(f"EEG frames of {frame_bytes:.0f} bytes in {CHUNK}-byte chunks")
    print(f"python peer ({api_implementation.Type()} protobuf): {py_fps:12.0f} frames/s {py_bps / 1e6:9.2f} MB/s")
    print(f"MsgParser::feed:                 {cpp_fps:12.0f} frames/s {cpp_bps / 1e6:9.2f} MB/s")
    print(f"ratio C++ / Python: {cpp_fps / py_fps:.1f}x")


if __name__ == "__main__":
    main()
