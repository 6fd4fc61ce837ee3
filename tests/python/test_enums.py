"""The enum classes: members, constructors with their default mapping, int conversion,
representation and comparison."""
import pytest

import orvik_sdk as sdk

MEMBERS = {
    "ConnectionState": [("Disconnected", 0), ("Connecting", 1), ("Connected", 2), ("Disconnecting", 3)],
    "MsgType": [("Orvik", 2), ("Varnel", 15)],
    "ImuSr": [("ImuSampleRate25hz", 25), ("ImuSampleRate50hz", 50), ("ImuSampleRate100hz", 100),
              ("ImuSampleRate200hz", 200), ("ImuSampleRate400hz", 400), ("ImuSampleRate800hz", 800)],
    "EegFt": [("None", 0), ("EegFilter50hz", 1), ("EegFilter60hz", 2), ("EegFilterBandpass", 4)],
    "WearDetectionMode": [("Off", 0), ("PauseResume", 1), ("PauseOnly", 2)],
    "AncMode": [("Off", 0), ("On", 1), ("Transparency", 2)],
    "AncLevel": [("None", 0), ("Deep", 10), ("Medium", 11), ("Light", 12)],
    "VolumeKeyAction": [("None", 0), ("NextTrack", 4), ("PrevTrack", 5)],
    "KeyAction": [("None", 0), ("PlayPause", 1), ("NextTrack", 2), ("PrevTrack", 3), ("VolumeUp", 4),
                  ("VolumeDown", 5), ("VoiceAssistant", 6), ("AncToggle", 7)],
}
CONSTRUCTIBLE = [c for c in MEMBERS if c != "ConnectionState"]


@pytest.mark.parametrize("cls, member, value", [(c, m, v) for c, ms in MEMBERS.items() for m, v in ms])
def test_member_value_repr_and_identity(cls, member, value):
    klass = getattr(sdk, cls)
    obj = getattr(klass, member)
    assert obj is getattr(klass, member)  # the same object on every access
    assert int(obj) == value
    assert repr(obj) == str(obj) == f"{cls}.{member}"
    assert obj == value and not (obj != value)
    if cls == "ConnectionState":
        with pytest.raises(AttributeError):
            obj.int_value
    else:
        assert obj.int_value == value
        built = klass(value)
        assert built == obj and built is not obj


@pytest.mark.parametrize("cls, given, member", [
    ("AncMode", 257, "On"), ("AncMode", 3, "Off"), ("AncMode", -254, "Transparency"),
    ("EegFt", 3, "None"), ("EegFt", 260, "EegFilterBandpass"), ("EegFt", 5, "None"),
    ("ImuSr", 1000, "ImuSampleRate25hz"), ("ImuSr", 65536 + 800, "ImuSampleRate800hz"), ("ImuSr", 0, "ImuSampleRate25hz"),
    ("MsgType", 0, "Orvik"), ("MsgType", 2, "Orvik"), ("MsgType", 271, "Varnel"), ("MsgType", -1, "Orvik"),
    ("KeyAction", 257, "None"), ("KeyAction", 4294967297, "PlayPause"), ("KeyAction", 8, "None"),
    ("AncLevel", 11 + 256, "Medium"), ("AncLevel", 9, "None"),
    ("WearDetectionMode", 258, "PauseOnly"), ("VolumeKeyAction", 3, "None"), ("VolumeKeyAction", 261, "PrevTrack"),
])
def test_constructor_maps_low_bits_and_defaults_unknown_values(cls, given, member):
    klass = getattr(sdk, cls)
    assert klass(given) == getattr(klass, member)
    assert repr(klass(value=given)) == f"{cls}.{member}"


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_constructor_argument_errors(cls):
    klass = getattr(sdk, cls)
    with pytest.raises(OverflowError):
        klass(2**63)
    with pytest.raises(TypeError):
        klass("1")
    with pytest.raises(TypeError):
        klass()
    assert klass.__text_signature__ == "(value)"


def test_classes_without_constructor():
    with pytest.raises(TypeError):
        sdk.ConnectionState(0)
    with pytest.raises(TypeError):
        sdk.ConnectionState()
    assert not hasattr(sdk, "ContactQuality")


@pytest.mark.parametrize("left, right, equal", [
    (sdk.AncLevel.Medium, 11, True),
    (sdk.AncLevel.Medium, 10, False),
    (sdk.AncLevel.Medium, sdk.AncLevel(11), True),
    (sdk.AncLevel.Medium, sdk.AncLevel.Deep, False),
    (sdk.AncMode.On, 257, False),          # does not fit 8 bits: identity fallback
    (sdk.AncMode.On, -1, False),
    (sdk.ImuSr.ImuSampleRate800hz, 800, True),
    (sdk.ImuSr.ImuSampleRate25hz, 65536 + 25, False),
    (sdk.KeyAction.AncToggle, 7, True),
    (sdk.KeyAction.AncToggle, 2**32 + 7, False),
    (sdk.AncMode.On, sdk.WearDetectionMode.PauseResume, False),  # another class
    (sdk.AncMode.On, "On", False),
    (sdk.AncMode.On, 1.0, False),
])
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_ordering_is_not_supported():
    with pytest.raises(TypeError):
        sdk.AncLevel.Deep < sdk.AncLevel.Light
    with pytest.raises(TypeError):
        sdk.ImuSr.ImuSampleRate25hz >= 25


def test_members_are_not_accepted_where_an_integer_is_required():
    async def main():
        return sdk.set_wear_detection("enum-arg", sdk.WearDetectionMode.PauseResume)
    import asyncio
    with pytest.raises(TypeError) as e:
        asyncio.run(main())
    assert str(e.value).startswith("argument 'mode': ")


@pytest.mark.parametrize("cls", MEMBERS)
def test_members_hash_as_the_ints_they_equal(cls):
    klass = getattr(sdk, cls)
    members = [getattr(klass, m) for m, _ in MEMBERS[cls]]
    for m, (_, value) in zip(members, MEMBERS[cls]):
        assert hash(m) == hash(value)
        if cls != "ConnectionState":
            assert hash(klass(value)) == hash(m)
    by_member = {m: name for m, (name, _) in zip(members, MEMBERS[cls])}
    assert len(by_member) == len(members)
    for name, value in MEMBERS[cls]:
        assert by_member[value] == name  # an equal int finds the member's entry
        if cls != "ConnectionState":
            assert klass(value) in set(members)
