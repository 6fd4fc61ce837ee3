"""Python pieces of the headset's wire protocol for tests, tools and benchmark peers:
the frame prefix, CRC-16/MODBUS, frame building and the schema's classes compiled with protoc
from proto/orvik.proto."""
import functools
import importlib
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
PREFIX = b"MRVN\x02\x20\x01"


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc_table()


def crc16_modbus(data) -> int:
    crc = 0xFFFF
    t = _CRC_TABLE
    for b in data:
        crc = (crc >> 8) ^ t[(crc ^ b) & 0xFF]
    return crc


def frame(payload: bytes, src: int, dst: int) -> bytes:
    """A frame: prefix, u16 LE payload length, source, destination, 0, payload, CRC (LE)."""
    body = PREFIX + len(payload).to_bytes(2, "little") + bytes([src, dst, 0]) + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


@functools.lru_cache(maxsize=None)
def orvik_pb2():
    """The schema's Python classes, compiled once per process into a temporary folder."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="orvik_pb2_"))
    subprocess.run(
        ["protoc", f"--proto_path={ROOT / 'proto'}", f"--python_out={out}", str(ROOT / "proto" / "orvik.proto")],
        check=True,
    )
    sys.path.insert(0, str(out))
    return importlib.import_module("orvik_pb2")
