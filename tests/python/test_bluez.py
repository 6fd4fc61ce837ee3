"""The built-in central on its Linux backend: BlueZ over the D-Bus system bus.

Each test starts its own dbus-daemon (type system, socket in a temp folder), python3-dbusmock's
bluez5 template on it with the headset's GATT objects, and a headset driver in this process
that answers request frames with notifications. The SDK runs in a child interpreter that
reaches only that bus (DBUS_SYSTEM_BUS_ADDRESS), under a time-out, so a hang fails the test."""
import pytest
pytest.importorskip("dbus", reason="needs dbus, installed for Debian's Python 3.11 only")
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import dbus
import pytest

from bluez_mock import (BATTERY, DEVICE, BluezMock, HeadsetDriver, PrivateSystemBus, HEADSET_NOTIFY,
                        HEADSET_SERVICE, HEADSET_WRITE, sig)
from conftest import PYTHON_DIR
from fake_headset import orvik_pb2

pb2 = orvik_pb2()

HERE = os.path.dirname(os.path.abspath(__file__))
ID_NAMESPACE = uuid.UUID("6f727669-6b2d-4b58-9b1e-2c510da47e33")
HCI0_ADDRESS = "00:01:02:03:04:05"
HS_ADDRESS = "C0:11:22:33:44:55"
INFO = {0x2A29: "Orvik", 0x2A24: "OV-HS1", 0x2A25: "SN-GATT", 0x2A27: "rev-B", 0x2A26: "2.1.0"}


def device_id(address, adapter_address=HCI0_ADDRESS):
    """The id the backend gives a device: a name-based UUID over (adapter, address)."""
    return str(uuid.uuid5(ID_NAMESPACE, f"{adapter_address.upper()}/{address.upper()}"))


HEADSET = device_id(HS_ADDRESS)


def answer_with_serial(req):
    return pb2.OrvikResp(msg_id=req.msg_id, device_info=pb2.DeviceInfo(serial_number="SN-BZ-1"))


@pytest.fixture
def bluez(tmp_path):
    bus = PrivateSystemBus(tmp_path)
    mock = BluezMock(bus, logfile=str(tmp_path / "mock.log"))
    yield mock
    mock.stop()
    bus.stop()


def add_headset(mock, adapter, address=HS_ADDRESS, name="OV-HS-0001", answer=answer_with_serial, mtu=247,
                driver=True, **gatt):
    device = mock.add_device(adapter, address, name, [HEADSET_SERVICE], -48)
    paths = mock.add_headset_gatt(device, mtu=mtu, info=gatt.pop("info", INFO), **gatt)
    drv = HeadsetDriver(mock, paths, answer=answer, mtu=mtu) if driver and "write" in paths else None
    return device, paths, drv


PRELUDE = f"""
import asyncio, json, logging, os, time
import dbus
import orvik_sdk as sdk
from bluez_mock import BluezMock, CHAR, DEVICE, BATTERY, ay
from fake_headset import orvik_pb2, response_frame
pb2 = orvik_pb2()

HEADSET = {HEADSET!r}
LOGS = []
bz = BluezMock.attach(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])

class Keep(logging.Handler):
    def emit(self, record):
        LOGS.append([record.name, record.levelname, record.getMessage()])

for name in ("orvik_sdk", "kx_ble_core"):
    logging.getLogger(name).addHandler(Keep())
    logging.getLogger(name).setLevel(logging.DEBUG)

async def until(pred, limit=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not pred() and loop.time() < end:
        await asyncio.sleep(0.01)
    return pred()

async def raised(aw):
    try:
        await aw
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None

def send(char, data, piece=244):
    for at in range(0, len(data), piece):
        bz.notify(char, data[at:at + piece])
"""


def scenario(mock_or_env, body, timeout=60, **extra_env):
    """Runs `async def main()` of `body` in a child interpreter on the test's bus; returns
    (its result, its log records)."""
    env = mock_or_env.bus.env() if hasattr(mock_or_env, "bus") else dict(mock_or_env)
    env.update(extra_env)
    env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), HERE])
    if hasattr(mock_or_env, "proc"):
        env["BLUEZ_MOCK_PID"] = str(mock_or_env.proc.pid)
        env["BUS_DAEMON_PID"] = str(mock_or_env.bus.proc.pid)
    prelude = PRELUDE if hasattr(mock_or_env, "bus") else PRELUDE.replace("bz = BluezMock.attach", "bz = None  #")
    code = prelude + textwrap.dedent(body) + "\nout = asyncio.run(main())\nprint(json.dumps([out, LOGS]))\n"
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def messages(logs, logger=None, level=None):
    return [m for name, lvl, m in logs if (logger is None or name == logger) and (level is None or lvl == level)]


