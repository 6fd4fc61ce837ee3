"""The binding layer, through the test-only module orvik_binding_test."""
import pytest
pytest.importorskip("numpy", reason="needs numpy, installed for Debian's Python 3.11 only")
import asyncio
import gc
import logging
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from conftest import PYTHON_DIR

bt = pytest.importorskip("orvik_binding_test")


# ---------------------------------------------------------------------------------------------
# Argument extraction


class _Unit:
    pass


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: bt.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: bt.three(1), "three() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: bt.three(1, 2), "three() missing 1 required positional argument: 'c'"),
        (lambda: bt.three(1, c=3), "three() missing 1 required positional argument: 'b'"),
        (lambda: bt.three(1, 2, 3, 4), "three() takes 3 positional arguments but 4 were given"),
        (lambda: bt.take_str("a", "b"), "take_str() takes 1 positional arguments but 2 were given"),
        (lambda: bt.with_defaults("a", 1, 2, 3),
         "with_defaults() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: bt.three(1, 2, 3, d=4), "three() got an unexpected keyword argument 'd'"),
        (lambda: bt.three(1, 2, c=3, a=1), "three() got multiple values for argument 'a'"),
        (lambda: bt.take_str(value=3), "argument 'value': 'int' object cannot be converted to 'str'"),
        (lambda: bt.take_holder(None), "argument 'holder': 'None' is not an instance of 'Holder'"),
        (lambda: bt.take_holder(3), "argument 'holder': 'int' object is not an instance of 'Holder'"),
        (lambda: bt.Holder(), "Holder.__new__() missing 1 required positional argument: 'payload'"),
        (lambda: bt.Holder(1).bump(), "Holder.bump() missing 1 required positional argument: 'by'"),
        (lambda: bt.Holder(1).bump(1, 2), "Holder.bump() takes 1 positional arguments but 2 were given"),
        (lambda: bt.make_hidden(1).bump(), "Hidden.bump() missing 1 required positional argument: 'by'"),
        (lambda: bt.Holder.combine("a", c="b"), "Holder.combine() got an unexpected keyword argument 'c'"),
        (lambda: bt.async_value(), "async_value() missing 1 required positional argument: 'value'"),
        (lambda: bt.async_value(value="x"),
         "argument 'value': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_argument_errors_raise_type_error_with_exact_text(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_parameters_by_position_and_keyword_are_the_same():
    assert bt.three(1, 2, 3) == bt.three(c=3, b=2, a=1) == bt.three(1, c=3, b=2) == (1, 2, 3)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ("d", None, None)),
        ({"app_id": "x"}, ("d", "x", None)),
        ({"app_version": 7}, ("d", None, 7)),
        ({"app_id": None, "app_version": None}, ("d", None, None)),
    ],
)
def test_parameters_with_none_default_may_be_left_out(kwargs, expected):
    assert bt.with_defaults("d", **kwargs) == expected


def test_function_without_parameters_refuses_arguments():
    assert bt.nothing() is None
    with pytest.raises(TypeError):
        bt.nothing(1)


# ---------------------------------------------------------------------------------------------
# Conversions


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"\x00\x01\xff", b"\x00\x01\xff"),
        (bytearray(b"ab"), b"ab"),
        ([1, 2, 255], b"\x01\x02\xff"),
        ((0, 7), b"\x00\x07"),
        (np.array([3, 4], dtype=np.uint8), b"\x03\x04"),
        (memoryview(b"xy"), b"xy"),
        ([], b""),
    ],
)
def test_bytes_like_values_become_bytes(value, expected):
    assert bt.take_bytes(value) == expected


@pytest.mark.parametrize(
    "value, error",
    [
        ("ab", TypeError),
        ([256], OverflowError),
        ([-1], OverflowError),
        ([1.5], TypeError),
        (3, TypeError),
        (None, TypeError),
    ],
)
def test_bytes_refuses_text_and_values_outside_a_byte(value, error):
    with pytest.raises(error):
        bt.take_bytes(value)


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (False, False), (np.bool_(True), True), (np.bool_(False), False)],
)
def test_bool_accepts_true_false_and_numpy_bool(value, expected):
    assert bt.take_bool(value) is expected


@pytest.mark.parametrize("value", [1, 0, None, "True", 1.0, np.int64(1)])
def test_bool_refuses_everything_else(value):
    with pytest.raises(TypeError, match="argument 'flag'"):
        bt.take_bool(value)


