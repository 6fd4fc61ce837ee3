"""A walk through orvik_sdk.

1. The built-in BLE central finds a headset on the simulated radio (the only BLE backend
   built so far), connects, and runs a few device commands.
2. An application-owned link (the callback transport) carries a stream of EEG packets that
   the headset would send; the SDK counts packet loss and hands each packet to Python.
3. The analytics engine turns the same stream into meditation scores with the embedded
   model, and a ready EEG window into valence and arousal with the example emotion model.
"""
import asyncio
import math
import pathlib
import threading

import orvik_sdk as sdk
import orvik_sdk._sim as sim

ROOT = pathlib.Path(__file__).resolve().parents[1]
EMOTION_MODEL = ROOT / "tools" / "emotion_model" / "emotion_v2.bin"
HEADSET_ID = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b"
LINK_ID = "app-link-1"


async def ble_walkthrough() -> None:
    print("== BLE central (simulated radio)")
    sim.use_simulator()
    sim.reset()
    sim.add_headset(HEADSET_ID, "OV-DEMO-0001", -55, "DEMO-0001", 76, True)

    found = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_discovered(result):
        print(f"  discovered: {result!r}")
        loop.call_soon_threadsafe(found.set)

    sdk.set_device_discovered_callback(on_discovered)
    sdk.set_connection_state_callback(lambda device_id, state: print(f"  connection: {state!r}"))
    sdk.set_battery_level_callback(lambda device_id, level: print(f"  battery: {level} %"))

    await sdk.initialize_central_adapter()
    await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID])
    await asyncio.wait_for(found.wait(), 5)
    await sdk.stop_scan()

    await sdk.connect_ble(HEADSET_ID)
    name = sdk.get_device_name(HEADSET_ID)
    print(f"  name: {name} (short: {sdk.get_device_short_name(HEADSET_ID)}, "
          f"headset name: {sdk.is_orvik_device(name)})")
    print(f"  device info: {await sdk.get_device_info(HEADSET_ID)}")
    print(f"  EEG on with filter: {await sdk.set_eeg_config(HEADSET_ID, True, int(sdk.EegFt(1)))}")
    print(f"  ANC on: {await sdk.set_anc_setting(HEADSET_ID, int(sdk.AncMode(1)), int(sdk.AncLevel(1)))}")
    await sdk.disconnect_ble(HEADSET_ID)
    await asyncio.sleep(0.1)


def stream_walkthrough() -> None:
    print("== EEG stream over an application-owned link, with meditation scores")
    scores = []
    packets = []
    done = threading.Event()

    def on_meditation(device_id, meditation, calmness, awareness):
        scores.append((meditation, calmness, awareness))
        if len(scores) == 3:
            done.set()

    sdk.set_meditation_callback(on_meditation)
    sdk.set_eeg_data_callback(lambda device_id, eeg: packets.append(eeg))
    sdk.algo_initialize()

    # The application's BLE stack would write these frames to the headset; nobody answers here.
    sdk.create_callback_transport(LINK_ID, lambda device_id, data: None)
    # 8 s of 256 Hz EEG in 32-sample packets (sequence numbers step by 32); packet 44 is lost.
    # The first meditation window is due after 5 s, the next ones every second.
    for packet in range(64):
        if packet == 44:
            continue
        frame = sdk.create_mock_eeg_data_with_waveform(packet * 32, 256, "sine")
        sdk.feed_received_data(LINK_ID, frame)
    done.wait(10)
    for _ in range(100):  # the EEG callbacks run on their own worker, one at a time
        if len(packets) == 63:
            break
        threading.Event().wait(0.02)
    print(f"  EEG packets delivered to the callback: {len(packets)}")
    for meditation, calmness, awareness in scores:
        print(f"  meditation {meditation:5.1f}  calmness {calmness:5.1f}  awareness {awareness:5.1f}")
    print(f"  EEG loss statistics: {sdk.get_eeg_loss_stats(LINK_ID)}")
    sdk.set_meditation_callback(None)
    sdk.set_eeg_data_callback(None)
    sdk.destroy_callback_transport(LINK_ID)


def emotion_walkthrough() -> None:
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
    sdk.algo_shutdown()


def main() -> None:
    print(f"orvik_sdk {sdk.__version__}")
    print(f"  service UUID:          {sdk.ORVIK_SERVICE_UUID}")
    print(f"  notify characteristic: {sdk.ORVIK_TX_CHARACTERISTIC_UUID}")
    print(f"  write characteristic:  {sdk.ORVIK_RX_CHARACTERISTIC_UUID}")
    asyncio.run(ble_walkthrough())
    stream_walkthrough()
    emotion_walkthrough()


if __name__ == "__main__":
    main()
