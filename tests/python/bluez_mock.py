"""bluetoothd as the tests see it: a private D-Bus system bus, python3-dbusmock's bluez5
template on it, the headset's GATT objects added through dbusmock's generic Mock interface,
and a headset driver in this process that answers request frames written through WriteValue
with notifications (PropertiesChanged of Value), as a real headset would over BlueZ.

Nothing here touches the machine's own bus: the daemon listens on a socket in a temp folder
and every connection is made to that address."""
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
from gi.repository import GLib

from fake_headset import FakeHeadset, response_frame  # noqa: F401  (re-exported for scenarios)

MOCK_IFACE = "org.freedesktop.DBus.Mock"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
ADAPTER = "org.bluez.Adapter1"
BATTERY = "org.bluez.Battery1"

HEADSET_SERVICE = "4de5a20c-0001-ae20-bf63-0242ac130002"
HEADSET_NOTIFY = "4de5a20c-0002-ae20-bf63-0242ac130002"
HEADSET_WRITE = "4de5a20c-0003-ae20-bf63-0242ac130002"


def sig(short):
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def require_tools():
    """./dev setup installs these; their absence is a broken setup, never a skip."""
    missing = [t for t in ("dbus-daemon",) if shutil.which(t) is None]
    assert not missing, f"missing {missing}: run ./dev setup"
    import dbusmock  # noqa: F401  (fails the test when python3-dbusmock is missing)


class PrivateSystemBus:
    """A dbus-daemon of type system on a socket in `folder`."""

    def __init__(self, folder):
        require_tools()
        folder = pathlib.Path(folder)
        self.socket = folder / "system_bus_socket"
        config = folder / "system.conf"
        config.write_text(BUS_CONFIG.format(socket=self.socket))
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        assert self.address.startswith("unix:"), self.proc.stderr.read()

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class _Address:
    def __init__(self, address):
        self.address = address

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)


def ay(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature="y")


# bluetoothd as it comes back after a restart: the template's objects and `adapters` (their
# names, argv[3:]) exist before org.bluez is claimed, so a client learns of them from
# GetManagedObjects only (their InterfacesAdded went out while nobody owned the name).
_PRESET_MOCK = """
import sys
import dbus, dbus.bus, dbus.mainloop.glib
import dbusmock.mockobject as mockobject
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
address, logfile, adapters = sys.argv[1], sys.argv[2], sys.argv[3:]
conn = dbus.bus.BusConnection(address)
loop = GLib.MainLoop()
conn.add_signal_receiver(loop.quit, signal_name="Disconnected", path="/org/freedesktop/DBus/Local",
                         dbus_interface="org.freedesktop.DBus.Local")
root = mockobject.DBusMockObject(conn, "/", mockobject.OBJECT_MANAGER_IFACE, {}, logfile, True)
root.AddTemplate("bluez5", None)
mockobject.objects["/"] = root
for name in adapters:
    root.AddAdapter(name, "orvik-host")
assert conn.request_name("org.bluez", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
loop.run()
"""


