"""Emotion feature extraction: the module's C++ (bench_emotion's BM_EmotionFeatures) against
NumPy/SciPy computing the same definitions (median removal, sosfiltfilt, welch + trapezoid,
Hjorth, moments, asymmetries, correlations) on the same window, in the same run."""
import json
import os
import pathlib
import subprocess
import sys
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools" / "emotion_model"))
import emotion_features as ef  # noqa: E402


def numpy_us(window, repeat=7, number=50):
    ef.features(window)  # warm-up
    best = min(timeit.repeat(lambda: ef.features(window), repeat=repeat, number=number))
    return best / number * 1e6


def cpp_us():
    exe = BUILD / "bench" / "bench_emotion"
    out = subprocess.run([str(exe), "--benchmark_filter=^BM_EmotionFeatures$", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    med = [b for b in runs if b.get("aggregate_name") == "median"][0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[med["time_unit"]]
    return med["real_time"] * scale


def main():
    window = np.fromfile(ROOT / "tests/data/emotion/sample_window.f32", dtype="<f4").reshape(5, 1536)
    np_us = numpy_us(window)
    c_us = cpp_us()
    print(f"emotion features, one window of 5 x 1536: C++ {c_us:.1f} us, NumPy/SciPy {np_us:.1f} us, "
          f"ratio {np_us / c_us:.1f}x (goal: at least 20x)")


if __name__ == "__main__":
    main()
