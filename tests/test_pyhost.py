"""The coroutine bridge and class builder shared by every C++ module."""

import asyncio
import gc
import inspect
import json
import os
import subprocess
import sys
import textwrap
import types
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
    with pytest.warns(RuntimeWarning, match="never awaited"):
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


def test_generator_based_coroutines_are_awaited():
    @types.coroutine
    def legacy():
        value = yield "legacy"
        return value

    coro = check.await_all([legacy()])
    assert coro.send(None) == "legacy"
    with pytest.raises(StopIteration) as stop:
        coro.send(7)
    assert stop.value.value == [7]


@pytest.mark.asyncio
async def test_a_finished_coroutine_frees_its_frame_at_once():
    doubler = check.Doubler()
    ref = weakref.ref(doubler)
    coro = doubler.double(value_after(1))
    del doubler
    assert await coro == 2
    gc.collect()
    assert ref() is None, "the finished frame still holds its arguments"


class Manager:
    """Records how an async context manager is entered and left."""

    def __init__(self, suppress=False):
        self.events = []
        self.suppress = suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", exc_type, exc))
        return self.suppress


@pytest.mark.asyncio
async def test_async_with_enters_and_leaves_like_the_statement():
    manager = Manager()
    assert await check.with_manager(manager, value_after(3)) == ("value", 3)
    assert manager.events == ["enter", ("exit", None, None)]

    error = KeyError("k")

    async def fail():
        raise error

    manager = Manager()
    with pytest.raises(KeyError) as raised:
        await check.with_manager(manager, fail())
    assert raised.value is error
    assert manager.events == ["enter", ("exit", KeyError, error)]

    manager = Manager(suppress=True)
    assert await check.with_manager(manager, fail()) is None
    assert manager.events[-1] == ("exit", KeyError, error)


@pytest.mark.asyncio
async def test_async_with_exits_on_cancellation():
    manager = Manager()
    task = asyncio.create_task(check.with_manager(manager, asyncio.sleep(3600)))
    while manager.events != ["enter"]:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert manager.events[-1][:2] == ("exit", asyncio.CancelledError)


@pytest.mark.asyncio
async def test_async_for_collects_until_exhausted_and_passes_errors():
    async def numbers(fail_at=None):
        for i in range(3):
            await asyncio.sleep(0)
            if i == fail_at:
                raise ValueError(i)
            yield i

    assert await check.collect(numbers()) == [0, 1, 2]
    with pytest.raises(ValueError):
        await check.collect(numbers(fail_at=2))


def pool_is_shut_down(pool):
    try:
        pool.submit(int).result()
    except RuntimeError:
        return True
    return False


@pytest.mark.asyncio
async def test_executor_scope_shuts_down_on_return_and_error():
    import concurrent.futures

    pool = concurrent.futures.ThreadPoolExecutor()
    assert await check.run_in_pool(pool, lambda: "done") == "done"
    assert pool_is_shut_down(pool)

    def boom():
        raise OSError("disk")

    pool = concurrent.futures.ThreadPoolExecutor()
    with pytest.raises(OSError, match="disk"):
        await check.run_in_pool(pool, boom)
    assert pool_is_shut_down(pool)


@pytest.mark.asyncio
async def test_executor_scope_shuts_down_on_cancel_throw_and_close():
    import concurrent.futures

    # Cancelled while awaiting something after the executor's result.
    pool = concurrent.futures.ThreadPoolExecutor()
    task = asyncio.create_task(check.run_in_pool(pool, lambda: 1, asyncio.sleep(3600)))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert pool_is_shut_down(pool)

    for finish in ("throw", "close"):
        pool = concurrent.futures.ThreadPoolExecutor()
        coro = check.run_in_pool(pool, lambda: 1)
        coro.send(None)  # parked on the executor's future
        if finish == "throw":
            with pytest.raises(LookupError):
                coro.throw(LookupError())
        else:
            coro.close()
        assert pool_is_shut_down(pool), finish