# ---- adapters ------------------------------------------------------------------------------------

@pytest.mark.parametrize("adapters", [[], ["hci0"], ["hci1", "hci0"]])
def test_adapters_in_path_order(bluez, adapters):
    for name in adapters:
        bluez.add_adapter(name, f"host-{name}")
    out, logs = scenario(bluez, """
    async def main():
        return [await raised(sdk.initialize_central_adapter()), await raised(sdk.start_scan_with_uuids([]))]
    """)
    lines = messages(logs, "kx_ble_core.adapter")
    if not adapters:
        assert out == [["RuntimeError", "No Bluetooth adapters found."],
                       ["RuntimeError", "No central adapter available."]]
        return
    assert out == [None, None]
    assert "Using adapter: host-hci0 (00:01:02:03:04:05)" in lines
    others = [m for m in lines if m.startswith("Other adapter")]
    assert others == (["Other adapter: host-hci1 (01:02:03:04:05:06)"] if len(adapters) == 2 else [])
    assert "Bluetooth adapters: [BluezAdapter { path: /org/bluez/hci0 }" + (
        ", BluezAdapter { path: /org/bluez/hci1 }]" if len(adapters) == 2 else "]") in lines


@pytest.mark.parametrize("case", ["no_bus", "no_bluez", "frozen_bus"])
def test_initialisation_failures_name_their_cause_and_do_not_hang(tmp_path, case):
    bus = None if case == "no_bus" else PrivateSystemBus(tmp_path)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={tmp_path}/no_such_socket") if bus is None else bus.env()
    try:
        if case == "frozen_bus":
            os.kill(bus.proc.pid, signal.SIGSTOP)
        start = time.monotonic()
        out, logs = scenario(env, """
        async def main():
            return [await raised(sdk.initialize_central_adapter()), await raised(sdk.connect_ble(HEADSET))]
        """)
        elapsed = time.monotonic() - start
    finally:
        if bus:
            os.kill(bus.proc.pid, signal.SIGCONT)
            bus.stop()
    kind, text = out[0]
    assert kind == "RuntimeError"
    expected = {
        "no_bus": "Cannot connect to the D-Bus system bus: ",
        "no_bluez": "BlueZ is not running: no org.bluez service on the D-Bus system bus (org.freedesktop.DBus.Error.",
        "frozen_bus": "Cannot connect to the D-Bus system bus: no answer within 5 s",
    }[case]
    assert text.startswith(expected), text
    assert out[1] == ["RuntimeError", "No central adapter available."]
    assert elapsed < 20


def test_powered_changes_reach_the_adapter_state_callback(bluez):
    adapter = bluez.add_adapter()
    out, logs = scenario(bluez, f"""
    async def main():
        got = []
        sdk.set_adapter_state_callback(got.append)
        await sdk.initialize_central_adapter()
        bz.set_powered({adapter!r}, False)
        bz.set_powered({adapter!r}, True)
        await until(lambda: len(got) == 2)
        return got
    """)
    assert out == ["PoweredOff", "PoweredOn"]
    assert messages(logs, "kx_ble_core.adapter", "INFO")[-2:] == [
        "Central StateUpdate: PoweredOff", "Central StateUpdate: PoweredOn"]


