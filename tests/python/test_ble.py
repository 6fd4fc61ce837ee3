"""The BLE functions over the simulated radio (orvik_sdk._sim).

An initialised central adapter stays for the life of the process, and the send path then
prefers it over "no transport"; every scenario that initialises one therefore runs in a
fresh interpreter, and reports what it saw as JSON."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

import orvik_sdk as sdk
from conftest import PYTHON_DIR

HEADSET = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b"
OTHER = "a1b2c3d4-0000-4000-8000-000000000001"
NAMELESS = "a1b2c3d4-0000-4000-8000-000000000002"
SERVICE = "4de5a20c-0001-ae20-bf63-0242ac130002"
WRITE_CHAR = "4de5a20c-0003-ae20-bf63-0242ac130002"
NOTIFY_CHAR = "4de5a20c-0002-ae20-bf63-0242ac130002"
BATTERY = "00002a19-0000-1000-8000-00805f9b34fb"

PRELUDE = f"""
import asyncio, json, logging
import orvik_sdk as sdk
import orvik_sdk._sim as sim
sim.use_simulator()

HEADSET, OTHER, NAMELESS = {HEADSET!r}, {OTHER!r}, {NAMELESS!r}
LOGS = []

class Keep(logging.Handler):
    def emit(self, record):
        LOGS.append([record.name, record.levelname, record.getMessage()])

logging.getLogger("orvik_sdk").addHandler(Keep())
logging.getLogger("orvik_sdk").setLevel(logging.DEBUG)
logging.getLogger("kx_ble_core").addHandler(Keep())
logging.getLogger("kx_ble_core").setLevel(logging.DEBUG)

def headset(answer=True, battery=80, name="Sim Headset"):
    sim.add_headset(HEADSET, name, -50, "SN-PY-1", battery, answer)

