"""The demo (./dev demo) runs end to end and shows each step doing its work, and fails loudly
when a step does not."""
import os
import re
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, ROOT

DEMO = ROOT / "examples" / "demo.py"
STAGES = ["Loading File", "Calculating Checksums", "Starting", "Uploading", "Verifying", "Rebooting", "Completed"]


def run_demo(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def demo_output():
    return run_demo(str(DEMO))


def test_demo_runs_every_step(demo_output):
    out = demo_output
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "device info: {'serial_number': 'DEMO-0001'}" in text
    assert "EEG on with filter: True" in text
    assert "EEG packets delivered to the callback: 63" in text
    assert len(re.findall(r"meditation +\d+\.\d +calmness", text)) == 3
    assert "'total_received': 63, 'total_lost': 1" in text
    assert re.search(r"valence +\d+\.\d +arousal +\d+\.\d|rejected by quality control", text)
    assert text.rstrip().endswith("done")


def test_demo_shows_one_progress_line_per_stage_when_not_on_a_terminal(demo_output):
    out = demo_output
    assert out.returncode == 0, out.stderr
    assert "\r" not in out.stdout
    lines = [line for line in out.stdout.splitlines()
             if re.match(r"  (%s) +\d+\.\d %%" % "|".join(STAGES), line)]
    assert [line.split("  ")[1].strip() for line in lines] == STAGES
    # state, percent, speed and ETA from the record, then its message
    assert re.fullmatch(r"  Completed +100\.0 % +\d+\.\d KB/s  ETA +\d+ s  Firmware update completed successfully",
                        lines[-1])
    assert re.search(r"Starting .*Starting OTA \(size: 16384 bytes, MD5: [0-9a-f]{32}\)", lines[2])
    assert re.search(r"firmware update: completed \(\d+ progress records\)", out.stdout)
    # the image's MD5 as the demo computed it is the one the update announced
    md5 = re.search(r"image: 16384 bytes, MD5 ([0-9a-f]{32})", out.stdout).group(1)
    assert md5 in lines[2]
    assert out.stdout.index("== Firmware update") < out.stdout.index("== Disconnect")
    assert "ConnectionState.Disconnected" in out.stdout.split("== Disconnect", 1)[1]


def test_demo_exits_non_zero_when_a_step_fails():
    # The headset in range takes requests silently: the device-information query gets no answer.
    wrapper = (
        "import runpy, sys, orvik_sdk._sim as sim\n"
        "add = sim.add_headset\n"
        "sim.add_headset = lambda *a: add(*a[:-1], False)\n"
        f"sys.argv = [{str(DEMO)!r}]\n"
        f"runpy.run_path({str(DEMO)!r}, run_name='__main__')\n"
    )
    out = run_demo("-c", wrapper)
    assert out.returncode == 1
    assert "FAILED: the headset did not answer the device-information query" in out.stderr
    assert "== Firmware update" not in out.stdout