@pytest.mark.parametrize("road", ["dongle_replugged", "bluetoothd_restarted"])
def test_an_adapter_that_comes_back_powered_is_reported_powered_on(bluez, road):
    adapter = bluez.add_adapter()
    if road == "dongle_replugged":
        away = f"bz.remove_object({adapter!r}, ['org.bluez.Adapter1'])"
        back = "bz.add_adapter()    # its InterfacesAdded carries Powered=true"
    else:
        away = 'os.kill(int(os.environ["BLUEZ_MOCK_PID"]), 15)'
        back = "restarted.append(BluezMock(bz.bus, preset_adapters=['hci0']))   # seen in GetManagedObjects only"
    out, logs = scenario(bluez, f"""
    async def main():
        adapter_states, restarted = [], []
        sdk.set_adapter_state_callback(adapter_states.append)
        await sdk.initialize_central_adapter()
        {away}
        await until(lambda: adapter_states == ["PoweredOff"])
        try:
            {back}
            await until(lambda: len(adapter_states) == 2)
            await asyncio.sleep(0.3)    # room for a second report that must not come
            seen = list(adapter_states)
        finally:
            for mock in restarted:
                mock.stop()
        return seen
    """)
    assert out == ["PoweredOff", "PoweredOn"]
    # (stopping the restarted mock at the end adds its own PoweredOff)
    updates = [m for m in messages(logs, "kx_ble_core.adapter", "INFO") if m.startswith("Central StateUpdate")]
    assert updates[:2] == ["Central StateUpdate: PoweredOff", "Central StateUpdate: PoweredOn"]


# ---- scanning ------------------------------------------------------------------------------------

def test_filtered_scan_reports_headsets_only_and_stops(bluez):
    adapter = bluez.add_adapter()
    named = bluez.add_device(adapter, HS_ADDRESS, "OV-HS-0001", [HEADSET_SERVICE], -48)  # known before the scan
    bluez.add_device(adapter, "AA:00:00:00:00:01", "Kettle", [sig(0x1810)], -70)
    out, logs = scenario(bluez, f"""
    async def main():
        found = []
        sdk.set_device_discovered_callback(lambda r: found.append([r.id, r.name, r.rssi, r.service_uuids]))
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID, "not a uuid"])
        scanning = sdk.is_scanning()
        await until(lambda: len(found) == 1)
        bz.add_device({adapter!r}, "C0:00:00:00:00:02", None, [{HEADSET_SERVICE!r}], None)   # nameless, no RSSI
        bz.add_device({adapter!r}, "AA:00:00:00:00:03", "Toaster", [], -40)
        await until(lambda: len(found) == 2)
        bz.update({named!r}, DEVICE, {{"RSSI": dbus.Int16(-30)}})
        await until(lambda: len(found) == 3)
        await sdk.stop_scan()
        sdk.set_device_discovered_callback(lambda r: found.append(["after stop", r.id]))
        bz.add_device({adapter!r}, "C0:00:00:00:00:04", "OV-LATE", [{HEADSET_SERVICE!r}], -50)
        bz.update({named!r}, DEVICE, {{"RSSI": dbus.Int16(-31)}})
        await asyncio.sleep(0.3)
        return dict(found=found, scanning=[scanning, sdk.is_scanning()])
    """)
    nameless = device_id("C0:00:00:00:00:02")
    assert out["found"] == [
        [HEADSET, "OV-HS-0001", -48, [HEADSET_SERVICE]],
        [nameless, "N/A", 0, [HEADSET_SERVICE]],
        [HEADSET, "OV-HS-0001", -30, [HEADSET_SERVICE]],
    ]
    assert out["scanning"] == [True, False]
    calls = bluez.adapter_calls(adapter)
    assert [c[0] for c in calls] == ["SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"]
    assert {str(k): (list(map(str, v)) if k == "UUIDs" else str(v)) for k, v in calls[0][1][0].items()} == {
        "UUIDs": [HEADSET_SERVICE], "Transport": "le"}


def test_peripheral_ids_are_stable_across_processes_and_adapters(bluez):
    hci0 = bluez.add_adapter("hci0")
    hci1 = bluez.add_adapter("hci1")
    bluez.add_device(hci0, HS_ADDRESS, "OV-HS-0001", [HEADSET_SERVICE], -48)
    bluez.add_device(hci1, HS_ADDRESS, "OV-HS-0001", [HEADSET_SERVICE], -48)
    body = """
    async def main():
        found = []
        sdk.set_device_discovered_callback(lambda r: found.append(r.id))
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids([])
        await until(lambda: found)
        await asyncio.sleep(0.2)
        await sdk.stop_scan()
        return found
    """
    first, _ = scenario(bluez, body)
    second, _ = scenario(bluez, body)
    # hci0 is the central; the same headset seen through hci1 would have another id.
    assert first == second == [HEADSET]
    assert device_id(HS_ADDRESS, "01:02:03:04:05:06") != HEADSET


# ---- connecting ------------------------------------------------------------------------------------

