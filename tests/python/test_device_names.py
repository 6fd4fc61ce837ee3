"""Stored device names, the short-name rule and the name-recognition rule."""
import logging

import pytest

import orvik_sdk as sdk

_n = iter(range(10**6))


@pytest.mark.parametrize("name, expected", [
    (None, False), ("", False), ("ov1b-3a5f8", True), ("LE-OV1B-12345", True), ("xxOV1Bxx", True), ("OV1B", True),
    ("OV1", False), ("ov", True), ("OV", True), ("ov-77", True), ("OVX", False), ("OV123", False), ("XOV-1", False),
    ("kxov test", True), ("KXO", False), ("ﬀov1b", True), ("ßOV", False),
])
def test_is_orvik_device(name, expected):
    assert sdk.is_orvik_device(name) is expected


@pytest.mark.parametrize("stored, short", [
    ("OV1B-3A5F8", "3A5F8"), ("le-ov1b-3a5f8", "3A5F8"), ("OV-12", "12"), ("My Headset", "My Headset"),
    ("ov", "OV"), ("Ov", "OV"), ("OV-", ""), ("ov-straße", "STRASSE"), ("OV1B-", ""), ("LE-OV1B-", ""),
])
def test_short_name_of_a_stored_name(stored, short):
    dev = f"name-{next(_n)}"
    sdk.set_device_name(dev, stored)
    try:
        assert sdk.get_device_name(dev) == stored
        assert sdk.get_device_short_name(dev) == short
    finally:
        sdk.destroy_callback_transport(dev)


@pytest.mark.parametrize("device_id, short", [
    ("a1b2c3d4e5f6", "4E5F6"), ("ab", "AB"), ("abcd", "ABCD"), ("abcde", "ABCDE"),
    ("4de5a20c-0001-ae20-bf63-0242ac130002", "30002"),
])
def test_short_name_without_a_stored_name_comes_from_the_id_and_creates_nothing(device_id, short, caplog):
    caplog.set_level(logging.INFO, logger="orvik_sdk")
    assert sdk.get_device_name(device_id) is None
    assert sdk.get_device_short_name(device_id) == short
    assert not [r for r in caplog.records if r.getMessage().startswith("Created new device state")]


def test_empty_name_is_ignored(caplog):
    caplog.set_level(logging.INFO, logger="orvik_sdk")
    fresh = f"empty-{next(_n)}"
    sdk.set_device_name(fresh, "")
    assert sdk.get_device_name(fresh) is None
    assert not [r for r in caplog.records if r.getMessage().startswith("Created new device state")]
    named = f"named-{next(_n)}"
    sdk.set_device_name(named, "OV-1")
    sdk.set_device_name(named, "")
    assert sdk.get_device_name(named) == "OV-1"
    sdk.destroy_callback_transport(named)


@pytest.mark.parametrize("call", [
    lambda: sdk.get_device_name(1), lambda: sdk.set_device_name("a", None), lambda: sdk.get_device_short_name(b"a"),
    lambda: sdk.is_orvik_device(3),
])
def test_wrong_types_raise(call):
    with pytest.raises(TypeError):
        call()