@pytest.mark.parametrize(
    "fn, low, high",
    [
        (bt.take_u8, 0, 2**8 - 1),
        (bt.take_i8, -(2**7), 2**7 - 1),
        (bt.take_u16, 0, 2**16 - 1),
        (bt.take_u32, 0, 2**32 - 1),
        (bt.take_i32, -(2**31), 2**31 - 1),
        (bt.take_u64, 0, 2**64 - 1),
        (bt.take_i64, -(2**63), 2**63 - 1),
        (bt.take_usize, 0, 2**64 - 1),
    ],
)
def test_integers_keep_their_range_and_overflow_outside_it(fn, low, high):
    assert fn(low) == low
    assert fn(high) == high
    for outside in (low - 1, high + 1):
        with pytest.raises(OverflowError):
            fn(outside)


@pytest.mark.parametrize("value", [1.0, "1", None, [1]])
def test_integers_refuse_other_types(value):
    with pytest.raises(TypeError, match="argument 'value'"):
        bt.take_u32(value)


def test_integers_accept_numpy_integers():
    assert bt.take_u16(np.uint16(800)) == 800
    assert bt.take_i64(np.int64(-5)) == -5


def test_float_takes_floats_and_ints():
    assert bt.take_float(1.5) == 1.5
    assert bt.take_float(2) == 2.0
    with pytest.raises(TypeError):
        bt.take_float("1.0")


def test_lists_accept_sequences_but_not_text():
    assert bt.take_floats([1.0, 2]) == [1.0, 2.0]
    assert bt.take_floats(np.array([0.5, 1.5])) == [0.5, 1.5]
    assert bt.take_texts(("a", "b")) == ["a", "b"]
    with pytest.raises(TypeError, match="argument 'values'"):
        bt.take_texts("ab")
    with pytest.raises(TypeError, match="argument 'values'"):
        bt.take_floats(3)


def test_tuples_take_sequences_of_their_length():
    assert bt.take_pair(("a", 1.5)) == ("a", 1.5)
    assert bt.take_pair(["b", 2]) == ("b", 2.0)
    with pytest.raises(ValueError):
        bt.take_pair(("a",))
    with pytest.raises(TypeError, match="argument 'pair'"):
        bt.take_pair(("a", "b"))


def test_class_parameters_by_reference_and_by_copy():
    h = bt.Holder(None, "x")
    assert bt.take_holder(h) == "x"
    assert bt.take_holder(holder=h) == "x"
    assert bt.take_holder_copy(h) == "x!"
    with pytest.raises(TypeError, match="argument 'holder': 'str' object is not an instance of 'Holder'"):
        bt.take_holder_copy("x")


def test_objects_are_held_as_themselves():
    marker = _Unit()
    assert bt.take_object(marker) is marker


def test_ordered_dict_keeps_key_order():
    assert list(bt.ordered_dict().items()) == [("b", 2), ("a", 1), ("c", 3)]


# ---------------------------------------------------------------------------------------------
# Errors and faults


def test_plain_fault_is_a_base_exception_not_caught_as_exception():
    assert issubclass(bt.InternalFault, BaseException)
    assert not issubclass(bt.InternalFault, Exception)
    with pytest.raises(bt.InternalFault, match="^boom$"):
        try:
            bt.fault("boom")
        except Exception:  # must not catch it
            pytest.fail("the fault exception was caught as an Exception")


def test_returned_error_becomes_its_exception():
    with pytest.raises(ValueError, match="^bad value$"):
        bt.value_error("bad value")


def test_async_fault_is_an_exception():
    assert issubclass(bt.AsyncInternalFault, Exception)
    assert bt.AsyncInternalFault is not bt.InternalFault


# ---------------------------------------------------------------------------------------------
# Documentation texts


def test_functions_carry_their_text_signature_and_doc():
    assert bt.with_defaults.__text_signature__ == "(device_id, app_id=None, app_version=None)"
    assert bt.with_defaults.__doc__ == "Two optional parameters."
    assert bt.nothing.__text_signature__ == "()"
    assert bt.three.__module__ == "orvik_binding_test"
    assert bt.Holder.bump.__text_signature__ == "($self, by)"


