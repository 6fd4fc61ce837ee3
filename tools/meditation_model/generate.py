#!/usr/bin/python3
"""Writes the embedded meditation model and the small per-operator test models.

    /usr/bin/python3 tools/meditation_model/generate.py

Outputs (checked in):
  tools/meditation_model/meditation.tflite         the model embedded in the module
  tests/data/tflite/*.tflite                       one tiny model per operator and option,
                                                   plus malformed models the engine must refuse
  tests/fuzz/corpus/fuzz_tflite_model/*            seeds: the tiny valid models

Everything is deterministic (fixed seed), so a rerun reproduces the same bytes.
"""

import os
import shutil

import numpy as np

import tflite_writer as tw
from tflite_writer import Graph

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = tw.REPO
FS = 256.0                     # EEG sampling rate, Hz
T = 1280                       # samples per window
CHANNELS = 3
TAPS = 129                     # FIR length of each band-pass kernel
STRIDE = 2                     # the band envelopes are smooth enough to keep every 2nd sample
BANDS = {"theta": (4.0, 8.0), "alpha": (8.0, 13.0), "beta": (13.0, 30.0)}
AVG_POOL = 16
MAX_POOL = 6
SCALES = [3.0, 30.0, 300.0, 3000.0, 30000.0]   # tanh compression points, in uV^2


# ----------------------------------------------------------------------------- filters

def bandpass_kernel(lo, hi, taps=TAPS, fs=FS):
    """Hamming-windowed sinc band-pass with unit gain at the band centre."""
    m = np.arange(taps) - (taps - 1) / 2.0
    f1, f2 = lo / fs, hi / fs
    h = 2 * f2 * np.sinc(2 * f2 * m) - 2 * f1 * np.sinc(2 * f1 * m)
    h *= np.hamming(taps)
    centre = (lo + hi) / 2.0
    gain = np.abs(np.sum(h * np.exp(-2j * np.pi * centre / fs * np.arange(taps))))
    return (h / gain).astype(np.float32)


def band_filters():
    """Per band, a CONV_2D filter [out=3, 1, TAPS, in=3] that filters each channel alone."""
    out = []
    for lo, hi in BANDS.values():
        k = bandpass_kernel(lo, hi)
        w = np.zeros((CHANNELS, 1, TAPS, CHANNELS), np.float32)
        for c in range(CHANNELS):
            w[c, 0, :, c] = k
        out.append(w)
    return out


# ----------------------------------------------------------------------------- features

def conv_features(x, filters):
    """x: [N, T, 3] -> band-power features [N, 9] exactly as the graph computes them."""
    win = np.lib.stride_tricks.sliding_window_view(x, TAPS, axis=1)[:, ::STRIDE]  # [N, L, 3, K]
    convs = []
    for w in filters:
        k = w[:, 0, :, :]                                       # [O, K, I]
        convs.append(np.einsum("nlik,oki->nlo", win, k, optimize=True))
    cat = np.concatenate(convs, axis=2)                         # [N, L, 9]
    sq = cat * cat
    n, length, ch = sq.shape
    pools = length // AVG_POOL
    avg = sq[:, :pools * AVG_POOL].reshape(n, pools, AVG_POOL, ch).mean(axis=2)
    mpools = pools // MAX_POOL
    mx = avg[:, :mpools * MAX_POOL].reshape(n, mpools, MAX_POOL, ch).max(axis=2)
    return avg.mean(axis=1) + mx.mean(axis=1)


def compress_matrix():
    """FULLY_CONNECTED weights [bands*scales, 9]: per band the channel sum over each scale."""
    w = np.zeros((len(BANDS) * len(SCALES), len(BANDS) * CHANNELS), np.float32)
    for b in range(len(BANDS)):
        for s, scale in enumerate(SCALES):
            w[b * len(SCALES) + s, b * CHANNELS:(b + 1) * CHANNELS] = 1.0 / scale
    return w


# ----------------------------------------------------------------------------- synthetic EEG