@pytest.mark.parametrize("battery", ["gatt", "battery1"])
def test_connect_reports_states_battery_device_information_and_name(bluez, battery):
    adapter = bluez.add_adapter()
    gatt_kw = dict(battery_gatt=77) if battery == "gatt" else dict(battery1=64)
    device, paths, _ = add_headset(bluez, adapter, info_errors=(0x2A25,), **gatt_kw)
    notify_battery = (f"bz.notify({paths['battery']!r}, bytes([101]))" if battery == "gatt"
                      else f"bz.update({device!r}, BATTERY, {{'Percentage': dbus.Byte(101)}})")
    out, logs = scenario(bluez, f"""
    async def main():
        states, batteries = [], []
        sdk.set_connection_state_callback(lambda i, s: states.append([i, int(s)]))
        sdk.set_battery_level_callback(lambda i, l: batteries.append([i, l]))
        await sdk.initialize_central_adapter()
        result = await sdk.connect_ble(HEADSET.upper())
        {notify_battery}
        await until(lambda: len(batteries) == 2)
        return dict(result=result, states=states, batteries=batteries, name=sdk.get_device_name(HEADSET))
    """)
    first = 77 if battery == "gatt" else 64
    assert out["result"] == []
    assert out["states"] == [[HEADSET, 1], [HEADSET, 2]]
    assert out["batteries"] == [[HEADSET, first], [HEADSET, 101]]
    assert out["name"] == "OV-HS-0001"
    info = messages(logs, "kx_ble_core.connect", "INFO")
    # The serial's read fails: its text is empty, the other four are read.
    assert ('BLE Device info: BLEDeviceInfo { manufacturer: "Orvik", model: "OV-HS1", serial: "", '
            'hardware: "rev-B", firmware: "2.1.0" }') in info
    assert f"Read battery level: {first}" in info
    assert [c[0] for c in bluez.calls(paths["notify"])] == ["StartNotify"]
    assert [c[0] for c in bluez.calls(device)] == ["Connect"]


def test_commands_and_setup_device_over_ble(bluez):
    adapter = bluez.add_adapter()
    _, _, driver = add_headset(bluez, adapter)
    out, logs = scenario(bluez, """
    async def main():
        await sdk.initialize_central_adapter()
        setup = await sdk.setup_device(HEADSET)
        info = await sdk.get_device_info(HEADSET)
        eeg = await sdk.set_eeg_config(HEADSET, True, 4)
        return dict(setup=setup, info=info, eeg=eeg)
    """)
    assert out == {"setup": [], "info": {"serial_number": "SN-BZ-1"}, "eeg": True}
    device_lines = messages(logs, "orvik_sdk.model.device", "INFO")
    assert "✓ Time sync successful" in device_lines
    assert "✓ Device info: SN=SN-BZ-1" in device_lines
    assert f"Device setup completed for {HEADSET}" in device_lines
    assert len(driver.requests) == 4 and not driver.headset.errors
    assert set(driver.write_types) == {"command"}
    eeg = driver.requests[-1].message.sensor_config.eeg_config
    assert (eeg.eeg_subscription, eeg.filter) == (True, 4)


def test_eeg_notifications_reach_the_eeg_callback(bluez):
    adapter = bluez.add_adapter()
    _, paths, _ = add_headset(bluez, adapter)
    out, logs = scenario(bluez, f"""
    async def main():
        got = []
        sdk.set_eeg_data_callback(lambda i, d: got.append([i, d.seq_num, d.eeg_voltages[:2]]))
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        for k in range(5):
            eeg = pb2.EegData(seq_num=32 * k, sample_rate_hz=256, eeg_voltages=[float(k)] * 224)
            send({paths['notify']!r}, response_frame(pb2.OrvikResp(sensor_data=pb2.SensorData(eeg_data=eeg))))
        await until(lambda: len(got) == 5)
        return got
    """)
    assert out == [[HEADSET, 32 * k, [float(k)] * 2] for k in range(5)]


