import re

import orvik_sdk

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def test_version():
    assert orvik_sdk.__version__ == "0.9.10"


def test_uuid_constants_are_lower_case_hyphenated_texts():
    expected = {
        "ORVIK_SERVICE_UUID": "4de5a20c-0001-ae20-bf63-0242ac130002",
        "ORVIK_TX_CHARACTERISTIC_UUID": "4de5a20c-0002-ae20-bf63-0242ac130002",
        "ORVIK_RX_CHARACTERISTIC_UUID": "4de5a20c-0003-ae20-bf63-0242ac130002",
    }
    for name, value in expected.items():
        got = getattr(orvik_sdk, name)
        assert got == value
        assert UUID_RE.match(got)


def test_module_doc():
    assert orvik_sdk.__doc__ == "Python module definition"
