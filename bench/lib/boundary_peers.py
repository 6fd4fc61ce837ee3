"""Pure-Python peers of the work the SDK does behind its Python boundary, for bench/bench_boundary.py
(kept in bench/lib so that `./dev bench`, which runs bench/*.py, does not run it on its own).

Each peer does the same work as the SDK on the same input bytes, the way a Python application
would write it: a frame loop with CRC-16/MODBUS (parser_peer.Parser), python3-protobuf decoding
over proto/orvik.proto, a Python record per packet handed to a Python callback, and the
analytics in NumPy/SciPy, with the meditation model run by the same libtensorflowlite_c.so
through ctypes."""
import ctypes
import json
import math
import os
import pathlib
import struct
import sys

import numpy as np
from scipy import signal

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tools" / "emotion_model"))
sys.path.insert(0, str(ROOT / "bench"))

import emotion_features as ef  # noqa: E402
from orvik_wire import orvik_pb2  # noqa: E402
from parser_peer import BUFFER_MAX_SIZE, PREFIX, Parser, crc16  # noqa: E402,F401

EMOTION_MODEL = ROOT / "tools" / "emotion_model" / "emotion_v2.bin"
MEDITATION_MODEL = ROOT / "tools" / "meditation_model" / "meditation.tflite"


class ParserNoCrc(Parser):
    """The same frame loop with the CRC check left out (trusts every frame)."""

    def __init__(self, pb, handler):
        super().__init__(pb, handler, check_crc=False)


# ---- records handed to the application's callbacks ------------------------------------------

ELECTRODES = ("m1", "t3", "a1", "m2", "t4", "a2", "ref2")


class EegRecord:
    __slots__ = ("seq_num", "timestamp_ms", "sample_rate_hz", "filter", "eeg_voltages", "channel_status")

    def __init__(self, e):
        self.seq_num = e.seq_num
        self.timestamp_ms = e.timestamp_ms
        self.sample_rate_hz = e.sample_rate_hz
        self.filter = e.filter
        self.eeg_voltages = list(e.eeg_voltages)
        st = e.electrode_status
        self.channel_status = [(s.lead_off, s.impedance, s.aclq_state) for s in
                               (getattr(st, n) for n in ELECTRODES)]


class ImuRecord:
    __slots__ = ("seq_num", "timestamp_ms", "sample_rate", "acc_samples", "gyro_samples")

    def __init__(self, m):
        self.seq_num = m.seq_num
        self.timestamp_ms = m.timestamp_ms
        self.sample_rate = m.sample_rate
        acc = struct.unpack(f"<{len(m.acc_data) // 2}h", m.acc_data)
        gyro = struct.unpack(f"<{len(m.gyro_data) // 2}h", m.gyro_data)
        self.acc_samples = [(acc[i] * m.acc_scale, acc[i + 1] * m.acc_scale, acc[i + 2] * m.acc_scale)
                            for i in range(0, len(acc) - 2, 3)]
        self.gyro_samples = [(gyro[i] * m.gyro_scale, gyro[i + 1] * m.gyro_scale, gyro[i + 2] * m.gyro_scale)
                             for i in range(0, len(gyro) - 2, 3)]


class PpgRecord:
    __slots__ = ("seq_num", "timestamp_ms", "heart_rate", "hr_confidence", "hrv", "hrv_confidence",
                 "spo2", "spo2_confidence", "skin_contact", "raw_data")

    def __init__(self, m):
        r = m.report
        self.seq_num = m.seq_num
        self.timestamp_ms = m.timestamp_ms
        self.heart_rate = r.hr.hr / 10.0
        self.hr_confidence = r.hr.confidence
        self.hrv = list(r.hrv.rr_intervals)
        self.hrv_confidence = r.hrv.confidence
        self.spo2 = r.spo2.spo2
        self.spo2_confidence = r.spo2.confidence
        self.skin_contact = r.contact
        self.raw_data = [(x.green1, x.green2, x.ir, x.red) for x in r.raw]


# ---- emotion: the V2 model file, QC and a vectorised forest ---------------------------------

LEAF = 65534


