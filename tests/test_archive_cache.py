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
from viewer_support import execution_log, header, make_archive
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

    async def drop(archive):
        archive.results = None
        archive.__exit__(None, None, None)
        for _ in range(3):  # the loop lets go of the parse's finished task
            await asyncio.sleep(0)
        gc.collect()

    warm = archive_module.Archive(first)
    await warm.parse_archive()  # imports, pools and first-use costs outside the figures
    await drop(warm)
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
        await drop(archive)
        freed = held - tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert freed > 0.8 * (held - base), (freed, held - base)  # the parse's growth is the reader's
    assert 0.7 * freed < counted < 2 * freed, (counted, freed)