def synthetic_eeg(rng, n):
    """Windows of band-limited oscillations with known relative band power.

    Returns x [n, T, 3] in microvolts and the relative powers [n, 3] (theta, alpha, beta).
    """
    t = np.arange(T) / FS
    share = rng.dirichlet([1.0, 1.0, 1.0], size=n)
    gain = np.exp(rng.uniform(np.log(3.0), np.log(60.0), size=n))
    ranges = [(4.5, 7.5), (8.5, 12.5), (14.0, 28.0)]
    x = np.zeros((n, T, CHANNELS))
    for b, (lo, hi) in enumerate(ranges):
        amp = gain * np.sqrt(share[:, b])
        for c in range(CHANNELS):
            ch_amp = amp * rng.uniform(0.8, 1.2, size=n)
            for _ in range(3):
                f = rng.uniform(lo, hi, size=n)
                ph = rng.uniform(0, 2 * np.pi, size=n)
                x[:, :, c] += (ch_amp / np.sqrt(3.0))[:, None] * np.sin(
                    2 * np.pi * f[:, None] * t[None, :] + ph[:, None])
    x += rng.normal(0.0, 0.5, size=x.shape)
    return x.astype(np.float32), share


def fit_readout(rng, filters):
    """Least-squares readout: logits of calmness and awareness from the tanh features."""
    x, share = synthetic_eeg(rng, 3000)
    feats = np.tanh(conv_features(x, filters) @ compress_matrix().T)
    design = np.hstack([feats, np.ones((len(feats), 1))])
    target = np.stack([8.0 * (share[:, 1] - 1 / 3), 8.0 * (share[:, 2] - 1 / 3)], axis=1)
    ridge = 1e-3 * np.eye(design.shape[1])
    coef = np.linalg.solve(design.T @ design + ridge, design.T @ target)   # [F+1, 2]
    fitted = design @ coef
    for k, name in enumerate(("calmness", "awareness")):
        r = np.corrcoef(fitted[:, k], target[:, k])[0, 1]
        print(f"  {name}: correlation of fitted logit with relative power target {r:.3f}")
    return coef[:-1].T.astype(np.float32), coef[-1].astype(np.float32)


def forward(x, filters, w2, b2):
    feats = np.tanh(conv_features(x, filters) @ compress_matrix().T)
    return 1.0 / (1.0 + np.exp(-(feats @ w2.T + b2)))


# ----------------------------------------------------------------------------- the model

