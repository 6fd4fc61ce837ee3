"""Writes the type stub of orvik_sdk from the imported module itself.

Every name, signature, default, class, member and docstring line comes from the module (its
__text_signature__s, docstrings, type objects and class attributes), so the stub cannot drift
from the build. What a compiled function does not tell at run time - which functions are
awaitable, what their results hold, the types of arguments and attributes, the arguments a
callback receives - is read from the docstrings where they spell it out ("Called as
callback(device_id: str, ...)", '{"serial_number": str}', "Resolves to True") and otherwise
from the tables below, keyed by the module's own names. A name the tables do not know is typed
Any and listed by --check (the stub test fails on it), so a new function cannot slip through.
Whether an attribute can be assigned is tried on instances of the classes (constructed, or
handed out by the module), not assumed.

The package has two stubs: __init__.pyi for orvik_sdk and _sim.pyi for orvik_sdk._sim, the
simulated radio's controls (a module that lives in sys.modules only, not as a file).

    python3 stubgen.py [--path DIR] [--out-dir DIR | --out FILE] [--check]
"""
from __future__ import annotations

import argparse
import ast
import inspect
import re
import sys

# ---- what the compiled module cannot say about itself ------------------------------------------

AWAITABLE = {
    "initialize_central_adapter", "start_scan_with_uuids", "stop_scan", "connect_ble", "disconnect_ble",
    "ble_write_value", "setup_device", "abort_ota",
    "get_device_info", "get_runtime_info", "get_software_version", "get_product_id", "get_color_id",
    "get_headset_status", "get_battery_event", "get_connected_devices", "get_device_event_history",
    "get_sensor_config",
    "set_eeg_config", "set_imu_config", "set_ppg_config", "sync_time", "set_debug_enabled", "factory_reset",
    "set_anc_setting", "set_eq_setting", "set_key_setting", "set_wear_detection", "set_prompt_language",
    "set_game_mode", "set_spatial_audio", "set_hires_audio", "set_dual_connect", "find_headset",
    "set_volume_up_long_press", "set_volume_down_long_press",
    "announce_identity", "request_owner", "start_takeover", "stop_takeover", "takeover_heartbeat",
    "active_host_event_ack",
    "DfuManager.start_dfu",
}

