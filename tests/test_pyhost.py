"""The coroutine bridge and class builder shared by every C++ module."""

import asyncio
import gc
import inspect
import sys
import weakref

import pytest

check = pytest.importorskip(
    "zerith._pyhost_check", reason="built only with -DZERITH_BRIDGE_TESTS=ON (see README)"
)


class Park:
    """An awaitable that yields once to whoever drives it, then returns."""

    def __await__(self):
        yield "parked"
        return "resumed"


async def value_after(value, delay=0):
    await asyncio.sleep(delay)
    return value


def test_bridge_objects_are_coroutines_for_asyncio():
    coro = check.await_all([])
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) == []


@pytest.mark.asyncio
async def test_awaits_coroutines_futures_and_executor_results():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, "future")
    results = await check.await_all(
        [value_after("coro", 0.01), fut, loop.run_in_executor(None, lambda: ("tuple", 1)),
         asyncio.sleep(0, result=None)]
    )
    assert results == ["coro", "future", ("tuple", 1), None]


@pytest.mark.asyncio
async def test_gather_and_create_task_take_bridge_coroutines():
    task = asyncio.create_task(check.await_all([value_after(1, 0.01)]))
    results = await asyncio.gather(task, check.await_all([value_after(2)]))
    assert results == [[1], [2]]


@pytest.mark.asyncio
async def test_python_errors_pass_through_unchanged():
    class Boom(Exception):
        pass

    async def boom():
        raise Boom("x")

    with pytest.raises(Boom, match="x"):
        await check.await_all([boom()])
    assert await check.catch_error(boom()) == "Boom"
    with pytest.raises(ValueError, match="bad"):
        await check.raise_value_error("bad")
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await check.await_all([42])


@pytest.mark.asyncio
async def test_cancel_midway_runs_clean_up_and_frees_the_frame():
    class Token:
        pass

    exited = []
    token = Token()
    ref = weakref.ref(token)
    started = asyncio.Event()

    async def wait_forever(tok):
        started.set()
        await asyncio.sleep(3600)

    task = asyncio.create_task(check.await_all([wait_forever(token)], lambda: exited.append(True)))
    del token
    await started.wait()
    task.cancel()
    await asyncio.wait([task])
    assert task.cancelled()
    assert exited == [True]
    del task
    gc.collect()
    assert ref() is None


def test_throw_and_close_reach_the_frame():
    exited = []

    async def inner():
        return await Park()

    coro = check.await_all([inner()], lambda: exited.append("closed"))
    assert coro.send(None) == "parked"
    coro.close()
    assert exited == ["closed"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = check.await_all([inner()], lambda: exited.append("thrown"))
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert exited == ["closed", "thrown"]

    coro = check.catch_error(inner())
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "KeyError"

    coro = check.await_all([Park(), Park()])
    assert coro.send(None) == "parked"
    assert coro.send(None) == "parked"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ["resumed", "resumed"]


def test_dropping_an_unstarted_or_parked_coroutine_cleans_up():
    exited = []
    park = Park()
    ref = weakref.ref(park)
    # Never started: no body ran, so nothing to clean up, but the arguments go.
    check.await_all([park], lambda: exited.append("unstarted"))
    del park
    assert ref() is None
    coro = check.await_all([Park()], lambda: exited.append("parked"))
    assert coro.send(None) == "parked"
    del coro
    gc.collect()
    assert exited == ["parked"]


@pytest.mark.asyncio
async def test_coroutine_methods_test_as_coroutine_functions():
    doubler = check.Doubler()
    for fn in (check.Doubler.double, doubler.double):
        assert asyncio.iscoroutinefunction(fn)
        if sys.version_info >= (3, 12):
            assert inspect.iscoroutinefunction(fn)
    assert await doubler.double(value_after(21)) == 42
    assert doubler.last == 21
    assert check.Doubler.double.__qualname__ == "Doubler.double"
    assert check.Doubler.__module__ == "zerith._pyhost_check"
    assert check.Doubler.__doc__ == "Doubles what it awaits."