def meditation_model():
    rng = np.random.default_rng(20261219)
    filters = band_filters()
    w2, b2 = fit_readout(rng, filters)

    g = Graph()
    x = g.tensor("eeg", [1, 1, T, CHANNELS], signature=[-1, 1, T, CHANNELS])
    g.inputs = [x]
    length = (T - TAPS) // STRIDE + 1
    conv_outs = []
    for (name, _), w in zip(BANDS.items(), filters):
        wt = g.const(f"{name}_kernel", w)
        bt = g.const(f"{name}_bias", np.zeros(CHANNELS, np.float32))
        out = g.tensor(f"{name}_band", [1, 1, length, CHANNELS])
        g.op(tw.CONV_2D, [x, wt, bt], [out],
             ("conv", dict(padding=tw.VALID, stride_w=STRIDE, stride_h=1)))
        conv_outs.append(out)
    nb = len(BANDS) * CHANNELS
    cat = g.tensor("bands", [1, 1, length, nb])
    g.op(tw.CONCATENATION, conv_outs, [cat], ("concat", dict(axis=3)))
    sq = g.tensor("band_energy", [1, 1, length, nb])
    g.op(tw.MUL, [cat, cat], [sq], ("mul", {}))
    pools = length // AVG_POOL
    avg = g.tensor("band_power_short", [1, 1, pools, nb])
    g.op(tw.AVERAGE_POOL_2D, [sq], [avg],
         ("pool", dict(stride_w=AVG_POOL, stride_h=1, filter_w=AVG_POOL, filter_h=1)))
    mpools = pools // MAX_POOL
    mx = g.tensor("band_power_peak", [1, 1, mpools, nb])
    g.op(tw.MAX_POOL_2D, [avg], [mx],
         ("pool", dict(stride_w=MAX_POOL, stride_h=1, filter_w=MAX_POOL, filter_h=1)))
    axes = g.const("time_axes", np.array([1, 2], np.int32), tw.INT32)
    mean_avg = g.tensor("band_power_mean", [1, nb])
    g.op(tw.MEAN, [avg, axes], [mean_avg], ("reducer", dict(keep_dims=False)))
    mean_mx = g.tensor("band_power_peak_mean", [1, 1, 1, nb])
    g.op(tw.MEAN, [mx, axes], [mean_mx], ("reducer", dict(keep_dims=True)))
    flat = g.tensor("band_power_peak_flat", [1, nb])
    g.op(tw.RESHAPE, [mean_mx], [flat], ("reshape", dict(new_shape=[1, nb])))
    power = g.tensor("band_power", [1, nb])
    g.op(tw.ADD, [mean_avg, flat], [power], ("add", {}))
    w1 = compress_matrix()
    w1t = g.const("compress_weights", w1)
    b1t = g.const("compress_bias", np.zeros(w1.shape[0], np.float32))
    scaled = g.tensor("band_power_scaled", [1, w1.shape[0]])
    g.op(tw.FULLY_CONNECTED, [power, w1t, b1t], [scaled], ("fc", {}))
    comp = g.tensor("band_power_compressed", [1, w1.shape[0]])
    g.op(tw.TANH, [scaled], [comp])
    w2t = g.const("readout_weights", w2)
    b2t = g.const("readout_bias", b2)
    logits = g.tensor("logits", [1, 2])
    g.op(tw.FULLY_CONNECTED, [comp, w2t, b2t], [logits], ("fc", {}))
    out = g.tensor("calmness_awareness", [1, 2], signature=[-1, 2])
    g.op(tw.LOGISTIC, [logits], [out])
    g.outputs = [out]

    # The designed behaviour, checked on fresh windows before anything is written.
    t = np.arange(T) / FS
    alpha = (20 * np.sin(2 * np.pi * 10 * t) + 3 * np.sin(2 * np.pi * 20 * t))[None, :, None]
    beta = (3 * np.sin(2 * np.pi * 10 * t) + 20 * np.sin(2 * np.pi * 20 * t))[None, :, None]
    ya = forward(np.repeat(alpha, 3, axis=2).astype(np.float32), filters, w2, b2)[0]
    yb = forward(np.repeat(beta, 3, axis=2).astype(np.float32), filters, w2, b2)[0]
    print(f"  alpha-rich window -> {ya}, beta-rich window -> {yb}")
    assert ya[0] > yb[0] and yb[1] > ya[1], "model does not behave as designed"
    return g.serialize("orvik meditation stand-in: band powers, not trained on recorded EEG")


# ----------------------------------------------------------------------------- test models

def rand(rng, *shape):
    return rng.standard_normal(shape).astype(np.float32)


def conv_model(rng, in_shape, out_ch, kh, kw, out_shape, bias=True, **opts):
    g = Graph()
    x = g.tensor("x", in_shape)
    w = g.const("w", rand(rng, out_ch, kh, kw, in_shape[3]))
    ins = [x, w]
    if bias:
        ins.append(g.const("b", rand(rng, out_ch)))
    y = g.tensor("y", out_shape)
    g.op(tw.CONV_2D, ins, [y], ("conv", opts), version=2 if "dilation_w" in opts else 1)
    g.inputs, g.outputs = [x], [y]
    return g


def pool_model(code, in_shape, out_shape, **opts):
    g = Graph()
    x = g.tensor("x", in_shape)
    y = g.tensor("y", out_shape)
    g.op(code, [x], [y], ("pool", opts))
    g.inputs, g.outputs = [x], [y]
    return g


def binary_model(rng, code, a_shape, b_shape, out_shape, kind, const_b=False, **opts):
    g = Graph()
    a = g.tensor("a", a_shape)
    b = g.const("b", rand(rng, *b_shape)) if const_b else g.tensor("b", b_shape)
    y = g.tensor("y", out_shape)
    g.op(code, [a, b], [y], (kind, opts))
    g.inputs, g.outputs = ([a] if const_b else [a, b]), [y]
    return g


