"""The demo (./dev demo) runs end to end and shows each area doing its work."""
import os
import re
import subprocess
import sys

from conftest import PYTHON_DIR, ROOT


def test_demo_runs_every_walkthrough():
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "device info: {'serial_number': 'DEMO-0001'}" in text
    assert "EEG on with filter: True" in text
    assert "EEG packets delivered to the callback: 63" in text
    assert len(re.findall(r"meditation +\d+\.\d +calmness", text)) == 3
    assert "'total_received': 63, 'total_lost': 1" in text
    assert re.search(r"valence +\d+\.\d +arousal +\d+\.\d|rejected by quality control", text)
