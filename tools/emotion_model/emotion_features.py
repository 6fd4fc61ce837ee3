"""NumPy/SciPy implementation of the emotion window pipeline: channel cleaning, Welch band
powers and the 91 features, for arrays of windows shaped (..., 5, 1536).

The generator trains on these features; the tests and the benchmark use them as the reference
for the C++ code."""
import numpy as np
from scipy import integrate, signal

FS = 256.0
CHANNELS = ("M1", "A1", "M2", "A2", "REF1")
WINDOW_SAMPLES = 1536
EPS = 1e-18
BANDS = ((1.0, 4.0), (4.0, 8.0), (8.0, 13.0), (13.0, 30.0), (30.0, 45.0))
TOTAL_BAND = (1.0, 45.0)

# (b0, b1, b2, a0, a1, a2) per section: low-pass then high-pass.
EMOTION_SOS = np.array([
    [0.028779340909098252, 0.057558681818196504, 0.028779340909098252, 1.0, -0.5279003366575388, 0.10693069693164378],
    [1.0, 2.0, 1.0, 1.0, -0.682974744386553, 0.5044509784006797],
    [1.0, -2.0, 1.0, 1.0, -1.9537861323581454, 0.9544171333045115],
    [1.0, -2.0, 1.0, 1.0, -1.981317176729763, 0.981920666311718],
])
PAIRS = ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))


def clean(windows):
    """Median removal and zero-phase band-pass of every channel (float64)."""
    x = np.asarray(windows, dtype=np.float64)
    x = x - np.median(x, axis=-1, keepdims=True)
    return signal.sosfiltfilt(EMOTION_SOS, x, axis=-1, padtype="odd", padlen=27)


def welch(cleaned):
    return signal.welch(cleaned, fs=FS, window="hann", nperseg=512, detrend="constant",
                        scaling="density", axis=-1)


def band_powers(cleaned):
    """(..., channels, 6): the five bands, then the total band."""
    freqs, psd = welch(cleaned)
    out = []
    for lo, hi in BANDS:
        mask = (freqs >= lo) & (freqs < hi)
        out.append(integrate.trapezoid(psd[..., mask], freqs[mask], axis=-1))
    mask = (freqs >= TOTAL_BAND[0]) & (freqs <= TOTAL_BAND[1])
    out.append(integrate.trapezoid(psd[..., mask], freqs[mask], axis=-1))
    return np.stack(out, axis=-1)


def features_from_cleaned(x):
    """The 91 features of cleaned windows shaped (..., 5, 1536)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        p = band_powers(x)
        bands, total = p[..., :5], p[..., 5]
        logp = np.log10(bands + EPS)                              # (..., 5 channels, 5 bands)
        rel = (bands + EPS) / (total[..., None] + EPS)
        dx = np.diff(x, axis=-1)
        ddx = np.diff(dx, axis=-1)
        var_x, var_dx, var_ddx = x.var(axis=-1), dx.var(axis=-1), ddx.var(axis=-1)
        activity = np.log10(var_x + EPS)
        mobility = np.sqrt((var_dx + EPS) / (var_x + EPS))
        complexity = np.sqrt((var_ddx + EPS) / (var_dx + EPS)) / mobility
        d = x - x.mean(axis=-1, keepdims=True)
        m2 = (d ** 2).mean(axis=-1)
        skew = (d ** 3).mean(axis=-1) / m2 ** 1.5
        kurt = (d ** 4).mean(axis=-1) / m2 ** 2 - 3.0
        parts = []
        for b in range(5):
            parts.append(logp[..., :, b])
            parts.append(rel[..., :, b])
        parts += [activity, mobility, complexity, skew, kurt]
        parts.append(logp[..., 2, :] - logp[..., 0, :])
        parts.append(logp[..., 3, :] - logp[..., 1, :])
        corr = []
        for a, b in PAIRS:
            da, db = d[..., a, :], d[..., b, :]
            corr.append((da * db).sum(axis=-1) / np.sqrt((db ** 2).sum(axis=-1) * (da ** 2).sum(axis=-1)))
        parts.append(np.stack(corr, axis=-1))
        return np.concatenate(parts, axis=-1)


def features(windows):
    return features_from_cleaned(clean(windows))


def broadband(feats):
    """QC broadband log power per channel from the log band-power features."""
    logp = np.stack([feats[..., 10 * b:10 * b + 5] for b in range(5)], axis=-1)
    with np.errstate(over="ignore"):
        return np.log10(EPS + np.nansum(10.0 ** logp, axis=-1))