class BluezMock:
    """The bluez5 template on `bus`, with helpers for adapters, devices and the headset's GATT."""

    def __init__(self, bus, logfile=os.devnull, preset_adapters=None):
        """`preset_adapters` (names such as "hci0"): the adapters are in place before the name
        is claimed, as when bluetoothd restarts on a machine with a powered adapter."""
        self.bus = bus
        if preset_adapters is None:
            cmd = [sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5", "--logfile", logfile]
        else:
            cmd = [sys.executable, "-c", _PRESET_MOCK, bus.address, logfile, *preset_adapters]
        self.proc = subprocess.Popen(cmd, env=bus.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.conn = dbus.bus.BusConnection(bus.address)
        end = time.monotonic() + 10
        while not self.conn.name_has_owner("org.bluez"):
            assert self.proc.poll() is None, self.proc.stderr.read()
            assert time.monotonic() < end, "the BlueZ mock did not come up"
            time.sleep(0.02)
        self.root = self.obj("/")
        self.drivers = []

    @classmethod
    def attach(cls, address):
        """The mock another process started, reached at `address` (for scenario scripts)."""
        self = cls.__new__(cls)
        self.bus = _Address(address)
        self.proc = None
        self.conn = dbus.bus.BusConnection(address)
        self.root = self.obj("/")
        self.drivers = []
        return self

    def obj(self, path):
        return self.conn.get_object("org.bluez", path)

    def mock(self, path):
        return dbus.Interface(self.obj(path), MOCK_IFACE)

    def emit_added(self, path, interfaces):
        typed = dbus.Dictionary({k: dbus.Dictionary(v, signature="sv") for k, v in interfaces.items()},
                                signature="sa{sv}")
        self.mock("/").EmitSignal(OM_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                                  dbus.Array([dbus.ObjectPath(path), typed], signature="v"))

    def emit_removed(self, path, interfaces):
        self.mock("/").EmitSignal(OM_IFACE, "InterfacesRemoved", "oas",
                                  dbus.Array([dbus.ObjectPath(path), dbus.Array(interfaces, signature="s")],
                                             signature="v"))

    # ---- adapters -----------------------------------------------------------------------------

    def add_adapter(self, name="hci0", system_name="orvik-host"):
        return str(dbus.Interface(self.root, "org.bluez.Mock").AddAdapter(name, system_name))

    def set_powered(self, adapter, on):
        self.update(adapter, ADAPTER, {"Powered": dbus.Boolean(on)})

    def adapter_calls(self, adapter, method=None):
        calls = self.mock(adapter).GetCalls()
        return [(str(c[1]), list(c[2])) for c in calls if method is None or str(c[1]) == method]

    # ---- devices ------------------------------------------------------------------------------

    def add_device(self, adapter, address, name=None, uuids=(), rssi=-50, connect_error=None, announce=True):
        """A device object as bluetoothd shows an advertiser; `name` None: it advertises none."""
        path = f"{adapter}/dev_{address.replace(':', '_').upper()}"
        props = {
            "Address": dbus.String(address),
            "AddressType": dbus.String("random"),
            "Alias": dbus.String(name if name is not None else address.replace(":", "-")),
            "Paired": dbus.Boolean(False),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "Trusted": dbus.Boolean(False),
            "Blocked": dbus.Boolean(False),
            "Adapter": dbus.ObjectPath(adapter),
            "UUIDs": dbus.Array(list(uuids), signature="s"),
            "ManufacturerData": dbus.Dictionary({dbus.UInt16(0x0F0E): dbus.Array([dbus.Byte(1), dbus.Byte(2)],
                                                                                 signature="y", variant_level=1)},
                                                signature="qv"),
        }
        if name is not None:
            props["Name"] = dbus.String(name)
        if rssi is not None:
            props["RSSI"] = dbus.Int16(rssi)
        if connect_error:
            connect = f"raise dbus.exceptions.DBusException({connect_error[1]!r}, name={connect_error[0]!r})"
        else:
            connect = ("if self.props['org.bluez.Device1']['Connected']:\n"
                       "    raise dbus.exceptions.DBusException('Already Connected', "
                       "name='org.bluez.Error.AlreadyConnected')\n"
                       "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})")
        disconnect = ("if not self.props['org.bluez.Device1']['Connected']:\n"
                      "    raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')\n"
                      "self.UpdateProperties('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})")
        self.mock("/").AddObject(path, DEVICE, dbus.Dictionary(props, signature="sv"), [
            ("Connect", "", "", connect),
            ("Disconnect", "", "", disconnect),
        ])
        if announce:
            self.emit_added(path, {DEVICE: props})
        return path

    def update(self, path, iface, props):
        self.mock(path).UpdateProperties(iface, dbus.Dictionary(props, signature="sv"))

    def remove_object(self, path, interfaces):
        self.mock("/").RemoveObject(path)
        self.emit_removed(path, interfaces)

    def link_loss(self, device):
        """The headset walks away: bluetoothd says the link is down."""
        self.update(device, DEVICE, {"ServicesResolved": dbus.Boolean(False), "Connected": dbus.Boolean(False)})

    # ---- GATT ---------------------------------------------------------------------------------

    def add_char(self, service_path, handle, uuid, flags, value=b"", mtu=247, read_error=None, write_code=""):
        """`mtu` a plain int is sent as BlueZ's uint16; a dbus-typed value goes as it is."""
        path = f"{service_path}/char{handle:04x}"
        props = {
            "UUID": dbus.String(uuid),
            "Service": dbus.ObjectPath(service_path),
            "Flags": dbus.Array(flags, signature="s"),
            "Value": ay(value),
            "Notifying": dbus.Boolean(False),
            "MTU": dbus.UInt16(mtu) if type(mtu) is int else mtu,
        }
        if read_error:
            read = f"raise dbus.exceptions.DBusException({read_error[1]!r}, name={read_error[0]!r})"
        else:
            read = "ret = self.props['org.bluez.GattCharacteristic1']['Value']"
        self.mock("/").AddObject(path, CHAR, dbus.Dictionary(props, signature="sv"), [
            ("ReadValue", "a{sv}", "ay", read),
            ("WriteValue", "aya{sv}", "", write_code),
            ("StartNotify", "", "", "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})"),
            ("StopNotify", "", "", "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(False)})"),
        ])
        self.emit_added(path, {CHAR: props})
        return path

    def add_service(self, device, handle, uuid):
        path = f"{device}/service{handle:04x}"
        props = {"UUID": dbus.String(uuid), "Device": dbus.ObjectPath(device), "Primary": dbus.Boolean(True)}
        self.mock("/").AddObject(path, SERVICE, dbus.Dictionary(props, signature="sv"),
                                 dbus.Array([], signature="(ssss)"))
        self.emit_added(path, {SERVICE: props})
        return path

    def add_headset_gatt(self, device, mtu=247, battery_gatt=None, battery1=None, info=None, info_errors=(),
                         notify=True, write=True):
        """The headset's own service (notify 0002, write 0003), then the battery either as GATT
        0x180F/0x2A19 (`battery_gatt`: the level) or as Battery1 (`battery1`: the percentage), and
        device information 0x180A with the texts of `info` (uuid short -> text); `info_errors`
        lists the ones whose read fails. Returns {"notify", "write", "battery"} paths."""
        out = {}
        svc = self.add_service(device, 0x10, HEADSET_SERVICE)
        if notify:
            out["notify"] = self.add_char(svc, 0x11, HEADSET_NOTIFY, ["notify"], mtu=mtu)
        if write:
            out["write"] = self.add_char(svc, 0x14, HEADSET_WRITE, ["write-without-response", "write"], mtu=mtu)
        if battery_gatt is not None:
            bsvc = self.add_service(device, 0x20, sig(0x180F))
            out["battery"] = self.add_char(bsvc, 0x21, sig(0x2A19), ["read", "notify"], bytes([battery_gatt]), mtu)
        if battery1 is not None:
            self.mock(device).AddProperty(BATTERY, "Percentage", dbus.Byte(battery1))
            self.emit_added(device, {BATTERY: {"Percentage": dbus.Byte(battery1)}})
        if info:
            isvc = self.add_service(device, 0x30, sig(0x180A))
            for i, (short, text) in enumerate(sorted(info.items())):
                err = ("org.bluez.Error.NotPermitted", "Read not permitted") if short in info_errors else None
                self.add_char(isvc, 0x31 + 2 * i, sig(short), ["read"], text.encode(), mtu, read_error=err)
        return out

    def notify(self, char_path, data):
        self.update(char_path, CHAR, {"Value": ay(data)})

    def calls(self, path, method=None):
        return [(str(c[1]), list(c[2])) for c in self.mock(path).GetCalls() if method is None or str(c[1]) == method]

    def stop(self):
        """bluetoothd goes away (its name leaves the bus)."""
        for d in self.drivers:
            d.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class _Notifier:
    """What FakeHeadset calls to "feed" a response: here, notifications on the TX characteristic,
    cut into MTU - 3 pieces as the headset's GATT server would."""

    def __init__(self, address, char_path, mtu):
        self.conn = dbus.bus.BusConnection(address)
        self.mock = dbus.Interface(self.conn.get_object("org.bluez", char_path), MOCK_IFACE)
        self.piece = mtu - 3

    def feed_received_data(self, _device_id, data):
        for at in range(0, len(data), self.piece):
            self.mock.UpdateProperties(CHAR, dbus.Dictionary({"Value": ay(data[at:at + self.piece])}, signature="sv"))


_glib = {}


def _signal_connection(address):
    """One connection per bus whose signals a GLib main loop in a thread of ours dispatches
    (dbus-python's GLib integration works on the default main context only)."""
    if address not in _glib:
        dbus.mainloop.glib.threads_init()
        if "loop" not in _glib:
            _glib["loop"] = GLib.MainLoop()
            threading.Thread(target=_glib["loop"].run, daemon=True).start()
        _glib[address] = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
    return _glib[address]


class HeadsetDriver:
    """Watches WriteValue calls on the write characteristic (dbusmock's MethodCalled signal),
    hands the bytes to a FakeHeadset, and sends its answers as notifications."""

    def __init__(self, mock, gatt, answer=None, mtu=247):
        self.notifier = _Notifier(mock.bus.address, gatt["notify"], mtu)
        self.headset = FakeHeadset(self.notifier, "headset", answer=answer, delay_ms=(0.0, 0.0), register=False)
        self.write_types = []
        self.pieces = []
        conn = _signal_connection(mock.bus.address)
        self.match = conn.add_signal_receiver(self._called, signal_name="MethodCalled", dbus_interface=MOCK_IFACE,
                                              path=gatt["write"])
        mock.drivers.append(self)

    def _called(self, name, args):
        if name != "WriteValue":
            return
        data = bytes(args[0])
        self.write_types.append(str(args[1].get("type", "")))
        self.pieces.append(data)
        self.headset.write("headset", data)

    @property
    def requests(self):
        return self.headset.requests

    def close(self):
        self.match.remove()
        self.headset.close(destroy=False)
