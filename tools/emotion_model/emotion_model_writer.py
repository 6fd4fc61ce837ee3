"""Writer of emotion model files (V2 "EMA5F002" and V1 "EMO7F001").

The SDK only reads these files; this writer exists for the generator and for the tests, which
build valid files and deliberately broken variants of them."""
import json
import struct
from dataclasses import dataclass, field

import numpy as np

LEAF = 65534
FEATURE_COUNT = 91
QC_ORDER = ["broad_median[5]", "broad_scale[5]", "mobility_median[5]", "mobility_scale[5]",
            "z_threshold", "gamma_ratio_threshold"]


@dataclass
class Tree:
    features: list          # u16 per node; LEAF for leaves
    thresholds: list        # float32
    left: list              # int32
    right: list             # int32
    probabilities: list     # float32 (read for leaves only)

    @property
    def node_count(self):
        return len(self.features)


def leaf(p):
    return Tree([LEAF], [0.0], [-1], [-1], [p])


def stump(feature, threshold, p_left, p_right):
    return Tree([feature, LEAF, LEAF], [threshold, 0.0, 0.0], [1, -1, -1], [2, -1, -1], [0.0, p_left, p_right])


def float32_at_most(values):
    """The largest float32 not above each value, so `x <= t32` holds exactly when `x <= t` for
    every float32 x (a rounded-up threshold would send values between the two the wrong way)."""
    v = np.asarray(values, dtype=np.float64)
    t = v.astype(np.float32)
    up = t.astype(np.float64) > v
    t[up] = np.nextafter(t[up], np.float32(-np.inf))
    return t


def trees_from_sklearn(forest):
    """Trees of a fitted scikit-learn forest classifier with classes {0, 1}; the leaf value is
    the share of class 1 (what predict_proba averages)."""
    out = []
    for est in forest.estimators_:
        t = est.tree_
        is_leaf = t.children_left < 0
        counts = t.value[:, 0, :].astype(np.float64)
        p = counts[:, 1] / counts.sum(axis=1)
        feats = np.where(is_leaf, LEAF, t.feature).astype(np.uint16)
        thr = np.where(is_leaf, 0.0, float32_at_most(t.threshold)).astype(np.float32)
        out.append(Tree(feats.tolist(), thr.tolist(), t.children_left.astype(np.int32).tolist(),
                        t.children_right.astype(np.int32).tolist(),
                        np.where(is_leaf, p, 0.0).astype(np.float32).tolist()))
    return out


def encode_tree(tree, v2, start):
    """Bytes of one tree that begins at file position `start`."""
    n = tree.node_count
    out = bytearray(struct.pack("<I", n))
    out += np.asarray(tree.features, dtype="<u2").tobytes()
    if v2:
        pos = start + len(out)
        out += b"\0" * ((-pos) % 4)
    out += np.asarray(tree.thresholds, dtype="<f4").tobytes()
    out += np.asarray(tree.left, dtype="<i4").tobytes()
    out += np.asarray(tree.right, dtype="<i4").tobytes()
    out += np.asarray(tree.probabilities, dtype="<f4").tobytes()
    return bytes(out)


def encode_forests(valence, arousal, v2, start, tree_count_override=None):
    out = bytearray()
    for i, trees in enumerate((valence, arousal)):
        count = len(trees) if tree_count_override is None else tree_count_override[i]
        out += struct.pack("<I", count)
        for t in trees:
            out += encode_tree(t, v2, start + len(out))
    return bytes(out)


def base_header(valence_trees, arousal_trees, v2=True):
    h = {
        "format": "EMOTION_AM_REF_FOREST_BIN_V2" if v2 else "EMOTION_FOREST_BIN_V1",
        "feature_version": "emotion-am-ref-91d-v1.0.0",
        "feature_count": FEATURE_COUNT,
        "channels": ["M1", "A1", "M2", "A2", "REF1"],
        "fs": 256.0,
        "window_samples": 1536,
        "step_samples": 768,
        "endianness": "little",
        "float": "IEEE754-f32",
        "tasks": ["valence", "arousal"],
        "tree_counts": {"valence": valence_trees, "arousal": arousal_trees},
    }
    if v2:
        h.update({
            "magic": "EMA5F002",
            "format_version": 2,
            "model_version": "emotion-am-ref-et-mobile200-v1.0.0",
            "alignment_bytes": 4,
            "qc_float_order": list(QC_ORDER),
        })
    return h