class EmotionModel:
    """The example V2 file read into flat NumPy arrays: all trees of a forest side by side."""

    def __init__(self, path=EMOTION_MODEL):
        data = pathlib.Path(path).read_bytes()
        assert data[:8] == b"EMA5F002"
        hlen = struct.unpack_from("<I", data, 8)[0]
        header = json.loads(data[12:12 + hlen])
        sec = header["sections"]
        qc = np.frombuffer(data, "<f4", sec["qc_float_count"], sec["qc_offset"]).astype(np.float64)
        self.broad_med, self.broad_scale = qc[0:5], qc[5:10]
        self.mob_med, self.mob_scale = qc[10:15], qc[15:20]
        self.z_threshold, self.gamma_threshold = qc[20], qc[21]
        n = struct.unpack_from("<I", data, sec["imputer_offset"])[0]
        self.imputer = np.frombuffer(data, "<f4", n, sec["imputer_offset"] + 4).copy()
        pos = sec["forest_offset"]
        self.forests = []
        for _ in range(2):
            count = struct.unpack_from("<I", data, pos)[0]
            pos += 4
            feats, thr, left, right, prob, roots = [], [], [], [], [], []
            base = 0
            for _ in range(count):
                nodes = struct.unpack_from("<I", data, pos)[0]
                pos += 4
                f = np.frombuffer(data, "<u2", nodes, pos)
                pos += 2 * nodes
                pos += (-pos) % 4
                t = np.frombuffer(data, "<f4", nodes, pos); pos += 4 * nodes
                le = np.frombuffer(data, "<i4", nodes, pos); pos += 4 * nodes
                ri = np.frombuffer(data, "<i4", nodes, pos); pos += 4 * nodes
                p = np.frombuffer(data, "<f4", nodes, pos); pos += 4 * nodes
                feats.append(f); thr.append(t); prob.append(p)
                left.append(np.where(le < 0, 0, le) + base)
                right.append(np.where(ri < 0, 0, ri) + base)
                roots.append(base)
                base += nodes
            f = np.concatenate(feats).astype(np.int64)
            leaf = f == LEAF
            self.forests.append((np.where(leaf, 0, f), np.concatenate(thr), leaf,
                                 np.concatenate(left), np.concatenate(right),
                                 np.concatenate(prob).astype(np.float64), np.array(roots), int(max(
                                     len(x) for x in feats))))

    def predict(self, forest, x32):
        feat, thr, leaf, left, right, prob, roots, _ = forest
        node = roots.copy()
        while True:
            at_leaf = leaf[node]
            if at_leaf.all():
                return np.float32(prob[node].mean())
            go_left = x32[feat[node]] <= thr[node]
            node = np.where(at_leaf, node, np.where(go_left, left[node], right[node]))


class EmotionPeer:
    """One window: cleaning + 91 features (emotion_features), QC on them, imputation, both forests,
    a median over the device's last five results."""

    def __init__(self, model=None):
        self.model = model or EmotionModel()
        self.history = {}
        self.rejections = {}

    def window(self, dev, w):
        m = self.model
        feats = ef.features(w)
        reasons = 0
        if not np.all(np.isfinite(w)) or np.any(np.ptp(w, axis=-1) == 0):
            reasons |= 1
        if np.any(np.abs((ef.broadband(feats) - m.broad_med) / m.broad_scale) > m.z_threshold):
            reasons |= 2
        if np.any(feats[45:50] > m.gamma_threshold):
            reasons |= 4
        if np.any(np.abs((feats[55:60] - m.mob_med) / m.mob_scale) > m.z_threshold):
            reasons |= 8
        if reasons:
            n = self.rejections[dev] = self.rejections.get(dev, 0) + 1
            return ("quality", dev, reasons, n, n >= 3)
        x = feats.astype(np.float32)
        x = np.where(np.isnan(x), m.imputer, x)
        if np.isinf(x).any():
            return None
        v, a = m.predict(m.forests[0], x), m.predict(m.forests[1], x)
        self.rejections[dev] = 0
        h = self.history.setdefault(dev, [])
        h.append((v, a))
        del h[:-5]
        hv = np.array(h, dtype=np.float32)
        return ("emotion", dev, float(100 * np.median(hv[:, 0])), float(100 * np.median(hv[:, 1])))


# ---- meditation: filters in SciPy, the model through the TFLite C library -------------------