@pytest.mark.asyncio
async def test_a_turn_is_waited_for_and_let_go_of_however_the_coroutine_leaves():
    async def value(v):
        return v

    async def fail():
        raise OSError("disk")

    assert await check.in_turn(None, value(1)) == 1
    lock = asyncio.Lock()
    assert await check.in_turn(lock, value(2)) == 2 and not lock.locked()
    with pytest.raises(OSError, match="disk"):
        await check.in_turn(lock, fail())
    assert not lock.locked()

    # Waits while another holds the turn; cancelled while waiting, it takes no turn.
    await lock.acquire()
    waiting = asyncio.create_task(check.in_turn(lock, asyncio.get_running_loop().create_future()))
    while not lock._waiters:
        await asyncio.sleep(0)
    assert not waiting.done()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    lock.release()
    assert not lock.locked()

    # Cancelled while holding it, or its frame closed: let go of.
    holding = asyncio.create_task(check.in_turn(lock, asyncio.sleep(3600)))
    while not lock.locked():
        await asyncio.sleep(0)
    holding.cancel()
    with pytest.raises(asyncio.CancelledError):
        await holding
    assert not lock.locked()
    coro = check.in_turn(lock, asyncio.sleep(3600))
    coro.send(None)
    assert lock.locked()
    coro.close()
    assert not lock.locked()


# --- behaving as the interpreter's own coroutines -------------------------------------------------


class Steps:
    """An awaited iterator (no generator) that yields `yields` times, then returns "done".

    `on_step(self)` runs at every step, while the coroutine that awaits it is running.
    """

    def __init__(self, yields=1, on_step=None):
        self.left = yields
        self.on_step = on_step

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        if self.on_step:
            self.on_step(self)
        if self.left:
            self.left -= 1
            return "parked"
        raise StopIteration("done")


class LookupRunsPython(Steps):
    """Has no throw(); asking for one runs Python code first."""

    def __getattr__(self, name):
        self.asked = name
        raise AttributeError(name)


class ThrowFromLookup(Steps):
    """Its throw() is made by __getattr__, as a proxy would make it."""

    def __getattr__(self, name):
        if name != "throw":
            raise AttributeError(name)

        def throw(error):
            raise error

        return throw


@pytest.mark.asyncio
async def test_async_with_exits_on_errors_without_traceback():
    # Raised from C++: no Python frame ever saw it.
    manager = Manager()
    with pytest.raises(ValueError, match="from C"):
        await check.with_manager(manager, check.raise_value_error("from C"))
    assert manager.events[-1][:2] == ("exit", ValueError)

    # Cancelled while the body awaits a bare future: the task's CancelledError has none either.
    manager = Manager()
    future = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(check.with_manager(manager, future))
    while manager.events != ["enter"]:
        await asyncio.sleep(0)
    task.cancel()
    await asyncio.wait([task])
    assert task.cancelled()
    assert manager.events[-1][:2] == ("exit", asyncio.CancelledError)


@pytest.mark.parametrize("iterator", [Steps, LookupRunsPython, ThrowFromLookup])
def test_throw_reaches_the_frame_through_any_awaited_iterator(iterator):
    awaited = iterator(yields=5)
    coro = check.catch_error(awaited)
    assert coro.send(None) == "parked"
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "KeyError"
    if iterator is LookupRunsPython:
        assert awaited.asked == "throw"


@pytest.mark.asyncio
@pytest.mark.parametrize("iterator", [Steps, LookupRunsPython])
async def test_cancel_reaches_the_frame_through_an_iterator_without_throw(iterator):
    task = asyncio.create_task(check.catch_error(iterator(yields=10**6)))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "CancelledError"


@pytest.mark.asyncio
async def test_stop_iteration_leaving_a_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
        await check.raise_stop_iteration(asyncio.sleep(0))
    assert isinstance(raised.value.__cause__, StopIteration)
    # A task ends with it instead of taking it for a return.
    task = asyncio.create_task(check.raise_stop_iteration(asyncio.sleep(0)))
    await asyncio.wait([task], timeout=60)
    assert task.done() and isinstance(task.exception(), RuntimeError)


def reenter(call, coro):
    """Calls send/throw/close on `coro`; gives what it raised."""
    try:
        if call == "send":
            coro.send(None)
        elif call == "throw":
            coro.throw(KeyError("k"))
        else:
            coro.close()
    except BaseException as error:  # noqa: B036 - whatever it is, it is the answer
        return error
    return None