# Result shapes the docstrings do not spell out. Awaitables that produce no value resolve to ().
RESULTS = {
    "initialize_central_adapter": "tuple[()]", "start_scan_with_uuids": "tuple[()]", "stop_scan": "tuple[()]",
    "connect_ble": "tuple[()]", "disconnect_ble": "tuple[()]", "ble_write_value": "tuple[()]",
    "setup_device": "tuple[()]", "abort_ota": "tuple[()]", "DfuManager.start_dfu": "tuple[()]",
    "get_headset_status": "_HeadsetStatus | None",
    "get_connected_devices": "_ConnectedDevices | None",
    "get_sensor_config": "_SensorConfig | None",
    "announce_identity": "_HostResult | None", "request_owner": "_HostResult | None",
    "start_takeover": "_HostResult | None", "stop_takeover": "_HostResult | None",
    "takeover_heartbeat": "_HostResult | None",
    "is_scanning": "bool", "get_device_name": "str | None", "get_device_short_name": "str",
    "is_orvik_device": "bool", "is_emotion_available": "bool",
    "generate_mock_response": "bytes | None",
    "build_mock_generic_response": "bytes", "build_mock_device_info_response": "bytes",
    "create_mock_device_event": "bytes", "create_mock_eeg_data": "bytes",
    "create_mock_eeg_data_with_waveform": "bytes", "create_mock_imu_data": "bytes",
    "create_mock_ppg_data": "bytes", "create_mock_ppg_data_with_vitals": "bytes",
    "get_mock_dfu_state": "_MockDfuState",
    "EEGData.to_linked_ear_avg": "list[float]",
    "PPGData.has_valid_hr": "bool", "PPGData.has_valid_hrv": "bool", "PPGData.has_valid_spo2": "bool",
    "PPGData.get_raw_channels": "tuple[list[int], list[int], list[int], list[int]]",
    "DfuStats.percentage": "float", "DfuStats.elapsed_secs": "float", "DfuStats.speed_bps": "float",
    "DfuStats.eta_secs": "float",
    "DfuManager.abort_dfu": "None",
    # The audio settings resolve to True when the headset answers, like the sensor settings.
    "set_anc_setting": "bool", "set_eq_setting": "bool", "set_key_setting": "bool",
    "set_wear_detection": "bool", "set_prompt_language": "bool", "set_game_mode": "bool",
    "set_spatial_audio": "bool", "set_hires_audio": "bool", "set_dual_connect": "bool",
    "find_headset": "bool", "set_volume_up_long_press": "bool", "set_volume_down_long_press": "bool",
    "active_host_event_ack": "bool",
    "_sim.writes": "list[tuple[str, bytes, bool]]", "_sim.is_connected": "bool", "_sim.headset_requests": "int",
    "_sim.scan_filter": "list[str]", "_sim.scan_running": "bool", "_sim.scan_stop_count": "int",
}
# Shapes named in RESULTS and not spelt out in a docstring.
TYPED_DICTS = {
    "_HeadsetStatus": {"battery": "int", "anc_mode": "int", "anc_level": "int", "eq_mode": "int",
                       "game_mode": "bool", "hires_audio": "bool", "prompt_language": "int"},
    "_ConnectedDevices": {"phone_connected": "bool", "car_connected": "bool", "active_host": "int",
                          "active_host_mode": "int"},
    "_EegConfig": {"eeg_subscription": "bool", "filter": "int"},
    "_ImuConfig": {"acc_subscription": "bool", "gyro_subscription": "bool", "sample_rate": "int"},
    "_PpgConfig": {"ppg_mode": "int", "ppg_rate": "int"},
    # Only the parts the headset sent are present.
    "_SensorConfig": {"eeg_config": "_EegConfig", "imu_config": "_ImuConfig", "ppg_config": "_PpgConfig",
                      "__total__": False},
    # err_code, error and active_host_failure_reason always; the connection fields when sent.
    "_HostResult": {"err_code": "int", "error": "int", "active_host_failure_reason": "int",
                    "phone_connected": "int", "car_connected": "int", "active_host": "int",
                    "active_host_mode": "int", "__total__": False},
    "_MockDfuState": {"firmware_size": "int", "received_size": "int", "state": "str"},
}

# The arguments each callback receives, where the setter's docstring does not say.
CALLBACKS = {
    "set_device_event_callback": "[str, int, int, int]",
    "set_audio_event_callback": "[str, int, int]",
    "set_host_event_callback": "[str, int, int]",
    "set_adapter_state_callback": "[str]",
    "set_device_discovered_callback": "[ScanResult]",
    "set_connection_state_callback": "[str, ConnectionState]",
    "set_battery_level_callback": "[str, int]",
    "set_write_callback": "[str, bytes]",
    "create_callback_transport.write_fn": "[str, bytes]",
    "DfuManager.start_dfu.progress_callback": "[DfuProgress]",
}

# Argument types by parameter name, with per-function exceptions ("function.parameter").
PARAMETERS = {
    "device_id": "str", "data": "_Bytes", "mtu": "int", "service_uuids": "Sequence[str]", "with_response": "bool",
    "enabled": "bool", "eeg_filter": "int | None", "acc_enabled": "bool", "gyro_enabled": "bool",
    "sample_rate": "int | None", "mode": "int", "report_rate": "int | None", "name": "str | None",
    "level": "int | None", "left_ear": "KeyConfig | None", "right_ear": "KeyConfig | None",
    "language": "int", "left_ring": "bool", "right_ring": "bool", "action": "int", "role": "int",
    "app_id": "str | None", "app_version": "str | None", "event_id": "int", "path": "str",
    "eeg_voltages": "Sequence[float]", "num_channels": "int",
    "channel_status": "Sequence[tuple[bool, float]] | None", "seq_num": "int", "timestamp_ms": "int",
    "filter": "int", "eeg_window": "Sequence[float]", "command_data": "_Bytes", "msg_id": "int",
    "serial_number": "str", "timestamp": "int", "event_type": "int", "sample_rate_hz": "int",
    "waveform_type": "str", "heart_rate": "int", "spo2": "int", "hrv": "int", "skin_contact": "bool",
    "value": "int", "single_tap": "int", "double_tap": "int", "triple_tap": "int", "slide_mode": "int",
    "segment_size": "int", "segment_delay_ms": "int", "response_timeout_ms": "int", "max_retries": "int",
    "config": "DfuConfig", "firmware_path": "str",
    "set_device_name.name": "str", "receive_data.id": "str", "eeg_engine_feed_data.sample_rate": "int",
    "set_anc_setting.level": "int | None", "set_eq_setting.mode": "int",
    # orvik_sdk._sim
    "count": "int", "point": "str", "error": "str | None", "on": "bool", "rssi": "int", "serial": "str",
    "battery": "int", "answer": "bool", "services": "Sequence[str]", "characteristic": "str", "after": "int",
    "add_peripheral.rssi": "int | None", "set_battery.level": "int",
}

