"""Where unpacked archives live, and how the copies of killed viewers are removed.

Each viewer process unpacks under one directory of its own in the temporary directory,
"zerith.logviewer.<pid>.<start time>"; the first viewer to unpack after one was killed removes
that one's. Every test has a temporary directory of its own.
"""

import asyncio
import contextlib
import ctypes
import errno
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest

from zerith.log.commands import archive as archive_module
from viewer_support import ViewProcess, execution_log, make_archive, viewer_env, wait_until

PREFIX = "zerith.logviewer."


def start_time(pid):
    """Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(text[text.rindex(")") + 2:].split()[19])


def owned_by(pid):
    return f"{PREFIX}{pid}.{start_time(pid)}"


def process_dirs(tmp):
    return sorted(path.name for path in tmp.iterdir() if path.name.startswith(PREFIX))


def unpacked_logs(directory):
    return sorted(path.relative_to(directory).as_posix() for path in directory.rglob("TaskLog.Task-1"))


# --- real viewers ------------------------------------------------------------------------------


def viewer(home, tmp):
    return ViewProcess(["--no-browser", "--port", "0"], viewer_env(home, TMPDIR=str(tmp)))


def show_every_archive(view):
    """Has the viewer list its archives, which unpacks and reads each of them."""
    base = view.wait_for_url().rstrip("/").replace("localhost", "127.0.0.1")
    with urllib.request.urlopen(base + "/results") as answer:
        page = json.load(answer)
    assert page["count"] == 2, page
    return page


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    for name in ("a", "b"):
        make_archive(home / ".zerith" / "archive" / f"{name}.zip", name, [("cmds", "passed", execution_log())])
    return home


def test_a_killed_viewers_copies_are_removed_by_the_next_viewer_never_a_live_ones(home, tmp_path, dead_pid):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with viewer(home, tmp) as killed:
        show_every_archive(killed)
        (killed_dir,) = process_dirs(tmp)
        assert killed_dir == owned_by(killed.proc.pid)
        assert len(unpacked_logs(tmp / killed_dir)) == 2
        killed.proc.kill()
        killed.proc.wait()
    # Nothing ran to remove them.
    assert process_dirs(tmp) == [killed_dir] and len(unpacked_logs(tmp / killed_dir)) == 2

    with viewer(home, tmp) as live:
        show_every_archive(live)
        live_dir = owned_by(live.proc.pid)
        live_logs = unpacked_logs(tmp / live_dir)
        # The live viewer came after the killed one: it removed its copies.
        wait_until(lambda: killed_dir not in process_dirs(tmp))
        assert process_dirs(tmp) == [live_dir]

        # Another viewer, after one more was killed: it removes that one's copies, and only those.
        gone = fill(tmp / f"{PREFIX}{dead_pid[0]}.{dead_pid[1]}")
        with viewer(home, tmp) as other:
            show_every_archive(other)
            other_dir = owned_by(other.proc.pid)
            wait_until(lambda: not gone.exists())
            assert set(process_dirs(tmp)) == {live_dir, other_dir}
            # Stopped, the other viewer has finished looking: the live viewer's copies are all
            # there, and the other viewer's own went with it.
            assert other.stop(signal.SIGTERM) == 0
        assert process_dirs(tmp) == [live_dir]
        assert unpacked_logs(tmp / live_dir) == live_logs and len(live_logs) == 2
        assert live.stop(signal.SIGINT) == 0
    assert process_dirs(tmp) == []


# --- what is removed, and what is left alone -----------------------------------------------------


@pytest.fixture
def dead_pid():
    """The pid and start time of a process that has ended and been reaped."""
    child = subprocess.Popen(["sleep", "60"])
    started = start_time(child.pid)
    child.kill()
    child.wait()
    return child.pid, started


def fill(directory, mode=0o700):
    directory.mkdir()
    (directory / "zerith-archive-x1y2z3").mkdir()
    (directory / "zerith-archive-x1y2z3" / "TaskLog.Task-1").write_text("a copy\n")
    directory.chmod(mode)
    return directory


def a_dead_owners(tmp, dead, _):
    return fill(tmp / f"{PREFIX}{dead[0]}.{dead[1]}")


def an_owner_whose_pid_was_given_again(tmp, _, __):
    # This process has the pid, but started after the owner did.
    return fill(tmp / f"{PREFIX}{os.getpid()}.{start_time(os.getpid()) - 1}")


def a_living_owners(tmp, _, __):
    return fill(tmp / owned_by(os.getpid()))


def a_zombie_owners(tmp, _, children):
    child = subprocess.Popen(["sleep", "60"])
    children.append(child)
    name = owned_by(child.pid)
    child.kill()
    wait_until(lambda: pathlib.Path(f"/proc/{child.pid}/stat").read_text().split(") ")[1][0] == "Z")
    return fill(tmp / name)


def a_dead_owners_that_a_process_still_holds(tmp, dead, children):
    # As a viewer in another pid namespace sharing the directory holds its own: /proc does not
    # show that process, its lock on the directory does.
    directory = fill(tmp / f"{PREFIX}{dead[0]}.{dead[1]}")
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_SH)
    children.append(fd)
    return directory


def look_alike(name):
    def make(tmp, dead, _):
        return fill(tmp / name.format(pid=dead[0], start=dead[1]))
    make.__name__ = f"named {name}"
    return make


def a_link_to_a_dead_owners(tmp, dead, _):
    target = fill(tmp / "elsewhere")
    link = tmp / f"{PREFIX}{dead[0]}.{dead[1]}"
    link.symlink_to(target, target_is_directory=True)
    return target


def a_file_named_as_a_dead_owners(tmp, dead, _):
    path = tmp / f"{PREFIX}{dead[0]}.{dead[1]}"
    path.write_text("not ours\n")
    return path


def a_dead_owners_that_others_may_enter(tmp, dead, _):
    return fill(tmp / f"{PREFIX}{dead[0]}.{dead[1]}", mode=0o755)


def another_users(tmp, dead, _):
    if os.geteuid() != 0:
        pytest.skip("making a directory of another user needs root")
    directory = fill(tmp / f"{PREFIX}{dead[0]}.{dead[1]}")
    os.chown(directory, 65534, 65534)
    return directory


REMOVED = [a_dead_owners, an_owner_whose_pid_was_given_again, a_zombie_owners]
KEPT = [a_living_owners, a_dead_owners_that_a_process_still_holds,
        look_alike("zerith.logviewer.0{pid}.{start}"), look_alike("zerith.logviewer.{pid}"),
        look_alike("zerith.logviewer.{pid}.{start}.1"), look_alike("zerith.logviewer.{pid}.+{start}"),
        look_alike("zerith.logviewer.{pid}.{start} "), look_alike("zerith.logviewer..{start}"),
        look_alike("zerith.logviewer.0.{start}"), look_alike("zerith.logviewer-{pid}.{start}"),
        look_alike("zerith-archive-{pid}"),
        a_link_to_a_dead_owners, a_file_named_as_a_dead_owners, a_dead_owners_that_others_may_enter,
        another_users]


@pytest.fixture
def children():
    held = []
    yield held
    for item in held:
        if isinstance(item, int):
            os.close(item)
        else:
            item.kill()
            item.wait()


@pytest.mark.parametrize("make, removed", [(make, True) for make in REMOVED] + [(make, False) for make in KEPT],
                         ids=lambda value: getattr(value, "__name__", None))
def test_only_the_directories_of_viewers_that_are_gone_are_removed(tmp_path, dead_pid, children, make, removed):
    made = make(tmp_path, dead_pid, children)
    before = sorted(path.name for path in tmp_path.iterdir())
    found = archive_module.remove_stale_dirs(tmp_path)
    if removed:
        assert found == [made.name] and not made.exists()
        assert sorted(path.name for path in tmp_path.iterdir()) == [n for n in before if n != made.name]
    else:
        assert found == [] and sorted(path.name for path in tmp_path.iterdir()) == before
        assert made.is_file() or unpacked_logs(made) == ["zerith-archive-x1y2z3/TaskLog.Task-1"]


def test_a_stale_tree_goes_whole_however_deep_and_its_links_as_links(tmp_path, dead_pid):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not the viewer's\n")
    made = fill(tmp_path / f"{PREFIX}{dead_pid[0]}.{dead_pid[1]}")
    deep = made / "zerith-archive-x1y2z3"
    for level in range(300):  # deeper than a walk holding a descriptor per level would like
        deep = deep / f"d{level}"
        deep.mkdir()
        (deep / "TaskLog").write_text(f"{level}\n")
    (deep / "out").symlink_to(outside, target_is_directory=True)
    (made / "file-link").symlink_to(outside / "keep.txt")
    os.mkfifo(made / "fifo")
    assert archive_module.remove_stale_dirs(tmp_path) == [made.name]
    assert not made.exists()
    assert (outside / "keep.txt").read_text() == "not the viewer's\n"


# --- a directory swapped in while the clean-up runs ------------------------------------------------

RENAME_EXCHANGE = 2
AT_FDCWD = -100


def exchange(libc, first, second):
    """Swaps two names atomically (renameat2 with RENAME_EXCHANGE), as any user who may write in a
    temporary directory without the sticky bit can."""
    return libc.renameat2(AT_FDCWD, bytes(first), AT_FDCWD, bytes(second), RENAME_EXCHANGE) == 0


def test_a_directory_swapped_in_during_the_clean_up_is_never_removed(tmp_path, dead_pid):
    """While the clean-up checks a dead viewer's directory and removes it, another process swaps
    that name with another directory of the user's, again and again. The clean-up removes what it
    checked, through its own handle, and only that: the other directory survives every trial."""
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        pytest.skip("this C library has no renameat2")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    tmp.chmod(0o777)  # world-writable, no sticky bit
    stale = tmp / f"{PREFIX}{dead_pid[0]}.{dead_pid[1]}"
    victim = tmp / "projects"
    probe = fill(tmp / "probe")
    if not exchange(libc, probe, victim.with_name("absent")) and ctypes.get_errno() != errno.ENOENT:
        pytest.skip(f"renameat2 cannot exchange here: {os.strerror(ctypes.get_errno())}")
    shutil.rmtree(probe)
    swaps = removed = trial = 0
    # Two hundred trials at least; then more while none has gone through to a removal (a swap
    # that falls between the clean-up's steps makes it leave the directory, which on a loaded
    # machine may happen in every one of the first two hundred), for as long as a slow machine
    # may need.
    deadline = time.monotonic() + 300
    while trial < 200 or (removed == 0 and time.monotonic() < deadline):
        trial += 1
        fill(stale)
        # Another of the user's directories, which the clean-up itself would never take.
        victim.mkdir(mode=0o755)
        (victim / "notes.txt").write_text(f"trial {trial}\n")
        (victim / "src").mkdir()
        (victim / "src" / "main.c").write_text("int main(void) { return 0; }\n")
        stop = threading.Event()

        def swap():
            nonlocal swaps
            while not stop.is_set():
                swaps += exchange(libc, stale, victim)

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            removed += len(archive_module.remove_stale_dirs(tmp))
        finally:
            stop.set()
            swapper.join()
        # Wherever the swaps left it, the victim is whole.
        holders = [path for path in tmp.iterdir() if (path / "notes.txt").exists()]
        assert len(holders) == 1, f"trial {trial}: the other directory was removed"
        held = holders[0]
        assert (held / "notes.txt").read_text() == f"trial {trial}\n"
        assert (held / "src" / "main.c").exists()
        for path in tmp.iterdir():
            shutil.rmtree(path)
    # The race was run: names were swapped, and dead viewers' directories removed meanwhile.
    assert swaps > 0 and removed > 0, f"{swaps} swaps, {removed} removals in {trial} trials"


@contextlib.contextmanager
def swapping(libc, first, second):
    """While the block runs, a thread exchanges the two names again and again; afterwards each is
    put back under its own name (both stay: nothing in the block removes either). The block starts
    once the thread has swapped them (a thread only started may not run before a short block ends,
    on a loaded machine); what it yields counts the swaps made while the block ran."""
    stop = threading.Event()
    swaps, during, before = [0], [0], 0

    def swap():
        while not stop.is_set():
            swaps[0] += exchange(libc, first, second)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        deadline = time.monotonic() + 300
        while swaps[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        assert swaps[0], f"{first} and {second} were never swapped"
        before = swaps[0]
        yield during
    finally:
        stop.set()
        swapper.join()
        during[0] = swaps[0] - before
        if swaps[0] % 2:
            assert exchange(libc, first, second), os.strerror(ctypes.get_errno())


@pytest.fixture
def libc(tmp_path):
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        pytest.skip("this C library has no renameat2")
    probe = fill(tmp_path / "probe")
    if not exchange(libc, probe, tmp_path / "absent") and ctypes.get_errno() != errno.ENOENT:
        pytest.skip(f"renameat2 cannot exchange here: {os.strerror(ctypes.get_errno())}")
    shutil.rmtree(probe)
    return libc


def other_directory(path, trial, inner=None):
    """A directory of the user's that the viewer never made: notes, a source tree and, when
    `inner` is given, a directory of that name (the name of an unpacked copy) holding more."""
    path.mkdir(mode=0o755)
    files = {"notes.txt": f"trial {trial}\n", "src/main.c": "int main(void) { return 0; }\n"}
    if inner:
        files.update({f"{inner}/notes.txt": f"inner {trial}\n", f"{inner}/src/main.c": "int x;\n"})
    for name, text in files.items():
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        (path / name).write_text(text)
    return files


async def parse_while_swapped(archive):
    """Parses `archive` while its paths may lead elsewhere for a moment (a read through a swapped
    name finds nothing): true when it was read."""
    try:
        return bool(await archive.parse_archive())
    except (OSError, archive_module.BadArchive):
        return False


async def drop_copy(archive, zips, trial, closing):
    """One way a viewer removes an archive's unpacked copy, run while names are swapped."""
    if closing == "closed":
        archive.__exit__(None, None, None)
    elif closing == "dropped by the cache":
        # Another archive is used: the first is beyond the cache's bound of one. A read of it
        # fails whenever a swap falls between its steps (often, on a loaded machine): it is
        # tried until one goes through, for as long as a slow machine may need.
        read, deadline = False, time.monotonic() + 300
        while not read and time.monotonic() < deadline:
            other = archive_module.Archive(zips[1])
            read = await parse_while_swapped(other)
            other.__exit__(None, None, None)
        assert read, "no read of another archive went through while names were swapped"
        assert not archive.results, "the copy was not dropped"
    else:
        # The zip changed: its copy is emptied and unpacked again.
        make_archive(zips[0], f"changed{trial}", [("cmds", "passed", "another line\n" * (trial + 2))])
        await parse_while_swapped(archive)
    # Until the copies set aside have been removed (on the loop's executor).
    await asyncio.get_running_loop().shutdown_default_executor()


