"""The type stub generated from the built module (tools/stubgen) describes exactly that module:
every public name and nothing else, the same parameters, and types that hold at run time."""
import ast
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import orvik_sdk as sdk
from conftest import PYTHON_DIR, ROOT

STUBGEN = ROOT / "tools" / "stubgen" / "stubgen.py"


@pytest.fixture(scope="module")
def stub():
    out = subprocess.run([sys.executable, str(STUBGEN), "--path", str(PYTHON_DIR), "--check"],
                         capture_output=True, text=True, timeout=60)
    # --check fails when a name of the module is missing from the generator's tables (typed Any)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def tree(stub):
    return ast.parse(stub)


def top_level(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                names[t.id] = node
    return names


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_stub_has_every_public_name_of_the_module_and_nothing_else(tree):
    names = top_level(tree)
    assert public(names) == public(vars(sdk))
    assert "__version__" in names


def class_members(node):
    out = set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            out.add(item.name)
        elif isinstance(item, ast.AnnAssign):
            out.add(item.target.id)
    return out


def test_classes_have_exactly_their_members(tree, stub):
    names = top_level(tree)
    for name, cls in vars(sdk).items():
        if not isinstance(cls, type):
            continue
        node = names[name]
        runtime = {k for k in vars(cls) if not k.startswith("_")}
        spellable = {k for k in runtime if k not in ("None", "True", "False")}
        assert public(class_members(node)) == spellable, name
        for k in runtime - spellable:  # members named after keywords are told in a comment
            assert f"getattr({name}, {k!r})" in stub


@pytest.mark.parametrize("name", [n for n, v in vars(sdk).items()
                                  if callable(v) and not isinstance(v, type) and not n.startswith("_")])
def test_functions_take_the_parameters_of_the_module(tree, name):
    node = top_level(tree)[name]
    runtime = inspect.signature(getattr(sdk, name)).parameters
    args = node.args.args
    assert [a.arg for a in args] == list(runtime)
    defaults = [p.default for p in runtime.values() if p.default is not inspect.Parameter.empty]
    assert [ast.literal_eval(d) for d in node.args.defaults] == defaults


def test_result_shapes_and_callbacks(tree, stub):
    names = top_level(tree)

    def returns(fn):
        return ast.unparse(names[fn].returns)

    assert returns("get_device_info") == "asyncio.Future[_DeviceInfo | None]"
    assert returns("set_eeg_config") == "asyncio.Future[bool]"
    assert returns("connect_ble") == "asyncio.Future[tuple[()]]"
    assert returns("get_eeg_loss_stats") == "_LossStats"
    assert returns("is_scanning") == "bool"
    assert returns("set_mtu") == "None"
    assert "class _DeviceInfo(TypedDict):\n    serial_number: str" in stub
    meditation = names["set_meditation_callback"].args.args[0].annotation
    assert ast.unparse(meditation) == "Callable[[str, float, float, float], object] | None"
    start_dfu = next(n for n in names["DfuManager"].body if getattr(n, "name", "") == "start_dfu")
    assert ast.unparse(start_dfu.args.args[2].annotation) == "Callable[[DfuProgress], object] | None"
    assert ast.unparse(start_dfu.returns) == "asyncio.Future[tuple[()]]"


# The probe runs in a child process: it calls every function of the module once.
PROBE = textwrap.dedent(r'''
    import ast, asyncio, json, sys, time
    sys.path.insert(0, sys.argv[1])
    import orvik_sdk as sdk
    stub = ast.parse(open(sys.argv[2]).read())
    funcs = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    typed_dicts = {}
    for name, node in classes.items():
        if [ast.unparse(b) for b in node.bases] == ["TypedDict"]:
            total = not any(k.arg == "total" and not k.value.value for k in node.keywords)
            typed_dicts[name] = ({i.target.id: ast.unparse(i.annotation) for i in node.body}, total)

    def split(text, sep):
        parts, depth, cur = [], 0, ""
        for ch in text:
            depth += ch == "["
            depth -= ch == "]"
            cur += ch
            if depth == 0 and cur.endswith(sep):
                parts.append(cur[:-len(sep)].strip())
                cur = ""
        return parts + [cur.strip()]

    def matches(t, v):
        alts = split(t, " | ")
        if len(alts) > 1:
            return any(matches(a, v) for a in alts)
        if t == "None":
            return v is None
        if t.startswith("list["):
            return isinstance(v, list) and all(matches(t[5:-1], x) for x in v)
        if t == "tuple[()]":
            return v == ()
        if t.startswith("tuple["):
            inner = split(t[6:-1], ",")
            return isinstance(v, tuple) and len(v) == len(inner) and all(map(matches, inner, v))
        simple = {"int": int, "float": float, "bool": bool, "str": str, "bytes": bytes}
        if t in simple:
            return type(v) is simple[t]
        if t in typed_dicts:
            fields, total = typed_dicts[t]
            return (isinstance(v, dict) and set(v) <= set(fields) and (not total or set(v) == set(fields))
                    and all(matches(fields[k], x) for k, x in v.items()))
        return type(v).__name__ == t.lstrip("_")

    SAMPLES = {"str": "stub-probe", "bool": False, "int": 0, "float": 0.0, "list[str]": [], "Sequence[str]": [],
               "_Bytes": b"", "Sequence[float]": [], "DfuConfig": sdk.DfuConfig()}

    def sample(annotation):
        text = ast.unparse(annotation)
        if text.endswith("| None"):
            return None
        if text.startswith("Callable["):
            return lambda *args: None
        return SAMPLES[text]

    def args_of(node):
        return [sample(a.annotation) for a in node.args.args]

    report = {"awaitable_mismatch": [], "result_mismatch": [], "attribute_mismatch": [], "awaited": 0}
    # Operations of the BLE central are only called (their futures checked), not awaited.
    BLE = {"initialize_central_adapter", "start_scan_with_uuids", "stop_scan", "connect_ble", "disconnect_ble",
           "ble_write_value", "setup_device"}

    async def calls():
        sdk.set_write_callback(lambda device_id, frame: None)  # nothing leaves the process
        for name, node in funcs.items():
            returns = ast.unparse(node.returns)
            typed_future = returns.startswith("asyncio.Future")
            try:
                result = getattr(sdk, name)(*args_of(node))
            except Exception as e:
                result = e
            is_future = isinstance(result, asyncio.Future)
            if is_future:
                result.cancel()
            if is_future != typed_future:
                report["awaitable_mismatch"].append(f"{name}: {result!r}")
            elif not typed_future and not isinstance(result, Exception) and not matches(returns, result):
                report["result_mismatch"].append(f"{name}: {returns} but {result!r}")
        m = sdk.DfuManager("stub-probe", sdk.DfuConfig())
        f = m.start_dfu("/nonexistent", None)
        if not isinstance(f, asyncio.Future):
            report["awaitable_mismatch"].append("DfuManager.start_dfu")
        else:
            f.cancel()
        await asyncio.sleep(0.05)

        # Every device command once more, answered by the mock headset (or timing out): what
        # each future resolves to has the stub's result shape.
        sdk.setup_mock_transport()
        names = [n for n, node in funcs.items() if ast.unparse(node.returns).startswith("asyncio.Future")
                 and n not in BLE]
        futures = [getattr(sdk, n)(*args_of(funcs[n])) for n in names]
        results = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 15)
        for n, r in zip(names, results):
            inner = ast.unparse(funcs[n].returns)[len("asyncio.Future["):-1]
            if not matches(inner, r):
                report["result_mismatch"].append(f"{n}: {inner} but {r!r}")
            report["awaited"] += 1

    asyncio.run(calls())

    # Attribute types, from live objects of every record class.
    box = {}
    sdk.set_eeg_data_callback(lambda d, e: box.setdefault("EEGData", e))
    sdk.set_imu_data_callback(lambda d, e: box.setdefault("IMUData", e))
    sdk.set_ppg_data_callback(lambda d, e: box.setdefault("PPGData", e))
    sdk.create_callback_transport("stub-records", lambda d, b: None)
    sdk.feed_received_data("stub-records", sdk.create_mock_eeg_data(0, 256))
    sdk.feed_received_data("stub-records", sdk.create_mock_imu_data(0, 100))
    sdk.feed_received_data("stub-records", sdk.create_mock_ppg_data(0, 1))
    for _ in range(250):
        if len(box) == 3:
            break
        time.sleep(0.02)
    box["IMUSample"] = box["IMUData"].acc_samples[0]
    box["KeyConfig"] = sdk.KeyConfig()
    box["DfuConfig"] = sdk.DfuConfig()
    box["_ChannelStatus"] = box["EEGData"].channel_status[0]
    for enum in ("ImuSr", "EegFt", "AncMode"):
        box[enum] = getattr(sdk, enum)(1)

    for cls_name, obj in box.items():
        for node in classes[cls_name].body:
            if isinstance(node, ast.FunctionDef) and node.decorator_list and \
                    ast.unparse(node.decorator_list[0]) == "property":
                value = getattr(obj, node.name)
                if not matches(ast.unparse(node.returns), value):
                    report["attribute_mismatch"].append(f"{cls_name}.{node.name}: {ast.unparse(node.returns)} "
                                                        f"but {type(value).__name__}")
        report.setdefault("checked", []).append(cls_name)

    # Which attributes take an assignment: exactly those the stub gives a setter.
    report["writable"] = {}
    report["writable_mismatch"] = []
    for cls_name, obj in box.items():
        setters = {n.name for n in classes[cls_name].body if isinstance(n, ast.FunctionDef)
                   and any(ast.unparse(d) == f"{n.name}.setter" for d in n.decorator_list)}
        writable = set()
        for attr, descr in vars(type(obj)).items():
            if attr.startswith("__") or type(descr).__name__ != "getset_descriptor":
                continue
            try:
                setattr(obj, attr, getattr(obj, attr))
            except AttributeError:
                continue
            writable.add(attr)
        if writable:
            report["writable"][cls_name] = sorted(writable)
        if setters != writable:
            report["writable_mismatch"].append(f"{cls_name}: stub {sorted(setters)}, runtime {sorted(writable)}")
    print(json.dumps(report))
''')


@pytest.fixture(scope="module")
def probe_report(stub, tmp_path_factory):
    path = tmp_path_factory.mktemp("probe") / "orvik_sdk.pyi"
    path.write_text(stub)
    out = subprocess.run([sys.executable, "-c", PROBE, str(PYTHON_DIR), str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_stub_types_hold_for_the_running_module(probe_report):
    report = probe_report
    # exactly the functions typed as futures return one (the 42 awaitables)
    assert report["awaitable_mismatch"] == []
    # plain results, resolved futures (mock headset answers or time-outs) and attribute values
    assert report["result_mismatch"] == []
    assert report["awaited"] == 35
    assert report["attribute_mismatch"] == []
    assert len(report["checked"]) == 10


def test_stub_marks_exactly_the_attributes_that_take_an_assignment(probe_report):
    assert probe_report["writable_mismatch"] == []
    assert probe_report["writable"] == {"KeyConfig": ["double_tap", "single_tap", "slide_mode", "triple_tap"]}


@pytest.fixture(scope="module")
def stub_package(tmp_path_factory):
    """Both stubs of the package, as the wheel ships them, in a folder of their own."""
    root = tmp_path_factory.mktemp("stubs")
    (root / "orvik_sdk").mkdir()
    out = subprocess.run([sys.executable, str(STUBGEN), "--path", str(PYTHON_DIR), "--out-dir",
                          str(root / "orvik_sdk"), "--check"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return root


# Calls the module takes; each must also pass mypy --strict against the stubs.
USES = {
    "key_config_attributes_are_assigned": """
        k = orvik_sdk.KeyConfig()
        k.single_tap = 2
        k.double_tap = k.triple_tap = k.slide_mode = 1
        assert (k.single_tap, k.double_tap) == (2, 1)
    """,
    "scan_filter_given_as_a_tuple": """
        async def scan() -> None:
            f = orvik_sdk.start_scan_with_uuids((orvik_sdk.ORVIK_SERVICE_UUID,))
            f.cancel()
        asyncio.run(scan())
    """,
    "write_callback_set_to_none": """
        orvik_sdk.set_write_callback(None)
    """,
    "simulated_radio_controls": """
        import orvik_sdk._sim as sim
        sim.use_simulator()
        sim.reset()
        sim.add_peripheral("0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b", None, (orvik_sdk.ORVIK_SERVICE_UUID,), -40)
        assert sim.writes("0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b") == []
        n: int = sim.scan_stop_count()
        running: bool = sim.scan_running()
    """,
}


@pytest.mark.parametrize("name", sorted(USES))
def test_what_the_module_takes_passes_mypy_strict(stub_package, tmp_path, name):
    program = tmp_path / f"{name}.py"
    program.write_text("import asyncio\n\nimport orvik_sdk\n" + textwrap.dedent(USES[name]))
    ran = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    assert ran.returncode == 0, ran.stderr
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
                             capture_output=True, text=True, timeout=300, cwd=tmp_path,
                             env={**os.environ, "MYPYPATH": str(stub_package)})
    assert checked.returncode == 0, checked.stdout + checked.stderr
