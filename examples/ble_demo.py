"""The built-in BLE central against the simulated radio: scan, connect, one command, disconnect.

The central runs on the simulated adapter only; orvik_sdk._sim places a virtual headset on it."""
import asyncio

import orvik_sdk
import orvik_sdk._sim as sim

HEADSET_ID = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b"


async def main() -> None:
    sim.reset()
    sim.add_headset(HEADSET_ID, "Demo Headset", -55, "DEMO-0001", 76, True)

    found = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_discovered(result):
        print(f"discovered: {result!r}")
        loop.call_soon_threadsafe(found.set)

    orvik_sdk.set_device_discovered_callback(on_discovered)
    orvik_sdk.set_connection_state_callback(lambda device_id, state: print(f"state: {device_id} {state}"))
    orvik_sdk.set_battery_level_callback(lambda device_id, level: print(f"battery: {device_id} {level}%"))

    await orvik_sdk.initialize_central_adapter()
    await orvik_sdk.start_scan_with_uuids([orvik_sdk.ORVIK_SERVICE_UUID])
    await asyncio.wait_for(found.wait(), 5)
    await orvik_sdk.stop_scan()

    await orvik_sdk.connect_ble(HEADSET_ID)
    print(f"name: {orvik_sdk.get_device_name(HEADSET_ID)}")
    print(f"device info: {await orvik_sdk.get_device_info(HEADSET_ID)}")
    await orvik_sdk.disconnect_ble(HEADSET_ID)
    await asyncio.sleep(0.1)


if __name__ == "__main__":
    asyncio.run(main())
