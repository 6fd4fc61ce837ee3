"""The wheel built by pip through the in-tree backend installs into a fresh virtual environment
without an index and works there, away from the checkout: the bundled libraries and the
TensorFlow Lite C library are found from the installed package, and its type stubs hold for it
under mypy's stubtest and for the demo under mypy --strict."""
import base64
import csv
import email.parser
import hashlib
import io
import json
import os
import pathlib
import re
import subprocess
import textwrap
import zipfile

import pytest

from conftest import ROOT

SYSTEM_PYTHON = "/usr/bin/python3"
WHEEL_NAME = "orvik_sdk-0.9.10-cp310-abi3-linux_x86_64.whl"
# What the installed module may take from the system: glibc, the C++ runtime, libgcc, zlib.
SYSTEM_LIBRARY = re.compile(r"^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|lib(c|m|mvec|pthread|dl|rt|resolv|util)"
                            r"\.so\.\d+|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libz\.so\.1)$")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ORVIK_BUILD_DIR", "PYTHONHOME")}
    env.update(extra)
    return env


def run_json(python, script, cwd, timeout):
    """Runs `script` with the venv's interpreter and gives the JSON of its last output line."""
    r = subprocess.run([str(python), "-c", script], cwd=cwd, capture_output=True, text=True,
                       timeout=timeout, env=clean_env())
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    r = subprocess.run([SYSTEM_PYTHON, "-m", "pip", "wheel", "--no-deps", "--no-index", "--no-cache-dir",
                        "-w", str(out), str(ROOT)], capture_output=True, text=True, timeout=1800,
                       env=clean_env())
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    path = out / WHEEL_NAME
    assert path.is_file(), sorted(p.name for p in out.iterdir())
    return path


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", str(root)], check=True, timeout=300, env=clean_env())
    python = root / "bin" / "python"
    r = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)],
                       capture_output=True, text=True, timeout=300, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    package = next(root.glob("lib/python3*/site-packages/orvik_sdk"))
    return python, package


@pytest.fixture(scope="module")
def libs(venv):
    """The folder of the bundled libraries, beside the package in site-packages."""
    _, package = venv
    return package.parent / "orvik_sdk.libs"


@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    """A working folder that is not the checkout and not below it."""
    d = tmp_path_factory.mktemp("app")
    assert ROOT not in d.resolve().parents
    return d



def package_owning(soname: str) -> str:
    """The Debian package that installed a library; with the merged /usr, dpkg may have it
    recorded under /lib or under /usr/lib."""
    for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"):
        r = subprocess.run(["dpkg-query", "-S", f"{d}/{soname}"], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":", 1)[0]
    raise AssertionError(f"no Debian package owns {soname}")

def test_wheel_holds_the_module_its_libraries_stub_licences_and_metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        meta = email.parser.Parser().parsestr(z.read("orvik_sdk-0.9.10.dist-info/METADATA").decode())
        tags = z.read("orvik_sdk-0.9.10.dist-info/WHEEL").decode()
        record = list(csv.reader(io.StringIO(z.read("orvik_sdk-0.9.10.dist-info/RECORD").decode())))
        blobs = {n: z.read(n) for n in names}
    for n in ["orvik_sdk/__init__.abi3.so", "orvik_sdk/__init__.pyi", "orvik_sdk/py.typed",
              "orvik_sdk.libs/libtensorflowlite_c.so", "orvik_sdk-0.9.10.dist-info/licenses/LICENSE",
              "orvik_sdk-0.9.10.dist-info/licenses/libtensorflowlite_c/copyright"]:
        assert n in names
    bundled = sorted(n for n in names if re.fullmatch(r"orvik_sdk\.libs/lib[\w+.-]+-[0-9a-f]{8}\.so(\.\d+)*", n))
    for lib in ("libprotobuf", "libfmt", "libcrypto"):
        assert any(n.startswith(f"orvik_sdk.libs/{lib}-") for n in bundled), bundled
    # each bundled library comes with the copyright file of the Debian package it was taken from
    for n in bundled:
        soname = re.sub(r"-[0-9a-f]{8}(\.so)", r"\1", n.split("/", 1)[1])
        owner = package_owning(soname)
        ours = blobs[f"orvik_sdk-0.9.10.dist-info/licenses/{owner}/copyright"]
        assert ours == pathlib.Path(f"/usr/share/doc/{owner}/copyright").read_bytes(), n
    assert all(n.startswith("orvik_sdk/") or n.startswith("orvik_sdk.libs/") or
               n.startswith("orvik_sdk-0.9.10.dist-info/") for n in names)
    assert meta["Name"] == "orvik_sdk" and meta["Version"] == "0.9.10"
    assert meta["Requires-Python"] == ">=3.10" and meta["Summary"]
    assert meta.get_payload().startswith("# orvik_sdk")  # the README
    assert "Tag: cp310-abi3-linux_x86_64" in tags and "Root-Is-Purelib: false" in tags
    assert "Copyright (c) 2026 orvik_sdk developers" in blobs["orvik_sdk-0.9.10.dist-info/licenses/LICENSE"].decode()
    # RECORD lists every file with its hash and size (itself without)
    listed = {row[0]: row[1:] for row in record}
    assert set(listed) == names
    for name, (digest, size) in listed.items():
        if name.endswith("RECORD"):
            continue
        data = blobs[name]
        want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, int(size)) == (want, len(data)), name


