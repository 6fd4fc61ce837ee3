"""The extension modules stay inside CPython's stable ABI as of 3.10 and export only their
entry point."""
import re
import shutil
import subprocess

import pytest

from conftest import INSTALLED, PYTHON_DIR, ROOT, stable_abi_tool

ALLOWED_FILE = ROOT / "tests" / "python" / "stable_abi_3_10.txt"
MODULES = ["orvik_sdk", "orvik_binding_test"]

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")


def _allowed():
    return {line.strip() for line in ALLOWED_FILE.read_text().splitlines()
            if line.strip() and not line.startswith("#")}


def _module_path(name):
    # An installed wheel holds the module as a package's __init__ (and no test module).
    path = PYTHON_DIR / (f"{name}/__init__.abi3.so" if INSTALLED else f"{name}.abi3.so")
    if not path.exists():
        pytest.skip(f"{path} not built")
    return path


def _symbols(path, *flags):
    out = subprocess.run(["nm", "-D", *flags, str(path)], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def test_allowed_list_is_the_3_10_stable_abi():
    allowed = _allowed()
    # Present since 3.10 or earlier.
    for name in ("PyUnicode_AsUTF8AndSize", "PyType_FromSpec", "PyObject_CallNoArgs",
                 "PyModule_AddObjectRef", "PyExc_BaseException", "_Py_Dealloc"):
        assert name in allowed
    # Not in the 3.10 stable ABI (newer, or never part of it).
    for name in ("PyObject_Vectorcall", "PyObject_CallOneArg", "PyUnicode_AsUTF8", "PyType_GetName",
                 "Py_IsFinalizing", "PyGILState_Check", "PyObject_GetBuffer"):
        assert name not in allowed


def test_allowed_list_is_what_3_10_headers_declare():
    # Names declared only from 3.11 on, which a list read from newer headers would hold.
    assert {"PyExc_BaseExceptionGroup", "PyStructSequence_UnnamedField"} & _allowed() == set()
    generate = stable_abi_tool()
    python = generate.find_python_3_10()
    if python is None or shutil.which("cc") is None:
        pytest.skip("no CPython 3.10 (pyenv versions/3.10.* or python3.10) or no C compiler to read its headers")
    assert generate.names(generate.preprocess(generate.include_dir(python))) == _allowed()


@pytest.mark.parametrize("module", MODULES)
def test_module_uses_only_stable_abi_symbols(module):
    used = {s for s in _symbols(_module_path(module), "--undefined-only") if re.match(r"_?Py", s)}
    assert used, "no Python symbols found: the check would prove nothing"
    assert sorted(used - _allowed()) == []


@pytest.mark.parametrize("module", MODULES)
def test_module_exports_only_its_entry_point(module):
    assert _symbols(_module_path(module), "--defined-only") == {f"PyInit_{module}"}