@pytest.mark.parametrize("link_mtu, set_mtu, with_response, size, chunks, kind", [
    (247, None, True, 600, [244, 244, 112], "command"),
    (247, None, False, 100, [100], "request"),
    (100, None, True, 300, [97, 97, 97, 9], "command"),
    (247, 23, True, 45, [20, 20, 5], "command"),
    (247, None, True, 0, [], None),
])
def test_ble_write_value_types_and_chunks(bluez, link_mtu, set_mtu, with_response, size, chunks, kind):
    adapter = bluez.add_adapter()
    _, paths, _ = add_headset(bluez, adapter, mtu=link_mtu, driver=False)
    out, logs = scenario(bluez, f"""
    async def main():
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        {'sdk.set_mtu(%d)' % set_mtu if set_mtu else 'pass'}
        data = bytes(i % 251 for i in range({size}))
        result = await sdk.ble_write_value(HEADSET, data, {with_response})
        calls = bz.calls({paths['write']!r}, "WriteValue")
        return dict(result=result, sizes=[len(c[1][0]) for c in calls], types=sorted({{str(c[1][1]["type"]) for c in calls}}),
                    joined=b"".join(bytes(c[1][0]) for c in calls) == data)
    """)
    assert out["result"] == []
    assert out["sizes"] == chunks
    assert out["types"] == ([kind] if kind else [])
    assert out["joined"]
    assert messages(logs, "kx_ble_core.write", "ERROR") == []


@pytest.mark.parametrize("how", ["disconnect_ble", "link_loss"])
def test_disconnect_and_link_loss_report_disconnected(bluez, how):
    adapter = bluez.add_adapter()
    device, _, _ = add_headset(bluez, adapter)
    action = "await sdk.disconnect_ble(HEADSET)" if how == "disconnect_ble" else f"bz.link_loss({device!r})"
    out, logs = scenario(bluez, f"""
    async def main():
        states = []
        sdk.set_connection_state_callback(lambda i, s: states.append(int(s)))
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        {action}
        await until(lambda: states[-1:] == [0])
        connected = bz.obj({device!r}).Get(DEVICE, "Connected", dbus_interface="org.freedesktop.DBus.Properties")
        return dict(states=states, connected=bool(connected))
    """)
    assert out["states"] == ([1, 2, 3, 0] if how == "disconnect_ble" else [1, 2, 0])
    assert out["connected"] is False
    assert f"DeviceDisconnected: {HEADSET}" in messages(logs, "kx_ble_core.adapter", "INFO")
    if how == "disconnect_ble":
        assert [c[0] for c in bluez.calls(device)] == ["Connect", "Disconnect"]


def test_bluez_leaving_mid_connection_gives_clear_errors_without_hanging(bluez):
    adapter = bluez.add_adapter()
    add_headset(bluez, adapter)
    out, logs = scenario(bluez, """
    async def main():
        states, adapter_states = [], []
        sdk.set_connection_state_callback(lambda i, s: states.append(int(s)))
        sdk.set_adapter_state_callback(adapter_states.append)
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        os.kill(int(os.environ["BLUEZ_MOCK_PID"]), 15)
        await until(lambda: states[-1:] == [0] and adapter_states)
        t0 = time.monotonic()
        info = await sdk.get_device_info(HEADSET)
        reconnect = await raised(sdk.connect_ble(HEADSET))
        again = await raised(sdk.initialize_central_adapter())
        return dict(states=states, adapter_states=adapter_states, info=info, reconnect=reconnect, again=again,
                    took=time.monotonic() - t0)
    """)
    # The link is reported lost; the reconnect attempt then fails at its lookup.
    assert out["states"] == [1, 2, 0, 1, 0]
    assert out["adapter_states"] == ["PoweredOff"]
    assert out["info"] is None
    assert out["reconnect"] == ["RuntimeError", f"Peripheral {HEADSET} not found"]
    assert out["again"][0] == "RuntimeError"
    assert out["again"][1].startswith("BlueZ is not running: no org.bluez service on the D-Bus system bus")
    assert out["took"] < 10
    assert any(m.startswith("Write value process failed: ") for m in messages(logs, "kx_ble_core.write", "ERROR"))


