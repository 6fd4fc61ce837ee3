"""The whole job with orvik_sdk, against one headset on the simulated radio:

1. scan for headsets with the built-in BLE central and connect to the one found;
2. configure it (EEG subscription with a filter, ANC, clock);
3. receive its EEG stream, with packet-loss statistics, and turn it into meditation scores with
   the embedded model; score one emotion window with the example emotion model;
4. update its firmware with a small generated image over the mock firmware-update transport,
   showing the progress as it goes;
5. disconnect.

Exits with status 1 when a step fails.
"""
import asyncio
import hashlib
import math
import pathlib
import shutil
import sys
import tempfile
from collections.abc import Callable
from typing import TextIO

import orvik_sdk as sdk

ROOT = pathlib.Path(__file__).resolve().parents[1]
EMOTION_MODEL = ROOT / "tools" / "emotion_model" / "emotion_v2.bin"
HEADSET_ID = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b"
FIRMWARE_SIZE = 16 * 1024

# ---- simulated radio ------------------------------------------------------------------------
# Everything that plays the headset's side is here; the rest of the demo is what an application
# does with a real headset.
import orvik_sdk._sim as sim  # noqa: E402


def setup_simulated_radio() -> None:
    """One powered adapter and one headset in range that answers every request."""
    sim.use_simulator()
    sim.reset()
    sim.add_headset(HEADSET_ID, "OV-DEMO-0001", -55, "DEMO-0001", 76, True)


def headset_sends(frame: bytes) -> None:
    """The headset sends a frame (here: an EEG packet) as a notification of its TX characteristic."""
    sim.notify(HEADSET_ID, sdk.ORVIK_TX_CHARACTERISTIC_UUID, frame)
# ---- end of the simulated radio -------------------------------------------------------------


class StepFailed(Exception):
    pass


def check(ok: bool, what: str) -> None:
    if not ok:
        raise StepFailed(what)


async def wait_until(predicate: Callable[[], object], seconds: float) -> bool:
    """Callbacks arrive on the SDK's own threads; poll what they recorded."""
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while not predicate():
        if loop.time() > end:
            return False
        await asyncio.sleep(0.02)
    return True


async def scan_and_connect(states: list[sdk.ConnectionState]) -> None:
    print("== Scan and connect (BLE central)")
    found: list[sdk.ScanResult] = []
    sdk.set_device_discovered_callback(lambda result: found.append(result))

    def on_connection_state(device_id: str, state: sdk.ConnectionState) -> None:
        # Printed before it is recorded: the steps that wait for a state go on once it is in the
        # list, and their own output must come after this line.
        print(f"  connection: {state!r}")
        states.append(state)

    sdk.set_connection_state_callback(on_connection_state)
    sdk.set_battery_level_callback(lambda device_id, level: print(f"  battery: {level} %"))

    setup_simulated_radio()
    await sdk.initialize_central_adapter()
    await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID])
    check(await wait_until(lambda: any(r.id == HEADSET_ID for r in found), 5), "no headset found within 5 s")
    await sdk.stop_scan()
    for r in found[:1]:
        print(f"  discovered: {r!r}")

    await sdk.connect_ble(HEADSET_ID)
    name = sdk.get_device_name(HEADSET_ID)
    print(f"  name: {name} (short: {sdk.get_device_short_name(HEADSET_ID)}, "
          f"headset name: {sdk.is_orvik_device(name)})")
    info = await sdk.get_device_info(HEADSET_ID)
    print(f"  device info: {info}")
    check(info is not None, "the headset did not answer the device-information query")


async def configure() -> None:
    print("== Configure")
    eeg = await sdk.set_eeg_config(HEADSET_ID, True, int(sdk.EegFt(1)))
    print(f"  EEG on with filter: {eeg}")
    anc = await sdk.set_anc_setting(HEADSET_ID, int(sdk.AncMode(1)), int(sdk.AncLevel(1)))
    print(f"  ANC on: {anc}")
    clock = await sdk.sync_time(HEADSET_ID)
    print(f"  clock synchronised: {clock}")
    check(eeg and anc and clock, "a setting was not acknowledged")


async def stream_and_scores() -> None:
    print("== EEG stream with loss statistics and meditation scores")
    scores = []
    packets = []
    sdk.set_meditation_callback(lambda device_id, m, c, a: scores.append((m, c, a)))
    sdk.set_eeg_data_callback(lambda device_id, eeg: packets.append(eeg.seq_num))
    sdk.algo_initialize()
    sdk.reset_eeg_loss_stats(HEADSET_ID)
    # 8 s of 256 Hz EEG in 32-sample packets (sequence numbers step by 32); packet 44 is lost on
    # the way. The first meditation window is due after 5 s of EEG, the next ones every second.
    for packet in range(64):
        if packet == 44:
            continue
        headset_sends(sdk.create_mock_eeg_data_with_waveform(packet * 32, 256, "sine"))
    await wait_until(lambda: len(packets) == 63 and len(scores) >= 3, 10)
    print(f"  EEG packets delivered to the callback: {len(packets)}")
    for meditation, calmness, awareness in scores:
        print(f"  meditation {meditation:5.1f}  calmness {calmness:5.1f}  awareness {awareness:5.1f}")
    stats = sdk.get_eeg_loss_stats(HEADSET_ID)
    print(f"  EEG loss statistics: {stats}")
    sdk.set_meditation_callback(None)
    sdk.set_eeg_data_callback(None)
    check(len(packets) == 63, f"{len(packets)} of 63 EEG packets delivered")
    check(len(scores) == 3, f"{len(scores)} meditation scores, 3 expected")
    check(stats["total_lost"] == 1 and stats["total_received"] == 63, "loss statistics do not show the lost packet")


