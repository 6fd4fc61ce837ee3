"""Builds the emotion test fixtures into a folder (run by the C++ tests at start-up):

- models/<case>.bin and models.json: valid model files and one variant per refusal, with the
  display text each must produce (null: must load);
- windows.f32 with NumPy/SciPy references cleaned.f64, psd.f64, bands.f64, features.f64;
- forest.bin with forest.json: a small trained model, held-out windows, their features and
  scikit-learn's predict_proba on them.
"""
import json
import math
import pathlib
import struct
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "emotion_model"))
import emotion_features as ef  # noqa: E402
import emotion_model_writer as w  # noqa: E402
import generate  # noqa: E402

VALENCE = [w.stump(10, 0.5, 0.25, 0.75)]
AROUSAL = [w.leaf(0.4), w.stump(3, -1.0, 0.0, 1.0)]
QC = w.encode_qc([1.0] * 5, [0.5] * 5, [0.3] * 5, [0.05] * 5, 5.0, 0.5)
IMPUTER = [0.0] * 91


def header(**changes):
    h = w.base_header(len(VALENCE), len(AROUSAL), v2=True)
    for k, v in changes.items():
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v
    return h


def v2(**kw):
    return w.build_v2(VALENCE, AROUSAL, QC, IMPUTER, **kw)


def layout(data):
    """(header end, sections) of a V2 file built by the writer."""
    n = struct.unpack_from("<I", data, 8)[0]
    return 12 + n, json.loads(data[12:12 + n])["sections"]


def with_byte(data, pos, value):
    b = bytearray(data)
    b[pos] = value
    return bytes(b)


def tree_stump(**changes):
    t = w.stump(10, 0.5, 0.25, 0.75)
    for k, v in changes.items():
        getattr(t, k)[v[0]] = v[1]
    return t