@pytest.mark.parametrize("from_thread", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("call", ["send", "throw", "close"])
def test_a_running_coroutine_refuses_to_be_entered_again(call, from_thread):
    import threading

    seen = []

    def on_step(awaited):
        if awaited.left:
            return  # the first step parks
        assert coro.cr_running
        if from_thread:
            worker = threading.Thread(target=lambda: seen.append(reenter(call, coro)))
            worker.start()
            worker.join()
        else:
            seen.append(reenter(call, coro))

    coro = check.await_all([Steps(on_step=on_step)])
    assert coro.send(None) == "parked"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ["done"]
    assert len(seen) == 1 and isinstance(seen[0], ValueError)
    assert str(seen[0]) == "coroutine already executing"


@pytest.mark.parametrize("started", [False, True])
def test_a_coroutine_stored_on_its_own_object_is_collected(started):
    doubler = check.Doubler()
    ref = weakref.ref(doubler)
    doubler.pending = doubler.double(Park())
    if started:
        assert doubler.pending.send(None) == "parked"
        del doubler
        gc.collect()
    else:
        del doubler
        with pytest.warns(RuntimeWarning, match="never awaited"):
            gc.collect()
    assert ref() is None


def test_a_coroutine_never_awaited_warns_as_python_does():
    doubler = check.Doubler()
    with pytest.warns(RuntimeWarning, match="^coroutine 'Doubler.double' was never awaited$"):
        doubler.double(Park())
        gc.collect()
    # Closed, or run to its end: nothing to say.
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        doubler.double(Park()).close()
        asyncio.run(doubler.double(value_after(1)))
        gc.collect()


def closed(coro):
    coro.close()
    return coro


@pytest.mark.parametrize("made", [
    lambda: type(closed(check.chain(0))),
    lambda: type(check.Doubler.double),
], ids=["coroutine", "coroutine function"])
def test_bridge_types_cannot_be_made_from_python(made):
    bridge_type = made()
    with pytest.raises(TypeError, match="cannot create"):
        bridge_type()
    with pytest.raises(TypeError):
        bridge_type.__new__(bridge_type)


def test_long_chains_of_coroutines_raise_recursion_error():
    assert asyncio.run(check.chain(100)) == 100
    with pytest.raises(RecursionError):
        asyncio.run(check.chain(sys.getrecursionlimit() * 100))
    # Every level was left again.
    assert asyncio.run(check.chain(100)) == 100


async def python_awaiter(coro):
    return await coro


async def python_coroutine(gate):
    await gate.wait()
    return "python"


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited, second", [
    ("bridge", "python"), ("bridge", "bridge"), ("python", "bridge"),
])
async def test_a_coroutine_has_one_awaiter(awaited, second):
    gate = asyncio.Event()
    coro = check.await_all([gate.wait()]) if awaited == "bridge" else python_coroutine(gate)
    first = asyncio.create_task(python_awaiter(coro))
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        if second == "python":
            await python_awaiter(coro)
        else:
            await check.await_all([coro])
    gate.set()
    assert await first == ([True] if awaited == "bridge" else "python")


