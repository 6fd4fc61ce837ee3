"""The wheel under every CPython it claims (3.10 and later) that this machine carries.

For each pyenv build found ($(pyenv root)/versions/X/bin/python), the wheel goes into a fresh
virtual environment of that interpreter, and there the test files that need only the module,
pytest and protobuf run against the installed module (ORVIK_INSTALLED=1), the exit stress among
them. Debian's pure-Python pytest and protobuf are lent to those interpreters through a folder
of links to just those packages (not all of Debian's dist-packages, whose compiled modules are
built for its 3.11 only); files that need numpy, SciPy or dbus skip themselves there.

Run as the version stage of ./dev (./dev versions); skipped in the ordinary run. A minor version
without an interpreter here is a skip with its reason, never a failure.
"""
import concurrent.futures
import os
import pathlib
import re
import subprocess

import pytest

from conftest import ROOT, VERSION_ROWS, stable_abi_tool, suite_row

pytestmark = pytest.mark.skipif(os.environ.get("ORVIK_VERSION_STAGE") != "1",
                                reason="the version stage runs only from ./dev versions / ./dev test")

SYSTEM_PYTHON = "/usr/bin/python3"
DEBIAN_PACKAGES = pathlib.Path("/usr/lib/python3/dist-packages")
# What Debian's pytest 7 and protobuf need, all pure Python; the last two only before 3.11.
LENT = ["pytest", "_pytest", "py.py", "pluggy", "iniconfig", "packaging", "attr", "attrs",
        "google", "exceptiongroup", "tomli"]
CLAIMED = [(3, 10), (3, 11), (3, 12), (3, 13)]
WHEEL_GLOB = "orvik_sdk-*-cp310-abi3-linux_x86_64.whl"
SUITE_TIMEOUT = 1500
# Debian's pytest 7.2 and protobuf 4.21 warn about their own use of what 3.12 deprecates.
QUIET = ["-W", "ignore::DeprecationWarning:_pytest", "-W", "ignore::DeprecationWarning:google.protobuf"]
# Interpreters whose suites run at once (each runs up to 8 child interpreters at a time itself).
PARALLEL = 2


def interpreters():
    """(id, python or None, why it is missing) for each claimed minor version and any newer one
    found; only plain CPython builds (X.Y.Z), not free-threaded or other flavours."""
    root = stable_abi_tool().pyenv_root()  # where the 3.10 headers are looked for too
    found = {}
    for d in sorted((root / "versions").glob("3.*")):
        m = re.fullmatch(r"3\.(\d+)\.(\d+)", d.name)
        if m and int(m.group(1)) >= 10 and (d / "bin" / "python").is_file():
            found.setdefault((3, int(m.group(1))), []).append(d)
    params = []
    for minor in sorted(set(CLAIMED) | set(found)):
        dirs = sorted(found.get(minor, []), key=lambda d: [int(x) for x in d.name.split(".")])
        if not dirs:
            where = root / "versions" if (root / "versions").is_dir() else f"{root} (no pyenv there)"
            params.append(pytest.param(None, id=f"{minor[0]}.{minor[1]}", marks=pytest.mark.skip(
                reason=f"no CPython {minor[0]}.{minor[1]} on this machine: none in {where}")))
        for d in dirs:
            params.append(pytest.param(d / "bin" / "python", id=d.name))
    return params


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "ORVIK_BUILD_DIR", "ORVIK_INSTALLED", "ORVIK_VERSION_STAGE",
                        "ORVIK_CHILD_PYTHON", "ORVIK_EXIT_STRESS_REPORT", "VIRTUAL_ENV", "PYENV_VERSION")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("ORVIK_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("dist")
    r = subprocess.run([SYSTEM_PYTHON, "-m", "pip", "wheel", "--no-deps", "--no-index", "--no-cache-dir",
                        "-w", str(out), str(ROOT)], capture_output=True, text=True, timeout=1800, env=clean_env())
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    return next(out.glob(WHEEL_GLOB))


@pytest.fixture(scope="module")
def lent(tmp_path_factory):
    d = tmp_path_factory.mktemp("lent")
    for name in LENT:
        src = DEBIAN_PACKAGES / name
        if src.exists():
            (d / name).symlink_to(src)
    return d


def run_suite(python, wheel, lent, tmp):
    """Installs the wheel into a fresh venv of `python` and runs the module tests there:
    (row for the table, exit code or None on time-out, output)."""
    version = subprocess.run([str(python), "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                             capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    venv = tmp / "venv"
    subprocess.run([str(python), "-m", "venv", str(venv)], check=True, timeout=300, env=clean_env())
    vpy = venv / "bin" / "python"
    r = subprocess.run([str(vpy), "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir", str(wheel)],
                       capture_output=True, text=True, timeout=300, env=clean_env())
    if r.returncode != 0:
        return None, r.returncode, "pip install failed:\n" + r.stdout + r.stderr
    site = pathlib.Path(subprocess.run([str(vpy), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                       capture_output=True, text=True, check=True).stdout.strip())
    # A .pth file rather than PYTHONPATH: the tests' own child interpreters replace PYTHONPATH.
    (site / "debian_lent.pth").write_text(f"{lent}\n")

    junit = tmp / "junit.xml"
    stress = tmp / "exit_stress.jsonl"
    stress.touch()
    work = tmp / "work"  # not the checkout: nothing there may shadow the installed module
    work.mkdir()
    env = clean_env(ORVIK_INSTALLED="1", PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION="python",
                    PYTHONDONTWRITEBYTECODE="1", ORVIK_EXIT_STRESS_REPORT=str(stress))
    try:
        r = subprocess.run([str(vpy), "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", *QUIET,
                            f"--junitxml={junit}", "--rootdir", str(ROOT / "tests" / "python"),
                            str(ROOT / "tests" / "python")],
                           capture_output=True, text=True, timeout=SUITE_TIMEOUT, env=env, cwd=work)
        out, code = r.stdout + r.stderr, r.returncode
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        code = None
    return suite_row(f"CPython {version} ({python})", junit, stress, code == 0), code, out


@pytest.fixture(scope="module")
def suites(wheel, lent, tmp_path_factory):
    """Every found interpreter's run, PARALLEL at a time, started once for the module."""
    pool = concurrent.futures.ThreadPoolExecutor(PARALLEL)
    runs = {}
    for p in interpreters():
        python = p.values[0]
        if python is not None:
            runs[str(python)] = pool.submit(run_suite, python, wheel, lent, tmp_path_factory.mktemp("suite"))
    yield runs
    pool.shutdown(wait=True)


def test_installed_wheel_passes_the_module_tests(python, suites):
    row, code, out = suites[str(python)].result()
    if row is not None:
        VERSION_ROWS.append(row)
    assert row is not None, f"the wheel did not install under {python}: {out[-4000:]}"
    assert code is not None, f"the suite did not finish within {SUITE_TIMEOUT} s under {python}:\n{out[-6000:]}"
    assert code == 0, f"the suite failed under {python} (exit {code}):\n{out[-8000:]}"
    assert row["passed"] > 0 and row["stress_total"] > 0, f"nothing ran under {python}:\n{out[-4000:]}"


def pytest_generate_tests(metafunc):
    if "python" in metafunc.fixturenames:
        metafunc.parametrize("python", interpreters())