def model_cases():
    valid = v2()
    hdr_end, sec = layout(valid)
    forest = sec["forest_offset"]
    qc_off, imp_off = sec["qc_offset"], sec["imputer_offset"]
    c = {}
    ok = None
    # Files that must load.
    c["valid_v2"] = (valid, ok)
    c["valid_v2_aliases"] = (v2(header=_rename(header(), {"channels": "digital_channels", "tasks": "task_order"})), ok)
    c["valid_v2_integer_fs_and_unknown_keys"] = (v2(header=header(fs=256, selected_model="et", extra={"a": [1, {"b": 2}]})), ok)
    c["valid_v2_section_gaps"] = (v2(gaps=(8, 4, 12)), ok)
    c["valid_v1"] = (w.build_v1(VALENCE, AROUSAL, IMPUTER), ok)
    c["valid_v1_sections"] = (w.build_v1(VALENCE, AROUSAL, IMPUTER, with_sections=True), ok)
    c["valid_leaf_probability_one"] = (w.build_v2([w.stump(0, 0.0, 0.0, 1.0)], AROUSAL, QC, IMPUTER), ok)
    c["valid_header_of_maximum_length"] = (v2(pad_header_to=1048576), ok)

    trunc = "forest data is truncated while reading {}"
    c["eleven_bytes"] = (valid[:11], trunc.format("header length"))
    c["short_magic"] = (valid[:5], trunc.format("magic"))
    c["bad_magic"] = (b"EMA5F003" + valid[8:], "invalid forest magic: [69, 77, 65, 53, 70, 48, 48, 51]")
    c["header_too_large"] = (b"EMA5F002" + struct.pack("<I", 1048577) + b"{}",
                             "forest header is too large: 1048577 bytes")
    c["maximum_header_truncated"] = (b"EMA5F002" + struct.pack("<I", 1048576) + b"{}", trunc.format("header JSON"))
    # Inside a V2 file every cut before the forest section is caught by the section check.
    c["truncated_V2_section"] = (valid[:forest - 1], trunc.format("V2 section"))
    for item, cut in [("tree count", forest + 2),
                      ("node count", forest + 6), ("features", forest + 9),
                      ("tree feature padding", forest + 15), ("thresholds", forest + 20),
                      ("left children", forest + 30), ("right children", forest + 42),
                      ("leaf probabilities", len(valid) - 1)]:
        c["truncated_" + item.replace(" ", "_")] = (valid[:cut], trunc.format(item))

    js = "invalid forest header JSON: {}"
    c["json_syntax"] = (_with_header_text(valid, b'{"format": '), js.format("Invalid value at byte 11"))
    c["json_not_object"] = (_with_header_text(valid, b"[1, 2]"), js.format("expected a JSON object"))
    c["json_duplicate_key"] = (_with_header_text(valid, b'{"format": "a", "format": "b"}'),
                               js.format("duplicate field `format`"))
    nested = json.dumps(header()).replace('"valence": 1', '"valence": 1, "valence": 1').encode()
    c["json_nested_duplicate_key"] = (_with_header_text(valid, nested), js.format("duplicate field `valence`"))
    both = header()
    both["digital_channels"] = both["channels"]
    c["json_name_and_alias"] = (v2(header=both), js.format("duplicate field `channels`"))
    c["json_missing_channels"] = (v2(header=header(channels=None)), js.format("missing field `channels`"))
    c["json_missing_tasks"] = (v2(header=header(tasks=None)), js.format("missing field `tasks`"))
    c["json_wrong_type"] = (v2(header=header(feature_count="91")),
                            js.format("invalid type for `feature_count`: expected an unsigned integer"))
    c["json_float_for_integer"] = (v2(header=header(window_samples=1536.0)),
                                   js.format("invalid type for `window_samples`: expected an unsigned integer"))
    c["json_negative_integer"] = (v2(header=header(step_samples=-768)),
                                  js.format("invalid type for `step_samples`: expected an unsigned integer"))
    c["json_missing_section_key"] = (v2(sections={"qc_offset": 0, "qc_float_count": 22, "imputer_offset": 0}),
                                     js.format("missing field `forest_offset`"))
    c["json_too_deep"] = (_with_header_text(valid, b'{"x": ' + b"[" * 200 + b"]" * 200 + b"}"),
                          js.format("recursion limit exceeded"))

    ct = "unsupported forest contract: {}"
    c["contract_format"] = (v2(header=header(format="EMOTION_FOREST_BIN_V1")),
                            ct.format("unexpected format for forest magic: EMOTION_FOREST_BIN_V1"))
    c["contract_feature_version"] = (v2(header=header(feature_version="v0")),
                                     ct.format("feature version must be emotion-am-ref-91d-v1.0.0, got v0"))
    c["contract_feature_count_before_endianness"] = (v2(header=header(feature_count=90, endianness="big")),
                                                     ct.format("feature count must be 91, got 90"))
    c["contract_channels"] = (v2(header=header(channels=["A1", "M1", "M2", "A2", "REF1"])),
                              ct.format('unexpected channel order: ["A1", "M1", "M2", "A2", "REF1"]'))
    c["contract_channels_quoting"] = (v2(header=header(channels=['M"1'])),
                                      ct.format('unexpected channel order: ["M\\"1"]'))
    c["contract_sample_rate"] = (v2(header=header(fs=255.9)), ct.format("sample rate must be 256, got 255.9"))
    c["contract_window"] = (v2(header=header(window_samples=1535)), ct.format("window size must be 1536, got 1535"))
    c["contract_step"] = (v2(header=header(step_samples=767)), ct.format("step size must be 768, got 767"))
    c["contract_endianness"] = (v2(header=header(endianness="big")), ct.format("endianness must be little, got big"))
    c["contract_float"] = (v2(header=header(float="IEEE754-f64")),
                           ct.format("float format must be IEEE754-f32, got IEEE754-f64"))
    c["contract_tasks"] = (v2(header=header(tasks=["arousal", "valence"])),
                           ct.format('task order must be valence, arousal; got ["arousal", "valence"]'))
    c["contract_missing_tree_count"] = (v2(header=header(tree_counts={"valence": 1})),
                                        ct.format("missing tree count for arousal"))
    c["contract_zero_tree_count"] = (v2(header=header(tree_counts={"valence": 0, "arousal": 2})),
                                     ct.format("invalid tree count for valence: 0"))
    c["contract_too_many_trees"] = (v2(header=header(tree_counts={"valence": 1, "arousal": 10001})),
                                    ct.format("invalid tree count for arousal: 10001"))
    c["contract_v2_magic_absent"] = (v2(header=header(magic=None)),
                                     ct.format("V2 header magic must be EMA5F002, got None"))
    c["contract_v2_magic_other"] = (v2(header=header(magic="EMA5F001")),
                                    ct.format('V2 header magic must be EMA5F002, got Some("EMA5F001")'))
    c["contract_v2_format_version"] = (v2(header=header(format_version=3)),
                                       ct.format("V2 format version must be 2, got Some(3)"))
    c["contract_v2_alignment"] = (v2(header=header(alignment_bytes=8)),
                                  ct.format("V2 alignment must be 4 bytes, got Some(8)"))
    c["contract_v2_model_version"] = (v2(header=header(model_version=None)),
                                      ct.format("V2 model version must be emotion-am-ref-et-mobile200-v1.0.0, got None"))
    c["contract_v2_qc_order"] = (v2(header=header(qc_float_order=None)), ct.format("unexpected V2 QC field order: []"))
    c["contract_v2_sections_absent"] = (v2(sections="absent"), ct.format("V2 header is missing sections"))
    c["contract_v2_qc_float_count"] = (v2(sections=dict(sec, qc_float_count=21)),
                                       ct.format("V2 QC section must contain 22 floats, got 21"))

    st = "invalid forest structure: {}"
    c["structure_qc_offset_unaligned"] = (v2(sections=dict(sec, qc_offset=102)),
                                          st.format("V2 QC offset 102 is not 4-byte aligned"))
    c["structure_forest_offset_unaligned"] = (v2(sections=dict(sec, forest_offset=forest + 2)),
                                              st.format(f"V2 forest offset {forest + 2} is not 4-byte aligned"))
    far = v2(sections=dict(sec, forest_offset=len(valid) + 400))
    c["structure_section_beyond_end"] = (far[:len(valid) + 200], trunc.format("V2 section"))
    c["structure_sections_overlap"] = (v2(sections=dict(sec, imputer_offset=qc_off + 84)),
                                       st.format("V2 sections overlap or are out of order"))
    c["structure_qc_before_header_end"] = (v2(sections=dict(sec, qc_offset=(hdr_end - 1) & ~3)),
                                           st.format("V2 sections overlap or are out of order"))
    gapped = v2(gaps=(8, 0, 0))
    _, gsec = layout(gapped)
    c["structure_qc_padding_non_zero"] = (with_byte(gapped, gsec["qc_offset"] - 1, 1),
                                          st.format("QC section padding contains non-zero bytes"))
    gapped = v2(gaps=(0, 4, 0))
    _, gsec = layout(gapped)
    c["structure_imputer_padding_non_zero"] = (with_byte(gapped, gsec["imputer_offset"] - 2, 7),
                                               st.format("imputer section padding contains non-zero bytes"))
    c["structure_tree_padding_non_zero"] = (with_byte(valid, forest + 15, 1),
                                            st.format("tree feature padding padding contains non-zero bytes"))
    for name, qc, text in [
        ("nan", _qc(3, math.nan), "QC parameters contain non-finite values"),
        ("inf", _qc(21, math.inf), "QC parameters contain non-finite values"),
        ("zero_scale", _qc(5, 0.0), "QC scales and thresholds must be non-negative, with strictly positive scales"),
        ("negative_mobility_scale", _qc(19, -1.0),
         "QC scales and thresholds must be non-negative, with strictly positive scales"),
        ("negative_z", _qc(20, -0.5), "QC scales and thresholds must be non-negative, with strictly positive scales"),
    ]:
        c["structure_qc_" + name] = (w.build_v2(VALENCE, AROUSAL, qc, IMPUTER), st.format(text))
    c["valid_qc_zero_thresholds"] = (w.build_v2(VALENCE, AROUSAL, _qc(20, 0.0, _qc(21, 0.0)), IMPUTER), ok)
    c["structure_imputer_count"] = (v2(imputer_count=90), st.format("expected 91 imputer values, got 90"))
    c["structure_imputer_nan"] = (w.build_v2(VALENCE, AROUSAL, QC, [0.0] * 90 + [math.nan]),
                                  st.format("imputer medians contain non-finite values"))
    c["structure_tree_count_mismatch"] = (v2(tree_counts=(2, 2)), st.format("valence header declares 1 trees, payload contains 2"))
    for name, tree, text in [
        ("zero_nodes", w.Tree([], [], [], [], []), "valence tree 0 has invalid node count 0"),
        ("probability_above_one", tree_stump(probabilities=(2, 1.0000001)),
         "valence tree 0 leaf 2 has invalid probability 1.0000001"),
        ("probability_negative", tree_stump(probabilities=(1, -0.25)),
         "valence tree 0 leaf 1 has invalid probability -0.25"),
        ("feature_91", tree_stump(features=(0, 91)), "valence tree 0 node 0 has invalid feature 91"),
        ("feature_65535", tree_stump(features=(0, 65535)), "valence tree 0 node 0 has invalid feature 65535"),
        ("threshold_inf", tree_stump(thresholds=(0, math.inf)), "valence tree 0 node 0 has non-finite threshold"),
        ("left_negative", tree_stump(left=(0, -1)), "valence tree 0 node 0 has invalid left child -1"),
        ("right_self", tree_stump(right=(0, 0)), "valence tree 0 node 0 has invalid right child 0"),
        ("right_past_end", tree_stump(right=(0, 3)), "valence tree 0 node 0 has invalid right child 3"),
        ("split_leaf_child", w.Tree([0, 1, 65534, 65534], [0, 0, 0, 0], [1, 2, -1, -1], [3, 1, -1, -1],
                                    [0, 0, 0.5, 0.5]),
         "valence tree 0 node 1 has invalid right child 1"),
    ]:
        c["structure_tree_" + name] = (w.build_v2([tree], AROUSAL, QC, IMPUTER), st.format(text))
    c["structure_second_forest"] = (w.build_v2(VALENCE, [w.leaf(0.5), w.leaf(float("nan"))], QC, IMPUTER),
                                    st.format("arousal tree 1 leaf 0 has invalid probability NaN"))
    c["trailing_byte"] = (valid + b"\0", "forest contains 1 trailing byte(s)")
    c["trailing_bytes_v1"] = (w.build_v1(VALENCE, AROUSAL, IMPUTER, tail=b"abc"), "forest contains 3 trailing byte(s)")

    v1 = w.build_v1(VALENCE, AROUSAL, IMPUTER, with_sections=True)
    plain_v1 = w.build_v1(VALENCE, AROUSAL, IMPUTER)
    v1_header_end = 12 + struct.unpack_from("<I", plain_v1, 8)[0]
    for item, cut in [("imputer count", v1_header_end + 2), ("imputer medians", v1_header_end + 10)]:
        c["truncated_v1_" + item.replace(" ", "_")] = (plain_v1[:cut], trunc.format(item))
    c["valid_v1_sections_at_their_offsets"] = (_v1_with_sections(), ok)
    early = _v1_with_sections(imputer_offset=5)
    c["v1_imputer_before_position"] = (
        early, st.format(f"imputer section offset 5 precedes current position {layout(early)[0]}"))
    c["v1_imputer_beyond_end"] = (_v1_with_sections(imputer_offset=10 ** 9), trunc.format("imputer section"))
    c["v1_forest_beyond_end"] = (_v1_with_sections(forest_offset=10 ** 9), trunc.format("forest section"))
    return c