@pytest.mark.asyncio
async def test_cancelling_an_executor_scope_leaves_its_job_to_finish_in_the_background():
    import concurrent.futures
    import threading

    started, release = threading.Event(), threading.Event()
    finished = []

    def job():
        started.set()
        release.wait(10)
        finished.append(True)

    loop = asyncio.get_running_loop()
    pool = concurrent.futures.ThreadPoolExecutor()
    task = asyncio.create_task(check.run_in_pool(pool, job))
    await loop.run_in_executor(None, started.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The loop was not held until the job ended; the pool takes no new work.
    assert finished == []
    assert pool_is_shut_down(pool)
    release.set()
    await loop.run_in_executor(None, pool.shutdown)
    assert finished == [True]


def test_inspect_follows_a_bridge_coroutine_through_its_life():
    seen = []
    doubler = check.Doubler()
    awaited = Steps(on_step=lambda it: seen.append(
        (inspect.getcoroutinestate(coro), coro.cr_await is it, coro.cr_suspended)))
    awaited.__mul__ = None  # the result is doubled: "done" * 2
    coro = doubler.double(awaited)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert coro.cr_await is None and coro.cr_frame is not None
    assert coro.cr_code.co_name == "double"
    assert coro.cr_code.co_filename == "zerith._pyhost_check"
    assert coro.send(None) == "parked"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert coro.cr_await is awaited and coro.cr_suspended
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "donedone"
    assert seen == [(inspect.CORO_RUNNING, True, False)] * 2
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None and coro.cr_await is None


@pytest.mark.asyncio
async def test_tasks_show_and_walk_bridge_coroutines():
    import io

    gate = asyncio.Event()
    task = asyncio.create_task(check.Doubler().double(gate.wait()))
    await asyncio.sleep(0)
    assert "Doubler.double()" in repr(task)
    assert len(task.get_stack()) == 1
    out = io.StringIO()
    task.print_stack(file=out)
    assert "zerith._pyhost_check" in out.getvalue()
    gate.set()
    assert await task == 2


def test_close_gives_what_the_coroutine_returned_from_python_3_13():
    coro = check.catch_error(Park())
    coro.send(None)
    assert coro.close() == ("GeneratorExit" if sys.version_info >= (3, 13) else None)


def test_throw_into_a_finished_coroutine_is_refused():
    coro = check.await_all([])
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.throw(KeyError("k"))
    assert coro.close() is None


class CannotBeMade(Exception):
    def __init__(self, *args):
        raise OSError("no instance")


@pytest.mark.parametrize("args, error", [
    ((ValueError, "x", "not a traceback"), TypeError),
    ((ValueError("x"), "separate value"), TypeError),
    ((CannotBeMade, "x"), OSError),
    ((42,), TypeError),
])
def test_throw_arguments_that_make_no_exception_leave_the_coroutine_usable(args, error):
    coro = check.await_all([Park()])
    coro.send(None)
    with pytest.raises(error):
        coro.throw(*args)
    assert coro.cr_suspended and not coro.cr_running
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ["resumed"]


def test_a_list_of_awaitables_may_change_while_the_coroutine_waits():
    awaitables = [Park(), Park(), Park()]
    coro = check.await_all(awaitables)
    coro.send(None)
    awaitables.clear()
    gc.collect()
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ["resumed"]


def test_classes_built_in_cpp_have_initialisers():
    class Subclass(check.Counter):
        def __init__(self):
            super().__init__(start=2)

    assert check.Counter().value == 0
    assert check.Counter(5).value == 5
    assert Subclass().value == 2
    assert check.Counter.__init__.__qualname__ == "Counter.__init__"
    assert check.Counter.__init__.__doc__ == "Starts counting at `start`."
    with pytest.raises(TypeError):
        check.Counter(1, 2)


@pytest.mark.parametrize(
    "path, inside",
    [
        ("logs/TaskLog.main", True),
        ("TaskLog.main", True),
        ("logs/../TaskLog.main", True),
        ("../outside.log", False),
        ("logs/../../outside.log", False),
        ("/etc/passwd", False),
        (".", False),
        ("link-out/secret.log", False),
        ("link-in/TaskLog.main", True),
    ],
)
def test_path_inside_refuses_what_leaves_the_directory(tmp_path, path, inside):
    root = tmp_path / "root"
    (root / "logs").mkdir(parents=True)
    (root / "logs" / "TaskLog.main").write_text("x")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "secret.log").write_text("s")
    (root / "link-out").symlink_to(tmp_path / "elsewhere")
    (root / "link-in").symlink_to(root / "logs")
    full = path if path.startswith("/") else str(root / path)
    assert check.path_inside(str(root), full) is inside