# Attribute types of the classes, "Class.attribute".
ATTRIBUTES = {
    "MsgType.int_value": "int", "ImuSr.int_value": "int", "EegFt.int_value": "int",
    "WearDetectionMode.int_value": "int", "AncMode.int_value": "int", "AncLevel.int_value": "int",
    "VolumeKeyAction.int_value": "int", "KeyAction.int_value": "int",
    "KeyConfig.single_tap": "int", "KeyConfig.double_tap": "int", "KeyConfig.triple_tap": "int",
    "KeyConfig.slide_mode": "int",
    "BLEDeviceInfo.manufacturer": "str", "BLEDeviceInfo.model": "str", "BLEDeviceInfo.serial": "str",
    "BLEDeviceInfo.hardware": "str", "BLEDeviceInfo.firmware": "str",
    "ScanResult.id": "str", "ScanResult.name": "str", "ScanResult.rssi": "int",
    "ScanResult.service_uuids": "list[str]",
    "EEGData.seq_num": "int", "EEGData.timestamp_ms": "int", "EEGData.sample_rate_hz": "int",
    "EEGData.filter": "int", "EEGData.eeg_voltages": "list[float]",
    "EEGData.channel_status": "list[_ChannelStatus]", "EEGData.reference_degradation_level": "int",
    "IMUData.seq_num": "int", "IMUData.timestamp_ms": "int", "IMUData.sample_rate": "int",
    "IMUData.acc_data": "bytes", "IMUData.gyro_data": "bytes", "IMUData.acc_scale": "float",
    "IMUData.gyro_scale": "float", "IMUData.acc_samples": "list[IMUSample]",
    "IMUData.gyro_samples": "list[IMUSample]",
    "IMUSample.x": "float", "IMUSample.y": "float", "IMUSample.z": "float",
    "PPGData.seq_num": "int", "PPGData.timestamp_ms": "int", "PPGData.heart_rate": "int",
    "PPGData.hr_confidence": "int", "PPGData.hrv": "int", "PPGData.hrv_confidence": "int",
    "PPGData.spo2": "int", "PPGData.spo2_confidence": "int", "PPGData.mode": "int",
    "PPGData.report_rate": "int", "PPGData.raw_data": "list[int]", "PPGData.skin_contact": "bool",
    "DfuConfig.segment_size": "int", "DfuConfig.segment_delay_ms": "int",
    "DfuConfig.response_timeout_ms": "int", "DfuConfig.max_retries": "int",
    "DfuStats.file_size": "int", "DfuStats.uploaded_bytes": "int", "DfuStats.chunks_sent": "int",
    "DfuStats.total_chunks": "int", "DfuStats.md5_hash": "str", "DfuStats.sha256_hash": "str",
    "DfuProgress.state": "DfuState", "DfuProgress.stats": "DfuStats", "DfuProgress.message": "str",
}
# DfuState's flags are all bool; the module spells them is_<variant>.
FLAG_PREFIX = "is_"

