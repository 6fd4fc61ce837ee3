"""Command round trip over the callback transport, against the same request-response written
in pure Python asyncio with python3-protobuf, measured in the same run.

Both sides talk to the same in-process headset: a write function that reads the request's
msg_id out of the frame and feeds back a response frame prepared before the run, so the
headset costs the same on both sides and is reported separately. The SDK's own overhead per
command is its latency minus the time spent inside the write function.

Run: ./dev bench (or ORVIK_BUILD_DIR=build PYTHONPATH=build/python /usr/bin/python3 bench/bench_commands.py)
"""
import asyncio
import gc
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import orvik_sdk as sdk  # noqa: E402
from fake_headset import PREFIX, crc16_modbus as crc16, frame, orvik_pb2  # noqa: E402

pb2 = orvik_pb2()

SEQUENTIAL = 3000
CONCURRENT = 10_000
DEVICES = 10

# ---- the answering headset ----------------------------------------------------------------------

def read_msg_id(buf, offset=13) -> int:
    """The msg_id varint right after the payload's first key byte (0x08)."""
    value, shift = 0, 0
    while True:
        b = buf[offset]
        value |= (b & 0x7F) << shift
        offset += 1
        if not b & 0x80:
            return value
        shift += 7


class Answers:
    """Response frames (msg_id echoed, err_code 0) prepared for a range of ids."""

    def __init__(self):
        self.frames = {}

    def prepare(self, first, count):
        for i in range(first, first + count):
            self.frames[i] = frame(pb2.OrvikResp(msg_id=i).SerializeToString(), 1, 0)


ANSWERS = Answers()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


# ---- the SDK side -----------------------------------------------------------------------------

class SdkHeadset:
    def __init__(self, device_id):
        self.device_id = device_id
        self.inside = 0.0  # seconds spent inside the write function
        feed = sdk.feed_received_data
        frames = ANSWERS.frames
        clock = time.perf_counter

        def write(dev, chunk):
            t0 = clock()
            feed(dev, frames[read_msg_id(chunk)])
            self.inside += clock() - t0

        sdk.create_callback_transport(device_id, write)


async def sdk_next_id(dev):
    """The process-wide counter's next value, found by one command the headset records."""
    seen = []
    sdk.create_callback_transport(dev, lambda d, c: seen.append(read_msg_id(c)))
    fut = sdk.factory_reset(dev)
    while not seen:
        await asyncio.sleep(0.0005)
    fut.cancel()
    return seen[0] + 1


async def bench_sdk():
    sdk.set_mtu(517)  # one chunk per frame
    probe = "bench-probe"
    first = await sdk_next_id(probe)
    sdk.destroy_callback_transport(probe)
    ANSWERS.prepare(first, SEQUENTIAL + CONCURRENT + 300)

    h = SdkHeadset("bench-seq")
    for _ in range(200):  # warm up
        assert await sdk.factory_reset(h.device_id)
    h.inside = 0.0
    lat = []
    for _ in range(SEQUENTIAL):
        t0 = time.perf_counter()
        ok = await sdk.factory_reset(h.device_id)
        lat.append(time.perf_counter() - t0)
        assert ok
    inside_per = h.inside / SEQUENTIAL
    sdk.destroy_callback_transport(h.device_id)

    heads = [SdkHeadset(f"bench-dev-{i}") for i in range(DEVICES)]
    t0 = time.perf_counter()
    results = await asyncio.gather(*[sdk.factory_reset(heads[i % DEVICES].device_id) for i in range(CONCURRENT)])
    elapsed = time.perf_counter() - t0
    assert results.count(True) == CONCURRENT, f"{CONCURRENT - results.count(True)} commands lost"
    for hd in heads:
        sdk.destroy_callback_transport(hd.device_id)
    return lat, inside_per, CONCURRENT / elapsed


# ---- the pure-Python peer: the same protocol in asyncio with python3-protobuf ----------------