def _align4(n):
    return (n + 3) & ~3


def build_v2(valence, arousal, qc, imputer, header=None, *, gaps=(0, 0, 0), sections=None,
             header_text=None, pad_header_to=None, imputer_count=FEATURE_COUNT, tree_counts=None, tail=b""):
    """A V2 file. `header` replaces the default header dict (its `sections` are filled in unless
    `sections` is given); `gaps` adds zero bytes (multiples of 4) before the QC, imputer and
    forest sections; `header_text` replaces the JSON text whole; `pad_header_to` pads the JSON
    text with blanks to that length."""
    if header is None:
        header = base_header(len(valence), len(arousal), v2=True)
    header = dict(header)
    qc_bytes = np.asarray(qc, dtype="<f4").tobytes()
    imp_bytes = struct.pack("<I", imputer_count) + np.asarray(imputer, dtype="<f4").tobytes()
    layout = {"qc_offset": 0, "qc_float_count": len(qc), "imputer_offset": 0, "forest_offset": 0}
    for _ in range(8):  # offsets change the header length; iterate to a fixed point
        if sections is None:
            header["sections"] = dict(layout)
        elif sections != "absent":
            header["sections"] = sections
        text = header_text if header_text is not None else json.dumps(header).encode()
        if pad_header_to is not None:
            text = text.ljust(pad_header_to, b" ")
        qc_off = _align4(12 + len(text)) + gaps[0]
        imp_off = qc_off + len(qc_bytes) + gaps[1]
        forest_off = _align4(imp_off + len(imp_bytes)) + gaps[2]
        new = {"qc_offset": qc_off, "qc_float_count": len(qc), "imputer_offset": imp_off,
               "forest_offset": forest_off}
        if new == layout or sections is not None or header_text is not None:
            break
        layout = new
    if sections is not None and sections != "absent":
        qc_off = sections.get("qc_offset", qc_off)
        imp_off = sections.get("imputer_offset", imp_off)
        forest_off = sections.get("forest_offset", forest_off)
    out = bytearray(b"EMA5F002" + struct.pack("<I", len(text)) + text)
    out += b"\0" * max(0, qc_off - len(out))
    out += qc_bytes
    out += b"\0" * max(0, imp_off - len(out))
    out += imp_bytes
    out += b"\0" * max(0, forest_off - len(out))
    out += encode_forests(valence, arousal, True, len(out), tree_counts)
    return bytes(out) + tail


def build_v1(valence, arousal, imputer, header=None, *, with_sections=False, tail=b""):
    """A V1 file: imputer and forests right after the header, or at the offsets of `sections`."""
    if header is None:
        header = base_header(len(valence), len(arousal), v2=False)
    header = dict(header)
    imp_bytes = struct.pack("<I", FEATURE_COUNT) + np.asarray(imputer, dtype="<f4").tobytes()
    if with_sections:
        layout = {"qc_offset": 0, "qc_float_count": 0, "imputer_offset": 0, "forest_offset": 0}
        for _ in range(8):
            header["sections"] = dict(layout)
            text = json.dumps(header).encode()
            imp_off = 12 + len(text) + 3
            new = dict(layout, imputer_offset=imp_off, forest_offset=imp_off + len(imp_bytes) + 1)
            if new == layout:
                break
            layout = new
    text = json.dumps(header).encode()
    out = bytearray(b"EMO7F001" + struct.pack("<I", len(text)) + text)
    if with_sections:
        out += b"\0" * (header["sections"]["imputer_offset"] - len(out))
    out += imp_bytes
    if with_sections:
        out += b"\0" * (header["sections"]["forest_offset"] - len(out))
    out += encode_forests(valence, arousal, False, len(out))
    return bytes(out) + tail


def encode_qc(broad_median, broad_scale, mobility_median, mobility_scale, z_threshold, gamma_ratio_threshold):
    return [*broad_median, *broad_scale, *mobility_median, *mobility_scale, z_threshold, gamma_ratio_threshold]
