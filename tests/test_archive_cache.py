"""The archive cache under requests: a real viewer server on 127.0.0.1, real clients, real archives
(a job report, pytest's xUnit file, robot's output.xml) and cache bounds far smaller than what the
clients ask for at once. What a request reads stays until it ends; the bounds hold again after."""

import asyncio
import subprocess
import sys
import zipfile

import aiohttp
import pytest

from zerith.log.commands import archive as archive_module

from test_server import archive_dir, produced_archive, serve  # noqa: F401 (fixture)
from viewer_support import execution_log, header, make_archive, robot_archive
from zerith.log.commands.server import LogViewerServer


@pytest.fixture
def tiny_cache(monkeypatch):
    """No grace time and room for `size` archives: every use may drop another archive."""
    def bound(size):
        monkeypatch.setattr(archive_module, "CACHE_SIZE", size)
        monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    return bound


def job_archives(folder, count):
    """`count` job-report archives, oldest first; each job's name and its one section's log text."""
    jobs = {}
    for n in range(count):
        job = f"job{n:02}"
        log = header(1, f"log of {job}") + execution_log(device=f"R{n}")
        make_archive(folder / f"{job}.zip", job, [("setup", "passed", log)], mtime=1_000 + n)
        jobs[f"LOG{n + 1:07}"] = (job, log)
    return jobs


def kept(server):
    """The archives of the server's index that hold a reader or files in their unpacked copy."""
    return [archive for archive in server.archives.archive_index.values()
            if archive.results or (archive._dir is not None and any(archive._dir.iterdir()))]


async def bounds_met_again(server, size):
    """Once the last request has let go (its task's end may come just after its answer)."""
    archives = list(server.archives.archive_index.values())
    for _ in range(200):  # bounded
        if not any(archive._pins for archive in archives):
            break
        await asyncio.sleep(0.05)
    assert not any(archive._pins for archive in archives)
    usage = archive_module.cache_usage()
    assert usage["archives"] <= size, usage
    assert len(kept(server)) <= size


@pytest.mark.asyncio
async def test_a_list_page_larger_than_the_cache_lists_every_healthy_archive(archive_dir, tiny_cache):
    tiny_cache(2)
    jobs = job_archives(archive_dir, 20)
    server = LogViewerServer()
    client = await serve(server)
    try:
        for _ in range(3):
            response = await client.get("/results", params={"limit": 20})
            assert response.status == 200
            page = await response.json()
            assert [(e["result_id"], e["status"], e.get("job")) for e in page["results"]] == [
                (rid, "completed", jobs[rid][0]) for rid in reversed(list(jobs))]
            await bounds_met_again(server, 2)
    finally:
        await client.close()


def client_plan(client, jobs, produced):
    """What one client asks, in its order: a path and what checks the answer."""
    ids = list(jobs)
    plan = []
    for step in range(12):
        rid = ids[(client * 7 + step * 3) % len(ids)]
        job, log = jobs[rid]
        kind = (client + step) % 6
        if kind == 0:
            plan.append(("/results?limit=14", lambda page: len(page["results"]) == 14 and all(
                e["status"] == "completed" for e in page["results"])))
        elif kind == 1:
            plan.append((f"/results/{rid}", lambda a, job=job: a["status"] == "completed" and a["job"] == job
                         and [s["section_id"] for s in a["scripts"][0]["sections"]] == ["Task-1", "setup"]))
        elif kind == 2:
            plan.append((f"/results/{rid}/sections/2/log?limit=1048576",
                         lambda p, log=log: p["file_content"] == log))
        elif kind == 3:
            plan.append((f"/results/{rid}/sections/2/executions",
                         lambda p, n=ids.index(rid): [e["device"] for e in p["executions"]] == [f"R{n}"]))
        elif kind == 4:
            rid_x, (cases, failing) = produced["xunit"]
            plan.append((f"/results/{rid_x}/sections/{failing}/outcome",
                         lambda p: p["outcome"]["kind"] == "failure" and "assert 1 == 2" in p["outcome"]["trace"]))
        else:
            rid_r, sections = produced["robot"]
            plan.append((f"/results/{rid_r}/sections/{sections[-1]}/log",
                         lambda p: p["unit"] == "messages" and [m["text"] for m in p["messages"]] == ["boom"]))
    return plan


