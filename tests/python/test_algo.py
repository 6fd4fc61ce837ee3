"""Analytics entry points: engine life cycle, EEG feeding, emotion model and the five callbacks."""
import logging
import math
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import orvik_sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
EMOTION_MODEL = str(ROOT / "tools" / "emotion_model" / "emotion_v2.bin")
ENGINE = "orvik_sdk.algo.engine"
CALLBACKS = "orvik_sdk.python.callbacks"
SETTERS = ["set_meditation_callback", "set_emotion_callback", "set_emotion_quality_callback",
           "set_stress_callback", "set_attention_callback"]


@pytest.fixture
def engine(caplog):
    """An uninitialised engine with empty callbacks and no emotion model, before and after."""
    caplog.set_level(logging.DEBUG)

    def reset():
        orvik_sdk.algo_initialize()  # a shutdown also drops a model loaded before initialising
        orvik_sdk.algo_shutdown()
        for name in SETTERS:
            getattr(orvik_sdk, name)(None)

    reset()
    caplog.clear()
    yield caplog
    reset()


def messages(caplog, logger=ENGINE, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelno == level)]


def packet(n, channels=7, samples=32):
    """Packet n of a 10 Hz alpha-like test signal plus a per-channel offset."""
    out = []
    for s in range(samples):
        t = (n * samples + s) / 256.0
        for c in range(channels):
            out.append(20.0 * math.sin(2 * math.pi * 10 * t + c) + 5.0 * math.sin(2 * math.pi * 22 * t) + c)
    return out


def feed(device, packets, start=0, channels=7, rate=256):
    for n in range(start, start + packets):
        orvik_sdk.eeg_engine_feed_data(device, packet(n, channels), channels, None, rate, n, n * 125, 0)