@pytest.mark.parametrize("closing", ["closed", "dropped by the cache", "unpacked again"])
@pytest.mark.parametrize("swapped", ["viewer's directory for a directory", "viewer's directory for a link",
                                     "unpacked copy for a directory"])
def test_a_copy_removed_while_names_are_swapped_never_takes_another_directory(
        tmp_path, libc, monkeypatch, swapped, closing):
    """A viewer closes, drops or unpacks again an archive's copy while another process swaps names
    in a temporary directory that everyone may write to (no sticky bit): the viewer's own directory
    for another directory of the user's, or for a link to one, or (where the viewer could not make
    a directory of its own) the copy itself. Whatever the swaps did, nothing of the other directory
    is lost: the viewer removes only what it made, through the directories it checked."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    tmp.chmod(0o777)
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    monkeypatch.setattr(archive_module, "CACHE_SIZE", 1)
    monkeypatch.setattr(archive_module, "CACHE_GRACE", 0)
    own = tmp / owned_by(os.getpid())
    if swapped.startswith("unpacked copy"):
        own.write_text("taken\n")  # the viewer cannot make its directory: copies go into tmp itself
    zips = [make_archive(tmp_path / f"{n}.zip", f"job{n}", [("cmds", "passed", execution_log())]) for n in "ab"]
    projects = tmp / "projects"
    swaps = 0
    for trial in range(25):
        make_archive(zips[0], f"job{trial}", [("cmds", "passed", execution_log())])
        archive = archive_module.Archive(zips[0])
        asyncio.run(archive.parse_archive())
        copy = archive.dir
        if swapped.startswith("unpacked copy"):
            assert copy.parent == tmp
            files, pair = other_directory(projects, trial), (copy, projects)
        else:
            assert copy.parent == own
            files = other_directory(projects, trial, inner=copy.name)
            if swapped.endswith("link"):
                (tmp / "link").symlink_to(projects, target_is_directory=True)
                pair = (own, tmp / "link")
            else:
                pair = (own, projects)
        with swapping(libc, *pair) as swapped_now:
            asyncio.run(drop_copy(archive, zips, trial, closing))
        swaps += swapped_now[0]
        # Wherever the swaps left it, the other directory is whole.
        holders = [path for path in tmp.iterdir()
                   if not path.is_symlink() and (path / "notes.txt").is_file()]
        assert len(holders) == 1, f"trial {trial}: the other directory was removed"
        kept = {name: (holders[0] / name).read_text() for name in files if (holders[0] / name).is_file()}
        assert kept == files, f"trial {trial}: files of the other directory were lost"
        archive.__exit__(None, None, None)
        for path in tmp.iterdir():
            if path == own:
                continue
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()
    # The race was run: names were swapped while copies were removed.
    assert swaps > 0


def test_a_missing_temporary_directory_removes_nothing(tmp_path):
    assert archive_module.remove_stale_dirs(tmp_path / "absent") == []


# --- forked children -------------------------------------------------------------------------------

FORKING = textwrap.dedent("""
    import asyncio, json, os, sys, tempfile
    tempfile.tempdir = sys.argv[1]
    from zerith.log.commands.archive import Archive

    archive = Archive(sys.argv[2])
    asyncio.run(archive.extract_archive())
    mine = archive.dir
    child = os.fork()
    if child == 0:
        # The child reads the archive too, then ends as a program ends (its exit handlers run).
        page = asyncio.run(archive.read_lines(archive.dir / "TaskLog.Task-1", limit=1))
        print(json.dumps({"child": os.getpid(), "child_dir": str(archive.dir), "line": page["file_content"]}),
              flush=True)
        sys.exit(0)
    _, status = os.waitpid(child, 0)
    print(json.dumps({"parent": os.getpid(), "status": status, "dir": str(mine),
                      "still": sorted(os.listdir(mine))}), flush=True)
""")


def test_a_forked_child_neither_uses_nor_removes_its_parents_copies(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    zipped = make_archive(tmp_path / "a.zip", "a", [("cmds", "passed", "first line\nsecond line\n")])
    run = subprocess.run([sys.executable, "-c", FORKING, str(tmp), str(zipped)], capture_output=True, text=True,
                         env=viewer_env(tmp_path), timeout=120)
    assert run.returncode == 0, run.stderr
    child, parent = (json.loads(line) for line in run.stdout.splitlines())
    assert parent["status"] == 0 and child["line"] == ["first line\n"]
    # The child unpacked in a directory of its own, removed when it ended; the parent's copy
    # was whole after the child ended, and went when the parent did.
    assert pathlib.Path(parent["dir"]).parent.name.startswith(f"{PREFIX}{parent['parent']}.")
    assert pathlib.Path(child["child_dir"]).parent.name.startswith(f"{PREFIX}{child['child']}.")
    assert parent["still"] == ["TaskLog.Task-1", "results.json"]
    assert process_dirs(tmp) == []