def test_class_doc_starts_with_the_constructor_signature():
    assert bt.Holder.__text_signature__ == "(payload, label=None, count=0)"
    assert bt.Holder.__doc__ == "Holds one Python object and a label."
    assert bt.Holder.__module__ == "orvik_binding_test"


# ---------------------------------------------------------------------------------------------
# Classes


def test_constructor_getters_and_defaults():
    payload = [1]
    h = bt.Holder(payload, "lab")
    assert h.payload is payload
    assert h.label == "lab"
    assert h.count == 0
    assert bt.Holder(None, count=5).count == 5
    assert bt.Holder(None).label == "none"
    assert repr(h) == "Holder(label=lab)"


def test_getters_are_read_only_and_property_converts():
    h = bt.Holder(None)
    with pytest.raises(AttributeError):
        h.label = "x"
    with pytest.raises(AttributeError):
        h.new_attribute = 1
    h.count = 7
    assert h.count == 7
    with pytest.raises(OverflowError):
        h.count = -1
    with pytest.raises(TypeError):
        h.count = "1"
    assert h.count == 7


def test_methods_int_conversion_and_comparison():
    h = bt.Holder(None)
    assert h.bump(3) == 3
    assert h.bump(by=2) == 5
    assert h.peek() == 5
    assert int(h) == 5
    assert h == bt.Holder(None, count=5)
    assert h != bt.Holder(None, count=4)
    assert h != "text"
    with pytest.raises(TypeError):
        h < bt.Holder(None)  # noqa: B015


def test_static_method_on_class_and_instance():
    assert bt.Holder.combine("a", "b") == "ab"
    assert bt.Holder(None).combine(a="x", b="y") == "xy"


def test_borrow_conflicts_raise_borrow_errors():
    h = bt.Holder(None)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        h.mutate_calling(lambda: h.peek())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.inspect_calling(lambda: h.bump(1))
    # Both borrows were given back.
    assert h.bump(1) == 2
    assert h.inspect_calling(lambda: h.peek()) == 2


def test_holder_cycles_are_collected():
    class Marker:
        pass

    m = Marker()
    h = bt.Holder(m)
    m.holder = h
    ref = weakref.ref(m)
    del m, h
    gc.collect()
    assert ref() is None


def test_lazily_created_class_is_not_a_module_attribute():
    hidden = bt.make_hidden(3)
    assert hidden.code == 3
    assert not hasattr(bt, "Hidden")
    cls = type(hidden)
    assert cls.__name__ == "Hidden"
    assert cls.Three is cls.Three
    assert cls.Three.code == 3
    with pytest.raises(TypeError):
        cls()


def test_failed_type_creation_raises_the_fault(capfd):
    for _ in range(2):  # a later use tries again and fails the same way
        with pytest.raises(bt.InternalFault, match="^failed to create type object for `Broken`$"):
            bt.make_broken()
    assert "Error" in capfd.readouterr().err  # the interpreter's own error was printed


def test_module_functions_are_bound_to_their_module():
    assert bt.three.__self__ is bt


# ---------------------------------------------------------------------------------------------
# Awaitables


def test_awaitable_without_running_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        bt.async_value(1)
    with pytest.raises(RuntimeError):
        bt.async_nothing()


@pytest.mark.asyncio
async def test_awaitable_results():
    assert await bt.async_value(21) == 42
    assert await bt.async_nothing() == ()
    assert await bt.async_dict(3) == {"0": 0, "1": 1, "2": 4}
    assert await bt.async_texts(["a", "b"]) == ["a", "b"]
    assert await bt.Holder(None, "L").later(1) == "L"


@pytest.mark.asyncio
async def test_awaitable_returns_a_future_of_the_running_loop():
    fut = bt.async_value(1)
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await fut == 2


@pytest.mark.asyncio
async def test_awaitable_error_and_fault():
    with pytest.raises(RuntimeError, match="^nope$"):
        await bt.async_error("nope")
    with pytest.raises(bt.AsyncInternalFault) as info:
        await bt.async_fault("broken invariant")
    assert "internal fault" in str(info.value)
    assert "broken invariant" in str(info.value)


@pytest.mark.asyncio
async def test_argument_errors_of_awaitables_raise_before_any_future():
    with pytest.raises(TypeError, match="argument 'ms'"):
        bt.async_sleep("x")
    with pytest.raises(OverflowError):
        bt.async_sleep(-1)