CHECKS = textwrap.dedent(r'''
    import asyncio, json, logging, sys, threading
    lines = []
    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(f"{record.name}: {record.getMessage()}")
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.INFO)

    import orvik_sdk
    out = {"file": orvik_sdk.__file__, "version": orvik_sdk.__version__}

    async def command():
        orvik_sdk.setup_mock_transport()
        return await asyncio.wait_for(orvik_sdk.get_device_info("wheel-check"), 5)
    out["device_info"] = asyncio.run(command())

    scores = []
    got = threading.Event()
    orvik_sdk.set_meditation_callback(lambda d, m, c, a: (scores.append(m), got.set()))
    orvik_sdk.algo_initialize()
    orvik_sdk.create_callback_transport("wheel-eeg", lambda d, b: None)
    for packet in range(48):  # 6 s of 256 Hz EEG: one meditation window is due after 5 s
        orvik_sdk.feed_received_data("wheel-eeg", orvik_sdk.create_mock_eeg_data(packet * 32, 256))
    got.wait(10)
    out["scores"] = scores
    out["log"] = lines
    print(json.dumps(out))
''')


def test_installed_module_runs_away_from_the_checkout(venv, outside):
    python, package = venv
    out = run_json(python, CHECKS, outside, 120)
    assert pathlib.Path(out["file"]) == package / "__init__.abi3.so"
    assert out["version"] == "0.9.10"
    assert out["device_info"] == {"serial_number": "SN123456789"}
    assert out["scores"] and 0 <= out["scores"][0] <= 100
    # the TensorFlow Lite C library bundled beside the module ran the model, not the fallback
    assert "orvik_sdk.algo.backend:   meditation: using tflitec backend (Google TFLite C API)" in out["log"]
    assert not any("fallback" in line for line in out["log"])


