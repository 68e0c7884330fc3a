"""Names walked inside a run directory at any depth: a walk holds a few descriptors however deep it
goes (a process whose descriptor limit is far below the depth still reads, follows and tails
there), ".." goes back exactly along the directories passed through, never above the run
directory, also while a directory on the way is swapped with one outside. Real files, real
processes."""

import json
import os
import subprocess
import sys

import pytest

from test_liveview_links import SWAPPER  # exchanges a name with others as fast as it can

DEPTH = 300  # levels of directories: far more than the descriptors the reading process may hold
SECRET = "OUTSIDE"

# In a process of its own whose descriptor limit is a few above those it holds once started: each
# name given read (read_lines), its tail's start asked for and its tail followed, as many rounds as
# asked, and what came of each printed (the lines, or the error's type and text).
READER = r"""
import asyncio, json, os, resource, sys
from zerith.log.commands.archive import RunInfoFileHandler

async def main(run_dir, names, rounds):
    handler = RunInfoFileHandler(run_dir)
    await handler.read_lines("top.log")  # its worker threads started before the limit is set
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    limit = highest + 12
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    out = {"limit": limit, **{name: [] for name in names}}
    for _ in range(rounds):
      for name in names:
        try:
            lines = (await handler.read_lines(name))["file_content"]
            start = await handler.get_tail_start(name, tail=1)
            tail = handler.tailing_file(name, start["start_bytes"])
            followed = await tail.__anext__()
            await tail.aclose()
            out[name].append([lines, followed])
        except Exception as e:
            out[name].append([type(e).__name__, str(e)])
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], json.loads(sys.stdin.read()), int(sys.argv[2])))
"""


def read_in_a_process(run_dir, names, rounds=1):
    # The package the tests run against: the installed one, or the in-place build PYTHONPATH names.
    done = subprocess.run([sys.executable, "-c", READER, str(run_dir), str(rounds)], input=json.dumps(names),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def deep(tmp_path):
    """A run directory with a chain of DEPTH directories "d", a log at the top, in the middle and
    at the bottom, a link at the bottom back up to the top's, and a log beside the run directory."""
    run_dir = tmp_path / "run"
    bottom = run_dir / os.path.join(*["d"] * DEPTH)
    bottom.mkdir(parents=True)
    (run_dir / "top.log").write_text("top\n")
    (run_dir / os.path.join(*["d"] * (DEPTH // 2)) / "mid.log").write_text("mid\n")
    (bottom / "bottom.log").write_text("bottom\n")
    (bottom / "up").symlink_to("../" * DEPTH + "top.log")
    (tmp_path / "top.log").write_text(f"{SECRET}\n")
    return run_dir


def test_a_walk_deeper_than_the_descriptor_limit_reads_follows_and_goes_back_up(deep):
    down = "d/" * DEPTH
    cases = {
        down + "bottom.log": "bottom\n",
        down + "up": "top\n",                                      # a link back up all the way
        down + "../" * DEPTH + "top.log": "top\n",                 # ".." back up to the top
        down + "../" * (DEPTH // 2) + "mid.log": "mid\n",          # and halfway
        down + "../" * (DEPTH + 1) + "top.log": None,              # one above: out
    }
    got = read_in_a_process(deep, list(cases))
    assert got["limit"] < DEPTH // 4, got["limit"]
    for name, line in cases.items():
        [result] = got[name]
        if line is None:
            assert result[0] == "ValueError" and "outside" in result[1], result
        else:
            assert result == [[line], line], (name[-40:], result)


def test_dot_dot_never_climbs_out_of_a_directory_swapped_out_during_the_walk(deep, tmp_path):
    """"x/a/b/../../top.log" goes back up along b and a to x; while "x/a" is swapped with a
    directory "a" beside the run directory (where a log lies too), ".." from a directory moved out
    must not lead there."""
    (deep / "x" / "a" / "b" / "c").mkdir(parents=True)
    (deep / "x" / "top.log").write_text("x top\n")
    (tmp_path / "a" / "b" / "c").mkdir(parents=True)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(deep / "x" / "a"), str(tmp_path / "a")],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline() == "ready\n"
        names = ["x/a/b/c/../../../top.log", "x/a/b/../../top.log", "x/a/../top.log"]
        got = read_in_a_process(deep, names, rounds=300)
    finally:
        swapper.terminate()
        out, _ = swapper.communicate(timeout=60)
    assert int(out.strip()) > 100, out
    results = [result for name in names for result in got[name]]
    assert not [result for result in results if SECRET in str(result)]
    # Some walks went through unswapped: the log of x.
    assert [["x top\n"], "x top\n"] in results, results[:10]