# ---- bad input and faults --------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["announced", "silent"])
def test_device_vanishing_between_discovery_and_connect(bluez, how):
    adapter = bluez.add_adapter()
    device = bluez.add_device(adapter, HS_ADDRESS, "OV-HS-0001", [HEADSET_SERVICE], -48)
    remove = (f"bz.remove_object({device!r}, [DEVICE])" if how == "announced"
              else f"bz.mock('/').RemoveObject({device!r})")
    out, logs = scenario(bluez, f"""
    async def main():
        found, states = [], []
        sdk.set_device_discovered_callback(lambda r: found.append(r.id))
        sdk.set_connection_state_callback(lambda i, s: states.append(int(s)))
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID])
        await until(lambda: found)
        await sdk.stop_scan()
        {remove}
        await asyncio.sleep(0.2)
        return [found, await raised(sdk.connect_ble(HEADSET)), states]
    """)
    found, error, states = out
    assert found == [HEADSET]
    assert states == [1, 0]
    assert error[0] == "RuntimeError"
    if how == "announced":
        assert error[1] == f"Peripheral {HEADSET} not found"
    else:
        assert error[1].startswith("org.freedesktop.DBus.Error.Unknown"), error[1]
    assert messages(logs, "orvik_sdk.ble.lib", "ERROR") == [f"Failed to connect to peripheral: {error[1]}"]


@pytest.mark.parametrize("missing, error, warn", [
    ("notify", "Notify characteristic not found", None),
    ("write", None, "⚠ Write characteristic not found after 3 seconds timeout"),
])
def test_missing_characteristics(bluez, missing, error, warn):
    adapter = bluez.add_adapter()
    add_headset(bluez, adapter, driver=False, **{missing: False})
    out, logs = scenario(bluez, """
    async def main():
        return await raised(sdk.connect_ble(HEADSET)) if not await raised(sdk.initialize_central_adapter()) else "init"
    """)
    assert out == (["RuntimeError", error] if error else None)
    if warn:
        assert warn in messages(logs, "orvik_sdk.ble.lib", "WARNING")


def test_connect_refused_by_bluez(bluez):
    adapter = bluez.add_adapter()
    bluez.add_device(adapter, HS_ADDRESS, "OV-HS-0001", [HEADSET_SERVICE], -48,
                     connect_error=("org.bluez.Error.Failed", "le-connection-abort-by-local"))
    out, _ = scenario(bluez, """
    async def main():
        await sdk.initialize_central_adapter()
        return await raised(sdk.connect_ble(HEADSET))
    """)
    assert out == ["RuntimeError", "org.bluez.Error.Failed: le-connection-abort-by-local"]


def test_stray_notifications_and_values_of_the_wrong_type_are_dropped(bluez):
    adapter = bluez.add_adapter()
    device, paths, _ = add_headset(bluez, adapter)
    stray = bluez.add_char(f"{device}/service0010", 0x18, "0000ffe1-0000-1000-8000-00805f9b34fb", ["notify"])
    out, logs = scenario(bluez, f"""
    async def main():
        got = []
        sdk.set_eeg_data_callback(lambda i, d: got.append(d.seq_num))
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        bz.notify({stray!r}, b"\\x01\\x02")                                   # not subscribed
        bz.mock({device!r}).EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{{sv}}as",
            dbus.Array([CHAR, dbus.Dictionary({{"Value": ay(b"zz")}}, signature="sv"),
                        dbus.Array([], signature="s")], signature="v"))   # a device path, not a characteristic
        bz.update({paths['notify']!r}, CHAR, {{"Value": dbus.String("not bytes")}})
        eeg = pb2.EegData(seq_num=64, sample_rate_hz=256, eeg_voltages=[1.0] * 224)
        send({paths['notify']!r}, response_frame(pb2.OrvikResp(sensor_data=pb2.SensorData(eeg_data=eeg))))
        info = await sdk.get_device_info(HEADSET)
        await until(lambda: got)
        return dict(got=got, info=info)
    """)
    assert out == {"got": [64], "info": {"serial_number": "SN-BZ-1"}}
    assert (f"Dropped a notification of {paths['notify']}: its Value has the D-Bus type 's', not 'ay'"
            in messages(logs, "kx_ble_core.platform.bluez", "WARNING"))