def ldd(path):
    """soname -> resolved file, None when not found; the vDSO and the loader map to themselves."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True, env=clean_env()).stdout
    rows = {}
    for line in out.splitlines():
        if "=>" in line:
            soname, target = (part.strip() for part in line.split("=>", 1))
            rows[soname] = None if target.startswith("not found") else target.split(" (0x")[0]
        elif line.strip():
            name = line.split()[0]
            rows[name] = name
    return rows


def test_installed_module_resolves_its_libraries_inside_the_package(venv, libs):
    python, package = venv
    for f in sorted([*package.glob("*.so*"), *libs.glob("*.so*")]):
        for soname, target in ldd(f).items():
            assert target is not None, f"{f.name}: {soname} not found"
            if SYSTEM_LIBRARY.match(soname) or soname.startswith("/"):
                continue
            assert pathlib.Path(target).resolve().parent == libs.resolve(), f"{f.name}: {soname} => {target}"
    module = ldd(package / "__init__.abi3.so")
    assert any(s.startswith("libprotobuf-") for s in module)
    assert not any(s.startswith("libprotobuf.so") or s.startswith("libcrypto.so") for s in module)


def test_demo_runs_with_the_installed_module(venv, outside):
    python, _ = venv
    r = subprocess.run([str(python), str(ROOT / "examples" / "demo.py")], cwd=outside, capture_output=True,
                       text=True, timeout=180, env=clean_env())
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "firmware update: completed" in r.stdout
    assert r.stdout.rstrip().endswith("done")


LISTING = textwrap.dedent(r'''
    import importlib.machinery, json, os, pkgutil, pydoc
    import orvik_sdk
    folder = os.path.dirname(orvik_sdk.__file__)
    suffixes = tuple(importlib.machinery.all_suffixes())
    print(json.dumps({
        "iter_modules": [m.name for m in pkgutil.iter_modules(orvik_sdk.__path__)],
        "walk_packages": [m.name for m in pkgutil.walk_packages(orvik_sdk.__path__, "orvik_sdk.")],
        "module_files": sorted(f for f in os.listdir(folder) if f.endswith(suffixes)),
        "help": pydoc.render_doc(orvik_sdk, renderer=pydoc.plaintext),
    }))
''')


def test_installed_package_holds_no_file_that_looks_like_a_submodule(venv, outside):
    # A library named *.so in the package folder is listed as a submodule that cannot be imported.
    python, _ = venv
    out = run_json(python, LISTING, outside, 60)
    assert out["iter_modules"] == []
    assert out["walk_packages"] == []
    assert out["module_files"] == ["__init__.abi3.so"]
    contents = out["help"].split("PACKAGE CONTENTS", 1)[1].split("\n\n", 1)[0]
    assert contents.strip() == ""


ENUM_MEMBERS_NAMED_NONE = textwrap.dedent(r'''
    import orvik_sdk
    for name, cls in vars(orvik_sdk).items():
        if isinstance(cls, type) and type(vars(cls).get("None")) is cls:
            print(f"orvik_sdk.{name}.None")
''')


def test_stubtest_finds_the_installed_stubs_matching_the_installed_module(venv, outside, tmp_path):
    python, package = venv
    # mypy is Debian's; it imports the module from the venv's site-packages and reads the stubs
    # installed there, as a user's type checker pointed at that environment would.
    env = clean_env(PYTHONPATH=str(package.parent))
    where = subprocess.run([SYSTEM_PYTHON, "-c", "import orvik_sdk; print(orvik_sdk.__file__)"], cwd=outside,
                           capture_output=True, text=True, timeout=60, env=env)
    assert where.stdout.strip() == str(package / "__init__.abi3.so"), where.stderr
    # The one thing a stub cannot spell: enum members named None (reached as getattr(cls, "None")).
    members = subprocess.run([str(python), "-c", ENUM_MEMBERS_NAMED_NONE], cwd=outside, capture_output=True,
                             text=True, timeout=60, env=clean_env(), check=True).stdout.split()
    assert members, "no enum member named None: the allowlist would be empty"
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(members) + "\n")
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\npython_executable = {python}\ncache_dir = {tmp_path / 'cache'}\n")
    r = subprocess.run([SYSTEM_PYTHON, "-m", "mypy.stubtest", "orvik_sdk", "--allowlist", str(allowlist),
                        "--mypy-config-file", str(config)], cwd=outside, capture_output=True, text=True,
                       timeout=600, env=env)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    # orvik_sdk and orvik_sdk._sim, and nothing the package folder made look like a module
    assert "no issues found in 2 modules" in r.stdout, r.stdout


def test_demo_passes_mypy_strict_against_the_installed_stubs(venv, outside, tmp_path):
    python, _ = venv
    r = subprocess.run([SYSTEM_PYTHON, "-m", "mypy", "--strict", "--python-executable", str(python),
                        "--cache-dir", str(tmp_path / "cache"), str(ROOT / "examples" / "demo.py")],
                       cwd=outside, capture_output=True, text=True, timeout=600, env=clean_env())
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]


def highest(pattern, text):
    versions = {tuple(int(x) for x in v.split(".")) for v in re.findall(pattern, text)}
    return ".".join(map(str, max(versions))) if versions else None


def test_readme_states_the_system_libraries_the_installed_libraries_need(venv, libs):
    # The README names the newest glibc and libstdc++ symbol versions the shipped binaries use.
    _, package = venv
    symbols = "".join(subprocess.run(["objdump", "-T", str(f)], capture_output=True, text=True, check=True).stdout
                      for f in sorted([*package.glob("*.so*"), *libs.glob("*.so*")]))
    glibc = highest(r"\(GLIBC_(\d+\.\d+(?:\.\d+)?)\)", symbols)
    glibcxx = highest(r"\(GLIBCXX_(\d+\.\d+\.\d+)\)", symbols)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert f"glibc ({glibc} or later" in readme, glibc
    assert f"GLIBCXX_{glibcxx}" in readme, glibcxx
    # GLIBCXX_3.4.29 came with GCC 11, 3.4.30 with GCC 12, 3.4.31 with GCC 13
    gcc = {"3.4.29": 11, "3.4.30": 12, "3.4.31": 13}[glibcxx]
    assert f"libstdc++ (GCC {gcc} or later" in readme, gcc


# Plays the application's BLE library for the README's example: the write reaches the headset
# (here the SDK's mock device) and its answer comes back as a notification, fed to the SDK.
README_BLE = textwrap.dedent(r'''
    import threading
    import orvik_sdk
    writes_off_the_loop_thread = []

    async def my_ble_write(device_id, data):
        if threading.current_thread() is not threading.main_thread():
            writes_off_the_loop_thread.append(threading.current_thread().name)
        answer = orvik_sdk.generate_mock_response(data)
        if answer is not None:
            orvik_sdk.feed_received_data(device_id, answer)
''')


def test_readme_example_runs_with_the_installed_module(venv, outside):
    python, _ = venv
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    example = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    program = README_BLE + example + "\nprint(writes_off_the_loop_thread)\n"
    r = subprocess.run([str(python), "-c", program], cwd=outside, capture_output=True, text=True, timeout=60,
                       env=clean_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["{'serial_number': 'SN123456789'}", "[]"], r.stdout + r.stderr