class Recording:
    """Records which of its own methods a caller used."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def get(self, key, fallback=None):
        self.calls.append("get")
        return self.data.get(key, fallback)

    def __getitem__(self, key):
        self.calls.append("__getitem__")
        return self.data[key]

    def __setitem__(self, key, value):
        self.calls.append("__setitem__")
        self.data[key] = value

    def __contains__(self, key):
        self.calls.append("__contains__")
        return key in self.data

    def pop(self, key, fallback):
        self.calls.append("pop")
        return self.data.pop(key, fallback)

    def append(self, value):
        self.calls.append("append")
        self.data.append(value)

    def extend(self, items):
        self.calls.append("extend")
        self.data.extend(items)


class RecordingDict(Recording, dict):
    """A dict subclass: its own methods count, not the dict's."""


@pytest.mark.parametrize("kind", [Recording, RecordingDict])
@pytest.mark.parametrize(
    "operation, expected, calls",
    [
        (lambda m: check.get(m, "a"), 1, ["get"]),
        (lambda m: check.get(m, "z"), None, ["get"]),
        (lambda m: check.get_or(m, "z", "fallback"), "fallback", ["get"]),
        (lambda m: check.item(m, "a"), 1, ["__getitem__"]),
        (lambda m: check.has(m, "a"), True, ["__contains__"]),
        (lambda m: check.has(m, "z"), False, ["__contains__"]),
        (lambda m: check.pop(m, "a", "fallback"), 1, ["pop"]),
        (lambda m: check.pop(m, "z", "fallback"), "fallback", ["pop"]),
        (lambda m: check.put(m, "b", 2), None, ["__setitem__"]),
    ],
)
def test_mapping_operations_ask_other_mappings_through_their_own_methods(
    kind, operation, expected, calls
):
    mapping = kind({"a": 1})
    assert operation(mapping) == expected
    assert mapping.calls == calls


@pytest.mark.parametrize(
    "operation, expected, after",
    [
        (lambda d: check.get(d, "a"), 1, {"a": 1}),
        (lambda d: check.get_or(d, "z", 0), 0, {"a": 1}),
        (lambda d: check.item(d, "a"), 1, {"a": 1}),
        (lambda d: check.has(d, "a"), True, {"a": 1}),
        (lambda d: check.pop(d, "a", None), 1, {}),
        (lambda d: check.pop(d, "z", "fallback"), "fallback", {"a": 1}),
        (lambda d: check.put(d, "b", 2), None, {"a": 1, "b": 2}),
    ],
)
def test_mapping_operations_on_plain_dicts(operation, expected, after):
    data = {"a": 1}
    assert operation(data) == expected
    assert data == after


@pytest.mark.parametrize("key", ["missing", (1, 2), ()])
def test_item_raises_key_error_of_the_key_itself(key):
    with pytest.raises(KeyError) as caught:
        check.item({}, key)
    assert caught.value.args == (key,)


@pytest.mark.parametrize(
    "operation", [check.get, check.item, check.has, lambda d, k: check.pop(d, k, None)]
)
def test_plain_dict_lookups_pass_on_what_the_key_raises(operation):
    with pytest.raises(TypeError, match="unhashable"):
        operation({"a": 1}, ["unhashable"])


def test_list_operations_on_lists_and_other_sequences():
    items = [1]
    check.append(items, 2)
    check.extend(items, (n for n in (3, 4)))
    assert items == [1, 2, 3, 4]
    other = Recording([])
    check.append(other, 1)
    check.extend(other, [2])
    assert other.data == [1, 2] and other.calls == ["append", "extend"]
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        check.extend([], 5)


def test_for_each_walks_like_a_for_statement():
    assert check.for_each((n for n in range(3)), lambda n: n * 2) == [0, 2, 4]
    growing = [1]

    def grow(n):
        if n < 3:
            growing.append(n + 1)
        return n

    assert check.for_each(growing, grow) == [1, 2, 3]
    # Each entry stays alive while it is worked on, even once the list lets it go.
    emptied = [object()]
    seen = check.for_each(emptied, lambda entry: (emptied.clear(), type(entry).__name__)[1])
    assert seen == ["object"]


@pytest.mark.parametrize(
    "raised, dropped_by, dropped",
    [
        (ValueError, Exception, True),
        (OSError, OSError, True),
        (ValueError, OSError, False),
        (KeyboardInterrupt, Exception, False),
        (None, Exception, None),
    ],
)
def test_ignoring_errors_drops_only_the_type_named(raised, dropped_by, dropped):
    def step():
        if raised is not None:
            raise raised("step")

    if dropped is False:
        with pytest.raises(raised):
            check.ignoring(step, dropped_by)
    else:
        assert check.ignoring(step, dropped_by) is (dropped is None)