HEADER = '''\
# Type stub of the orvik_sdk extension module, generated from the module itself by
# tools/stubgen/stubgen.py when the wheel is built. Do not edit.
#
# Awaitable functions return an asyncio future at once (await it, or pass it to asyncio.gather or
# asyncio.wait_for; asyncio.create_task takes coroutines only and refuses it).
from __future__ import annotations

import asyncio
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, TypedDict, final

_Bytes = bytes | bytearray | Sequence[int]
'''

_MISSING: list[str] = []


def lookup(table: dict, key: str, fallback: str = "Any") -> str:
    if key in table:
        return table[key]
    _MISSING.append(key)
    return fallback


# ---- reading the module ------------------------------------------------------------------------

def doc_body(obj) -> str:
    """The docstring without the text-signature line the binding puts in front of it."""
    doc = getattr(obj, "__doc__", None) or ""
    return doc.strip()


def first_line(doc: str) -> str:
    return doc.split("\n\n", 1)[0].replace("\n", " ").strip()


DICT_SHAPE = re.compile(r'\{((?:"\w+": \w+(?:, )?)+)\}')


_SHAPE_PARTS: dict[str, list[str]] = {}
_RENAMED: dict[str, str] = {}


def dict_name(parts: list[str], fields: dict, dicts: dict) -> str:
    """The TypedDict for a result shape; functions returning the same shape share one, named by
    the common tail of their names (get_eeg_loss_stats, get_imu_loss_stats: _LossStats)."""
    for name, known in list(dicts.items()):
        if known == fields and name in _SHAPE_PARTS:
            old = _SHAPE_PARTS.pop(name)
            common = []
            for a, b in zip(reversed(old), reversed(parts)):
                if a != b:
                    break
                common.insert(0, a)
            new = "_" + "".join(common or old)
            del dicts[name]
            dicts[new] = fields
            if new != name:
                _RENAMED[name] = new
            _SHAPE_PARTS[new] = common or old
            return new
    name = "_" + "".join(parts)
    dicts[name] = fields
    _SHAPE_PARTS[name] = parts
    return name


def shape_from_doc(key: str, doc: str, dicts: dict) -> str | None:
    """A result type spelt out in a docstring: a dict literal with typed keys, optionally in a
    list and optionally 'or None'; 'Resolves to True ...'; ': int, or None'; ': bytes, or None'."""
    if "Resolves to True" in doc:
        return "bool"
    m = DICT_SHAPE.search(doc)
    if m:
        fields = dict(re.findall(r'"(\w+)": (\w+)', m.group(1)))
        parts = [p.capitalize() for p in key.replace("get_", "", 1).split("_")]
        name = dict_name(parts, fields, dicts)
        before, after = doc[:m.start()], doc[m.end():]
        t = f"list[{name}]" if before.rstrip().endswith("a list of") else name
        if after.lstrip().startswith(", or None") or re.match(r"[^.]*, or None", after):
            t += " | None"
        return t
    m = re.search(r":\s+(int|bytes|str|float|bool), or None", doc)
    if m:
        return f"{m.group(1)} | None"
    return None


def callback_from_doc(doc: str) -> str | None:
    m = re.search(r"Called as callback\(([^)]*)\)", doc.replace("\n", " "))
    if not m:
        return None
    types = [p.split(":", 1)[1].strip() for p in m.group(1).split(",") if ":" in p]
    return "[" + ", ".join(types) + "]"


def param_type(func_key: str, pname: str, doc: str) -> str:
    if pname in ("callback", "write_fn", "progress_callback"):
        args = callback_from_doc(doc) if pname == "callback" else None
        if args is None:
            key = func_key if pname == "callback" else f"{func_key}.{pname}"
            args = lookup(CALLBACKS, key, "...")
        # None empties a callback slot (set_write_callback stores a wrapper that logs an error at
        # every send); a transport's write function is always called, so it must be callable.
        return f"Callable[{args}, object]" + ("" if pname == "write_fn" else " | None")
    short = func_key.rsplit(".", 1)[-1]
    if f"{short}.{pname}" in PARAMETERS:
        return PARAMETERS[f"{short}.{pname}"]
    return lookup(PARAMETERS, pname)