BANDPASS = signal.butter(4, [2, 45], btype="bandpass", output="sos", fs=256)
BANDSTOP = signal.butter(4, [48, 52], btype="bandstop", output="sos", fs=256)
MARVANE_B1 = 0.15697370754462447 * np.array([1.0, 0.0, -2.0, 0.0, 1.0])
MARVANE_A1 = np.array([1.0, -2.5325153845060853, 2.3502814714130107, -1.0543270163749199, 0.238202705171615])
MARVANE_B2 = 0.932932156071388 * np.array([1.0, -1.3491845654652885, 2.4550747479224397, -1.3491845654652885, 1.0])
MARVANE_A2 = np.array([1.0, -1.3024222152472862, 2.285915012582008, -1.2149731159482546, 0.8703674774564694])


def tflite_library():
    for d in (os.environ.get("ORVIK_BUILD_DIR", str(ROOT / "build")) + "/python", str(ROOT / ".cache/tflite/lib")):
        p = pathlib.Path(d) / "libtensorflowlite_c.so"
        if p.exists():
            return p
    raise FileNotFoundError("libtensorflowlite_c.so")


class TfliteModel:
    """The meditation model run by the TensorFlow Lite C library, called through ctypes."""

    def __init__(self, path=MEDITATION_MODEL):
        lib = self.lib = ctypes.CDLL(str(tflite_library()))
        vp = ctypes.c_void_p
        for name, res, args in (
            ("TfLiteModelCreate", vp, [vp, ctypes.c_size_t]),
            ("TfLiteInterpreterOptionsCreate", vp, []),
            ("TfLiteInterpreterOptionsSetNumThreads", None, [vp, ctypes.c_int32]),
            ("TfLiteInterpreterCreate", vp, [vp, vp]),
            ("TfLiteInterpreterAllocateTensors", ctypes.c_int, [vp]),
            ("TfLiteInterpreterGetInputTensor", vp, [vp, ctypes.c_int32]),
            ("TfLiteInterpreterGetOutputTensor", vp, [vp, ctypes.c_int32]),
            ("TfLiteInterpreterInvoke", ctypes.c_int, [vp]),
            ("TfLiteTensorCopyFromBuffer", ctypes.c_int, [vp, vp, ctypes.c_size_t]),
            ("TfLiteTensorCopyToBuffer", ctypes.c_int, [vp, vp, ctypes.c_size_t]),
        ):
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        self._data = ctypes.create_string_buffer(pathlib.Path(path).read_bytes())
        self.model = lib.TfLiteModelCreate(self._data, len(self._data) - 1)
        opts = lib.TfLiteInterpreterOptionsCreate()
        lib.TfLiteInterpreterOptionsSetNumThreads(opts, 1)
        self.interp = lib.TfLiteInterpreterCreate(self.model, opts)
        assert self.interp and lib.TfLiteInterpreterAllocateTensors(self.interp) == 0
        self.inp = lib.TfLiteInterpreterGetInputTensor(self.interp, 0)
        self.out_t = lib.TfLiteInterpreterGetOutputTensor(self.interp, 0)
        self.out = np.zeros(2, dtype=np.float32)

    def predict(self, x):
        x = np.ascontiguousarray(x, dtype=np.float32)
        lib = self.lib
        assert lib.TfLiteTensorCopyFromBuffer(self.inp, x.ctypes.data, x.nbytes) == 0
        assert lib.TfLiteInterpreterInvoke(self.interp) == 0
        assert lib.TfLiteTensorCopyToBuffer(self.out_t, self.out.ctypes.data, self.out.nbytes) == 0
        return self.out


class Smoother:
    def __init__(self):
        self.buf = []

    def push(self, v):
        self.buf.append(v)
        del self.buf[:-10]
        return float(np.float32(sum(self.buf) / len(self.buf)))


class MeditationPeer:
    """Channels 6, 2, 0 of the last 1280 samples, filtered (1: the causal IIR pair, 2: zero-phase
    band-pass then band-stop), time-major, the model, two smoothers, the 0.8/0.2 combination."""

    def __init__(self, mode=1):
        self.mode = mode
        self.model = TfliteModel()
        self.calm, self.aware = Smoother(), Smoother()

    def window(self, w7):
        sl = w7[[6, 2, 0]].astype(np.float64)
        if self.mode == 1:
            sl = signal.lfilter(MARVANE_B2, MARVANE_A2, signal.lfilter(MARVANE_B1, MARVANE_A1, sl, axis=-1), axis=-1)
        elif self.mode == 2:
            sl = signal.sosfiltfilt(BANDSTOP, signal.sosfiltfilt(BANDPASS, sl, axis=-1), axis=-1)
        out = self.model.predict(sl.astype(np.float32).T)
        c = self.calm.push(100.0 * min(max(float(out[0]), 0.0), 1.0))
        a = self.aware.push(100.0 * min(max(float(out[1]), 0.0), 1.0))
        return 0.8 * c + 0.2 * a, c, a