def _collect_loop_errors(loop):
    errors = []
    loop.set_exception_handler(lambda _loop, context: errors.append(context))
    return errors


@pytest.mark.asyncio
async def test_cancelled_future_stays_cancelled_and_the_task_is_abandoned():
    errors = _collect_loop_errors(asyncio.get_running_loop())
    before = bt.sleeps_finished()
    fut = bt.async_sleep(800)  # long enough that a loaded machine still cancels it first
    await asyncio.sleep(0.02)
    fut.cancel()
    await asyncio.sleep(1.0)
    assert fut.cancelled()
    assert bt.sleeps_finished() == before  # the rest of the operation did not run
    assert errors == []


@pytest.mark.asyncio
async def test_cancelling_before_the_result_arrives_sets_nothing_later():
    errors = _collect_loop_errors(asyncio.get_running_loop())
    futures = [bt.async_value(i) for i in range(200)]
    for f in futures:
        f.cancel()
    await asyncio.sleep(0.3)
    assert all(f.cancelled() for f in futures)
    assert errors == []


@pytest.mark.asyncio
async def test_awaitables_keep_the_callers_context():
    import contextvars

    var = contextvars.ContextVar("v", default="unset")
    var.set("caller")
    seen = []
    fut = bt.async_value(1)
    fut.add_done_callback(lambda _f: seen.append(var.get()))
    await fut
    await asyncio.sleep(0)
    assert seen == ["caller"]


@pytest.mark.asyncio
async def test_many_concurrent_awaitables_resolve_to_their_own_values():
    values = await asyncio.gather(*(bt.async_value(i) for i in range(500)))
    assert values == [2 * i for i in range(500)]


# ---------------------------------------------------------------------------------------------
# Logging bridge


@pytest.mark.parametrize(
    "level, python_level",
    [("error", logging.ERROR), ("warn", logging.WARNING), ("info", logging.INFO), ("debug", logging.DEBUG)],
)
def test_records_reach_python_logging_with_name_and_level(caplog, level, python_level):
    caplog.set_level(logging.DEBUG)
    bt.log(level, "orvik_sdk::model::device", "text with 100% {braces}")
    records = [r for r in caplog.records if r.name == "orvik_sdk.model.device"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(python_level, "text with 100% {braces}")]


def test_trace_records_never_reach_python(caplog):
    caplog.set_level(1)
    bt.log("trace", "orvik_sdk::trace_test", "hidden")
    assert not [r for r in caplog.records if r.name == "orvik_sdk.trace_test"]


def test_disabled_levels_are_not_delivered(caplog):
    caplog.set_level(logging.WARNING, logger="orvik_sdk.quiet")
    bt.log("info", "orvik_sdk::quiet", "dropped")
    bt.log("error", "orvik_sdk::quiet", "kept")
    assert [r.getMessage() for r in caplog.records if r.name == "orvik_sdk.quiet"] == ["kept"]


def test_records_from_other_threads_take_the_gil(caplog):
    caplog.set_level(logging.INFO)
    bt.log_from_thread("kx_ble_core::connect", "from a worker")
    assert [r.getMessage() for r in caplog.records if r.name == "kx_ble_core.connect"] == ["from a worker"]


def test_python_called_from_another_thread(caplog):
    seen = []
    bt.call_from_thread(lambda *args: seen.append(args), "hi")
    assert seen == [("hi", b"\x01\x02", -3)]

    def failing(*_args):
        raise KeyError("gone")

    caplog.set_level(logging.ERROR)
    bt.call_from_thread(failing, "x")
    assert [r.getMessage() for r in caplog.records if r.name == "orvik_sdk.python.callbacks"] == [
        "callback error: KeyError: 'gone'"
    ]


# ---------------------------------------------------------------------------------------------
# Interpreter exit


def _run(code):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


def test_exit_while_runtime_threads_still_run_does_not_crash():
    proc = _run(
        """
        import asyncio, logging
        logging.basicConfig(level=logging.INFO)
        import orvik_binding_test as bt

        async def main():
            futures = [bt.async_sleep(ms) for ms in range(0, 60, 1)]
            futures += [bt.async_dict(50) for _ in range(50)]
            bt.spawn_log_flood("orvik_sdk::flood", 100000)
            await asyncio.sleep(0.005)
            return futures

        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("leaving")
        """
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "leaving" in proc.stdout