def _qc(i, value, base=None):
    q = list(QC if base is None else base)
    q[i] = value
    return q


def _rename(h, names):
    return {names.get(k, k): v for k, v in h.items()}


def _with_header_text(data, text):
    """The file with its JSON text replaced; only for headers that must fail to parse."""
    n = struct.unpack_from("<I", data, 8)[0]
    return data[:8] + struct.pack("<I", len(text)) + text + data[12 + n:]


def _v1_with_sections(imputer_offset=None, forest_offset=None):
    """A V1 file with `sections`; offsets not given point right at their section."""
    body_imp = struct.pack("<I", 91) + np.zeros(91, "<f4").tobytes()
    h = w.base_header(len(VALENCE), len(AROUSAL), v2=False)
    end = 0
    for _ in range(8):
        imp = end if imputer_offset is None else imputer_offset
        fo = end + len(body_imp) if forest_offset is None else forest_offset
        h["sections"] = {"qc_offset": 0, "qc_float_count": 0, "imputer_offset": imp, "forest_offset": fo}
        text = json.dumps(h).encode()
        if 12 + len(text) == end:
            break
        end = 12 + len(text)
    body = body_imp + w.encode_forests(VALENCE, AROUSAL, False, 0)
    return b"EMO7F001" + struct.pack("<I", len(text)) + text + body


