"""The emotion model tools: the NumPy feature reference follows the filter definition the C++
code implements, and the writer's trees decide exactly like scikit-learn's."""
import pytest
pytest.importorskip("numpy", reason="needs numpy, installed for Debian's Python 3.11 only")
pytest.importorskip("scipy", reason="needs scipy, installed for Debian's Python 3.11 only")
pytest.importorskip("sklearn", reason="needs sklearn, installed for Debian's Python 3.11 only")
import pathlib
import sys

import numpy as np
import pytest
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "emotion_model"))
import emotion_features as ef  # noqa: E402
import emotion_model_writer as w  # noqa: E402
import generate  # noqa: E402

# The steady-state initial states the C++ filter table carries, (z0, z1) per section.
TABLE_ZI = np.array([
    [0.17003124232508318, 0.00752038668648066],
    [0.7692543467161234, -0.28953071783463524],
    [-0.9680649299504583, 0.9680649299504512],
    [-0.0, 0.0],
])


def tdf2_cascade(x, zi):
    y = np.empty_like(x)
    z = zi.copy()
    for n, v in enumerate(x):
        for s, (b0, b1, b2, _a0, a1, a2) in enumerate(ef.EMOTION_SOS):
            out = b0 * v + z[s, 0]
            z[s, 0] = b1 * v - a1 * out + z[s, 1]
            z[s, 1] = b2 * v - a2 * out
            v = out
        y[n] = v
    return y


def clean_by_definition(ch):
    x = ch.astype(np.float64) - np.median(ch.astype(np.float64))
    ext = np.concatenate([2 * x[0] - x[27:0:-1], x, 2 * x[-1] - x[-2:-29:-1]])
    fwd = tdf2_cascade(ext, TABLE_ZI * ext[0])
    back = tdf2_cascade(fwd[::-1], TABLE_ZI * fwd[-1])[::-1]
    return back[27:27 + len(ch)]


def test_table_states_are_scipys_steady_state():
    np.testing.assert_allclose(signal.sosfilt_zi(ef.EMOTION_SOS), TABLE_ZI, rtol=1e-12, atol=1e-15)


def test_reference_cleaning_is_the_stepwise_definition():
    rng = np.random.default_rng(5)
    win = generate.synth_windows(rng, 1)[0][0]
    ref = ef.clean(win)
    for c in (0, 4):
        np.testing.assert_allclose(clean_by_definition(win[c]), ref[c], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("value", [0.1, 1.0, -3.75, 1e-8, 123456.789, np.float32(0.3) * 1.0000000001])
def test_thresholds_round_down_to_float32(value):
    t = w.float32_at_most([value])[0]
    assert float(t) <= value
    assert float(np.nextafter(t, np.float32(np.inf))) > value


def test_written_trees_decide_like_scikit_learn():
    data, forests, _, feats = generate.build(seed=3, windows=200, trees=10, depth=5)
    x32 = feats.astype(np.float32)
    for forest in forests:
        trees = w.trees_from_sklearn(forest)
        got = []
        for row in x32:
            vals = []
            for t in trees:
                node = 0
                while t.features[node] != w.LEAF:
                    f = t.features[node]
                    node = t.left[node] if row[f] <= np.float32(t.thresholds[node]) else t.right[node]
                vals.append(np.float32(t.probabilities[node]))
            got.append(np.mean(np.asarray(vals, dtype=np.float64)))
        np.testing.assert_allclose(got, forest.predict_proba(x32)[:, 1], atol=1e-6)
    assert data[:8] == b"EMA5F002"