def concat_model(shapes, out_shape, **opts):
    g = Graph()
    xs = [g.tensor(f"x{i}", s) for i, s in enumerate(shapes)]
    y = g.tensor("y", out_shape)
    g.op(tw.CONCATENATION, xs, [y], ("concat", opts))
    g.inputs, g.outputs = xs, [y]
    return g


def mean_model(in_shape, axes, out_shape, keep_dims):
    g = Graph()
    x = g.tensor("x", in_shape)
    a = g.const("axes", np.array(axes, np.int32), tw.INT32)
    y = g.tensor("y", out_shape)
    g.op(tw.MEAN, [x, a], [y], ("reducer", dict(keep_dims=keep_dims)))
    g.inputs, g.outputs = [x], [y]
    return g


def fc_model(rng, in_shape, units, out_shape, bias=True, **opts):
    g = Graph()
    x = g.tensor("x", in_shape)
    w = g.const("w", rand(rng, units, in_shape[-1]))
    b = g.const("b", rand(rng, units)) if bias else -1
    y = g.tensor("y", out_shape)
    g.op(tw.FULLY_CONNECTED, [x, w, b], [y], ("fc", opts))
    g.inputs, g.outputs = [x], [y]
    return g


def reshape_model(in_shape, out_shape, new_shape=None, shape_tensor=None):
    g = Graph()
    x = g.tensor("x", in_shape)
    ins = [x]
    if shape_tensor is not None:
        ins.append(g.const("shape", np.array(shape_tensor, np.int32), tw.INT32))
    y = g.tensor("y", out_shape)
    g.op(tw.RESHAPE, ins, [y], ("reshape", dict(new_shape=new_shape)) if new_shape else None)
    g.inputs, g.outputs = [x], [y]
    return g


def unary_model(code, shape):
    g = Graph()
    x = g.tensor("x", shape)
    y = g.tensor("y", shape)
    g.op(code, [x], [y])
    g.inputs, g.outputs = [x], [y]
    return g


def chain_model(rng):
    """Several operators in a row, with an intermediate tensor used twice."""
    g = Graph()
    x = g.tensor("x", [1, 4, 6, 2], signature=[-1, 4, 6, 2])
    w = g.const("w", rand(rng, 3, 3, 3, 2))
    c = g.tensor("c", [1, 4, 6, 3])
    g.op(tw.CONV_2D, [x, w, g.const("b", rand(rng, 3))], [c],
         ("conv", dict(padding=tw.SAME, act=tw.RELU)))
    s = g.tensor("s", [1, 4, 6, 3])
    g.op(tw.MUL, [c, c], [s], ("mul", {}))
    p = g.tensor("p", [1, 2, 3, 3])
    g.op(tw.MAX_POOL_2D, [s], [p], ("pool", dict(stride_w=2, stride_h=2, filter_w=2, filter_h=2)))
    r = g.tensor("r", [1, 18])
    g.op(tw.RESHAPE, [p], [r], ("reshape", dict(new_shape=[1, 18])))
    t = g.tensor("t", [1, 18])
    g.op(tw.TANH, [r], [t])
    y = g.tensor("y", [1, 2])
    g.op(tw.FULLY_CONNECTED, [t, g.const("fw", rand(rng, 2, 18)), g.const("fb", rand(rng, 2))],
         [y], ("fc", {}))
    z = g.tensor("z", [1, 2])
    g.op(tw.LOGISTIC, [y], [z])
    g.inputs, g.outputs = [x], [z]
    return g


