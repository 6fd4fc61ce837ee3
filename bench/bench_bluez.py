"""The built-in central on BlueZ, against python3-dbusmock's bluez5 template on a private
system bus: a request-response command (get_device_info) over BlueZ beside the same command
over the callback transport in the same SDK process, and the CPU that one streaming headset's
notifications cost the SDK process on the BlueZ path.

The BlueZ round trip crosses the bus four times (WriteValue call and its reply, the driver's
UpdateProperties call, the PropertiesChanged signal) and runs through two Python processes
(the mock and the headset driver), so most of it is not the SDK's; the CPU figure is the
SDK process's own (all its threads), measured with the headset streaming from outside it.

Run: ./dev bench (or ORVIK_BUILD_DIR=build /usr/bin/python3 bench/bench_bluez.py)
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
BUILD = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", ROOT / "build"))

import dbus  # noqa: E402

from bluez_mock import CHAR, HEADSET_SERVICE, BluezMock, HeadsetDriver, PrivateSystemBus, ay  # noqa: E402
from fake_headset import orvik_pb2, response_frame  # noqa: E402

pb2 = orvik_pb2()

COMMANDS = 300
PACKETS = 1500
HS_ADDRESS = "C0:11:22:33:44:55"

CHILD = r"""
import asyncio, json, os, statistics, sys, time
import orvik_sdk as sdk
from fake_headset import FakeHeadset, orvik_pb2
pb2 = orvik_pb2()
N, PACKETS = int(sys.argv[1]), int(sys.argv[2])

def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]

async def timed(device_id):
    for _ in range(20):
        await sdk.get_device_info(device_id)
    out = []
    for _ in range(N):
        t0 = time.perf_counter()
        r = await sdk.get_device_info(device_id)
        out.append(time.perf_counter() - t0)
        assert r == {"serial_number": "SN-BENCH"}, r
    return dict(median_us=statistics.median(out) * 1e6, p99_us=percentile(out, 99) * 1e6)

async def main():
    found = []
    sdk.set_device_discovered_callback(lambda r: found.append(r.id))
    await sdk.initialize_central_adapter()
    await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID])
    while not found:
        await asyncio.sleep(0.01)
    await sdk.stop_scan()
    hs = found[0]
    await sdk.connect_ble(hs)
    bluez = await timed(hs)
    cb = FakeHeadset(sdk, "cb-bench", answer=lambda req: pb2.OrvikResp(
        msg_id=req.msg_id, device_info=pb2.DeviceInfo(serial_number="SN-BENCH")), delay_ms=(0.0, 0.0))
    callback = await timed("cb-bench")
    cb.close()

    loop = asyncio.get_running_loop()
    first, done, got = asyncio.Event(), asyncio.Event(), [0]

    def on_eeg(_id, _data):
        got[0] += 1
        if got[0] == 1:
            loop.call_soon_threadsafe(first.set)
        if got[0] == PACKETS + 1:
            loop.call_soon_threadsafe(done.set)

    sdk.set_eeg_data_callback(on_eeg)
    t0, c0 = time.monotonic(), time.process_time()
    await asyncio.sleep(1.0)
    idle_cpu = (time.process_time() - c0) / (time.monotonic() - t0)
    print("READY", flush=True)
    await first.wait()
    w0, c0 = time.monotonic(), time.process_time()
    await done.wait()
    wall, cpu = time.monotonic() - w0, time.process_time() - c0
    print(json.dumps(dict(bluez=bluez, callback=callback, idle_cpu=idle_cpu, wall=wall, cpu=cpu)), flush=True)

asyncio.run(main())
"""


def main():
    with tempfile.TemporaryDirectory() as folder:
        bus = PrivateSystemBus(folder)
        mock = BluezMock(bus)
        try:
            adapter = mock.add_adapter()
            device = mock.add_device(adapter, HS_ADDRESS, "OV-BENCH", [HEADSET_SERVICE], -40)
            gatt = mock.add_headset_gatt(device)
            HeadsetDriver(mock, gatt, answer=lambda req: pb2.OrvikResp(
                msg_id=req.msg_id, device_info=pb2.DeviceInfo(serial_number="SN-BENCH")))
            env = bus.env()
            env["PYTHONPATH"] = os.pathsep.join([str(BUILD / "python"), str(ROOT / "tests" / "python")])
            child = subprocess.Popen([sys.executable, "-c", CHILD, str(COMMANDS), str(PACKETS)], env=env,
                                     stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline().strip() == "READY"
            # One headset streaming EEG: 32-sample packets of 7 channels, cut into MTU - 3 pieces.
            notifier = dbus.Interface(dbus.bus.BusConnection(bus.address).get_object("org.bluez", gatt["notify"]),
                                      "org.freedesktop.DBus.Mock")
            pieces = 0
            for k in range(PACKETS + 1):
                eeg = pb2.EegData(seq_num=32 * k, sample_rate_hz=256, eeg_voltages=[float(k % 50)] * 224)
                data = response_frame(pb2.OrvikResp(sensor_data=pb2.SensorData(eeg_data=eeg)))
                for at in range(0, len(data), 244):
                    notifier.UpdateProperties(CHAR, dbus.Dictionary({"Value": ay(data[at:at + 244])}, signature="sv"))
                    pieces += 1
            per_packet = pieces / (PACKETS + 1)
            out = json.loads(child.stdout.readline())
            child.wait(timeout=30)
        finally:
            mock.stop()
            bus.stop()
    b, c = out["bluez"], out["callback"]
    print(f"get_device_info round trip, {COMMANDS} sequential commands")
    print(f"  BlueZ backend (mock on a private bus): median {b['median_us']:8.1f} us   p99 {b['p99_us']:8.1f} us")
    print(f"  callback transport (same process)    : median {c['median_us']:8.1f} us   p99 {c['p99_us']:8.1f} us")
    print(f"  ratio BlueZ / callback (median)      : {b['median_us'] / c['median_us']:.1f}")
    notes = PACKETS * per_packet
    busy = out["cpu"] - out["idle_cpu"] * out["wall"]
    print(f"one streaming headset over BlueZ: {PACKETS} EEG packets, {notes:.0f} notifications in {out['wall']:.2f} s")
    print(f"  SDK process CPU per notification: {out['cpu'] / notes * 1e6:.1f} us "
          f"({busy / notes * 1e6:.1f} us above its idle {out['idle_cpu'] * 100:.2f} % CPU)")


if __name__ == "__main__":
    main()
