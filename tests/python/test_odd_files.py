"""Odd paths given to the two file readers: the emotion-model loader and the firmware update.

A NUL character, a character device without end, a FIFO without a writer and files over the
limit are refused with clear errors, without blocking and without reading them into memory.
The calls run in a child interpreter with a time-out (a blocking open is a failed test) that
also reports its peak memory.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR

CHILD = """
import asyncio, json, resource, sys
sys.path[:0] = [{python_dir!r}]
import orvik_sdk as sdk

def model(path):
    try:
        sdk.load_emotion_model(path)
        return ["loaded", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]

def dfu(path):
    sdk.setup_mock_transport()
    async def main():
        return await sdk.DfuManager("odd-files", sdk.DfuConfig()).start_dfu(path, None)
    try:
        asyncio.run(main())
        return ["completed", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]

reader = {{"model": model, "dfu": dfu}}[sys.argv[1]]
result = reader(json.loads(sys.argv[2]))  # JSON: argv cannot carry a NUL
# ru_maxrss is in KiB on Linux.
print(json.dumps(result + [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]))
"""

MODEL_LIMIT = 256 * 1024 * 1024
DFU_LIMIT = 2**32 - 1


@pytest.fixture
def paths(tmp_path):
    (tmp_path / "fw").write_bytes(bytes(range(256)) * 8)  # what the cut NUL path would open
    os.mkfifo(tmp_path / "pipe")
    big_model = tmp_path / "big_model.bin"
    with open(big_model, "wb") as f:
        f.truncate(MODEL_LIMIT + 1)  # sparse: costs no disk
    big_image = tmp_path / "big_image.bin"
    with open(big_image, "wb") as f:
        f.truncate(DFU_LIMIT + 1)
    return {
        "nul": str(tmp_path / "fw") + "\x00.bak",
        "dev_zero": "/dev/zero",
        "fifo": str(tmp_path / "pipe"),
        "big_model": str(big_model),
        "big_image": str(big_image),
    }


def run_reader(tmp_path, reader, path):
    script = tmp_path / "reader.py"
    script.write_text(CHILD.format(python_dir=str(PYTHON_DIR)))
    try:
        out = subprocess.run([sys.executable, str(script), reader, json.dumps(path)], capture_output=True, text=True,
                             timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{reader} of {path!r} did not return within 60 s")
    assert out.returncode == 0, out.stderr[-3000:]
    kind, text, peak_rss = json.loads(out.stdout.strip().splitlines()[-1])
    return kind, text, peak_rss


CASES = [
    ("model", "nul", "ValueError", "failed to read forest model: path contains a NUL character"),
    ("model", "dev_zero", "ValueError", "failed to read forest model: not a regular file"),
    ("model", "fifo", "ValueError", "failed to read forest model: not a regular file"),
    ("model", "big_model", "ValueError",
     f"failed to read forest model: file is {MODEL_LIMIT + 1} bytes, more than the {MODEL_LIMIT} bytes a model may have"),
    ("dfu", "nul", "RuntimeError", "DFU failed: File not found: {tmp}/fw\\x00.bak: path contains a NUL character"),
    ("dfu", "dev_zero", "RuntimeError", "DFU failed: Failed to read file: not a regular file"),
    ("dfu", "fifo", "RuntimeError", "DFU failed: Failed to read file: not a regular file"),
    ("dfu", "big_image", "RuntimeError",
     f"DFU failed: Invalid firmware: File too large: {DFU_LIMIT + 1} bytes (the protocol carries at most {DFU_LIMIT})"),
]


@pytest.mark.parametrize("reader, which, kind, text", CASES, ids=[f"{r}-{w}" for r, w, _, _ in CASES])
def test_odd_file_is_refused_at_once_with_bounded_memory(tmp_path, paths, reader, which, kind, text):
    got_kind, got_text, peak_rss = run_reader(tmp_path, reader, paths[which])
    assert (got_kind, got_text) == (kind, text.format(tmp=str(tmp_path)))
    # The interpreter, the module and its runtimes take well under this; reading any of these
    # files would take gigabytes.
    assert peak_rss < 400 * 1024 * 1024