@pytest.mark.asyncio
async def test_many_clients_against_a_tiny_cache_get_every_answer_whole(archive_dir, tiny_cache, tmp_path):
    jobs = job_archives(archive_dir, 12)
    produced_archive(tmp_path, "xunit")
    produced_archive(tmp_path, "robot")
    tiny_cache(4)
    server = LogViewerServer()
    client = await serve(server)
    try:
        produced = {}
        for rid in ("LOG0000013", "LOG0000014"):
            overview = await (await client.get(f"/results/{rid}")).json()
            sections = [s for script in overview["scripts"] for s in script["sections"]]
            if overview["result_format"] == "xunit":
                failing = next(s["id"] for s in sections if s["section_name"] == "test_fails")
                produced["xunit"] = (rid, (sections, failing))
            else:
                produced["robot"] = (rid, [s["id"] for s in sections])
        assert set(produced) == {"xunit", "robot"}, produced
        base = str(client.make_url(""))
        failures = []

        async def one_client(number):
            async with aiohttp.ClientSession(base_url=base) as session:
                for path, check in client_plan(number, jobs, produced):
                    async with session.get(path) as response:
                        body = await response.json()
                        if response.status != 200 or not check(body):
                            failures.append((path, response.status, str(body)[:300]))

        await asyncio.gather(*(one_client(n) for n in range(50)))
        not_ok = sum(1 for failure in failures if failure[1] != 200)
        assert failures == [], f"{len(failures)} of 600 answers wrong, {not_ok} not 200: {failures[:5]}"
        await bounds_met_again(server, 4)
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_parses_started_together_hold_no_more_than_about_one_parse_at_a_time(tmp_path, monkeypatch):
    """Readers parsed together each hold their peak at once unless they take turns: with no room kept,
    five large job reports parsed at once must cost about what one costs, not several times it."""
    import shutil
    import tracemalloc
    monkeypatch.setattr(archive_module, "CACHE_MEMORY", 1)
    monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    first = make_archive(tmp_path / "job0.zip", "job0", [(f"s{n}", "passed", None) for n in range(4000)])
    paths = [first] + [shutil.copyfile(first, tmp_path / f"job{n}.zip") for n in range(1, 6)]
    archives = [archive_module.Archive(path) for path in paths]

    async def parse(archive):
        reader = await archive.parse_archive()
        assert len(reader.sections_dict) == 4001  # a whole reader each time: the task and its sections

    try:
        await archives[0].extract_archive()  # imports, pools and first-use costs outside the figures
        await parse(archives[0])
        for archive in archives[1:]:
            await archive.extract_archive()
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            await parse(archives[1])
            one = tracemalloc.get_traced_memory()[1] - base
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            await asyncio.gather(*(parse(archive) for archive in archives[2:]))
            together = tracemalloc.get_traced_memory()[1] - base
        finally:
            tracemalloc.stop()
        assert together < 1.8 * one, (together, one)
    finally:
        for archive in archives:
            archive.__exit__(None, None, None)


def pytest_archive(folder, cases):
    """An archive of the xUnit file pytest writes for `cases` test cases, a few of them failing."""
    work = folder / "pytest-run"
    work.mkdir()
    (work / "test_many.py").write_text(
        "import pytest\n\n\n"
        f"@pytest.mark.parametrize('n', range({cases}))\n"
        "def test_case(n):\n"
        "    assert n % 97, 'a multiple of 97'\n")
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", "xunit.xml",
                    "test_many.py"], cwd=work, check=False, capture_output=True)
    path = folder / "pytest.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.write(work / "xunit.xml", "xunit.xml")
    return path


async def let_go(archive):
    """Drops the archive's reader and copy, and everything that still held the reader."""
    import gc
    archive.results = None
    archive.__exit__(None, None, None)
    for _ in range(3):  # the loop lets go of the parse's and the reads' finished tasks
        await asyncio.sleep(0)
    gc.collect()


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["job report", "xunit"])
async def test_what_a_reader_is_counted_at_follows_what_it_holds(tmp_path, monkeypatch, kind):
    """The memory bound counts each reader by what it built: neither a part of it (objects the count
    does not reach) nor what it shares with the rest of the process. What the reader's drop frees is
    traced, and the count (with its allocator's share) must stay near it."""
    import gc
    import shutil
    import tracemalloc
    monkeypatch.setattr(archive_module, "CACHE_SIZE", 100)
    if kind == "job report":
        first = make_archive(tmp_path / "job0.zip", "job0", [(f"s{n}", "passed", None) for n in range(3000)])
    else:
        first = pytest_archive(tmp_path, 3000)
    second = shutil.copyfile(first, tmp_path / "second.zip")

    warm = archive_module.Archive(first)
    await warm.parse_archive()  # imports, pools and first-use costs outside the figures
    await let_go(warm)
    archive = archive_module.Archive(second)
    tracemalloc.start()
    try:
        gc.collect()
        base = tracemalloc.get_traced_memory()[0]
        reader = await archive.parse_archive()
        assert len(reader.sections_dict) > 3000
        del reader
        counted = archive._memory
        gc.collect()
        held = tracemalloc.get_traced_memory()[0]
        await let_go(archive)
        freed = held - tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert freed > 0.8 * (held - base), (freed, held - base)  # the parse's growth is the reader's
    assert 0.7 * freed < counted < 2 * freed, (counted, freed)