def test_models():
    rng = np.random.default_rng(7)
    m = {}
    m["conv2d_valid"] = conv_model(rng, [1, 5, 7, 3], 4, 3, 3, [1, 3, 5, 4], padding=tw.VALID)
    m["conv2d_same_stride2_relu"] = conv_model(
        rng, [1, 5, 7, 3], 4, 3, 3, [1, 3, 4, 4], padding=tw.SAME, stride_w=2, stride_h=2,
        act=tw.RELU)
    m["conv2d_same_even_kernel_relu6"] = conv_model(
        rng, [2, 6, 6, 2], 3, 2, 4, [2, 6, 6, 3], padding=tw.SAME, act=tw.RELU6)
    m["conv2d_dilation_relu_n1_to_1"] = conv_model(
        rng, [1, 7, 9, 2], 3, 2, 3, [1, 5, 5, 3], padding=tw.VALID, dilation_w=2, dilation_h=2,
        act=tw.RELU_N1_TO_1)
    m["conv2d_same_dilation_stride"] = conv_model(
        rng, [1, 6, 11, 3], 5, 3, 3, [1, 3, 4, 5], padding=tw.SAME, dilation_w=2,
        dilation_h=1, stride_w=3, stride_h=2)
    m["conv2d_time_stride2"] = conv_model(
        rng, [1, 1, 64, 3], 6, 1, 9, [1, 1, 28, 6], padding=tw.VALID, stride_w=2)
    m["conv2d_fused_tanh"] = conv_model(rng, [1, 4, 4, 2], 2, 2, 2, [1, 3, 3, 2],
                                        padding=tw.VALID, act=tw.ACT_TANH)
    m["max_pool_valid"] = pool_model(tw.MAX_POOL_2D, [1, 6, 8, 3], [1, 3, 4, 3],
                                     stride_w=2, stride_h=2, filter_w=2, filter_h=2)
    m["max_pool_same_relu"] = pool_model(tw.MAX_POOL_2D, [2, 5, 7, 2], [2, 3, 3, 2],
                                         padding=tw.SAME, stride_w=3, stride_h=2, filter_w=3,
                                         filter_h=3, act=tw.RELU)
    m["avg_pool_valid"] = pool_model(tw.AVERAGE_POOL_2D, [1, 1, 40, 4], [1, 1, 5, 4],
                                     stride_w=8, stride_h=1, filter_w=8, filter_h=1)
    m["avg_pool_same_overlap_relu6"] = pool_model(
        tw.AVERAGE_POOL_2D, [1, 5, 6, 3], [1, 5, 3, 3], padding=tw.SAME, stride_w=2,
        stride_h=1, filter_w=3, filter_h=3, act=tw.RELU6)
    m["concat_channels"] = concat_model([[1, 2, 3, 2], [1, 2, 3, 4], [1, 2, 3, 1]],
                                        [1, 2, 3, 7], axis=3)
    m["concat_negative_axis"] = concat_model([[2, 3, 4], [2, 3, 4]], [2, 3, 8], axis=-1)
    m["concat_axis1"] = concat_model([[1, 2, 5], [1, 3, 5]], [1, 5, 5], axis=1)
    m["add_same_shape"] = binary_model(rng, tw.ADD, [1, 3, 4, 2], [1, 3, 4, 2], [1, 3, 4, 2],
                                       "add")
    m["add_broadcast_relu6"] = binary_model(rng, tw.ADD, [1, 4, 1, 3], [1, 1, 5, 1],
                                            [1, 4, 5, 3], "add", act=tw.RELU6)
    m["add_const_vector_relu"] = binary_model(rng, tw.ADD, [2, 3, 5], [5], [2, 3, 5], "add",
                                              const_b=True, act=tw.RELU)
    m["mul_same_shape"] = binary_model(rng, tw.MUL, [2, 7], [2, 7], [2, 7], "mul")
    m["mul_broadcast_relu_n1_to_1"] = binary_model(rng, tw.MUL, [3, 1, 4], [1, 5, 1],
                                                   [3, 5, 4], "mul", act=tw.RELU_N1_TO_1)
    m["mul_scalar_const"] = binary_model(rng, tw.MUL, [1, 2, 3, 4], [1], [1, 2, 3, 4], "mul",
                                         const_b=True)
    m["mean_hw_keep"] = mean_model([1, 3, 5, 4], [1, 2], [1, 1, 1, 4], True)
    m["mean_hw_drop"] = mean_model([2, 3, 5, 4], [1, 2], [2, 4], False)
    m["mean_last_negative"] = mean_model([2, 3, 6], [-1], [2, 3], False)
    m["mean_first_keep"] = mean_model([4, 3, 2], [0], [1, 3, 2], True)
    m["fully_connected"] = fc_model(rng, [1, 6], 4, [1, 4])
    m["fully_connected_batch_relu"] = fc_model(rng, [3, 6], 5, [3, 5], act=tw.RELU)
    m["fully_connected_flatten_no_bias"] = fc_model(rng, [2, 3, 4], 3, [6, 3], bias=False)
    m["fully_connected_keep_dims_relu6"] = fc_model(rng, [1, 2, 6], 4, [1, 2, 4],
                                                    keep_num_dims=True, act=tw.RELU6)
    m["reshape_options"] = reshape_model([1, 2, 3, 4], [1, 24], new_shape=[1, 24])
    m["reshape_shape_tensor_infer"] = reshape_model([2, 3, 4], [4, 6],
                                                    shape_tensor=[-1, 6])
    m["tanh"] = unary_model(tw.TANH, [2, 3, 5])
    m["logistic"] = unary_model(tw.LOGISTIC, [1, 17])
    m["chain"] = chain_model(rng)
    return m


