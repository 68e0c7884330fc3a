"""What an xUnit reader keeps once its archive is shown, in the cache's memory bound: the outcomes that
the overview reads (every case's failure, captured output and error output) stay with the reader, and for
a document whose cases each captured many lines they are most of what it keeps. They count with the
archive when they are read, and the bounds are met again then. Measured with tracemalloc (what the
reader's drop frees), not with the process's resident memory."""

import asyncio
import gc
import shutil
import tracemalloc
import zipfile

import pytest

from zerith.log.commands import archive as archive_module
from zerith.log.commands.parser import xunit_results

from test_archive_cache import let_go
from test_server import archive_dir, serve  # noqa: F401 (fixture)
from zerith.log.commands.server import LogViewerServer


def text_heavy(path, cases, lines=16):
    """An archive of an xUnit document of `cases` cases, each with a property, a system-out of `lines`
    lines and a system-err line; every tenth fails."""
    out = []
    for n in range(cases):
        output = "\n".join(f"{n:05} step {i} of test_{n}: sent request {n * lines + i}, got 200" for i in range(lines))
        failure = f'<failure message="check {n}">AssertionError: {n}</failure>' if n % 10 == 0 else ""
        out.append(f'<testcase classname="pkg.TestThing" name="test_{n}" time="0.01">'
                   f'<properties><property name="ticket" value="T-{n}"/></properties>{failure}'
                   f"<system-out>{output}</system-out><system-err>slow answer {n}</system-err></testcase>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("xunit.xml", f'<?xml version="1.0"?><testsuite name="text" tests="{cases}">{"".join(out)}'
                                 "</testsuite>")
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("lines", [0, 16, 64])
async def test_the_outcomes_an_overview_reads_count_with_their_archive(tmp_path, monkeypatch, lines):
    """Parsed, then its outcomes read: the archive's count grows by about what the outcomes hold, and
    the whole count stays near what the reader's drop frees, however long the captured outputs."""
    monkeypatch.setattr(archive_module, "CACHE_SIZE", 100)
    first = text_heavy(tmp_path / "first.zip", 1500, lines)
    second = shutil.copyfile(first, tmp_path / "second.zip")

    warm = archive_module.Archive(first)
    reader = await warm.parse_archive()  # imports, pools and first-use costs outside the figures
    await xunit_results.case_outcomes(reader)
    del reader
    await let_go(warm)
    archive = archive_module.Archive(second)
    tracemalloc.start()
    try:
        gc.collect()
        base = tracemalloc.get_traced_memory()[0]
        reader = await archive.parse_archive()
        parsed = archive._memory
        kept = await xunit_results.case_outcomes(reader)
        assert sum(len(cases) for cases in kept) == 1500
        outcome = kept[0][16][1]
        assert outcome["kind"] == "passed" and outcome["system_err"] == "slow answer 16"
        assert outcome["system_out"] == ("\n".join(f"00016 step {i} of test_16: sent request {16 * lines + i}, "
                                                   "got 200" for i in range(lines)) or None)
        del reader, kept, outcome
        counted = archive._memory
        gc.collect()
        held = tracemalloc.get_traced_memory()[0]
        await let_go(archive)
        freed = held - tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert freed > 0.8 * (held - base), (freed, held - base)  # what was built is the reader's
    assert counted > parsed, (counted, parsed)
    assert 0.8 * freed < counted < 1.5 * freed, (counted, freed, parsed)


@pytest.mark.asyncio
async def test_the_bound_is_met_again_once_an_overview_has_read_the_outcomes(archive_dir, monkeypatch):
    """Two text-heavy archives whose readers fit the memory bound after their parse, but not once the
    overview of the newer one has read its outcomes: the older one goes then, not at some later parse."""
    for n in range(2):
        text_heavy(archive_dir / f"run{n}.zip", 1500, 32)
    monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    server = LogViewerServer()
    client = await serve(server)
    try:
        page = await (await client.get("/results", params={"limit": 2})).json()
        assert [entry["status"] for entry in page["results"]] == ["completed", "completed"]
        parsed = archive_module.cache_usage()
        assert parsed["archives"] == 2, parsed
        one = parsed["memory"] // 2
        # Room for both readers as parsed, and for a half of what the outcomes add to one.
        monkeypatch.setattr(archive_module, "CACHE_MEMORY", parsed["memory"] + one // 2)
        newest = page["results"][0]["result_id"]
        overview = await (await client.get(f"/results/{newest}")).json()
        assert overview["status"] == "completed"
        for _ in range(200):  # the request lets go of its archive just after its answer; bounded
            if archive_module.cache_usage()["archives"] == 1:
                break
            await asyncio.sleep(0.05)
        usage = archive_module.cache_usage()
        assert usage["archives"] == 1, usage
        assert usage["memory"] > one, (usage, one)  # the one kept counts its outcomes too
        (kept,) = [archive for archive in server.archives.archive_index.values() if archive.results]
        assert kept._memory == usage["memory"]
    finally:
        await client.close()