# --------------------------------------------------------------------------
# What is built for a reader after its parse: counted with its archive, and gone with it


def executions_log(count):
    """A section log of `count` device command executions, one output line each."""
    text = header(1, "Starting section")
    for n in range(count):
        text += header(2, f"+++ R1: executing command 'show {n}' +++", when="2024-05-06T07:08:01")
        text += f"output {n}\n"
    return text + header(3, "The result of section is => PASSED")


def built_archive(folder, kind, work):
    """An archive whose first viewing of one section builds a large structure after the parse: a
    section of 4,000 executions (its execution list), or a genuine Robot run of 20,000 messages (its
    messages index). The path and a function of the archive's overview giving the path to ask."""
    if kind == "executions":
        path = make_archive(folder / "many.zip", "many", [("setup", "passed", executions_log(4000))])
        return path, lambda overview, rid: f"/results/{rid}/sections/2/executions?limit=10"
    path = robot_archive(folder / "robot.zip", work, messages=20_000)

    def ask(overview, rid):
        section = next(s for script in overview["scripts"] for s in script["sections"]
                       if s["section_type"] == "testcase" and s["section_name"] == "Talkative Test")
        return f"/results/{rid}/sections/{section['id']}/log"
    return path, ask


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["executions", "robot messages"])
async def test_what_a_page_builds_after_the_parse_is_counted_meets_the_bound_and_goes_with_the_archive(
        archive_dir, tmp_path, monkeypatch, kind):
    import gc
    import os
    import tracemalloc
    import weakref
    monkeypatch.setattr(archive_module, "CACHE_SIZE", 100)
    monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    target, ask = built_archive(archive_dir, kind, tmp_path / "work")
    os.utime(target, (2_000, 2_000))
    make_archive(archive_dir / "oldest.zip", "oldest", [(f"s{n}", "passed", None) for n in range(200)], mtime=500)
    make_archive(archive_dir / "older.zip", "older", [(f"s{n}", "passed", None) for n in range(2000)], mtime=1_000)
    server = LogViewerServer()
    client = await serve(server)
    tracemalloc.start()  # what the drop frees is traced: what the reader and its page built
    try:
        ids = {archive.file.name: rid for rid, archive in server.archives.archive_index.items()}
        overviews = {}
        for name in ("oldest.zip", "older.zip", target.name):
            response = await client.get(f"/results/{ids[name]}")
            assert response.status == 200
            overviews[name] = await response.json()
        oldest = server.archives.archive_index[ids["oldest.zip"]]
        older = server.archives.archive_index[ids["older.zip"]]
        archive = server.archives.archive_index[ids[target.name]]
        await bounds_met_again(server, 100)
        parsed = archive._memory
        assert parsed > 0 and older._memory > 0
        # Room for what is kept now and little more; the older archive is in use meanwhile, the
        # oldest is not: the count drops it at once.
        monkeypatch.setattr(archive_module, "CACHE_MEMORY", archive_module.cache_usage()["memory"] + 4096)
        older.pin()
        response = await client.get(ask(overviews[target.name], ids[target.name]))
        assert response.status == 200
        await response.read()
        await bounds_met_again_except(server, older)
        grown = archive._memory - parsed
        assert grown > 1_000_000, grown  # thousands of entries, each a few objects
        assert archive_module.cache_usage()["memory"] == older._memory + archive._memory
        assert oldest.results is None and oldest._memory == 0
        assert older.results is not None  # pinned: it stays beyond the bound until let go

        # A second request builds nothing more, and counts nothing more.
        response = await client.get(ask(overviews[target.name], ids[target.name]))
        assert response.status == 200
        await response.read()
        await bounds_met_again_except(server, older)
        assert archive._memory == parsed + grown

        # The older archive let go of, its use ends now: the bound is met again by dropping the
        # archive used less recently, and what was built for it goes with its reader, about as counted.
        reader = weakref.ref(archive.results)
        counted = archive._memory
        gc.collect()
        held = tracemalloc.get_traced_memory()[0]
        older.unpin()
        assert archive.results is None and archive._memory == 0
        assert older.results is not None
        assert archive_module.cache_usage()["memory"] == older._memory <= archive_module.CACHE_MEMORY
        for _ in range(3):  # the loop lets go of the finished tasks
            await asyncio.sleep(0)
        gc.collect()
        assert reader() is None
        freed = held - tracemalloc.get_traced_memory()[0]
        # Traced is what the objects take; the count adds the allocator's share (up to about twice).
        assert 0.7 * freed < counted < 2.5 * freed, (counted, freed)
    finally:
        tracemalloc.stop()
        await client.close()