def window_cases():
    rng = np.random.default_rng(3)
    wins, _, _ = generate.synth_windows(rng, 3)
    wins = list(wins.astype(np.float64))
    white = rng.standard_normal((5, 1536)) * 30.0
    wins.append(white)
    spiky = wins[0].copy()
    spiky[2, 700] += 5000.0
    wins.append(spiky)
    offset = wins[1].copy()
    offset[3] += 250.0
    wins.append(offset)
    nan_channel = wins[2].copy()
    nan_channel[1, 100] = np.nan
    wins.append(nan_channel)
    wins.append(np.zeros((5, 1536)))
    return np.asarray(wins, dtype=np.float32)


def main(out):
    out = pathlib.Path(out)
    (out / "models").mkdir(parents=True, exist_ok=True)
    manifest = {}
    for name, (data, expected) in model_cases().items():
        (out / "models" / f"{name}.bin").write_bytes(data)
        manifest[name] = expected
    (out / "models.json").write_text(json.dumps(manifest, indent=1))

    wins = window_cases()
    wins.tofile(out / "windows.f32")
    with np.errstate(all="ignore"):
        cleaned = ef.clean(wins)
        _, psd = ef.welch(cleaned)
        bands = ef.band_powers(cleaned)
        feats = ef.features_from_cleaned(cleaned)
    cleaned.astype("<f8").tofile(out / "cleaned.f64")
    psd.astype("<f8").tofile(out / "psd.f64")
    bands.astype("<f8").tofile(out / "bands.f64")
    feats.astype("<f8").tofile(out / "features.f64")

    data, forests, _, _ = generate.build(seed=11, windows=400, trees=25, depth=5)
    (out / "forest.bin").write_bytes(data)
    rng = np.random.default_rng(12)
    held, _, _ = generate.synth_windows(rng, 6)
    f = ef.features(held)
    x32 = f.astype(np.float32)
    # Also vectors that land on thresholds exactly, to pin down the `<=` rule.
    t0 = forests[0].estimators_[0].tree_
    edge = x32[0].copy()
    edge[t0.feature[0]] = w.float32_at_most([t0.threshold[0]])[0]
    vectors = np.vstack([x32, edge[None, :]])
    ref = {
        "windows": held.reshape(len(held), -1).astype(float).tolist(),
        "vectors": vectors.astype(float).tolist(),
        "valence_proba": forests[0].predict_proba(vectors)[:, 1].tolist(),
        "arousal_proba": forests[1].predict_proba(vectors)[:, 1].tolist(),
    }
    (out / "forest.json").write_text(json.dumps(ref))


if __name__ == "__main__":
    main(sys.argv[1])
