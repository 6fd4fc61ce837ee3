import re

import pytest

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


def _run(code):
    import os
    import subprocess
    import sys
    import textwrap

    from conftest import PYTHON_DIR

    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


def test_import_starts_no_thread():
    proc = _run(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import orvik_sdk
        print(before, len(os.listdir("/proc/self/task")))
        """
    )
    assert proc.returncode == 0, proc.stderr
    before, after = proc.stdout.split()
    assert before == after


# Both failures of the logging bridge abort the import with the BaseException-derived fault.
@pytest.mark.parametrize(
    "prelude, text",
    [
        ("sys.modules['logging'] = None", "Failed to initialize python logging"),
        ("import orvik_sdk; del sys.modules['orvik_sdk']", "Failed to initialize python logging"),
    ],
)
def test_logging_bridge_failure_aborts_the_import(prelude, text):
    proc = _run(
        f"""
        import sys
        {prelude}
        try:
            import orvik_sdk
        except Exception as e:
            print("caught as Exception", type(e).__name__)
        except BaseException as e:
            print("fault", type(e).__name__, str(e))
        else:
            print("imported")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("fault "), proc.stdout
    assert proc.stdout.split(" ", 2)[2].startswith(text)


def test_ctrl_c_during_a_log_record_reaches_the_application():
    # The record's Python handler runs on the main thread, where the SIGINT raises: a record
    # cannot pass the KeyboardInterrupt on, and must not lose it.
    proc = _run(
        """
        import logging, os, signal
        import orvik_sdk

        class Interrupted(logging.Handler):
            def emit(self, record):
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(100000):  # the signal's handler runs between these
                    pass

        logging.getLogger().addHandler(Interrupted(logging.WARNING))
        try:
            orvik_sdk.set_mtu(5)  # out of range: a Warn record, written on this thread
            for _ in range(100000):
                pass
            print("lost")
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "interrupted", proc.stdout + proc.stderr


def test_hidden_classes_are_not_module_attributes():
    assert not hasattr(orvik_sdk, "ChannelStatus")
    assert not hasattr(orvik_sdk, "ContactQuality")


def test_fault_exceptions_are_not_module_attributes():
    assert not hasattr(orvik_sdk, "InternalFault")
    assert not hasattr(orvik_sdk, "AsyncInternalFault")