def test_recursion_guard_counts_against_the_interpreter_limit():
    assert check.nested(5, lambda: "deep enough") == "deep enough"
    limit = sys.getrecursionlimit()
    with pytest.raises(RecursionError, match="in a nested check"):
        check.nested(limit + 10, lambda: None)
    # Every level was left again: the same depth still works afterwards.
    assert check.nested(5, lambda: "again") == "again"


def in_thread(fn, stack_size):
    """fn() on a thread with a stack of `stack_size` bytes; what it returned or raised."""
    import threading

    outcome = []

    def run():
        try:
            outcome.append(fn())
        except BaseException as error:  # noqa: B036 - handed back to the test
            outcome.append(error)

    previous = threading.stack_size(stack_size)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    return outcome[0]


@pytest.mark.parametrize("stack_size", [None, 1 << 20], ids=["main thread", "1 MiB thread"])
def test_recursion_guard_stops_before_the_c_stack_runs_out(stack_size):
    # Levels as large as a tree walk's under AddressSanitizer, and a limit that
    # allows far more of them than the stack holds.
    def deep():
        with pytest.raises(RecursionError, match="in a nested check"):
            check.nested(10**6, lambda: None, level_bytes=16 * 1024)
        return check.nested(5, lambda: "still fine", level_bytes=16 * 1024)

    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(10**7)
    try:
        outcome = deep() if stack_size is None else in_thread(deep, stack_size)
    finally:
        sys.setrecursionlimit(previous)
    assert outcome == "still fine"


def test_truth_and_text_as_python_gives_them():
    class Loud(str):
        def __str__(self):
            return "own text"

    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")

    assert [check.truthy(v) for v in (0, 1, "", "x", [], None)] == [
        False, True, False, True, False, False
    ]
    with pytest.raises(ValueError, match="no truth"):
        check.truthy(NoTruth())
    text = check.as_str(Loud("shown"))
    assert text == "own text" and type(text) is str


def test_names_attributes_and_globals():
    made = "".join(["zerith", "_name"])
    assert check.interned(made) is sys.intern(made)

    class Node:
        present = None

        @property
        def broken(self):
            raise ValueError("broken")

    assert check.optional_attr(Node(), "present") == (True, None)
    assert check.optional_attr(Node(), "absent") == (False, None)
    with pytest.raises(ValueError, match="broken"):
        check.optional_attr(Node(), "broken")

    assert check.global_or_builtin("open") == "the module's own open"
    assert check.global_or_builtin("len") is len
    assert check.builtin("open") is open
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        check.global_or_builtin("nowhere")


# --- lines: character cuts and the bounded line reader ----------------------------------------


def characters(data):
    """The characters of UTF-8 bytes as the strict decoder takes them, each as its bytes: a
    well-formed sequence, or a byte of its own."""
    return [c.encode("utf-8", "surrogateescape") for c in data.decode("utf-8", "surrogateescape")]


def reference_cut(data, most):
    used = 0
    for character in characters(data):
        if used + len(character) > most:
            break
        used += len(character)
    return used


CUT_TEXTS = [
    b"plain ascii",
    "é€😀".encode() * 3,
    b"\xff\xfe" + "ab€".encode() + b"\xe2\x82" + b"x",    # bytes that are no characters, a sequence cut short
    b"\xed\xa0\x80" + "€".encode(),                         # a surrogate's bytes: three characters
    b"\xf4\x90\x80\x80" + "😀".encode(),                   # past U+10FFFF: four
    b"\xc0\xaf" + "é".encode() + b"\x80\x80",             # an overlong form, lone continuations
]


