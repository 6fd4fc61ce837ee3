"""A headset on the far side of a callback transport, written from the wire protocol.

It receives the chunks the SDK hands to the write function, reassembles and checks the
request frames ("MRVN" 02 20 01, u16 LE payload length, source, destination, 00, payload,
CRC-16/MODBUS LE), decodes each payload as an OrvikReq with python3-protobuf over the
project's proto/orvik.proto, and answers from its own thread after a few milliseconds by
feeding a response frame through orvik_sdk.feed_received_data, as an application's BLE
notification handler would.
"""
import pathlib
import queue
import random
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from orvik_wire import PREFIX, crc16_modbus, frame, orvik_pb2  # noqa: E402,F401


def response_frame(resp) -> bytes:
    """A frame from the headset (module 1) to the application (module 0)."""
    return frame(resp.SerializeToString(), 1, 0)


def split_msg_id(payload: bytes):
    """(msg_id, the rest of the payload): requests start with the msg_id field (tag 1, varint)."""
    assert payload[:1] == b"\x08", f"request does not start with msg_id: {payload.hex()}"
    value, shift, i = 0, 0, 1
    while True:
        b = payload[i]
        value |= (b & 0x7F) << shift
        i += 1
        if not b & 0x80:
            return value, payload[i:]
        shift += 7


class Request:
    """One request frame the headset received."""

    def __init__(self, raw_frame: bytes, message):
        self.frame = raw_frame
        self.payload = raw_frame[12:-2]
        self.message = message
        self.msg_id, self.member_bytes = split_msg_id(self.payload) if self.payload else (0, b"")


class FakeHeadset:
    """Answers every request by calling `answer(request) -> OrvikResp or None` (None: silent).

    The default answer echoes the msg_id with err_code 0 and nothing else.
    """

    def __init__(self, sdk, device_id, answer=None, delay_ms=(1.0, 4.0), register=True):
        self.sdk = sdk
        self.pb2 = orvik_pb2()
        self.device_id = device_id
        self.answer = answer or (lambda req: self.pb2.OrvikResp(msg_id=req.msg_id))
        self.delay_ms = delay_ms
        self.chunks = []
        self.requests = []
        self.errors = []
        self._buf = bytearray()
        self._lock = threading.Lock()
        self._outbox = queue.Queue()
        self._worker = threading.Thread(target=self._send_loop, daemon=True)
        self._worker.start()
        if register:
            sdk.create_callback_transport(device_id, self.write)

    # The write function handed to create_callback_transport: runs on an SDK worker thread.
    def write(self, device_id, chunk):
        assert device_id == self.device_id
        assert isinstance(chunk, bytes)
        with self._lock:
            self.chunks.append(chunk)
            self._buf += chunk
            done = self._take_frames()
        for req in done:
            resp = self.answer(req)
            if resp is not None:
                self._outbox.put((time.monotonic() + random.uniform(*self.delay_ms) / 1000.0, response_frame(resp)))

    def _take_frames(self):
        out = []
        while True:
            start = self._buf.find(PREFIX)
            if start < 0 or len(self._buf) - start < 12:
                return out
            if start:
                self.errors.append(f"garbage before frame: {bytes(self._buf[:start]).hex()}")
                del self._buf[:start]
            length = int.from_bytes(self._buf[7:9], "little")
            total = 12 + length + 2
            if len(self._buf) < total:
                return out
            raw = bytes(self._buf[:total])
            del self._buf[:total]
            if raw[9:12] != b"\x00\x01\x00":
                self.errors.append(f"bad module bytes: {raw[9:12].hex()}")
            if crc16_modbus(raw[:-2]) != int.from_bytes(raw[-2:], "little"):
                self.errors.append(f"bad CRC: {raw.hex()}")
                continue
            msg = self.pb2.OrvikReq()
            msg.ParseFromString(raw[12:-2])
            req = Request(raw, msg)
            self.requests.append(req)
            out.append(req)

    def _send_loop(self):
        while True:
            due, data = self._outbox.get()
            if data is None:
                return
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.sdk.feed_received_data(self.device_id, data)

    def feed_later(self, data, delay_ms=2.0):
        """Feeds arbitrary bytes from the headset's thread after a delay."""
        self._outbox.put((time.monotonic() + delay_ms / 1000.0, data))

    def close(self, destroy=True):
        self._outbox.put((0, None))
        self._worker.join(timeout=5)
        if destroy:
            self.sdk.destroy_callback_transport(self.device_id)