def render_signature(func_key: str, obj, doc: str, method: bool) -> str:
    sig = inspect.signature(obj)
    parts = ["self"] if method else []
    for p in sig.parameters.values():
        if p.name in ("self", "$self", "type", "$type"):
            continue
        t = param_type(func_key, p.name, doc)
        if p.default is not inspect.Parameter.empty:
            parts.append(f"{p.name}: {t} = {p.default!r}" if p.default is None or isinstance(p.default, (int, float))
                         else f"{p.name}: {t} = ...")
        else:
            parts.append(f"{p.name}: {t}")
    return ", ".join(parts)


def result_type(key: str, doc: str, dicts: dict) -> str:
    t = RESULTS.get(key) or shape_from_doc(key, doc, dicts)
    if t is None:
        # A plain function whose docstring names no result returns None (setters, feeds, resets).
        t = "None" if key not in AWAITABLE else lookup(RESULTS, key)
    if key in AWAITABLE:
        return f"asyncio.Future[{t}]"
    return t


def docstring_lines(doc: str, indent: str) -> list[str]:
    text = first_line(doc)
    if not text:
        return []
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    return [f'{indent}"""{text}"""']


def render_function(name: str, obj, dicts: dict, indent: str = "", owner: str | None = None,
                    static: bool = False, scope: str | None = None) -> list[str]:
    """owner: the class of a method; scope: the submodule of a function (its tables' key prefix)."""
    key = f"{owner or scope}.{name}" if owner or scope else name
    doc = doc_body(obj)
    params = render_signature(key, obj, doc, method=owner is not None and not static)
    out = [f"{indent}@staticmethod"] if static else []
    out.append(f"{indent}def {name}({params}) -> {result_type(key, doc, dicts)}:")
    out.extend(docstring_lines(doc, indent + "    ") or [f"{indent}    ..."])
    return out


def is_enum_class(cls) -> bool:
    return any(type(v) is cls for k, v in vars(cls).items() if not k.startswith("_"))


def render_class(name: str, cls, dicts: dict, display: str | None = None) -> list[str]:
    display = display or name
    out = ["@final", f"class {display}:"]
    doc = doc_body(cls)
    out.extend(docstring_lines(doc, "    "))
    members = vars(cls)
    if is_enum_class(cls):
        for k, v in members.items():
            if k.startswith("_") or type(v) is not cls:
                continue
            if k in ("None", "True", "False"):
                # A member named after a keyword exists at run time but cannot be spelt in a stub:
                # reach it as getattr(cls, "None").
                out.append(f"    # member {k!r} (value {int(v)}): getattr({display}, {k!r})")
                continue
            out.append(f"    {k}: ClassVar[{display}]")
    if cls.__text_signature__ is not None:
        sig = inspect.signature(cls)
        parts = ["cls"]
        for p in sig.parameters.values():
            t = param_type(name, p.name, doc)
            parts.append(f"{p.name}: {t} = {p.default!r}" if p.default is not inspect.Parameter.empty
                         else f"{p.name}: {t}")
        out.append(f"    def __new__({', '.join(parts)}) -> {display}: ...")
    for k, v in members.items():
        if k.startswith("__"):
            continue
        if type(v) is cls:
            continue
        kind = type(v).__name__
        if kind == "getset_descriptor":
            t = "bool" if name == "DfuState" and k.startswith(FLAG_PREFIX) else lookup(ATTRIBUTES, f"{name}.{k}")
            out.extend(render_attribute(k, t, v, assignable(cls, k)))
        elif kind == "method_descriptor":
            out.extend(render_function(k, v, dicts, "    ", owner=name))
        elif kind == "staticmethod":
            out.extend(render_function(k, getattr(cls, k), dicts, "    ", owner=name, static=True))
        else:
            _MISSING.append(f"{name}.{k} ({kind})")
    slots = [k for k in ("__int__", "__str__", "__repr__", "__eq__") if k in members]
    for k in slots:
        if k == "__int__":
            out.append("    def __int__(self) -> int: ...")
        elif k == "__str__":
            out.append("    def __str__(self) -> str: ...")
        elif k == "__repr__":
            out.append("    def __repr__(self) -> str: ...")
        elif k == "__eq__":
            out.append("    def __eq__(self, value: object, /) -> bool: ...")
            out.append("    def __ne__(self, value: object, /) -> bool: ...")
    if "__hash__" in members and members["__hash__"] is None:
        out.append("    __hash__: ClassVar[None]  # type: ignore[assignment]")
    if len(out) == 2 + len(docstring_lines(doc, "    ")):
        out.append("    ...")
    return out