@pytest.mark.parametrize("data", CUT_TEXTS)
def test_a_cut_never_splits_a_character_and_counts_other_bytes_as_one(data):
    for most in range(len(data) + 2):
        assert check.utf8_cut(data, most) == reference_cut(data, most), most
    starts, at = set(), 0
    for character in characters(data):
        assert check.utf8_char_size(data, at) == len(character)
        starts.add(at)
        at += len(character)
    for i in range(len(data)):
        assert check.utf8_char_start(data, i) == max(s for s in starts if s <= i)
    assert check.utf8_valid(data) == (data.decode("utf-8", "replace").encode() == data)


DECODED_TEXTS = CUT_TEXTS + [
    b"\xe2\x82a\xf0\x90\x80b\xf0\x90c",           # sequences cut short: one replacement each
    b"\xe0\x80\x80\xf0\x80\x80\x80",                 # overlong forms: a replacement per byte
    b"x\xe2\x82", b"x\xf0\x9f\x98", b"\xc3",           # cut short by the end of the text
    "\ufffd".encode() + b"\xef\xbf",                   # a replacement character written as such
]


def random_bytes(seed, count):
    import random
    pick = random.Random(seed)
    units = [b"a", b"\n", b"\x80", b"\xbf", b"\xc2", b"\xc3", b"\xe0", b"\xe2", b"\xed", b"\xef",
             b"\xf0", b"\xf4", b"\xf5", b"\xff", b"\x9f", b"\xa0", b"\x8f", b"\x90"]
    return b"".join(pick.choice(units) for _ in range(count))


@pytest.mark.parametrize("data", DECODED_TEXTS + [random_bytes(seed, 200) for seed in range(20)])
def test_characters_read_as_the_replacing_decoder_reads_them_each_with_its_bytes(data):
    decoded = data.decode("utf-8", "replace")
    read = check.utf8_decoded(data)
    assert "".join(chr(code) for code, _ in read) == decoded
    assert sum(size for _, size in read) == len(data)
    # Each character's bytes decode to it alone: a cut between characters cuts the text there.
    at = 0
    for k, (code, size) in enumerate(read):
        assert data[at:at + size].decode("utf-8", "replace") == chr(code)
        at += size
        assert data[:at].decode("utf-8", "replace") == decoded[:k + 1]


@pytest.mark.parametrize("keep", [1, 5, 9, 10_000])
def test_the_line_reader_keeps_each_line_to_its_bound_and_counts_it_whole(tmp_path, keep):
    lines = [b"short", "é€😀".encode() * 4, b"\xff" * 20, b"", b"last without a break"]
    path = tmp_path / "log"
    path.write_bytes(b"\n".join(lines))
    got = check.read_lines(str(path), keep=keep)
    assert got == [(line[:reference_cut(line, keep)], len(line), i < len(lines) - 1)
                   for i, line in enumerate(lines)]
    # A stretch: the lines that start in it, read to their own end.
    second = len(lines[0]) + 1
    assert [size for _, size, _ in check.read_lines(str(path), start=second, end=second + 1)] == [len(lines[1])]


def test_a_growing_files_line_counts_once_its_break_is_written_and_is_read_on_from_where_it_was(
        tmp_path):
    path = tmp_path / "log"
    path.write_bytes(b"one\n")
    pieces = [b"x" * 100_000, "é".encode()[:1], "é".encode()[1:] + b"y" * 100_000, b"\nthree\n", b"rest"]
    seen = []

    def on_wait(read_to):
        seen.append(read_to)
        if not pieces:
            return False
        with open(path, "ab") as f:
            f.write(pieces.pop(0))
        return True

    got = check.read_lines(str(path), growing=True, keep=10, on_wait=on_wait)
    huge = 100_000 + 2 + 100_000
    assert got == [(b"one", 3, True), (b"x" * 10, huge, True), (b"three", 5, True), (b"rest", 4, False)]
    # Each wait went on from where the last had read: the huge line was read once.
    assert seen[:3] == [4, 4 + 100_000, 4 + 100_001]


