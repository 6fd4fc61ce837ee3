"""Generates a stand-in emotion model (V2 file) from synthetic EEG.

Windows of five channels are synthesised with two hidden variables: valence moves the frontal
alpha asymmetry (alpha on M2/A2 against M1/A1) and arousal the beta/alpha ratio. Two extra-trees
forests learn them from the 91 features of emotion_features.py; the QC parameters and imputer
medians come from the same training windows.

    /usr/bin/python3 tools/emotion_model/generate.py --out tools/emotion_model/emotion_v2.bin
"""
import argparse
import json
import pathlib
import sys

import numpy as np
from sklearn.ensemble import ExtraTreesClassifier

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import emotion_features as ef  # noqa: E402
import emotion_model_writer as w  # noqa: E402

N = ef.WINDOW_SAMPLES


def pink_noise(rng, shape):
    white = rng.standard_normal(shape)
    spec = np.fft.rfft(white, axis=-1)
    f = np.fft.rfftfreq(shape[-1], 1.0 / ef.FS)
    f[0] = f[1]
    spec /= np.sqrt(f)
    x = np.fft.irfft(spec, n=shape[-1], axis=-1)
    return x / x.std(axis=-1, keepdims=True)


def oscillation(rng, count, freq_lo, freq_hi):
    """Band-limited rhythm with a slowly varying envelope, unit RMS, shape (count, 5, N)."""
    t = np.arange(N) / ef.FS
    freq = rng.uniform(freq_lo, freq_hi, size=(count, 1, 1))
    phase = rng.uniform(0, 2 * np.pi, size=(count, 5, 1))
    env = 1.0 + 0.3 * np.sin(2 * np.pi * rng.uniform(0.1, 0.4, size=(count, 5, 1)) * t + phase)
    return np.sqrt(2) * env * np.sin(2 * np.pi * freq * t + phase)


def synth_windows(rng, count):
    """Windows in µV (float32) with their hidden valence and arousal in [0, 1]."""
    valence = rng.uniform(0, 1, count)
    arousal = rng.uniform(0, 1, count)
    base = 8.0 * pink_noise(rng, (count, 5, N))
    # Valence: less alpha on the left (M1, A1) than on the right (M2, A2) when positive.
    asym = np.exp(1.2 * (valence - 0.5))
    alpha_gain = np.ones((count, 5))
    alpha_gain[:, 0] /= asym
    alpha_gain[:, 1] /= asym
    alpha_gain[:, 2] *= asym
    alpha_gain[:, 3] *= asym
    # Arousal: beta grows and alpha shrinks together.
    ratio = np.exp(1.6 * (arousal - 0.5))
    alpha_amp = 10.0 / np.sqrt(ratio)[:, None] * alpha_gain
    beta_amp = 4.0 * np.sqrt(ratio)[:, None] * np.ones((count, 5))
    scale = rng.uniform(0.8, 1.25, size=(count, 1, 1))  # electrode gain differences
    x = base + alpha_amp[..., None] * oscillation(rng, count, 9.0, 11.5) \
        + beta_amp[..., None] * oscillation(rng, count, 16.0, 24.0)
    x = scale * x + rng.uniform(-40, 40, size=(count, 5, 1))  # DC offsets removed by the median
    return x.astype(np.float32), valence, arousal


def robust(values):
    med = np.median(values, axis=0)
    mad = 1.4826 * np.median(np.abs(values - med), axis=0)
    return med, np.maximum(mad, 1e-3)


def build(seed=7, windows=1500, trees=200, depth=6):
    rng = np.random.default_rng(seed)
    x, valence, arousal = synth_windows(rng, windows)
    feats = ef.features(x)
    x32 = feats.astype(np.float32)
    imputer = np.nanmedian(x32, axis=0).astype(np.float32)
    broad_med, broad_scale = robust(ef.broadband(feats))
    mob_med, mob_scale = robust(feats[:, 55:60])
    gamma_threshold = float(max(0.5, 2.0 * np.percentile(feats[:, 45:50], 99.9)))
    qc = w.encode_qc(broad_med, broad_scale, mob_med, mob_scale, 5.0, gamma_threshold)
    forests = []
    for i, target in enumerate((valence, arousal)):
        labels = (target + rng.normal(0, 0.05, target.shape) > 0.5).astype(int)
        clf = ExtraTreesClassifier(n_estimators=trees, max_depth=depth, min_samples_leaf=3,
                                   random_state=seed + i, n_jobs=1)
        clf.fit(x32, labels)
        forests.append(clf)
    data = w.build_v2(w.trees_from_sklearn(forests[0]), w.trees_from_sklearn(forests[1]), qc, imputer)
    return data, forests, x, feats


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, type=pathlib.Path)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--windows", type=int, default=1500)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--dump", type=pathlib.Path,
                    help="also write held-out windows, their features and scikit-learn's "
                         "predict_proba (JSON) for checking a reader against the file")
    ap.add_argument("--dump-count", type=int, default=8)
    ap.add_argument("--sample-window", type=pathlib.Path,
                    help="also write one synthetic window (5 x 1536 float32, channel-major)")
    args = ap.parse_args()
    data, forests, _, _ = build(args.seed, args.windows, args.trees, args.depth)
    args.out.write_bytes(data)
    print(f"wrote {args.out} ({len(data)} bytes, {args.trees} trees per task)")
    if args.sample_window:
        win, _, _ = synth_windows(np.random.default_rng(args.seed + 2000), 1)
        win[0].astype("<f4").tofile(args.sample_window)
    if args.dump:
        rng = np.random.default_rng(args.seed + 1000)
        wins, _, _ = synth_windows(rng, args.dump_count)
        feats = ef.features(wins)
        x32 = feats.astype(np.float32)
        ref = {
            "windows": wins.reshape(len(wins), -1).astype(float).tolist(),
            "features": feats.tolist(),
            "valence_proba": forests[0].predict_proba(x32)[:, 1].tolist(),
            "arousal_proba": forests[1].predict_proba(x32)[:, 1].tolist(),
        }
        args.dump.write_text(json.dumps(ref))


if __name__ == "__main__":
    main()