def render_attribute(attr: str, t: str, descr, writable: bool) -> list[str]:
    out = ["    @property", f"    def {attr}(self) -> {t}:"]
    out.extend(docstring_lines(doc_body(descr), "        ") or ["        ..."])
    if writable:
        out.append(f"    @{attr}.setter")
        out.append(f"    def {attr}(self, value: {t}) -> None: ...")
    return out


# Live instances by class, for trying which attributes can be assigned: filled by probe_instances.
_INSTANCES: dict[type, object] = {}


def assignable(cls, attr: str) -> bool:
    """Whether assigning the attribute works on a live instance (its own value written back). A
    class the generator has no instance of is one that only the module hands out, with
    read-only attributes."""
    obj = _INSTANCES.get(cls)
    if obj is None:
        return False
    try:
        setattr(obj, attr, getattr(obj, attr))
    except AttributeError:
        return False
    return True


def probe_instances(mod):
    """Instances of the module's classes: the constructible ones built with their defaults, enum
    members, and the records one EEG, IMU and PPG packet fed to the module hands to the data
    callbacks. Returns the EEG packet's first channel state, a class the module hands out but
    does not export (None if no EEG packet arrived)."""
    import threading
    for value in vars(mod).values():
        if not isinstance(value, type):
            continue
        members = [v for k, v in vars(value).items() if not k.startswith("_") and type(v) is value]
        if members:
            _INSTANCES[value] = members[0]
        elif value.__text_signature__ is not None:
            params = inspect.signature(value).parameters.values()
            if all(p.default is not inspect.Parameter.empty for p in params):
                _INSTANCES[value] = value()
    box: dict[str, object] = {}
    got = threading.Event()

    def keep(kind):
        def on_record(device_id, record):
            box.setdefault(kind, record)
            if len(box) == 3:
                got.set()
        return on_record

    mod.set_eeg_data_callback(keep("eeg"))
    mod.set_imu_data_callback(keep("imu"))
    mod.set_ppg_data_callback(keep("ppg"))
    mod.create_callback_transport("stubgen-probe", lambda device_id, data: None)
    mod.feed_received_data("stubgen-probe", mod.create_mock_eeg_data(0, 256))
    mod.feed_received_data("stubgen-probe", mod.create_mock_imu_data(0, 100))
    mod.feed_received_data("stubgen-probe", mod.create_mock_ppg_data(0, 1))
    got.wait(5)
    mod.set_eeg_data_callback(None)
    mod.set_imu_data_callback(None)
    mod.set_ppg_data_callback(None)
    mod.destroy_callback_transport("stubgen-probe")
    for record in box.values():
        _INSTANCES[type(record)] = record
    if "imu" in box and box["imu"].acc_samples:
        sample = box["imu"].acc_samples[0]
        _INSTANCES[type(sample)] = sample
    status = box["eeg"].channel_status[0] if "eeg" in box and box["eeg"].channel_status else None
    if status is not None:
        _INSTANCES[type(status)] = status
    return status


def render_hidden(status, dicts: dict) -> list[str]:
    if status is None:
        _MISSING.append("EEGData.channel_status element class")
        return ["_ChannelStatus = Any", ""]
    out = []
    attrs = {}
    for attr, value in vars(type(status)).items():
        if attr.startswith("__") or type(value).__name__ != "getset_descriptor":
            continue
        inner = getattr(status, attr)
        t = type(inner)
        if t.__module__ == "orvik_sdk":
            # Not exported either (the contact quality enum): a private name in the stub.
            _INSTANCES.setdefault(t, inner)
            out.extend(render_class(t.__name__, t, dicts, display="_" + t.__name__))
            out.append("")
            attrs[attr] = ("_" + t.__name__, value)
        else:
            attrs[attr] = (t.__name__, value)
    cls = type(status)
    out += ["@final", f"class _{cls.__name__}:"]
    out.extend(docstring_lines(doc_body(cls), "    "))
    for attr, (t, descr) in attrs.items():
        out.extend(render_attribute(attr, t, descr, assignable(cls, attr)))
    out.append("")
    return out


