"""Puts the built extension module on sys.path for the tests.

With ORVIK_INSTALLED=1 the tests import the module installed into the running interpreter
(the wheel in a virtual environment) instead: nothing from the build folder is put first, and
PYTHON_DIR names the folder the installed package sits in. The files that build the wheel or
the stub from the checkout, or check the build folder's module, are then skipped.
"""
import importlib.util
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLED = os.environ.get("ORVIK_INSTALLED") == "1"
BUILD_DIR = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", ROOT / "build"))
if INSTALLED:
    _spec = importlib.util.find_spec("orvik_sdk")
    if _spec is None or _spec.origin is None:
        raise RuntimeError(f"ORVIK_INSTALLED=1 but orvik_sdk is not installed for {sys.executable}")
    # site-packages/orvik_sdk/__init__.abi3.so -> site-packages
    PYTHON_DIR = pathlib.Path(_spec.origin).resolve().parents[1]
else:
    PYTHON_DIR = BUILD_DIR / "python"
    sys.path.insert(0, str(PYTHON_DIR))

# Files that need the checkout's build (or build from it) and so run under Debian's interpreter
# against build/python only.
CHECKOUT_ONLY = {
    "test_wheel.py": "builds the wheel from the checkout with Debian's pip",
    "test_stub.py": "checks the stub generator against the build folder's module",
}


def pytest_collection_modifyitems(config, items):
    if not INSTALLED:
        return
    for item in items:
        reason = CHECKOUT_ONLY.get(item.path.name)
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason=f"installed-module run: {reason}"))
