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

def stable_abi_tool():
    """tools/stable_abi/generate.py as a module, loaded by path: another tool's generate.py may
    already be imported under that name."""
    spec = importlib.util.spec_from_file_location("stable_abi_generate", ROOT / "tools" / "stable_abi" / "generate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


# -- the version stage's table (rows added by test_interpreters.py)

VERSION_ROWS = []


def suite_row(label, junit, stress, ok):
    """One table row from a pytest run's JUnit file and its exit-stress report lines."""
    import json
    import xml.etree.ElementTree as ET
    suite = ET.parse(junit).getroot() if pathlib.Path(junit).is_file() else None
    if suite is not None and suite.tag == "testsuites":
        suite = suite[0]
    n = {k: int(suite.get(k, 0)) if suite is not None else 0 for k in ("tests", "failures", "errors", "skipped")}
    runs = [json.loads(line) for line in pathlib.Path(stress).read_text().splitlines() if line.strip()] \
        if pathlib.Path(stress).is_file() else []
    return {"python": label, "passed": n["tests"] - n["failures"] - n["errors"] - n["skipped"],
            "skipped": n["skipped"], "failed": n["failures"] + n["errors"],
            "stress_clean": sum(x["clean"] for x in runs), "stress_total": sum(x["total"] for x in runs),
            "ok": ok}


def pytest_terminal_summary(terminalreporter):
    rows = list(VERSION_ROWS)
    if not rows:
        return
    # The ordinary run under Debian's interpreter, when ./dev left its reports.
    reports = os.environ.get("ORVIK_DEBIAN_REPORTS")
    if reports and (pathlib.Path(reports) / "junit.xml").is_file():
        rows.insert(0, suite_row(f"Debian {sys.version.split()[0]} (/usr/bin/python3)",
                                 pathlib.Path(reports) / "junit.xml", pathlib.Path(reports) / "exit_stress.jsonl",
                                 None))
    w = terminalreporter
    w.section("interpreters")
    head = ("interpreter", "passed", "skipped", "failed", "exit stress clean/total")
    lines = [(r["python"], str(r["passed"]), str(r["skipped"]), str(r["failed"]),
              f"{r['stress_clean']}/{r['stress_total']}") for r in rows]
    widths = [max(len(x[i]) for x in [head, *lines]) for i in range(len(head))]
    for line in [head, tuple("-" * n for n in widths), *lines]:
        w.write_line("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(line)))
