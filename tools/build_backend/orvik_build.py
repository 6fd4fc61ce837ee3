"""In-tree PEP 517 backend: builds the extension module with the project's CMake build and packs
it into an abi3 wheel that works outside the checkout.

Standard library only, so that pip's isolated build needs nothing from an index. The wheel holds
the package folder orvik_sdk/ with the module as its __init__ (the module object stays exactly the
one the build produces), the generated type stubs and py.typed; and beside it, in orvik_sdk.libs/
(as auditwheel's repair does), the TensorFlow Lite C library the module loads at run time and
every shared library it needs that a bare Linux system lacks, renamed and re-linked: the module
finds them through the run path $ORIGIN/../orvik_sdk.libs, they find each other through $ORIGIN.
No file in the package folder but the module carries an extension-module suffix, so nothing
there looks like a submodule to the import system, pkgutil or help(). The licences are in the
.dist-info's licenses/.

Environment: ORVIK_PYTHON (interpreter the build configures against, default /usr/bin/python3),
ORVIK_TFLITE_DIR (default .cache/tflite), ORVIK_WHEEL_BUILD_DIR (default build-wheel/).
"""
from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "orvik_sdk"
TAG = "cp310-abi3-linux_x86_64"

# Libraries every Linux system that runs CPython has: glibc's own, the C++ runtime, zlib.
SYSTEM_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libmvec.so.1",
    "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2", "libutil.so.1", "libanl.so.1",
    "libnsl.so.1", "libBrokenLocale.so.1", "libc_malloc_debug.so.0", "libthread_db.so.1",
    "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
}
TFLITE_LIBRARY = "libtensorflowlite_c.so"
# The folder of the bundled libraries, a sibling of the package folder in site-packages.
LIBS = f"{NAME}.libs"


# ---- metadata --------------------------------------------------------------------------------

def version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\(\s*orvik_sdk\s+VERSION\s+([0-9][0-9.]*)", text)
    if not m:
        raise RuntimeError("CMakeLists.txt: no project(orvik_sdk VERSION ...)")
    return m.group(1)


def project_table() -> dict:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
        return tomllib.loads(text)["project"]
    except ImportError:  # Python 3.10: the few plain keys this file uses
        section = text.split("[project]", 1)[1].split("\n[", 1)[0]
        table = {k: v for k, v in re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', section, re.M)}
        lic = re.search(r'^license\s*=\s*\{\s*text\s*=\s*"([^"]*)"', section, re.M)
        if lic:
            table["license"] = {"text": lic.group(1)}
        return table


def metadata_text() -> str:
    p = project_table()
    readme = (ROOT / p.get("readme", "README.md")).read_text(encoding="utf-8")
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {version()}",
        f"Summary: {p['description']}",
        f"Requires-Python: {p['requires-python']}",
        f"License: {p['license']['text']}",
        "Classifier: License :: OSI Approved :: MIT License",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Programming Language :: C++",
        "Classifier: Operating System :: POSIX :: Linux",
        "Classifier: Typing :: Typed",
        "Description-Content-Type: text/markdown",
        "",
        readme,
    ]
    return "\n".join(lines)


def dist_info() -> str:
    return f"{NAME}-{version()}.dist-info"


def wheel_name() -> str:
    return f"{NAME}-{version()}-{TAG}.whl"


# ---- the CMake build -------------------------------------------------------------------------

def log(msg: str) -> None:
    print(f"orvik_build: {msg}", flush=True)


def run(cmd: list, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def python_for_build() -> str:
    env = os.environ.get("ORVIK_PYTHON")
    if env:
        return env
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def tflite_dir() -> pathlib.Path:
    d = pathlib.Path(os.environ.get("ORVIK_TFLITE_DIR", ROOT / ".cache" / "tflite"))
    if not (d / "lib" / TFLITE_LIBRARY).is_file():
        raise RuntimeError(f"TensorFlow Lite C library not found in {d}; run ./dev setup first "
                           "(the wheel build itself downloads nothing)")
    return d


def build_module() -> pathlib.Path:
    """Configures and builds the module target into a build folder of its own; returns the
    folder holding orvik_sdk.abi3.so and the TensorFlow Lite C library."""
    build = pathlib.Path(os.environ.get("ORVIK_WHEEL_BUILD_DIR", ROOT / "build-wheel"))
    for tool in ("cmake", "patchelf", "ldd", "strip"):
        if not shutil.which(tool):
            raise RuntimeError(f"{tool} not found; run ./dev setup")
    # Same ccache settings as ./dev: objects are shared with ./build and other checkouts.
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    log(f"configuring {build}")
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         f"-DPython3_EXECUTABLE={python_for_build()}", f"-DORVIK_TFLITE_DIR={tflite_dir()}",
         "-DORVIK_TESTS=OFF", "-DORVIK_BENCH=OFF", *launcher], env=env, stdout=subprocess.DEVNULL)
    log("building the module")
    run(["cmake", "--build", build, "--target", NAME, "-j", str(os.cpu_count() or 2)], env=env)
    out = build / "python"
    if not (out / f"{NAME}.abi3.so").is_file() or not (out / TFLITE_LIBRARY).is_file():
        raise RuntimeError(f"the build left no {NAME}.abi3.so with {TFLITE_LIBRARY} in {out}")
    return out


