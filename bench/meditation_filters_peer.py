"""Meditation filters against SciPy: the zero-phase path of the SDK (C++ benchmark, JSON output)
and scipy.signal.sosfiltfilt on the same three 1280-sample slices, timed in the same run."""
import json
import os
import pathlib
import subprocess
import sys
import timeit

import numpy as np
from scipy import signal

BUILD = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build"))
BINARY = BUILD / "bench" / "bench_meditation_filters"


def test_window():
    t = np.arange(1280) / 256.0
    rows = [20.0 * np.sin(2 * np.pi * 10 * t + c) + 8.0 * np.sin(2 * np.pi * 50 * t)
            + 3.0 * np.sin(2 * np.pi * 1.3 * t * (c + 1)) + c for c in range(7)]
    return np.array(rows, dtype=np.float32)


def scipy_us_per_window(window):
    bp = signal.butter(4, [2, 45], btype="bandpass", output="sos", fs=256)
    bs = signal.butter(4, [48, 52], btype="bandstop", output="sos", fs=256)
    slices = [window[c].astype(np.float64) for c in (6, 2, 0)]

    def run():
        for s in slices:
            signal.sosfiltfilt(bs, signal.sosfiltfilt(bp, s))

    runs = 200
    best = min(timeit.repeat(run, number=runs, repeat=5))
    return best / runs * 1e6


def cpp_results():
    out = subprocess.run([str(BINARY), "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def main():
    if not BINARY.exists():
        print(f"missing {BINARY}; run ./dev build first", file=sys.stderr)
        return 1
    cpp = cpp_results()
    scipy_us = scipy_us_per_window(test_window())

    def us(name):
        b = cpp[name]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        return b["real_time"] * scale

    print("microseconds per meditation window (three 1280-sample slices):")
    for arg, mode in ((0, "Disabled"), (1, "Marvane"), (2, "SosFiltFilt")):
        print(f"  filtering  {mode:<12} {us(f'BM_MeditationInput/{arg}'):9.2f} us"
              f"   full evaluation (trivial model) {us(f'BM_EvaluateMeditation/{arg}'):9.2f} us")
    print(f"  SciPy sosfiltfilt, band-pass then band-stop on the same slices: {scipy_us:.2f} us")
    for arg, kernel in ((0, "widest kernel"), (1, "portable kernel")):
        ours = us(f"BM_ZeroPhaseSlices/{arg}")
        print(f"  zero-phase float64 path, {kernel:<15}: SDK {ours:7.2f} us, "
              f"{scipy_us / ours:5.1f}x faster than SciPy (goal: at least 20x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