def emotion_window() -> None:
    print("== Emotion from one 6 s window (example model, a stand-in not trained on recorded EEG)")
    results = []
    sdk.set_emotion_callback(lambda device_id, valence, arousal: results.append(("emotion", valence, arousal)))
    sdk.set_emotion_quality_callback(
        lambda device_id, mask, rejections, unavailable: results.append(("rejected", mask, rejections)))
    sdk.load_emotion_model(str(EMOTION_MODEL))
    print(f"  emotion available: {sdk.is_emotion_available()}")
    # Five channels, 1536 samples each: 10 Hz alpha with some 20 Hz beta and a little noise.
    window = []
    for c in range(5):
        for n in range(1536):
            t = n / 256
            window.append(12 * math.sin(2 * math.pi * 10 * t + c) + 4 * math.sin(2 * math.pi * 20 * t)
                          + 2 * math.sin(2 * math.pi * 47 * t * (1 + c / 10)))
    sdk.eeg_engine_feed_emotion_window("demo-window", window)
    for kind, a, b in results:
        if kind == "emotion":
            print(f"  valence {a:5.1f}  arousal {b:5.1f}")
        else:
            print(f"  window rejected by quality control: mask 0x{a:x}, {b} in a row")
    sdk.set_emotion_callback(None)
    sdk.set_emotion_quality_callback(None)
    sdk.algo_shutdown()
    check(bool(results), "the emotion window gave neither a result nor a rejection")


class ProgressLine:
    """Shows firmware-update progress records: one line redrawn in place on a terminal, one line
    per stage when the output goes to a file or a pipe."""

    def __init__(self, stream: TextIO = sys.stdout) -> None:
        self.stream = stream
        self.live = stream.isatty()
        self.stage: str | None = None
        self.width = 0
        self.records = 0

    def __call__(self, progress: sdk.DfuProgress) -> None:
        self.records += 1
        stats = progress.stats
        state = str(progress.state)
        text = (f"  {state:<21} {stats.percentage():5.1f} %  {stats.speed_bps() / 1024:6.1f} KB/s  "
                f"ETA {stats.eta_secs():4.0f} s  {progress.message}")
        if self.live:
            # Cut to the terminal's width: a wrapped line could not be redrawn with \r.
            text = text[:shutil.get_terminal_size().columns - 1]
            self.stream.write("\r" + text.ljust(self.width))
            self.width = max(self.width, len(text))
        elif state != self.stage:
            self.stream.write(text + "\n")
        self.stage = state
        self.stream.flush()

    def close(self) -> None:
        if self.live and self.width:
            self.stream.write("\n")
            self.stream.flush()


async def firmware_update() -> None:
    print("== Firmware update (mock firmware-update transport)")
    image = bytes((i * 131 + (i >> 8) * 7) & 0xFF for i in range(FIRMWARE_SIZE))
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "firmware.bin"
        path.write_bytes(image)
        print(f"  image: {len(image)} bytes, MD5 {hashlib.md5(image).hexdigest()}")
        # From here on the mock transport plays the headset for every frame the SDK sends.
        sdk.setup_mock_dfu_transport()
        print("  (the mock leaves the abort that opens every update unanswered: its 10 s wait comes first)")
        line = ProgressLine()
        manager = sdk.DfuManager(HEADSET_ID, sdk.DfuConfig())
        try:
            await manager.start_dfu(str(path), line)
        except RuntimeError as e:
            line.close()
            raise StepFailed(str(e)) from None
        line.close()
        check(line.stage == "Completed", f"the last progress record was {line.stage!r}, not Completed")
    print(f"  firmware update: completed ({line.records} progress records)")


async def disconnect(states: list[sdk.ConnectionState]) -> None:
    print("== Disconnect")
    await sdk.disconnect_ble(HEADSET_ID)
    check(await wait_until(lambda: states and states[-1] == sdk.ConnectionState.Disconnected, 5),
          "no Disconnected state reported")
    sdk.set_connection_state_callback(None)
    sdk.set_battery_level_callback(None)


async def walk() -> None:
    states: list[sdk.ConnectionState] = []
    await scan_and_connect(states)
    await configure()
    await stream_and_scores()
    emotion_window()
    await firmware_update()
    await disconnect(states)


def main() -> int:
    print(f"orvik_sdk {sdk.__version__}")
    print(f"  service UUID:          {sdk.ORVIK_SERVICE_UUID}")
    print(f"  notify characteristic: {sdk.ORVIK_TX_CHARACTERISTIC_UUID}")
    print(f"  write characteristic:  {sdk.ORVIK_RX_CHARACTERISTIC_UUID}")
    try:
        asyncio.run(walk())
    except (StepFailed, RuntimeError, asyncio.TimeoutError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
