"""Cost of the binding layer, each figure as a ratio against a peer measured in the same run.

- plain call with one int: orvik_binding_test.take_u32(v) vs operator.index(v) (a C builtin)
  and vs a Python function;
- call by keywords: three(a=, b=, c=) vs a Python function taking the same keywords;
- bytes from a list of 244 ints: take_bytes(list) vs bytes(list);
- awaitable round trip: await async_value(v) vs await loop.run_in_executor(None, f, v)
  (work on another thread, delivered to the loop).
"""
import asyncio
import operator
import time
import timeit

import orvik_binding_test as bt


def per_call(stmt, number, repeat=5, **names):
    t = min(timeit.repeat(stmt, globals=names, number=number, repeat=repeat))
    return t / number


def report(name, ours, peer, peer_name):
    print(f"{name:<34} {ours * 1e9:9.1f} ns   {peer_name:<26} {peer * 1e9:9.1f} ns   ratio {ours / peer:5.2f}")


def py_echo(value):
    return value


def py_three(a, b, c):
    return (a, b, c)


async def awaitable_round_trips(n):
    loop = asyncio.get_running_loop()
    for _ in range(200):  # warm the runtime's threads and the executor
        await bt.async_value(1)
        await loop.run_in_executor(None, py_echo, 1)
    best_ours = best_peer = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for i in range(n):
            await bt.async_value(i)
        best_ours = min(best_ours, (time.perf_counter() - t0) / n)
        t0 = time.perf_counter()
        for i in range(n):
            await loop.run_in_executor(None, py_echo, i)
        best_peer = min(best_peer, (time.perf_counter() - t0) / n)
    return best_ours, best_peer


def main():
    n = 200_000
    ours = per_call("f(12345)", n, f=bt.take_u32)
    report("take_u32(v)", ours, per_call("f(12345)", n, f=operator.index), "operator.index(v)")
    report("take_u32(v)", ours, per_call("f(12345)", n, f=py_echo), "python def f(v)")
    report("three(a=, b=, c=)", per_call("f(a=1, b=2, c=3)", n, f=bt.three),
           per_call("f(a=1, b=2, c=3)", n, f=py_three), "python def f(a, b, c)")
    data = list(range(244))
    report("take_bytes(list of 244)", per_call("f(d)", n // 10, f=bt.take_bytes, d=data),
           per_call("f(d)", n // 10, f=bytes, d=data), "bytes(list of 244)")
    ours, peer = asyncio.run(awaitable_round_trips(3000))
    report("await async_value(v)", ours, peer, "await run_in_executor")


if __name__ == "__main__":
    main()