@pytest.mark.parametrize("rssi, mtu, percentage, expected", [
    # outside int16 / uint16 / uint8: each is as absent as a property bluetoothd never sent
    (dbus.Int32(70000), dbus.UInt32(65559), dbus.Int32(300),
     dict(rssi=0, chunks=[244, 56], batteries=[], battery_error="Battery1.Percentage is not available")),
    # a wider D-Bus type holding a value inside BlueZ's range is taken
    (dbus.Int32(-60), dbus.UInt32(100), dbus.UInt32(64),
     dict(rssi=-60, chunks=[97, 97, 97, 9], batteries=[64], battery_error=None)),
], ids=["out_of_range", "wider_type_in_range"])
def test_integer_properties_outside_their_bluez_range_are_absent(bluez, rssi, mtu, percentage, expected):
    adapter = bluez.add_adapter()
    device, paths, _ = add_headset(bluez, adapter, mtu=mtu, driver=False, battery1=50)
    bluez.update(device, DEVICE, {"RSSI": rssi})
    bluez.update(device, BATTERY, {"Percentage": percentage})
    out, logs = scenario(bluez, f"""
    async def main():
        found, batteries = [], []
        sdk.set_device_discovered_callback(lambda r: found.append(r.rssi))
        sdk.set_battery_level_callback(lambda i, l: batteries.append(l))
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID])
        await until(lambda: found)
        await sdk.stop_scan()
        await sdk.connect_ble(HEADSET)
        await sdk.ble_write_value(HEADSET, bytes(300), True)
        calls = bz.calls({paths['write']!r}, "WriteValue")
        return dict(rssi=found[0], batteries=batteries, chunks=[len(c[1][0]) for c in calls])
    """)
    assert out == dict(rssi=expected["rssi"], batteries=expected["batteries"], chunks=expected["chunks"])
    errors = messages(logs, "kx_ble_core.connect", "ERROR")
    if expected["battery_error"]:
        assert errors == [f"Failed to read battery level: {expected['battery_error']}"]
    else:
        assert errors == [] and "Read battery level: 64" in messages(logs, "kx_ble_core.connect", "INFO")


@pytest.mark.parametrize("path", ["/", "/org/freedesktop/DBus"])
def test_name_owner_changed_not_from_the_bus_daemon_is_ignored(bluez, path):
    adapter = bluez.add_adapter()
    _, paths, _ = add_headset(bluez, adapter, driver=False)
    if path != "/":
        bluez.mock("/").AddObject(path, "org.freedesktop.DBus", dbus.Dictionary({}, signature="sv"),
                                  dbus.Array([], signature="(ssss)"))
    out, logs = scenario(bluez, f"""
    async def main():
        got, states, adapter_states = [], [], []
        sdk.set_eeg_data_callback(lambda i, d: got.append(d.seq_num))
        sdk.set_connection_state_callback(lambda i, s: states.append(int(s)))
        sdk.set_adapter_state_callback(adapter_states.append)
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        owner = bz.conn.get_name_owner("org.bluez")
        # bluetoothd's own connection claims that org.bluez has lost its owner
        bz.mock({path!r}).EmitSignal("org.freedesktop.DBus", "NameOwnerChanged", "sss",
                                     dbus.Array(["org.bluez", owner, ""], signature="v"))
        await asyncio.sleep(0.3)
        eeg = pb2.EegData(seq_num=96, sample_rate_hz=256, eeg_voltages=[1.0] * 224)
        send({paths['notify']!r}, response_frame(pb2.OrvikResp(sensor_data=pb2.SensorData(eeg_data=eeg))))
        await until(lambda: got)
        return dict(got=got, states=states, adapter_states=adapter_states)
    """)
    assert out == {"got": [96], "states": [1, 2], "adapter_states": []}
    assert not [m for m in messages(logs, "kx_ble_core.adapter") if m.startswith("DeviceDisconnected")]


def test_a_bus_that_stops_answering_fails_calls_in_bounded_time(bluez):
    adapter = bluez.add_adapter()
    add_headset(bluez, adapter, driver=False)
    try:
        out, logs = scenario(bluez, """
        async def main():
            await sdk.initialize_central_adapter()
            os.kill(int(os.environ["BUS_DAEMON_PID"]), 19)   # SIGSTOP
            t0 = time.monotonic()
            try:
                scan = await raised(sdk.start_scan_with_uuids([sdk.ORVIK_SERVICE_UUID]))
                took = time.monotonic() - t0
                scanning = sdk.is_scanning()
            finally:
                os.kill(int(os.environ["BUS_DAEMON_PID"]), 18)   # SIGCONT
            stopped = await sdk.stop_scan()
            return dict(scan=scan, took=took, scanning=scanning, stopped=stopped)
        """)
    finally:
        os.kill(bluez.bus.proc.pid, signal.SIGCONT)
    assert out["scan"][0] == "RuntimeError"
    assert out["scan"][1].startswith("org.freedesktop.DBus.Error."), out["scan"][1]
    assert 4 < out["took"] < 8
    assert out["scanning"] is True and out["stopped"] == []