def emotion_window():
    return [15.0 * math.sin(i * 0.37 + (i // 1536)) + 3.0 * math.cos(i * 1.3) for i in range(7680)]


def test_initialise_twice_only_logs_debug_and_keeps_filter_mode(engine):
    orvik_sdk.algo_initialize()
    assert messages(engine) == [
        "Initializing algo engine...",
        "  ✓ Meditation model loaded",
        "  - Emotion disabled until a V2 model path is provided",
        "  ✓ HRV stress algorithm initialized",
        "Algo engine initialized (2/4 algorithms ready, EEG channel=0)",
    ]
    orvik_sdk.set_meditation_filter_mode(2)
    engine.clear()
    orvik_sdk.algo_initialize()
    assert [(r.levelno, r.getMessage()) for r in engine.records if r.name == ENGINE] == [
        (logging.DEBUG, "Algo engine already initialized")]
    # The mode survived: shutting down and initialising again is what resets it.
    orvik_sdk.set_meditation_filter_mode(2)
    assert messages(engine)[-1] == "Meditation filter mode set to SosFiltFilt"


def test_meditation_scores_end_to_end_with_the_embedded_model(engine):
    orvik_sdk.algo_initialize()
    got = []
    orvik_sdk.set_meditation_callback(lambda *args: got.append(args))
    feed("dev-1", 39)
    assert got == []
    feed("dev-1", 1, start=39)
    assert len(got) == 1
    feed("dev-1", 16, start=40)
    assert len(got) == 3
    for device, meditation, calmness, awareness in got:
        assert device == "dev-1"
        assert all(isinstance(v, float) and 0.0 <= v <= 100.0 for v in (meditation, calmness, awareness))
        assert meditation == pytest.approx(0.8 * calmness + 0.2 * awareness, rel=1e-5)


def filtered_scores(mode):
    orvik_sdk.algo_shutdown()
    orvik_sdk.algo_initialize()
    if mode is not None:
        orvik_sdk.set_meditation_filter_mode(mode)
    got = []
    orvik_sdk.set_meditation_callback(lambda *args: got.append(args[1:]))
    feed("dev", 40)
    return got[0]


def test_filter_modes_change_what_the_model_sees(engine):
    default = filtered_scores(None)
    assert filtered_scores(1) == default
    zero_phase = filtered_scores(2)
    disabled = filtered_scores(0)
    assert zero_phase != default and disabled != default and disabled != zero_phase
    assert "Meditation filter mode set to SosFiltFilt" in messages(engine)
    assert "Meditation filter mode set to Disabled" in messages(engine)


@pytest.mark.parametrize("rate, accepted", [(0, True), (256, True), (250, False), (1000, False)])
def test_sample_rate_check(engine, rate, accepted):
    orvik_sdk.algo_initialize()
    got = []
    orvik_sdk.set_meditation_callback(lambda *args: got.append(args))
    feed("dev", 40, rate=rate)
    assert (len(got) == 1) == accepted
    warning = f"Meditation inference requires 256 Hz EEG, got {rate} Hz for 'dev'"
    assert (warning in messages(engine, level=logging.WARNING)) == (not accepted)


@pytest.mark.parametrize("values, channels", [(224, 0), (225, 7), (10, 3)])
def test_invalid_dimensions_are_logged_not_raised(engine, values, channels):
    orvik_sdk.algo_initialize()
    orvik_sdk.eeg_engine_feed_data("dev", [1.0] * values, channels, None, 256, 0, 0, 0)
    assert f"EEG packet has invalid dimensions for 'dev': {values} values, {channels} channels" in messages(
        engine, level=logging.WARNING)
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == ["Algo engine shut down (0 device state(s) cleared)"]


@pytest.mark.parametrize("status", [None, [], [(False, 1.5)] * 7, [(True, 0)] * 3, ((False, 2.0),)])
def test_channel_status_forms_accepted(engine, status):
    orvik_sdk.algo_initialize()
    orvik_sdk.eeg_engine_feed_data("dev", packet(0), 7, status, 256, 0, 0, 0)


@pytest.mark.parametrize("args, exc, text", [
    (("dev", [1.0] * 7, 7, [(True, 1.0, 2)], 256, 0, 0, 0), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (("dev", [1.0] * 7, 7, [(True,)], 256, 0, 0, 0), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    (("dev", [1.0] * 7, 7, [[True, 1.0]], 256, 0, 0, 0), TypeError, None),
    (("dev", [1.0] * 7, 7, [(True, "x")], 256, 0, 0, 0), TypeError, None),
    (("dev", "1234567", 7, None, 256, 0, 0, 0), TypeError, None),
    (("dev", ["a"] * 7, 7, None, 256, 0, 0, 0), TypeError, None),
    (("dev", [1.0] * 7, -1, None, 256, 0, 0, 0), OverflowError, None),
    ((7, [1.0] * 7, 7, None, 256, 0, 0, 0), TypeError, None),
    (("dev", [1.0] * 7, 7, None, 2 ** 32, 0, 0, 0), OverflowError, None),
])
def test_feed_argument_errors(engine, args, exc, text):
    orvik_sdk.algo_initialize()
    with pytest.raises(exc) as info:
        orvik_sdk.eeg_engine_feed_data(*args)
    if text is not None:
        assert str(info.value) == text
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == ["Algo engine shut down (0 device state(s) cleared)"]


def test_feed_before_initialise_changes_nothing(engine):
    got = []
    orvik_sdk.set_meditation_callback(lambda *args: got.append(args))
    feed("dev", 40)
    orvik_sdk.algo_initialize()
    feed("dev", 39)
    assert got == []  # the 40 early packets did not count
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == ["Algo engine shut down (1 device state(s) cleared)"]


def test_shutdown_counts_every_device(engine):
    orvik_sdk.algo_initialize()
    feed("a", 1)
    feed("b", 1)
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == ["Algo engine shut down (2 device state(s) cleared)"]
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == []


def test_emotion_model_life_cycle(engine):
    assert orvik_sdk.is_emotion_available() is False
    orvik_sdk.load_emotion_model(EMOTION_MODEL)
    assert "✓ Emotion V2 model loaded" in messages(engine)
    assert orvik_sdk.is_emotion_available() is True
    orvik_sdk.algo_initialize()
    assert "  ✓ Emotion V2 model loaded" in messages(engine)
    assert "Algo engine initialized (3/4 algorithms ready, EEG channel=0)" in messages(engine)
    assert orvik_sdk.is_emotion_available() is True
    orvik_sdk.algo_shutdown()
    assert orvik_sdk.is_emotion_available() is False


@pytest.mark.parametrize("path, text", [
    ("/nonexistent/emotion.bin", "failed to read forest model: No such file or directory"),
    ("/", "failed to read forest model: Is a directory"),
    ("bad\0path", None),
    (str(ROOT / "CMakeLists.txt"), None),
])
def test_bad_emotion_model_raises_and_keeps_the_loaded_one(engine, path, text):
    orvik_sdk.load_emotion_model(EMOTION_MODEL)
    orvik_sdk.algo_initialize()
    with pytest.raises(ValueError) as info:
        orvik_sdk.load_emotion_model(path)
    if text is not None:
        assert str(info.value) == text
    else:
        assert str(info.value)
    assert orvik_sdk.is_emotion_available()
    results = []
    orvik_sdk.set_emotion_callback(lambda *a: results.append(a))
    orvik_sdk.set_emotion_quality_callback(lambda *a: results.append(a))
    orvik_sdk.eeg_engine_feed_emotion_window("dev", emotion_window())
    assert len(results) == 1


def test_emotion_window_feed(engine):
    with pytest.raises(ValueError, match=r"^expected 7680 channel-major Emotion samples, got 7679$"):
        orvik_sdk.eeg_engine_feed_emotion_window("dev", [0.0] * 7679)
    orvik_sdk.load_emotion_model(EMOTION_MODEL)
    results = []
    orvik_sdk.set_emotion_callback(lambda *a: results.append(("emotion",) + a))
    orvik_sdk.set_emotion_quality_callback(lambda *a: results.append(("quality",) + a))
    orvik_sdk.eeg_engine_feed_emotion_window("dev", emotion_window())
    assert results == []  # not initialised: ignored
    orvik_sdk.algo_initialize()
    orvik_sdk.eeg_engine_feed_emotion_window("dev", emotion_window())
    orvik_sdk.eeg_engine_feed_emotion_window("dev", [0.0] * 7680)  # flat: refused by quality control
    assert len(results) == 2
    for r in results:
        if r[0] == "emotion":
            assert isinstance(r[1], str) and all(isinstance(v, float) and 0 <= v <= 100 for v in r[2:])
        else:
            kind, device, mask, count, unavailable = r
            assert (type(device), type(mask), type(count), type(unavailable)) == (str, int, int, bool)
    assert results[1][0] == "quality" and results[1][2] & 1


def test_emotion_windows_from_eeg_packets(engine):
    orvik_sdk.load_emotion_model(EMOTION_MODEL)
    orvik_sdk.algo_initialize()
    due = []
    orvik_sdk.set_emotion_callback(lambda *a: due.append(n))
    orvik_sdk.set_emotion_quality_callback(lambda *a: due.append(n))
    for n in range(1, 73):
        feed("dev", 1, start=n)
    assert due == [48, 72]
    engine.clear()
    feed("dev", 1, channels=6)
    assert ("Emotion input rejected for 'dev': emotion requires 5 model channels or 7 device channels, got 6"
            in messages(engine, level=logging.WARNING))


@pytest.mark.parametrize("mode", [3, 100])
def test_invalid_filter_mode(engine, mode):
    orvik_sdk.algo_initialize()
    with pytest.raises(ValueError, match=rf"^invalid meditation filter mode: {mode}$"):
        orvik_sdk.set_meditation_filter_mode(mode)


def test_reentrant_callback_returns_normally(engine):
    orvik_sdk.algo_initialize()
    calls = []

    def nested(*args):
        calls.append(("nested",) + args)

    def callback(device, *scores):
        calls.append((device,) + scores)
        if device == "dev":
            orvik_sdk.set_meditation_filter_mode(0)
            orvik_sdk.set_stress_callback(lambda *a: None)
            orvik_sdk.set_meditation_callback(nested)
            feed("inner", 40)
            orvik_sdk.is_emotion_available()

    orvik_sdk.set_meditation_callback(callback)
    feed("dev", 40)
    assert [c[0] for c in calls] == ["dev", "nested"]
    assert calls[1][1] == "inner"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("callback, expected", [
    (lambda *a: (_ for _ in ()).throw(ValueError("bad")), "Error calling meditation_callback: ValueError: bad"),
    (5, "Error calling meditation_callback: TypeError: 'int' object is not callable"),
    (lambda: None, None),
    (lambda *a: (_ for _ in ()).throw(Unprintable()),
     "Error calling meditation_callback: Unprintable: <exception str() failed>"),
])
def test_raising_callback_is_logged_and_dropped(engine, callback, expected):
    orvik_sdk.algo_initialize()
    orvik_sdk.set_meditation_callback(callback)
    feed("dev", 48)  # two windows: both delivered, each failure logged
    errors = messages(engine, logger=CALLBACKS, level=logging.ERROR)
    assert len(errors) == 2
    if expected is not None:
        assert errors == [expected, expected]
    else:
        assert all(e.startswith("Error calling meditation_callback: TypeError: ") for e in errors)


@pytest.mark.parametrize("setter", SETTERS)
def test_setters_take_any_object_or_none(engine, setter):
    fn = getattr(orvik_sdk, setter)
    assert fn.__text_signature__ == "(callback)"
    assert fn.__doc__.startswith("Register the ")
    assert fn(None) is None
    assert fn(callback=lambda *a: None) is None
    assert fn(object()) is None
    with pytest.raises(TypeError):
        fn()


def test_none_installs_a_do_nothing_callback(engine):
    orvik_sdk.algo_initialize()
    orvik_sdk.set_meditation_callback(lambda *a: 1 / 0)
    orvik_sdk.set_meditation_callback(None)
    feed("dev", 40)
    assert messages(engine, logger=CALLBACKS) == []


def test_attention_callback_is_stored_but_never_called(engine):
    orvik_sdk.algo_initialize()
    orvik_sdk.load_emotion_model(EMOTION_MODEL)
    called = []
    orvik_sdk.set_attention_callback(lambda *a: called.append(a))
    feed("dev", 80)
    assert called == []


def test_threads_feed_concurrently_with_python_callbacks(engine):
    orvik_sdk.algo_initialize()
    lock = threading.Lock()
    seen = {}

    def callback(device, *scores):
        with lock:
            seen[device] = seen.get(device, 0) + 1

    def stream(device):
        # Refused packets are logged while the engine is locked, from four threads at once.
        for n in range(48):
            feed(device, 1, start=n)
            feed(device, 1, start=n, rate=250)

    orvik_sdk.set_meditation_callback(callback)
    threads = [threading.Thread(target=stream, args=(f"dev{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert seen == {f"dev{i}": 2 for i in range(4)}
    assert len([m for m in messages(engine, level=logging.WARNING) if "got 250 Hz" in m]) == 4 * 48


DOCS = {
    "algo_initialize": ("()", "Initialize the algo engine (loads EEG models and enables HRV stress).\n\n"
                              "Call once before setting algo callbacks. Safe to call multiple times."),
    "algo_shutdown": ("()", "Shut down EEG algo engine, releasing model resources."),
    "load_emotion_model": ("(path)", "Load or replace the current 5-channel AM/REF Emotion V2 model."),
    "is_emotion_available": ("()", "Return whether a compatible Emotion V2 model is loaded."),
    "eeg_engine_feed_data": ("(device_id, eeg_voltages, num_channels, channel_status, sample_rate, seq_num, "
                             "timestamp_ms, filter)",
                             "Feed raw multi-channel EEG data to the algo engine.\n\n"
                             "The engine accumulates a 1280-sample window per channel,\n"
                             "then runs all loaded ML models and fires registered callbacks."),
    "eeg_engine_feed_emotion_window": ("(device_id, eeg_window)",
                                       "Feed one channel-major 5-channel, 1536-sample window to Emotion V2."),
    "set_meditation_filter_mode": ("(mode)", "Set meditation preprocessing mode.\n\n"
                                             "Modes: 0 = disabled, 1 = Marvane causal Butterworth (default),\n"
                                             "2 = zero-phase Butterworth SOS (`sosfiltfilt`)."),
}


@pytest.mark.parametrize("name", list(DOCS))
def test_docstrings(name):
    fn = getattr(orvik_sdk, name)
    signature, text = DOCS[name]
    assert fn.__text_signature__ == signature
    assert fn.__doc__.startswith(text)


def test_feed_takes_keywords(engine):
    orvik_sdk.algo_initialize()
    orvik_sdk.eeg_engine_feed_data(device_id="dev", eeg_voltages=packet(0), num_channels=7, channel_status=None,
                                   sample_rate=256, seq_num=1, timestamp_ms=2, filter=0)
    engine.clear()
    orvik_sdk.algo_shutdown()
    assert messages(engine) == ["Algo engine shut down (1 device state(s) cleared)"]


def test_process_exits_cleanly_with_callbacks_and_models_loaded():
    script = f"""
import math, orvik_sdk
orvik_sdk.load_emotion_model({EMOTION_MODEL!r})
orvik_sdk.algo_initialize()
got = []
orvik_sdk.set_meditation_callback(lambda *a: got.append(a))
orvik_sdk.set_emotion_callback(lambda *a: got.append(a))
orvik_sdk.set_emotion_quality_callback(lambda *a: got.append(a))
for n in range(48):
    v = [10 * math.sin((n * 32 + i // 7) / 5.0) + i % 7 for i in range(224)]
    orvik_sdk.eeg_engine_feed_data("dev", v, 7, None, 256, n, 0, 0)
print(len(got))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "3"