# Builds ten readers' worth of objects in turns of 5,000 (as readers built at
# once do), drops nine, and says what is resident; with `own`, the small
# blocks come from the pools first. The kept objects are checked whole, in a
# forked child too, and across a tracemalloc started and stopped over them.
POOLS_RUN = textwrap.dedent("""
    import json, os, random, sys, tracemalloc
    from zerith import _pyhost_check as check

    def rss():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

    own = sys.argv[1] == "own" and check.use_own_pools()
    picks = random.Random(7)
    groups = [[] for _ in range(10)]
    for i in range(600_000):
        group = groups[i // 5_000 % 10]
        kind = picks.randrange(4)
        if kind == 0:
            group.append((i, "x" * picks.randrange(600) + str(i)))
        elif kind == 1:
            group.append((i, (i, str(i))))
        elif kind == 2:
            group.append((i, {"a": i, "b": [i] * picks.randrange(5)}))
        else:
            group.append((i, bytearray(str(i).encode()) * picks.randrange(1, 40)))
    built, pools_built = rss(), check.pool_figures()
    for group in groups[1:]:
        group.clear()
    kept_empty = check.pool_figures()
    check.release_pools()
    after, pools_after = rss(), check.pool_figures()

    def whole(kept):
        for i, value in kept:
            if isinstance(value, str):
                assert value.endswith(str(i)), (i, value[-20:])
            elif isinstance(value, tuple):
                assert value == (i, str(i)), (i, value)
            elif isinstance(value, dict):
                assert value["a"] == i and value["b"] == [i] * len(value["b"]), (i, value)
            else:
                assert bytes(value) == str(i).encode() * (len(value) // len(str(i))), (i, value[:20])
        return len(kept)

    assert whole(groups[0]) == 60_000
    child = os.fork()
    if child == 0:
        made = [(i, (i, str(i))) for i in range(100_000)]
        os._exit(0 if whole(groups[0]) and whole(made) else 1)
    assert os.waitpid(child, 0)[1] == 0
    tracemalloc.start()
    traced = [(i, (i, str(i))) for i in range(50_000)]
    del groups[0][:10_000]
    tracemalloc.stop()
    assert whole(traced) and whole(groups[0])
    del traced, groups
    # (The development mode's checks stop at any block freed in the other domain, as is right.)
    crossed = None if sys.flags.dev_mode else check.cross_domains(4)
    print(json.dumps({"own": own, "built": built, "after": after, "pools_built": pools_built,
                      "pools_after": pools_after, "kept_empty": kept_empty,
                      "crossed": crossed}))
""")


def pools_run(mode, *flags, env=None):
    done = subprocess.run([sys.executable, *flags, "-c", POOLS_RUN, mode], capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})), timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(bool(os.environ.get("PYTHONMALLOC")), reason="this run chose the interpreter's allocator")
def test_own_pools_give_back_the_pages_of_emptied_pools_and_keep_every_block_whole():
    own, theirs = pools_run("own"), pools_run("theirs")
    assert own["own"] and not theirs["own"]
    # Blocks moved between the domains and across the small-block bound keep their bytes; calloc's are zero.
    assert own["crossed"] == theirs["crossed"] == 0
    (resident_built, used_built), (resident_after, used_after) = own["pools_built"], own["pools_after"]
    assert used_built > 40 << 20 and used_after < used_built / 5
    # Until released, emptied pools up to 64 MiB are kept for reuse (beyond, they went back as they emptied).
    assert 60 << 20 < own["kept_empty"][0] - resident_after <= 64 << 20
    # The pools emptied by the drop went back: what stays is about what the kept blocks fill.
    assert resident_after < 2 * used_after + (4 << 20)
    assert own["built"] - own["after"] > 0.8 * (resident_built - resident_after)
    # The interpreter's arenas kept much of what the same drop emptied.
    assert own["after"] - theirs["after"] < -0.25 * (theirs["built"] - theirs["after"])


@pytest.mark.parametrize("flags, env", [
    ((), {"PYTHONMALLOC": "pymalloc"}),
    (("-X", "dev"), {}),
    (("-X", "tracemalloc"), {}),
], ids=["PYTHONMALLOC", "development mode", "tracemalloc tracing"])
def test_own_pools_leave_an_allocator_chosen_elsewhere_in_place(flags, env):
    ran = pools_run("own", *flags, env=env)
    assert not ran["own"] and ran["pools_after"] == [0, 0] and ran["crossed"] in (0, None)