# ---- bundling --------------------------------------------------------------------------------

def resolved_dependencies(path: pathlib.Path) -> dict[str, pathlib.Path]:
    """soname -> file for the whole dependency closure as the dynamic loader resolves it."""
    out = run(["ldd", path], capture_output=True, text=True).stdout
    deps = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+)\s+=>\s+(\S+)", line)
        if not m:
            continue
        soname, target = m.groups()
        if target == "not":
            raise RuntimeError(f"{path.name}: {soname} is not found on this system")
        deps[soname] = pathlib.Path(target)
    return deps


def needed(path: pathlib.Path) -> list[str]:
    return run(["patchelf", "--print-needed", path], capture_output=True, text=True).stdout.split()


def mangled(soname: str, data: bytes) -> str:
    # libfmt.so.9 -> libfmt-1a2b3c4d.so.9: another copy of the same library in the process
    # (the system's, or another wheel's) can never be taken for this one.
    stem, _, rest = soname.partition(".so")
    return f"{stem}-{hashlib.sha256(data).hexdigest()[:8]}.so{rest}"


def debian_package(path: pathlib.Path) -> str | None:
    candidates = {str(path), str(path.resolve())}
    for c in list(candidates):
        if c.startswith("/lib/"):
            candidates.add("/usr" + c)
        if c.startswith("/usr/lib/"):
            candidates.add(c[len("/usr"):])
    for c in sorted(candidates):
        r = subprocess.run(["dpkg-query", "-S", c], capture_output=True, text=True)
        if r.returncode == 0 and ":" in r.stdout:
            return r.stdout.split(":", 1)[0].strip()
    return None


def bundle(module: pathlib.Path, libs: pathlib.Path, licences: pathlib.Path) -> list[str]:
    """Copies every library the module and the TensorFlow Lite library (already in libs) need
    that is not a system library into libs, renames it, and re-links everything to the copies:
    the module through the run path $ORIGIN/../<libs>, the libraries through $ORIGIN. Returns
    what it bundled, for the log."""
    roots = [module, libs / TFLITE_LIBRARY]
    closure: dict[str, pathlib.Path] = {}
    for r in roots:
        closure.update(resolved_dependencies(r))
    renames: dict[str, str] = {}
    copies: list[pathlib.Path] = []
    report = []
    for soname, src in sorted(closure.items()):
        if soname in SYSTEM_LIBRARIES or soname == TFLITE_LIBRARY:
            continue
        data = src.resolve().read_bytes()
        new = mangled(soname, data)
        dst = libs / new
        dst.write_bytes(data)
        dst.chmod(0o755)
        renames[soname] = new
        copies.append(dst)
        package = debian_package(src)
        report.append(f"{soname} -> {new} ({src.resolve()}, {package or 'no Debian package'})")
        copyright_file = pathlib.Path("/usr/share/doc") / (package or "-") / "copyright"
        if package and copyright_file.is_file():
            (licences / package).mkdir(parents=True, exist_ok=True)
            shutil.copyfile(copyright_file, licences / package / "copyright")
        else:
            raise RuntimeError(f"no copyright file for bundled {soname} ({src})")
    for f in copies:
        run(["patchelf", "--set-soname", f.name, f])
    for f in [*roots, *copies]:
        changes = [a for old in needed(f) if old in renames for a in ("--replace-needed", old, renames[old])]
        if changes:
            run(["patchelf", *changes, f])
        if changes or f == module:
            # DT_RPATH rather than DT_RUNPATH (auditwheel does the same): it also applies when
            # the loader resolves the dependencies of the bundled libraries themselves.
            rpath = f"$ORIGIN/../{libs.name}" if f == module else "$ORIGIN"
            run(["patchelf", "--remove-rpath", f])
            run(["patchelf", "--force-rpath", "--set-rpath", rpath, f])
    return report