async def bounds_met_again_except(server, pinned):
    """Once every request has let go (the archive pinned by the test aside)."""
    archives = [a for a in server.archives.archive_index.values() if a is not pinned]
    for _ in range(200):  # bounded
        if not any(archive._pins for archive in archives):
            break
        await asyncio.sleep(0.05)
    assert not any(archive._pins for archive in archives)


@pytest.mark.asyncio
async def test_a_reader_keeps_its_last_execution_lists_and_counts_only_those(archive_dir, monkeypatch):
    monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    make_archive(archive_dir / "sections.zip", "sections",
                 [(f"s{n}", "passed", executions_log(50 + n)) for n in range(20)])
    server = LogViewerServer()
    client = await serve(server)
    try:
        response = await client.get("/results/LOG0000001")
        assert response.status == 200
        archive = server.archives.archive_index["LOG0000001"]
        parsed = archive._memory
        for n in range(20):
            response = await client.get(f"/results/LOG0000001/sections/{n + 2}/executions")
            assert response.status == 200
            assert (await response.json())["total"] == 50 + n
        await bounds_met_again(server, 100)
        lists = archive.results._execution_lists
        assert [section.get("section_id") for section in lists] == [f"s{n}" for n in range(4, 20)]
        sizes = [entry[1] for entry in lists.values()]
        assert all(size > 0 for size in sizes) and sizes == sorted(sizes)  # longer lists, more bytes
        assert archive._memory == parsed + sum(sizes)
    finally:
        await client.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["executions", "robot messages", "robot executions", "xunit outcomes"])
async def test_what_a_page_builds_after_the_parse_takes_its_turn_with_the_parses(archive_dir, tmp_path, kind):
    """A large structure built for a reader after its parse (an execution list, a Robot run's message
    index, an xUnit reader's outcomes) holds a parse's peak: it waits while a parse holds the turn,
    and is built once the turn is let go of. What is built from a small file takes no turn. A Robot
    run's execution list is read from its message index, which takes the turn once."""
    if kind == "xunit outcomes":
        target = pytest_archive(tmp_path, 3000)
        target = target.rename(archive_dir / target.name)

        def ask(overview, rid):
            return f"/results/{rid}"
    elif kind == "robot executions":
        target, messages = built_archive(archive_dir, "robot messages", tmp_path / "work")

        def ask(overview, rid):
            return messages(overview, rid).replace("/log", "/executions?limit=10")
    else:
        target, ask = built_archive(archive_dir, kind, tmp_path / "work")
    make_archive(archive_dir / "small.zip", "small", [("setup", "passed", executions_log(3))], mtime=500)
    server = LogViewerServer()
    client = await serve(server)
    try:
        ids = {archive.file.name: rid for rid, archive in server.archives.archive_index.items()}
        archive = server.archives.archive_index[ids[target.name]]
        small = server.archives.archive_index[ids["small.zip"]]
        response = await client.get("/results?offset=0&limit=10")
        assert response.status == 200
        assert {entry["status"] for entry in (await response.json())["results"]} == {"completed"}
        overview = None
        if kind != "xunit outcomes":
            response = await client.get(f"/results/{ids[target.name]}")
            assert response.status == 200
            overview = await response.json()
        await bounds_met_again(server, 100)
        parsed = archive._memory
        assert small.build_turn() is None and small.build_turn(size=1000) is None

        turn = archive.build_turn(size=10 ** 9)
        assert turn is not None
        # A list is built from the section's log, the others from the results document.
        assert archive.build_turn() is (None if kind == "executions" else turn)
        await turn.acquire()  # as a parse of another large document holds it
        try:
            page = asyncio.ensure_future(client.get(ask(overview, ids[target.name])))
            for _ in range(600):  # bounded: the build comes to wait for the turn (the lock's own queue)
                if turn._waiters or page.done():
                    break
                await asyncio.sleep(0.05)
            assert turn._waiters and not page.done()
            assert archive._memory == parsed  # nothing built meanwhile
        finally:
            turn.release()
        response = await asyncio.wait_for(page, 60)
        assert response.status == 200
        await response.read()
        await bounds_met_again(server, 100)
        assert archive._memory > parsed
        assert not turn.locked()
    finally:
        await client.close()