async def until(pred, limit=3.0):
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
"""


def scenario(body):
    """Runs `async def main()` of `body` in a fresh interpreter; returns (its result, its log records)."""
    code = PRELUDE + textwrap.dedent(body) + "\nout = asyncio.run(main())\nprint(json.dumps([out, LOGS]))\n"
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_DIR), here]))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out, logs = json.loads(proc.stdout.strip().splitlines()[-1])
    return out, logs


def messages(logs, logger=None, level=None):
    return [m for name, lvl, m in logs if (logger is None or name == logger) and (level is None or lvl == level)]


# ---- argument errors and the record classes (no adapter needed: in this process) -------------

@pytest.mark.parametrize("call", [
    lambda: sdk.start_scan_with_uuids(SERVICE),
    lambda: sdk.start_scan_with_uuids([1, 2]),
    lambda: sdk.ble_write_value(HEADSET, b"\x01", 1),
    lambda: sdk.ble_write_value(HEADSET, "text", True),
    lambda: sdk.connect_ble(5),
    lambda: sdk.disconnect_ble(None),
])
def test_argument_errors_raise_type_error_at_the_call(call):
    async def main():
        with pytest.raises(TypeError):
            call()
    asyncio.run(main())


def test_records_have_no_constructor():
    for cls in (sdk.ScanResult, sdk.BLEDeviceInfo):
        with pytest.raises(TypeError):
            cls()
    assert sdk.ScanResult.__doc__ == "BLE 扫描结果"
    assert sdk.ScanResult.service_uuids.__doc__ == \
        "Service UUIDs advertised by the device (used for automatic device type detection)"


def test_is_scanning_is_plain_and_false_at_first():
    assert sdk.is_scanning() is False


def test_sim_is_importable_but_not_a_module_attribute():
    import orvik_sdk._sim as sim

    assert "_sim" not in dir(sdk)
    assert sim.__name__ == "orvik_sdk._sim"
    assert all(not n.startswith("_sim") for n in vars(sdk))


# ---- scanning --------------------------------------------------------------------------------

@pytest.mark.parametrize("uuids, expected_filter, expected_ids", [
    ([SERVICE], [SERVICE], [HEADSET, NAMELESS]),
    ([SERVICE.upper()], [SERVICE], [HEADSET, NAMELESS]),
    ([], [], [HEADSET, OTHER, NAMELESS]),
    (["not-a-uuid", "", "1234"], [], [HEADSET, OTHER, NAMELESS]),
    (("0000180d-0000-1000-8000-00805f9b34fb", "junk"), ["0000180d-0000-1000-8000-00805f9b34fb"], []),
])
def test_scan_filter_and_discoveries(uuids, expected_filter, expected_ids):
    out, logs = scenario(f"""
    async def main():
        headset()
        sim.add_peripheral(OTHER, "Kettle", ["00001810-0000-1000-8000-00805f9b34fb"], -70)
        sim.add_peripheral(NAMELESS, None, [{SERVICE!r}], None)
        found = []
        sdk.set_device_discovered_callback(found.append)
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids({uuids!r})
        await until(lambda: len(found) >= {len(expected_ids)})
        await asyncio.sleep(0.05)
        return dict(filter=sim.scan_filter(),
                    found=sorted([r.id, r.name, r.rssi, r.service_uuids, repr(r)] for r in found))
    """)
    assert out["filter"] == expected_filter
    assert [f[0] for f in out["found"]] == sorted(expected_ids)
    by_id = {f[0]: f for f in out["found"]}
    if HEADSET in by_id:
        assert by_id[HEADSET][1:4] == ["Sim Headset", -50, [SERVICE]]
        assert by_id[HEADSET][4] == f"ScanResult(id='{HEADSET}', name='Sim Headset', rssi=-50, services=1)"
    if NAMELESS in by_id:
        assert by_id[NAMELESS][1:3] == ["N/A", 0]


def test_scan_result_repr_counts_services():
    out, _ = scenario(f"""
    async def main():
        sim.add_peripheral(OTHER, "Three", [{SERVICE!r}, "0000180f-0000-1000-8000-00805f9b34fb",
                                            "0000180a-0000-1000-8000-00805f9b34fb"], -1)
        found = []
        sdk.set_device_discovered_callback(found.append)
        await sdk.initialize_central_adapter()
        await sdk.start_scan_with_uuids([])
        await until(lambda: found)
        return repr(found[0])
    """)
    assert out.endswith("services=3)")


def test_scan_twice_stop_and_the_discovered_slot():
    out, logs = scenario("""
    async def main():
        headset()
        found = []
        sdk.set_device_discovered_callback(found.append)
        await sdk.initialize_central_adapter()
        first = await sdk.start_scan_with_uuids([])
        during = sdk.is_scanning()
        second = await raised(sdk.start_scan_with_uuids([]))
        await until(lambda: found)
        stopped = await sdk.stop_scan()
        after = sdk.is_scanning()
        stops = sim.scan_stop_count()
        # Scanning again without registering the callback again reports nothing.
        await sdk.start_scan_with_uuids([])
        sim.advertise(HEADSET)
        await asyncio.sleep(0.1)
        idle_stop = [await sdk.stop_scan(), await sdk.stop_scan(), sim.scan_stop_count()]
        return dict(first=first, during=during, second=second, stopped=stopped, after=after, stops=stops,
                    found=len(found), idle_stop=idle_stop)
    """)
    assert out == dict(first=[], during=True, second=["RuntimeError", "Scan already running."], stopped=[],
                       after=False, stops=1, found=1, idle_stop=[[], [], 2])


@pytest.mark.parametrize("setup, init, call, error", [
    ("", False, "sdk.start_scan_with_uuids([])", "No central adapter available."),
    ("", False, "sdk.connect_ble(HEADSET)", "No central adapter available."),
    ("sim.set_adapter_count(0)", False, "sdk.initialize_central_adapter()", "No Bluetooth adapters found."),
    ("sim.fail('adapter_listing', 'radio busy')", False, "sdk.initialize_central_adapter()", "radio busy"),
    ("sim.fail('scan_start', 'scan refused')", True, "sdk.start_scan_with_uuids([])", "scan refused"),
])
def test_runtime_errors(setup, init, call, error):
    out, logs = scenario(f"""
    async def main():
        headset()
        {setup or 'pass'}
        {'await sdk.initialize_central_adapter()' if init else 'pass'}
        return await raised({call})
    """)
    assert out == ["RuntimeError", error]


# ---- connecting, commands, writing, disconnecting ------------------------------------------------

def test_connect_states_battery_device_command_and_disconnect():
    out, logs = scenario("""
    async def main():
        headset(battery=80)
        states, batteries = [], []
        sdk.set_connection_state_callback(lambda i, s: states.append([i, str(s), int(s)]))
        sdk.set_battery_level_callback(lambda i, l: batteries.append([i, l]))
        await sdk.initialize_central_adapter()
        connected = await sdk.connect_ble(HEADSET.upper())
        name = sdk.get_device_name(HEADSET)
        info = await sdk.get_device_info(HEADSET)
        sim.set_battery(HEADSET, 101)
        sim.notify(HEADSET, "00002a19-0000-1000-8000-00805f9b34fb", bytes([101]))
        await until(lambda: len(batteries) == 2)
        disconnected = await sdk.disconnect_ble(HEADSET)
        await until(lambda: len(states) == 4)
        return dict(connected=connected, name=name, info=info, states=states, batteries=batteries,
                    requests=sim.headset_requests(HEADSET), linked=sim.is_connected(HEADSET),
                    disconnected=disconnected)
    """)
    assert out["connected"] == [] and out["disconnected"] == []
    assert out["name"] == "Sim Headset"
    assert out["info"] == {"serial_number": "SN-PY-1"}
    assert out["requests"] == 1
    assert out["linked"] is False
    assert [s[1:] for s in out["states"]] == [
        ["ConnectionState.Connecting", 1], ["ConnectionState.Connected", 2],
        ["ConnectionState.Disconnecting", 3], ["ConnectionState.Disconnected", 0]]
    assert all(s[0] == HEADSET for s in out["states"])
    # The read on connect (80) and a notification of 101, which is not bounded.
    assert out["batteries"] == [[HEADSET, 80], [HEADSET, 101]]
    info_lines = messages(logs, "kx_ble_core.connect", "INFO")
    assert ('BLE Device info: BLEDeviceInfo { manufacturer: "Orvik Simulated", model: "SIM-HS1", '
            'serial: "SN-PY-1", hardware: "rev-A", firmware: "1.0.0" }') in info_lines


@pytest.mark.parametrize("prepare, device_id, error", [
    ("", "not-a-uuid", "invalid UUID length 10 in \"not-a-uuid\": expected 32 hex digits, optionally hyphenated"),
    ("", OTHER, f"Peripheral {OTHER} not found"),
    ("sim.set_connect_error(HEADSET, 'link refused')", HEADSET, "link refused"),
])
def test_connect_failures(prepare, device_id, error):
    out, logs = scenario(f"""
    async def main():
        headset()
        {prepare or 'pass'}
        states = []
        sdk.set_connection_state_callback(lambda i, s: states.append(int(s)))
        await sdk.initialize_central_adapter()
        return [await raised(sdk.connect_ble({device_id!r})), states]
    """)
    assert out[0] == ["RuntimeError", error]
    errors = messages(logs, "orvik_sdk.ble.lib", "ERROR")
    if device_id == "not-a-uuid":
        assert out[1] == [] and errors == [error]
    else:
        assert out[1] == [1, 0]
        assert errors == [f"Failed to connect to peripheral: {error}"]


@pytest.mark.parametrize("mtu, size, with_response, chunks", [
    (None, 600, True, [244, 244, 112]),
    (23, 45, True, [20, 20, 5]),
    (517, 515, True, [514, 1]),
    (None, 0, True, []),
    (None, 10, False, []),
])
def test_ble_write_value_chunks(mtu, size, with_response, chunks):
    out, logs = scenario(f"""
    async def main():
        headset(answer=False)
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        {'sdk.set_mtu(%d)' % mtu if mtu else 'pass'}
        sim.clear_writes(HEADSET)
        data = bytes(i % 251 for i in range({size}))
        result = await sdk.ble_write_value(HEADSET, data, {with_response})
        writes = sim.writes(HEADSET)
        return dict(result=result, sizes=[len(w[1]) for w in writes], chars=sorted({{w[0] for w in writes}}),
                    with_response=sorted({{w[2] for w in writes}}),
                    joined=b"".join(w[1] for w in writes) == data)
    """)
    assert out["result"] == []
    assert out["sizes"] == chunks
    write_logs = messages(logs, "kx_ble_core.write")
    assert write_logs[-1] == "write_value done."
    if chunks:
        assert out["chars"] == [WRITE_CHAR] and out["with_response"] == [False] and out["joined"]
    if not with_response:
        assert messages(logs, "kx_ble_core.write", "ERROR") == [
            f"Write value process failed: Write characteristic not found for peripheral: Peripheral({HEADSET})"]


@pytest.mark.parametrize("call, logged", [
    ("sdk.disconnect_ble('zz')", "invalid UUID length 2 in \"zz\": expected 32 hex digits, optionally hyphenated"),
    ("sdk.ble_write_value('zz', b'1', True)",
     "invalid UUID length 2 in \"zz\": expected 32 hex digits, optionally hyphenated"),
    ("sdk.disconnect_ble(OTHER)", f"Failed to disconnect: Peripheral {OTHER} not found"),
])
def test_disconnect_and_write_failures_only_log(call, logged):
    out, logs = scenario(f"""
    async def main():
        await sdk.initialize_central_adapter()
        return await {call}
    """)
    assert out == []
    assert logged in messages(logs, level="ERROR")


def test_setup_device_connects_syncs_and_queries():
    out, logs = scenario("""
    async def main():
        headset()
        await sdk.initialize_central_adapter()
        ok = await sdk.setup_device(HEADSET)
        failed = await raised(sdk.setup_device(OTHER))
        return [ok, failed, sim.headset_requests(HEADSET)]
    """)
    assert out == [[], ["RuntimeError", f"Peripheral {OTHER} not found"], 2]
    ours = ("Connecting to device", "Syncing", "✓", "⚠", "Querying", "Device setup")
    lines = [m for m in messages(logs, "orvik_sdk.model.device") if m.startswith(ours)]
    assert lines[:6] == [f"Connecting to device: {HEADSET}", "Syncing time...", "✓ Time sync successful",
                         "Querying device info...", "✓ Device info: SN=SN-PY-1", f"Device setup completed for {HEADSET}"]
    assert lines[6:] == [f"Connecting to device: {OTHER}"]


def test_setup_device_with_a_silent_headset_warns_and_completes():
    out, logs = scenario("""
    async def main():
        headset(answer=False)
        await sdk.initialize_central_adapter()
        return await sdk.setup_device(HEADSET)
    """)
    assert out == []
    warns = [m for m in messages(logs, "orvik_sdk.model.device", "WARNING") if m.startswith("⚠")]
    assert warns == ["⚠ Time sync failed (non-fatal)", "⚠ Failed to get device info (non-fatal)"]


# ---- callback delivery -------------------------------------------------------------------------

TRIGGERS = {
    "adapter_state": "sim.set_powered(False)",
    "device_discovered": "await sdk.start_scan_with_uuids([])",
    "connection_state": "await sdk.connect_ble(HEADSET)",
    "battery_level": "await sdk.connect_ble(HEADSET)",
}


@pytest.mark.parametrize("kind", sorted(TRIGGERS))
@pytest.mark.parametrize("callback, text", [
    ("bad", "ValueError: bad"),
    ("5", "TypeError: 'int' object is not callable"),
    ("unprintable", "Unprintable: <exception str() failed>"),
])
def test_callback_exceptions_are_logged_and_dropped(kind, callback, text):
    out, logs = scenario(f"""
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def bad(*args):
        raise ValueError("bad")

    def unprintable(*args):
        raise Unprintable()

    async def main():
        headset()
        sdk.set_{kind}_callback({callback})
        await sdk.initialize_central_adapter()
        {TRIGGERS[kind]}
        await until(lambda: any(m[1] == "ERROR" and m[0] == "orvik_sdk.python.callbacks" for m in LOGS))
        return sdk.is_scanning() or True
    """)
    assert out is True
    assert messages(logs, "orvik_sdk.python.callbacks", "ERROR")[0] == f"Error calling {kind}_callback: {text}"


def test_adapter_state_arrives_as_text_and_none_silences_the_missing_callback_error():
    out, logs = scenario("""
    async def main():
        got = []
        sdk.set_adapter_state_callback(got.append)
        await sdk.initialize_central_adapter()
        sim.set_powered(False)
        sim.set_powered(True)
        await until(lambda: len(got) == 2)
        sdk.set_adapter_state_callback(None)
        sim.set_powered(False)
        await until(lambda: sum("run_adapter_state_callback" in m[2] for m in LOGS) == 3)
        await asyncio.sleep(0.05)
        return got
    """)
    assert out == ["PoweredOff", "PoweredOn"]
    assert "Adapter state callback is not set" not in messages(logs)


def test_none_callbacks_do_nothing_and_replace_the_previous_one():
    out, logs = scenario("""
    async def main():
        headset()
        first = []
        sdk.set_connection_state_callback(lambda i, s: first.append(int(s)))
        sdk.set_connection_state_callback(None)
        sdk.set_battery_level_callback(None)
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        return first
    """)
    assert out == []
    assert messages(logs, "orvik_sdk.python.callbacks") == []


def test_notifications_reach_the_parser_through_the_received_data_bridge():
    """A silent headset takes the request; its answer, sent by hand as two notifications of the
    notify characteristic, resolves the command."""
    out, logs = scenario(f"""
    from fake_headset import orvik_pb2, response_frame
    pb2 = orvik_pb2()

    async def main():
        headset(answer=False)
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(HEADSET)
        sim.clear_writes(HEADSET)
        task = asyncio.ensure_future(sdk.get_device_info(HEADSET))
        await until(lambda: sim.writes(HEADSET))
        raw = b"".join(w[1] for w in sim.writes(HEADSET))
        req = pb2.OrvikReq.FromString(raw[12:-2])
        frame = response_frame(pb2.OrvikResp(msg_id=req.msg_id, device_info=pb2.DeviceInfo(serial_number="SN-NOTE")))
        sim.notify(HEADSET, {NOTIFY_CHAR!r}, frame[:5])
        sim.notify(HEADSET, {BATTERY!r}, b"")
        sim.notify(HEADSET, {NOTIFY_CHAR!r}, frame[5:])
        return await task
    """)
    assert out == {"serial_number": "SN-NOTE"}
    assert "Auto-configured received data callback for device parsing" in messages(logs, "orvik_sdk.ble.lib", "DEBUG")