class PyDevice:
    """Request-response over frames: msg ids, pending futures keyed "{device}_{id}", a parser."""

    next_id = 1

    def __init__(self, device_id, loop):
        self.device_id = device_id
        self.loop = loop
        self.pending = {}
        self.buf = bytearray()
        self.inside = 0.0

    def write(self, data):
        # The same answering headset as on the SDK side.
        t0 = time.perf_counter()
        self.receive(ANSWERS.frames[read_msg_id(data)])
        self.inside += time.perf_counter() - t0

    def receive(self, data):
        self.buf += data
        while True:
            i = self.buf.find(PREFIX)
            if i < 0 or len(self.buf) - i < 12:
                return
            if i:
                del self.buf[:i]
            n = 12 + int.from_bytes(self.buf[7:9], "little") + 2
            if len(self.buf) < n:
                return
            raw = bytes(self.buf[:n])
            del self.buf[:n]
            if crc16(raw[:-2]) != int.from_bytes(raw[-2:], "little"):
                continue
            resp = pb2.OrvikResp()
            resp.ParseFromString(raw[12:-2])
            fut = self.pending.pop(f"{self.device_id}_{resp.msg_id}", None)
            if fut is not None and not fut.done():
                fut.set_result(resp)

    async def send_and_wait(self, req, timeout=2.0):
        req.msg_id = PyDevice.next_id
        PyDevice.next_id += 1
        key = f"{self.device_id}_{req.msg_id}"
        fut = self.loop.create_future()
        self.pending[key] = fut
        self.write(frame(req.SerializeToString(), 0, 1))
        try:
            return await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            self.pending.pop(key, None)
            return None

    async def factory_reset(self):
        return (await self.send_and_wait(pb2.OrvikReq(factory_reset=True))) is not None


async def bench_python():
    loop = asyncio.get_running_loop()
    PyDevice.next_id = max(ANSWERS.frames) + 1
    ANSWERS.prepare(PyDevice.next_id, SEQUENTIAL + CONCURRENT + 300)
    d = PyDevice("py-seq", loop)
    for _ in range(200):
        assert await d.factory_reset()
    d.inside = 0.0
    lat = []
    for _ in range(SEQUENTIAL):
        t0 = time.perf_counter()
        ok = await d.factory_reset()
        lat.append(time.perf_counter() - t0)
        assert ok
    inside_per = d.inside / SEQUENTIAL
    devs = [PyDevice(f"py-dev-{i}", loop) for i in range(DEVICES)]
    t0 = time.perf_counter()
    results = await asyncio.gather(*[devs[i % DEVICES].factory_reset() for i in range(CONCURRENT)])
    elapsed = time.perf_counter() - t0
    assert results.count(True) == CONCURRENT
    return lat, inside_per, CONCURRENT / elapsed


def report(name, lat, inside, throughput):
    med, p99 = statistics.median(lat) * 1e6, percentile(lat, 99) * 1e6
    print(f"{name:>12}: median {med:8.1f} us  p99 {p99:8.1f} us  headset {inside * 1e6:6.1f} us  "
          f"overhead(median) {med - inside * 1e6:8.1f} us  throughput {throughput:10.0f} commands/s")
    return med - inside * 1e6, throughput


def main():
    gc.disable()
    s_lat, s_in, s_tp = asyncio.run(bench_sdk())
    p_lat, p_in, p_tp = asyncio.run(bench_python())
    gc.enable()
    print(f"command round trip (factory_reset), {SEQUENTIAL} sequential; {CONCURRENT} concurrent over {DEVICES} devices")
    s_over, s_tp = report("orvik_sdk", s_lat, s_in, s_tp)
    p_over, p_tp = report("pure Python", p_lat, p_in, p_tp)
    print(f"throughput ratio orvik_sdk / pure Python: {s_tp / p_tp:.2f}x; "
          f"median overhead ratio: {s_over / p_over:.2f}x")


if __name__ == "__main__":
    main()