class EegEngine:
    """Per-device rings and the windowing of the engine: a meditation window every 256 new samples
    once 1280 are held, an emotion window after 1536 samples and then every 768."""

    def __init__(self, meditation, emotion, on_meditation, on_emotion):
        self.meditation, self.emotion = meditation, emotion
        self.on_meditation, self.on_emotion = on_meditation, on_emotion
        self.devices = {}
        self.last_meditation = {}

    def feed(self, dev, voltages, channels=7):
        st = self.devices.get(dev)
        if st is None:
            st = self.devices[dev] = {"med": np.zeros((7, 1280), np.float32), "mpos": 0, "mnew": 0, "mfull": False,
                                      "emo": np.zeros((5, 1536), np.float32), "epos": 0, "estep": 0, "efull": False}
        x = np.asarray(voltages, dtype=np.float32).reshape(-1, channels).T
        n = x.shape[1]
        windows = []
        if self.emotion is not None:
            e = x[[0, 2, 3, 5, 6]]
            pos = st["epos"]
            end = pos + n
            st["emo"][:, pos:min(end, 1536)] = e[:, :min(end, 1536) - pos]
            if end > 1536:
                st["emo"][:, :end - 1536] = e[:, 1536 - pos:]
            st["epos"] = end % 1536
            if st["efull"]:
                st["estep"] += n
                if st["estep"] >= 768:
                    st["estep"] -= 768
                    windows.append(np.roll(st["emo"], -st["epos"], axis=1))
            elif end >= 1536:
                st["efull"] = True
                st["estep"] = st["epos"]
                windows.append(np.roll(st["emo"], -st["epos"], axis=1))
        pos = st["mpos"]
        end = pos + n
        st["med"][:, pos:min(end, 1280)] = x[:, :min(end, 1280) - pos]
        if end > 1280:
            st["med"][:, :end - 1280] = x[:, 1280 - pos:]
        if end >= 1280:
            st["mfull"] = True
        st["mpos"] = end % 1280
        st["mnew"] += n
        if st["mfull"] and st["mnew"] >= 256:
            st["mnew"] = 0
            m = self.meditation.window(np.roll(st["med"], -st["mpos"], axis=1))
            self.last_meditation[dev] = m[0]
            self.on_meditation(dev, *m)
        for w in windows:
            r = self.emotion.window(dev, w)
            if r is not None:
                self.on_emotion(r)


class StressPeer:
    """RR intervals into a 40-value ring, SDNN, the exponential score, the meditation correction."""

    def __init__(self, last_meditation, on_stress):
        self.devices = {}
        self.last_meditation = last_meditation
        self.on_stress = on_stress

    def update(self, dev, rr_intervals, confidence):
        st = self.devices.setdefault(dev, {"ring": [0.0] * 40, "i": 0, "filled": False})
        if confidence < 80:
            return
        d = None
        ring = st["ring"]
        for r in rr_intervals:
            r = float(r)
            if st["filled"] or st["i"] > 4:
                m5 = sum(ring[(st["i"] - k) % 40] for k in range(1, 6)) / 5
                if abs(r - m5) > 150:
                    continue
            if not 400 <= r <= 1500:
                continue
            ring[st["i"]] = r
            st["i"] += 1
            if st["i"] == 40:
                st["i"], st["filled"] = 0, True
            if st["filled"]:
                v = np.array(ring, dtype=np.float32)
                sdnn = float(v.std(ddof=1))
                d = min(max(118 * math.exp(0.045 * (20 - sdnn)) - 18, 0.0), 100.0)
        if d is not None:
            m = self.last_meditation.get(dev)
            s = d
            if m is not None and 0 <= m <= 100:
                adj = (100 - d) * (50 - m) / 50 if m < 50 else d * (m - 50) / -50
                s = min(max(d + 0.6 * adj, 0.0), 100.0)
            self.on_stress(dev, s)