def tflite_licence(licences: pathlib.Path, tflite: pathlib.Path) -> None:
    # The C library comes as a bare binary; its notice is the one in its own headers, under the
    # Apache licence whose text Debian ships in common-licenses.
    header = (tflite / "include" / "tensorflow" / "lite" / "c" / "c_api.h").read_text(encoding="utf-8")
    notice = header.split("*/", 1)[0].lstrip("/* ").rstrip()
    apache = pathlib.Path("/usr/share/common-licenses/Apache-2.0")
    d = licences / "libtensorflowlite_c"
    d.mkdir(parents=True, exist_ok=True)
    text = notice + "\n"
    if apache.is_file():
        text += "\n" + "=" * 78 + "\n\n" + apache.read_text(encoding="utf-8")
    (d / "copyright").write_text(text, encoding="utf-8")


# ---- wheel writing ---------------------------------------------------------------------------

def record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def write_wheel(stage: pathlib.Path, wheel_directory: str) -> str:
    di = stage / dist_info()
    files = sorted(p for p in stage.rglob("*") if p.is_file())
    rows = []
    for p in files:
        rel = p.relative_to(stage).as_posix()
        data = p.read_bytes()
        rows.append(f"{rel},{record_hash(data)},{len(data)}")
    rows.append(f"{dist_info()}/RECORD,,")
    (di / "RECORD").write_text("\n".join(rows) + "\n", encoding="utf-8")
    files.append(di / "RECORD")
    # The package first and the .dist-info last, in a stable order with fixed time stamps.
    files.sort(key=lambda p: (p.relative_to(stage).parts[0] == dist_info(), p.relative_to(stage).as_posix()))
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    date_time = time.gmtime(max(stamp, 315532800))[:6]
    out = pathlib.Path(wheel_directory) / wheel_name()
    out.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for p in files:
            info = zipfile.ZipInfo(p.relative_to(stage).as_posix(), date_time)
            info.external_attr = ((0o755 if os.access(p, os.X_OK) else 0o644) | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, p.read_bytes())
    return out.name


def write_dist_info(target: pathlib.Path) -> pathlib.Path:
    di = target / dist_info()
    di.mkdir(parents=True, exist_ok=True)
    (di / "METADATA").write_text(metadata_text(), encoding="utf-8")
    (di / "WHEEL").write_text(
        f"Wheel-Version: 1.0\nGenerator: orvik_build {version()}\nRoot-Is-Purelib: false\nTag: {TAG}\n",
        encoding="utf-8")
    return di


# ---- PEP 517 hooks ---------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    write_dist_info(pathlib.Path(metadata_directory))
    return dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    built = build_module()
    stage = built.parent / "wheel-stage"
    shutil.rmtree(stage, ignore_errors=True)
    pkg = stage / NAME
    pkg.mkdir(parents=True)
    # The module is the package's __init__: `import orvik_sdk` gives the same module object
    # as in the build tree. The libraries it needs go to the sibling folder: in the package
    # folder, libtensorflowlite_c.so would be taken for a submodule (its name ends in .so).
    module = pkg / "__init__.abi3.so"
    shutil.copyfile(built / f"{NAME}.abi3.so", module)
    run(["strip", "--strip-debug", module])
    libs = stage / LIBS
    libs.mkdir()
    shutil.copyfile(built / TFLITE_LIBRARY, libs / TFLITE_LIBRARY)
    for f in (module, libs / TFLITE_LIBRARY):
        f.chmod(0o755)

    di = write_dist_info(stage)
    licences = di / "licenses"
    licences.mkdir()
    shutil.copyfile(ROOT / "LICENSE", licences / "LICENSE")
    tflite_licence(licences, tflite_dir())
    for line in bundle(module, libs, licences):
        log(f"bundled {line}")

    # The stubs are made from the staged package itself, in a fresh interpreter: they describe
    # exactly the module that ships, and importing it proves the re-linked module loads.
    log("generating the type stubs")
    run([python_for_build(), ROOT / "tools" / "stubgen" / "stubgen.py", "--path", stage,
         "--out-dir", pkg], env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    (pkg / "py.typed").write_text("", encoding="utf-8")

    name = write_wheel(stage, wheel_directory)
    log(f"wrote {pathlib.Path(wheel_directory) / name}")
    return name