def render_typed_dicts(dicts: dict) -> list[str]:
    out = []
    for name in sorted(dicts):
        fields = dict(dicts[name])
        total = fields.pop("__total__", True)
        lines = [f"class {name}(TypedDict{'' if total else ', total=False'}):"]
        lines.extend(f"    {k}: {v}" for k, v in fields.items())
        out.append("\n".join(lines))
    return out


def generate(mod) -> str:
    dicts = {k: dict(v) for k, v in TYPED_DICTS.items()}
    # First, so that rendering the classes can try their attributes on live instances.
    status = probe_instances(mod)
    blocks: list[list[str]] = []
    constants: list[str] = []
    for name, value in vars(mod).items():
        if name.startswith("_"):
            if name == "__version__":
                constants.append("__version__: str")
            continue
        if isinstance(value, type):
            blocks.append(render_class(name, value, dicts))
        elif callable(value):
            blocks.append(render_function(name, value, dicts))
        else:
            constants.append(f"{name}: {type(value).__name__}")
    hidden = "\n".join(render_hidden(status, dicts)).strip()
    text = "\n\n".join([HEADER.rstrip(), *render_typed_dicts(dicts), hidden, "\n".join(constants),
                         *("\n".join(b) for b in blocks)])
    for old, new in _RENAMED.items():
        while new in _RENAMED:
            new = _RENAMED[new]
        text = re.sub(rf"\b{old}\b", new, text)
    return text.rstrip() + "\n"


SIM_HEADER = '''\
# Type stub of orvik_sdk._sim, the controls of the simulated radio (for tests and the demo),
# generated from the module itself by tools/stubgen/stubgen.py when the wheel is built. Do not edit.
from __future__ import annotations

from collections.abc import Sequence

_Bytes = bytes | bytearray | Sequence[int]
'''


def generate_sim(sim) -> str:
    """The stub of orvik_sdk._sim: plain functions only, typed from the same tables under the
    key "_sim.name"."""
    dicts: dict = {}
    blocks = []
    for name, value in vars(sim).items():
        if name.startswith("_"):
            continue
        if callable(value) and not isinstance(value, type):
            blocks.append(render_function(name, value, dicts, scope="_sim"))
        else:
            _MISSING.append(f"_sim.{name} ({type(value).__name__})")
    if dicts:
        _MISSING.extend(f"_sim result shape {n}" for n in dicts)
    return "\n\n".join([SIM_HEADER.rstrip(), *("\n".join(b) for b in blocks)]).rstrip() + "\n"


def write(path, text: str) -> None:
    ast.parse(text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--path", help="folder to import orvik_sdk from (put first on sys.path)")
    ap.add_argument("--out", help="stub file of orvik_sdk to write (default: standard output)")
    ap.add_argument("--out-dir", help="package folder to write both stubs into (__init__.pyi, _sim.pyi)")
    ap.add_argument("--check", action="store_true", help="fail when a name is not described by the tables")
    args = ap.parse_args()
    if args.path:
        sys.path.insert(0, args.path)
    import orvik_sdk
    import orvik_sdk._sim
    text = generate(orvik_sdk)
    sim_text = generate_sim(sys.modules["orvik_sdk._sim"])
    ast.parse(text)
    ast.parse(sim_text)
    if args.out_dir:
        write(f"{args.out_dir}/__init__.pyi", text)
        write(f"{args.out_dir}/_sim.pyi", sim_text)
    elif args.out:
        write(args.out, text)
    else:
        sys.stdout.write(text)
    if _MISSING:
        print("stubgen: typed as Any (not in the tables): " + ", ".join(sorted(set(_MISSING))), file=sys.stderr)
        if args.check:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