def bad_models():
    """Models the engine must refuse at load, each for one reason."""
    rng = np.random.default_rng(11)
    bad = {}
    g = unary_model(tw.TANH, [1, 4])
    g.ops[0]["code"] = 25   # an operator the engine does not run
    bad["unknown_operator"] = g
    g = unary_model(tw.TANH, [1, 4])
    g.ops[0]["inputs"] = [7]
    bad["tensor_index_out_of_range"] = g
    g = binary_model(rng, tw.ADD, [1, 3], [1, 4], [1, 4], "add")
    bad["shapes_do_not_broadcast"] = g
    g = fc_model(rng, [1, 6], 4, [1, 4])
    g.buffers[1] = g.buffers[1][:40]       # weights hold 10 of the 24 values
    bad["buffer_too_small"] = g
    g = conv_model(rng, [1, 5, 7, 3], 4, 3, 3, [1, 3, 6, 4], padding=tw.VALID)
    bad["declared_shape_mismatch"] = g
    g = unary_model(tw.LOGISTIC, [1, 4])
    g.ops[0]["version"] = 99
    bad["operator_version"] = g
    g = unary_model(tw.TANH, [1, 4])
    g.tensors[0]["type"] = tw.INT32
    bad["int32_activation"] = g
    g = unary_model(tw.TANH, [1, 4])
    g.outputs = [0]
    g.inputs = [1]
    bad["output_never_written"] = g
    g = unary_model(tw.TANH, [1, 4])
    g.version = 2
    bad["schema_version"] = g
    bad["huge_stride"] = pool_model(tw.MAX_POOL_2D, [1, 2, 2, 1], [1, 1, 1, 1], padding=tw.SAME,
                                    stride_w=1 << 30, stride_h=1, filter_w=1, filter_h=1)
    return bad


def fallback_only_models():
    """Valid models that the C library 2.9 refuses or runs differently (see the README)."""
    m = {}
    # The C library refuses a fused activation on a float concatenation at tensor allocation.
    m["concat_fused_relu"] = concat_model([[1, 2, 3], [1, 2, 3]], [1, 2, 6], axis=2, act=tw.RELU)
    return m


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    print("meditation model:")
    model = meditation_model()
    write(os.path.join(HERE, "meditation.tflite"), model)
    print(f"  {len(model)} bytes")

    data_dir = os.path.join(REPO, "tests", "data", "tflite")
    corpus = os.path.join(REPO, "tests", "fuzz", "corpus", "fuzz_tflite_model")
    for d in (data_dir, corpus):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    for name, g in test_models().items():
        data = g.serialize()
        write(os.path.join(data_dir, name + ".tflite"), data)
        write(os.path.join(corpus, name), data)
    for name, g in fallback_only_models().items():
        write(os.path.join(data_dir, "fallback_" + name + ".tflite"), g.serialize())
    for name, g in bad_models().items():
        write(os.path.join(data_dir, "bad_" + name + ".tflite"), g.serialize())
    print(f"  test models in {os.path.relpath(data_dir, REPO)}")


if __name__ == "__main__":
    main()
