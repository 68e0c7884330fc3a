"""The archive object: unpacking, byte and line pages, reader choice, clean-up."""

import asyncio
import concurrent.futures
import os
import pathlib
import sys
import threading
import types
import zipfile

import pytest
import pytest_asyncio

from zerith.log.commands import archive as archive_module
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser.base_parser import BaseResultsParser

LOG = "first line\nsecond line\nthird line\nfourth\n"


def make_zip(path, files):
    with zipfile.ZipFile(path, "w") as zf:
        for name, content in files.items():
            zf.writestr(name, content)
    return path


@pytest.fixture
def zipped(tmp_path):
    return make_zip(tmp_path / "run.zip", {"TaskLog.main": LOG, "logs/TaskLog.child": "child\n"})


@pytest_asyncio.fixture
async def unpacked(zipped):
    archive = Archive(zipped)
    await archive.extract_archive()
    yield archive
    archive.__exit__(None, None, None)


def test_building_an_archive_object_reads_and_writes_nothing(tmp_path):
    missing = tmp_path / "nowhere.zip"
    archive = Archive(str(missing))
    assert archive.file == missing and isinstance(archive.file, pathlib.Path)
    assert not archive.results
    assert list(tmp_path.iterdir()) == []


@pytest.mark.asyncio
async def test_extract_unpacks_once_even_when_asked_twice_at_once(zipped):
    archive = Archive(zipped)
    first, second = await asyncio.gather(archive.extract_archive(), archive.extract_archive())
    assert first == second == archive.dir
    assert (archive.dir / "TaskLog.main").read_text() == LOG
    assert (archive.dir / "logs" / "TaskLog.child").exists()
    # Unpacked already: a later call leaves the copy as it is.
    (archive.dir / "TaskLog.main").write_text("changed")
    await archive.extract_archive()
    assert (archive.dir / "TaskLog.main").read_text() == "changed"
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("member", ["../evil.txt", "logs/../../evil.txt", "/tmp/evil.txt", "C:/evil.txt", "C:\\evil",
                                    "./../evil.txt", "./logs/./../../evil.txt", "/./"])
async def test_extract_refuses_members_that_land_outside(tmp_path, member):
    path = tmp_path / "hostile.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("good.txt", "fine")
        info = zipfile.ZipInfo("x")
        info.filename = member  # written as given, as a hostile tool would
        zf.writestr(info, "evil")
    archive = Archive(path)
    with pytest.raises(archive_module.BadArchive, match="outside"):
        await archive.extract_archive()
    assert list(archive.dir.iterdir()) == []  # nothing of it was written
    assert not (tmp_path / "evil.txt").exists()
    archive.__exit__(None, None, None)


def patched(path, local, central, value):
    """Sets a 16-bit field of the first member's local and central headers."""
    data = bytearray(path.read_bytes())
    for signature, offset in ((b"PK\x03\x04", local), (b"PK\x01\x02", central)):
        at = data.index(signature) + offset
        data[at:at + 2] = (int.from_bytes(data[at:at + 2], "little") | value).to_bytes(2, "little")
    path.write_bytes(bytes(data))


def broken_zip(tmp_path, kind):
    path = tmp_path / f"{kind}.zip"
    if kind == "missing":
        return path
    if kind == "not a zip":
        path.write_bytes(b"this is no zip file at all" * 10)
        return path
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("TaskLog.main", LOG * 50)
        zf.writestr("results.json", "{}")
    if kind == "cut short":
        path.write_bytes(path.read_bytes()[:200])
    elif kind == "encrypted":
        patched(path, 6, 8, 0x1)
    elif kind == "unknown compression":
        patched(path, 8, 10, 0x60)
    elif kind == "damaged data":
        data = bytearray(path.read_bytes())
        data[40:80] = b"\xff" * 40
        path.write_bytes(bytes(data))
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["missing", "not a zip", "cut short", "encrypted", "unknown compression",
                                  "damaged data"])
async def test_every_unreadable_archive_raises_bad_archive_and_leaves_nothing(tmp_path, readers, kind):
    readers()
    archive = Archive(broken_zip(tmp_path, kind))
    with pytest.raises(archive_module.BadArchive, match="cannot unpack") as raised:
        await archive.extract_archive()
    assert isinstance(raised.value, (ValueError, zipfile.BadZipFile)) and raised.value.__cause__ is not None
    assert list(archive.dir.iterdir()) == []
    with pytest.raises(archive_module.BadArchive):
        await archive.parse_archive()
    assert not archive.results  # the index shows it as errored
    archive.__exit__(None, None, None)


@pytest.fixture
def bomb(tmp_path):
    """A small zip that unpacks to far more than 200 times its size."""
    path = tmp_path / "bomb.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("TaskLog.main", LOG)
        zf.writestr("zeros", bytes(4 << 20))
    assert path.stat().st_size * 200 < 4 << 20
    return path


@pytest.mark.asyncio
async def test_unpacking_is_bounded_by_settings_read_at_each_call(bomb, monkeypatch):
    archive = Archive(bomb)
    with pytest.raises(archive_module.BadArchive, match="unpacks to more than"):
        await archive.extract_archive()
    assert list(archive.dir.iterdir()) == []
    monkeypatch.setattr(archive_module, "UNPACK_RATIO", 10_000)
    assert await archive.extract_archive() == archive.dir
    assert (archive.dir / "zeros").stat().st_size == 4 << 20
    archive.__exit__(None, None, None)

    monkeypatch.setattr(archive_module, "UNPACK_RATIO", None)
    monkeypatch.setattr(archive_module, "UNPACK_LIMIT", 1 << 20)
    archive = Archive(bomb)
    with pytest.raises(archive_module.BadArchive, match="unpacks to more than 1048576 bytes"):
        await archive.extract_archive()
    assert list(archive.dir.iterdir()) == []
    archive.__exit__(None, None, None)


def shaped_zip(path, shape):
    """Archives of the shapes that writers leave, to be unpacked exactly as zipfile unpacks them."""
    big = "".join(f"{n:>12} line of a long task log\n" for n in range(40000)).encode()  # over one buffer
    noise = bytes((n * 7919 + n // 13) % 251 for n in range(300000))  # deflates poorly
    method = {"bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA, "stored": zipfile.ZIP_STORED}.get(
        shape, zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(path, "w", method) as zf:
        zf.writestr("results.json", '{"report": {}}')
        zf.writestr("TaskLog.main", big)
        zf.writestr("logs/noise.bin", noise)
        zf.writestr("empty.txt", b"")
        zf.writestr(zipfile.ZipInfo("logs/empty-dir/"), b"")
        if shape == "names":
            zf.writestr("journal-été-✓.log", "utf-8 name\n")
            legacy = zipfile.ZipInfo("x")
            legacy.filename = "caf\x82.log"  # stored without the UTF-8 flag: read as code page 437
            zf.writestr(legacy, "cp437 name\n")
            cut = zipfile.ZipInfo("x")
            cut.filename = "cut.log\x00.exe"
            zf.writestr(cut, "cut at the NUL\n")
        if shape == "commented":
            zf.comment = b"made by a tool that comments its archives"
        if shape == "dot-entries":  # as `zip -r out.zip .` writes them
            zf.writestr(zipfile.ZipInfo("./"), b"")
            zf.writestr(zipfile.ZipInfo("./logs/"), b"")
            zf.writestr("./logs/dotted.log", "under ./\n")
            zf.writestr("logs/./inner.log", "under logs/./\n")
    if shape == "prefixed":  # a self-extracting stub in front: every offset moves
        path.write_bytes(b"#!/bin/sh\nexit 0\n" * 100 + path.read_bytes())
    return path


def tree(directory):
    return {str(p.relative_to(directory)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(directory.rglob("*"))}


@pytest.mark.asyncio
@pytest.mark.parametrize("shape", ["deflated", "stored", "bzip2", "lzma", "names", "commented", "prefixed",
                                   "dot-entries"])
async def test_archives_unpack_as_zipfile_unpacks_them(tmp_path, shape):
    path = shaped_zip(tmp_path / f"{shape}.zip", shape)
    with zipfile.ZipFile(path) as zf:
        zf.extractall(tmp_path / "expected")
    archive = Archive(path)
    try:
        await archive.extract_archive()
        assert tree(archive.dir) == tree(tmp_path / "expected")
        assert len(tree(archive.dir)) >= 6
    finally:
        archive.__exit__(None, None, None)


def many_members(path, count, shape):
    """A zip of `count` small members. "understated": its end record says it holds one (only the
    listing tells); "bzip2": also left to zipfile; "zip64": with zip64 end records."""
    method = zipfile.ZIP_BZIP2 if shape == "bzip2" else zipfile.ZIP_DEFLATED
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    if shape == "zip64":
        zipfile.ZIP_FILECOUNT_LIMIT = 1  # zipfile writes the zip64 records from this count on
    try:
        with zipfile.ZipFile(path, "w", method) as zf:
            for n in range(count):
                zf.writestr(f"logs/member{n}.log", f"member {n}\n")
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    if shape in ("understated", "bzip2"):
        data = bytearray(path.read_bytes())
        end = data.rindex(b"PK\x05\x06")
        data[end + 8:end + 12] = (1).to_bytes(2, "little") * 2
        path.write_bytes(bytes(data))
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("shape", ["deflated", "understated", "bzip2", "zip64"])
async def test_an_archive_of_more_members_than_the_limit_is_refused_before_anything_is_written(
        tmp_path, monkeypatch, shape):
    path = many_members(tmp_path / "many.zip", 6, shape)
    # Read at each unpack: above the limit it is refused; at it, or without one, it unpacks.
    for limit in (5, 6, None):
        monkeypatch.setattr(archive_module, "UNPACK_MEMBERS", limit)
        with Archive(path) as archive:
            if limit == 5:
                with pytest.raises(archive_module.BadArchive,
                                   match=r"holds more than 5 members, the limit \(UNPACK_MEMBERS\): "
                                         r"at least 6 entries found in its central directory"):
                    await archive.extract_archive()
                assert list(archive.dir.iterdir()) == []
            else:
                await archive.extract_archive()
                assert len(list((archive.dir / "logs").iterdir())) == 6


def with_field(path, name, local, central, value):
    """Sets a 32-bit field of one member's local and central headers."""
    data = bytearray(path.read_bytes())
    encoded = name.encode()
    for signature, offset, name_at in ((b"PK\x03\x04", local, 30), (b"PK\x01\x02", central, 46)):
        at = data.index(signature)
        while data[at + name_at:at + name_at + len(encoded)] != encoded:
            at = data.index(signature, at + 1)
        data[at + offset:at + offset + 4] = value.to_bytes(4, "little")
    path.write_bytes(bytes(data))


@pytest.mark.asyncio
@pytest.mark.parametrize("field, local, central", [("size", 22, 24), ("crc", 14, 16)])
async def test_a_member_that_is_not_what_its_headers_say_is_refused(tmp_path, field, local, central):
    """A member that unpacks to more than it declares (a bomb that lies) or to other bytes."""
    path = tmp_path / "lying.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", "{}")
        zf.writestr("TaskLog.main", LOG * 200)
    with_field(path, "TaskLog.main", local, central, 100 if field == "size" else 0x12345678)
    archive = Archive(path)
    with pytest.raises(archive_module.BadArchive, match="cannot unpack"):
        await archive.extract_archive()
    assert list(archive.dir.iterdir()) == []
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_harmless_member_names_are_unpacked(tmp_path):
    archive = Archive(make_zip(tmp_path / "names.zip", {"a:b": "colon", "logs/x:1/TaskLog": "deep"}))
    await archive.extract_archive()
    assert (archive.dir / "a:b").read_text() == "colon"
    assert (archive.dir / "logs" / "x:1" / "TaskLog").read_text() == "deep"
    archive.__exit__(None, None, None)


class FailingRelease:
    """A lock whose release fails."""

    def acquire(self):
        return True

    def release(self):
        raise RuntimeError("release failed")


@pytest.mark.asyncio
@pytest.mark.parametrize("good", [True, False])
async def test_a_lock_that_fails_to_release_surfaces_as_an_error(tmp_path, good):
    path = make_zip(tmp_path / "a.zip", {"TaskLog.main": LOG}) if good else broken_zip(tmp_path, "not a zip")
    archive = Archive(path)
    archive._lock = FailingRelease()
    # The archive's own failure wins over the lock's.
    with pytest.raises(RuntimeError if good else archive_module.BadArchive):
        await archive.extract_archive()
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_exit_drops_the_unpacked_copy_but_never_a_run_directory(zipped, tmp_path):
    archive = Archive(zipped)
    await archive.extract_archive()
    unpacked = archive.dir
    assert archive.__exit__(None, None, None) is None
    assert not unpacked.exists()
    assert zipped.exists()

    rundir = tmp_path / "rundir"
    rundir.mkdir()
    (rundir / "TaskLog.main").write_text(LOG)
    with Archive(rundir) as live:
        assert live.dir == rundir
        assert await live.extract_archive() == rundir
    assert (rundir / "TaskLog.main").exists()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "start, size, offset, limit, content, count",
    [
        (0, -1, 0, 0, LOG, len(LOG)),
        (11, 12, 0, 0, "second line\n", 12),
        (11, -1, 0, 6, "second", len(LOG) - 11),
        (11, 12, 7, 0, "line\n", 12),
        (11, 12, 7, 100, "line\n", 12),
        (0, 5, 50, 0, "", 5),
        (500, -1, 0, 0, "", 0),
    ],
)
async def test_read_bytes_pages_a_slice(unpacked, start, size, offset, limit, content, count):
    page = await unpacked.read_bytes(str(unpacked.dir / "TaskLog.main"), start, size, offset=offset, limit=limit)
    assert page["file_content"] == content
    assert page["count"] == count
    assert page["next_offset"] - page["offset"] == len(content)
    assert page["more"] == (page["next_offset"] < count)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "start, size, offset, limit, lines, more",
    [
        (0, -1, None, None, LOG.splitlines(keepends=True), False),
        (0, -1, 1, 2, ["second line\n", "third line\n"], True),
        (0, -1, 3, 5, ["fourth\n"], False),
        # a line belongs to the slice when it starts inside it
        (11, 11, None, None, ["second line\n"], False),
        (11, 12, None, None, ["second line\n"], False),
        (11, 13, None, None, ["second line\n", "third line\n"], False),
        (11, 1, None, None, ["second line\n"], False),
        # a size of 0 is an empty slice, as the byte pages and the execution scan read it
        (11, 0, 0, 1, [], False),
        (11, 0, None, None, [], False),
        (0, -5, 3, None, ["fourth\n"], False),  # any negative size runs to the end
    ],
)
async def test_read_lines_pages_a_slice_as_the_scan_counts_lines(unpacked, start, size, offset, limit, lines, more):
    page = await unpacked.read_lines(str(unpacked.dir / "TaskLog.main"), log_start=start, log_size=size,
                                     offset=offset, limit=limit)
    assert page["file_content"] == lines
    assert page["more"] is more


MIB = 2**20


@pytest.mark.asyncio
@pytest.mark.parametrize("line, end, whole", [
    ("x" * MIB, "\n", True),
    ("x" * (MIB - 1) + "\r", "\n", True),
    ("x" * MIB, "", True),  # the file's last line, without a line end
    ("ä" * (MIB // 2), "\n", True),
    ("x" * (MIB + 1), "\n", False),
    ("x" * MIB + "\r", "\n", False),
    ("x" * (MIB + 1), "", False),
    ("ä" * (MIB // 2) + "x", "\n", False),
], ids=["lf", "crlf", "last", "multi-byte", "lf+1", "crlf+1", "last+1", "multi-byte+1"])
async def test_a_line_as_long_as_a_page_holds_comes_whole_and_a_longer_one_cut(tmp_path, line, end, whole):
    rundir = tmp_path / "rundir"
    rundir.mkdir()
    after = "after\n" if end else ""
    (rundir / "TaskLog.main").write_bytes(f"before\n{line}{end}{after}".encode())
    path = str(rundir / "TaskLog.main")
    with Archive(rundir) as live:
        first = await live.read_lines(path, limit=500, max_bytes=MIB)
        assert first["file_content"] == ["before\n"] and first["more"] is True
        # Forward from the line, and back from the line after it: the line alone.
        for place in [{"offset": 1}, {"before": 2}]:
            page = await live.read_lines(path, limit=500, max_bytes=MIB, **place)
            size = len(line.encode())
            assert (page["offset"], page["next_offset"], page["more"]) == (1, 2, bool(end))
            if whole:
                assert page["file_content"] == [line]
                assert "truncated" not in page and "cut_size" not in page
            else:
                assert page["file_content"] == [line.encode()[:MIB].decode()]
                assert (page["truncated"], page["cut_size"]) == (True, size)


@pytest.mark.asyncio
@pytest.mark.parametrize("start", [-1, -10**18])
async def test_reads_refuse_a_negative_slice_start(unpacked, start):
    path = str(unpacked.dir / "TaskLog.main")
    fds = len(os.listdir("/proc/self/fd"))
    with pytest.raises(ValueError, match="negative seek position"):
        await unpacked.read_bytes(path, start, -1)
    with pytest.raises(ValueError, match="negative seek position"):
        await unpacked.read_lines(path, log_start=start)
    assert len(os.listdir("/proc/self/fd")) == fds


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"offset": 1.5}, TypeError, "offset must be an integer or None, not float"),
        ({"limit": "10"}, TypeError, "limit must be an integer or None, not str"),
        ({"log_size": b"1"}, TypeError, "log_size must be an integer"),
        ({"offset": 2**64}, ValueError, "offset 18446744073709551616 is out of range"),
        ({"limit": -2**70}, ValueError, "limit -1180591620717411303424 is out of range"),
        # a log_start that a report may carry as it likes
        ({"log_start": 2**63}, ValueError, "log_start 9223372036854775808 is out of range"),
    ],
)
async def test_page_arguments_of_the_wrong_kind_are_named(unpacked, arguments, error, message):
    path = str(unpacked.dir / "TaskLog.main")
    with pytest.raises(error, match=message):
        await unpacked.read_lines(path, **arguments)
    with pytest.raises(error, match=message):
        await unpacked.read_bytes(path, **arguments)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "arguments",
    [
        {"offset": 2**63 - 1, "limit": 1},
        {"offset": 2**63 - 1, "limit": 2**63 - 1},
        {"offset": 4, "limit": 2**63 - 1},
        {"log_start": 2**63 - 1},
        {"log_start": 2**63 - 1, "log_size": 2**63 - 1, "offset": 2**63 - 1},
        {"log_start": 5, "log_size": 2**63 - 1, "offset": 2**63 - 1, "limit": 2**63 - 1},
    ],
)
async def test_pages_beyond_the_file_are_plain_ends(unpacked, arguments):
    path = str(unpacked.dir / "TaskLog.main")
    page = await unpacked.read_lines(path, **arguments)
    assert page["file_content"] == [] and page["more"] is False
    assert page["next_offset"] >= page["offset"]
    page = await unpacked.read_bytes(path, **arguments)
    assert page["more"] is False
    assert page["next_offset"] - page["offset"] == len(page["file_content"].encode())


@pytest.mark.asyncio
async def test_reads_of_what_is_not_a_regular_file_are_refused_before_opening(tmp_path):
    (tmp_path / "TaskLog.fifo").parent.mkdir(exist_ok=True)
    os.mkfifo(tmp_path / "TaskLog.fifo")
    archive = Archive(tmp_path)  # a run directory is read where it lies
    path = str(tmp_path / "TaskLog.fifo")
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(archive.read_bytes(path, 0, -1), 5)
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(archive.read_lines(path), 5)


@pytest.mark.asyncio
async def test_reads_refuse_paths_outside_the_archive(unpacked, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("secret")
    (unpacked.dir / "escape").symlink_to(secret)
    for path in (str(secret), str(unpacked.dir / ".." / "secret.txt"), str(unpacked.dir / "escape")):
        with pytest.raises(ValueError, match="outside the archive directory"):
            await unpacked.read_bytes(path, 0, -1)
        with pytest.raises(ValueError, match="outside the archive directory"):
            await unpacked.read_lines(path)


@pytest.mark.asyncio
async def test_reads_of_missing_files_raise_file_not_found(unpacked):
    with pytest.raises(FileNotFoundError):
        await unpacked.read_bytes(str(unpacked.dir / "nope"), 0, -1)
    with pytest.raises(FileNotFoundError):
        await unpacked.read_lines(str(unpacked.dir / "nope"))
    with pytest.raises(IsADirectoryError):
        await unpacked.read_bytes(str(unpacked.dir / "logs"), 0, -1)


# Readers standing in for the format readers, installed under their module
# names, so the choice is seen for every results document.
READERS = {
    "yaml_results": "YamlResultParser",
    "xml_results": "VardaXMLResultParser",
    "xunit_results": "XunitParser",
    "robot_results": "RobotParser",
    "mopline_results": "MoplineParser",
    "raw_results": "RawParser",
}


def stand_in_reader(name, fail=False, delay=0, calls=None):
    class Reader(BaseResultsParser):
        async def parse(self):
            if calls is not None:
                calls.append(self.archive)
            await asyncio.sleep(delay)
            if fail:
                raise ValueError("bad document")
            self.results["meta"] = {"result_format": name}
            self.results["scripts"] = []
            self.results["summary"] = {"total_tasks": 0, "applicable_tasks": 0}
            return super().parse()

    Reader.__name__ = READERS[name]
    return Reader


@pytest.fixture
def readers(monkeypatch):
    def install(skip=(), **options):
        for module, cls in READERS.items():
            name = f"zerith.log.commands.parser.{module}"
            if module in skip:
                monkeypatch.setitem(sys.modules, name, None)  # import fails
                continue
            fake = types.ModuleType(name)
            setattr(fake, cls, stand_in_reader(module, **options.get(module, {})))
            monkeypatch.setitem(sys.modules, name, fake)

    return install


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "files, skip, chosen",
    [
        ({"results.json": "{}"}, (), "yaml_results"),
        ({"results.yaml": ""}, (), "yaml_results"),
        ({"ResultsDetails.xml": "<x/>"}, (), "xml_results"),
        ({"xunit.xml": "<x/>"}, (), "xunit_results"),
        ({"output.xml": "<x/>"}, (), "robot_results"),
        ({"CleanResultsDetails.yaml": ""}, (), "mopline_results"),
        ({"TaskLog.main": LOG}, (), "raw_results"),
        ({"results.json": "{}", "output.xml": "<x/>"}, (), "yaml_results"),
        ({"results.json": "{}", "output.xml": "<x/>"}, ("yaml_results",), "robot_results"),
        ({"xunit.xml": "<x/>"}, ("xunit_results",), "raw_results"),
    ],
)
async def test_parse_archive_builds_the_reader_that_fits(tmp_path, readers, files, skip, chosen):
    readers(skip=skip)
    archive = Archive(make_zip(tmp_path / "a.zip", files))
    reader = await archive.parse_archive()
    assert reader is archive.results
    assert type(reader).__name__ == READERS[chosen]
    assert reader.archive is archive
    assert reader.get_overview()["result_format"] == chosen
    archive.__exit__(None, None, None)


def rewritten(path, files=None):
    """The zip written again (with other members when given), its time moved on."""
    if files is not None:
        make_zip(path, files)
    stat = path.stat()
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


@pytest.mark.asyncio
async def test_a_failed_parse_leaves_no_reader(tmp_path, readers):
    archive = Archive(make_zip(tmp_path / "a.zip", {"results.json": "{}"}))
    readers()
    await archive.parse_archive()
    assert archive.results
    readers(yaml_results={"fail": True})
    rewritten(archive.file)
    with pytest.raises(ValueError, match="bad document"):
        await archive.parse_archive()
    assert not archive.results

    broken = Archive(tmp_path / "missing.zip")
    with pytest.raises(archive_module.BadArchive) as raised:
        await broken.parse_archive()
    assert isinstance(raised.value.__cause__, FileNotFoundError)
    assert not broken.results
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_a_cancelled_parse_keeps_the_reader_of_an_earlier_one(tmp_path, readers, monkeypatch):
    archive = Archive(make_zip(tmp_path / "a.zip", {"results.json": "{}"}))
    readers()
    reader = await archive.parse_archive()
    entered = asyncio.Event()

    class Stuck(BaseResultsParser):
        async def parse(self):
            entered.set()
            await asyncio.Event().wait()

    monkeypatch.setattr(sys.modules["zerith.log.commands.parser.yaml_results"], "YamlResultParser", Stuck)
    rewritten(archive.file)
    task = asyncio.create_task(archive.parse_archive())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert archive.results is reader
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_no_importable_reader_is_a_clear_failure(tmp_path, readers):
    readers(skip=tuple(READERS))
    archive = Archive(make_zip(tmp_path / "a.zip", {"TaskLog.main": LOG}))
    with pytest.raises(TypeError, match="no results reader"):
        await archive.parse_archive()
    assert not archive.results
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_parse_archive_twice_at_once(tmp_path, readers):
    readers(yaml_results={"delay": 0.01})
    archive = Archive(make_zip(tmp_path / "a.zip", {"results.json": "{}", "TaskLog.main": LOG}))
    first, second = await asyncio.gather(archive.parse_archive(), archive.parse_archive())
    assert first is second is archive.results
    assert (archive.dir / "TaskLog.main").read_text() == LOG
    archive.__exit__(None, None, None)


def test_module_binds_its_logger_and_coroutines():
    assert archive_module.logger.name == "zerith.log.commands.archive"
    for name in ("extract_archive", "read_bytes", "read_lines", "parse_archive"):
        assert asyncio.iscoroutinefunction(getattr(Archive, name)), name
    assert Archive.__module__ == "zerith.log.commands.archive"
    assert os.path.basename(archive_module.__file__).startswith("archive")


@pytest.mark.asyncio
async def test_parse_archive_with_the_job_report_reader(tmp_path):
    yaml_results = pytest.importorskip("zerith.log.commands.parser.yaml_results")
    import json

    report = {"report": {"name": "nightly", "id": "nightly-1234567", "submitter": "alice", "runtime": 1.0,
                         "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31",
                         "summary": {"passed": 1}}}
    archive = Archive(make_zip(tmp_path / "job.zip", {"results.json": json.dumps(report), "TaskLog.main": LOG}))
    try:
        reader = await archive.parse_archive()
        assert isinstance(reader, yaml_results.YamlResultParser)
        assert archive.results is reader
        overview = reader.get_overview()
        assert overview["result_format"] == "yaml"
        assert overview["archive_location"] == str(archive.file)
    finally:
        archive.__exit__(None, None, None)


# The run-information directory of a running job.

from zerith.log.commands.archive import RunInfoFileHandler  # noqa: E402


@pytest.fixture
def rundir(tmp_path):
    run = tmp_path / "run"
    (run / "logs").mkdir(parents=True)
    (run / "TaskLog.Task-1").write_text(LOG)
    (run / "logs" / "TaskLog.Task-2").write_text("child\n")
    return run


@pytest.fixture
def outside(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("secret\n")
    return secret


def escapes(rundir, outside):
    (rundir / "escape").symlink_to(outside)
    return [str(outside), "../secret.txt", "logs/../../secret.txt", "escape", "", "."]


def test_run_info_handler_names_its_directory_and_socket(rundir):
    handler = RunInfoFileHandler(str(rundir))
    assert handler.runinfo_dir == rundir
    assert handler.socketpath == str(rundir / "reporter.sock")
    for name in ("get_tail_start", "listdir", "read_lines", "read_bytes"):
        assert asyncio.iscoroutinefunction(getattr(RunInfoFileHandler, name)), name
        assert asyncio.iscoroutinefunction(getattr(handler, name)), name


@pytest.mark.asyncio
async def test_tail_start_is_the_given_offset_or_the_file_start(rundir):
    handler = RunInfoFileHandler(rundir)
    assert await handler.get_tail_start("TaskLog.Task-1") == {"start_bytes": 0}
    assert await handler.get_tail_start("TaskLog.Task-1", start_bytes=11) == {"start_bytes": 11}
    assert await handler.get_tail_start("logs/TaskLog.Task-2", start_bytes=None) == {"start_bytes": 0}
    assert await handler.get_tail_start(str(rundir / "TaskLog.Task-1")) == {"start_bytes": 0}
    with pytest.raises(FileNotFoundError):
        await handler.get_tail_start("TaskLog.Task-9")
    with pytest.raises(ValueError, match="negative start_bytes"):
        await handler.get_tail_start("TaskLog.Task-1", start_bytes=-1)
    with pytest.raises(TypeError, match="start_bytes must be an integer"):
        await handler.get_tail_start("TaskLog.Task-1", start_bytes="11")


def linked_rundir(rundir, outside):
    """Links of every kind in a run directory, and things that are no regular file."""
    (rundir / "in-abs").symlink_to(rundir / "logs" / "TaskLog.Task-2")
    (rundir / "in-rel").symlink_to("logs/TaskLog.Task-2")
    (rundir / "logs" / "up").symlink_to("../TaskLog.Task-1")
    (rundir / "dir-link").symlink_to(rundir / "logs", target_is_directory=True)
    (rundir / "chain").symlink_to("dir-link/up")
    (rundir / "out-abs").symlink_to(outside)
    (rundir / "out-rel").symlink_to(os.path.relpath(outside, rundir))
    (rundir / "out-dir").symlink_to(outside.parent, target_is_directory=True)
    (rundir / "via-out").symlink_to(f"out-dir/{rundir.name}/TaskLog.Task-1")  # out, then back in
    (rundir / "loop-a").symlink_to("loop-b")
    (rundir / "loop-b").symlink_to("loop-a")
    (rundir / "dangling").symlink_to("nothing-here")
    os.mkfifo(rundir / "pipe")


@pytest.mark.asyncio
@pytest.mark.parametrize("name, outcome", [
    ("in-abs", "child\n"),
    ("in-rel", "child\n"),
    ("logs/up", LOG),
    ("chain", LOG),
    ("dir-link/TaskLog.Task-2", "child\n"),
    ("dir-link/../TaskLog.Task-1", LOG),  # ".." goes back the way it came, not up the link
    ("logs/../logs/./TaskLog.Task-2", "child\n"),
    ("{run}/logs/TaskLog.Task-2", "child\n"),
    ("out-abs", "outside"),
    ("out-rel", "outside"),
    ("out-dir/secret.txt", "outside"),
    ("via-out", "outside"),
    ("logs/../../secret.txt", "outside"),
    ("{run}/../secret.txt", "outside"),
    ("{run}", "outside"),
    ("loop-a", OSError),
    ("dangling", FileNotFoundError),
    ("pipe", "not regular"),
    ("logs", IsADirectoryError),
    ("TaskLog.Task-1/x", NotADirectoryError),
    ("TaskLog.Task-1\x00/../../secret.txt", OSError),  # no name holds a NUL
    ("logs/../" * 600 + "TaskLog.Task-1", OSError),  # longer than any path the system takes
])
async def test_names_are_read_beneath_the_run_directory_links_followed_only_inside(
        rundir, outside, name, outcome):
    linked_rundir(rundir, outside)
    handler = RunInfoFileHandler(rundir)
    name = name.format(run=rundir)
    reads = [lambda: handler.read_bytes(name), lambda: handler.get_tail_start(name, from_line=0)]
    if isinstance(outcome, str) and outcome not in ("outside", "not regular"):
        assert (await handler.read_bytes(name))["file_content"] == outcome
        assert (await handler.read_lines(name))["file_content"] == outcome.splitlines(keepends=True)
        tail = handler.tailing_file(name)
        assert await tail.next_batch() == outcome.splitlines(keepends=True)
        await tail.aclose()
        return
    match = {"outside": "lies outside the run directory", "not regular": "is not a regular file"}
    for read in reads:
        if isinstance(outcome, str):
            with pytest.raises(ValueError, match=match[outcome]):
                await read()
        else:
            with pytest.raises(outcome):
                await read()
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=match[outcome]):
            handler.tailing_file(name)
    else:
        with pytest.raises(outcome):
            handler.tailing_file(name)


@pytest.mark.asyncio
async def test_names_that_lead_out_of_the_run_directory_are_refused(rundir, outside):
    handler = RunInfoFileHandler(rundir)
    for name in escapes(rundir, outside):
        with pytest.raises(ValueError, match="outside the run directory"):
            await handler.get_tail_start(name)
        with pytest.raises(ValueError, match="outside the run directory"):
            handler.tailing_file(name)
        with pytest.raises(ValueError, match="outside the run directory"):
            await handler.read_lines(name)
        with pytest.raises(ValueError, match="outside the run directory"):
            await handler.read_bytes(name)
    with pytest.raises(TypeError):
        await handler.get_tail_start(None)


def test_a_log_rotated_while_it_is_looked_for_is_found_under_either_name(rundir):
    """logrotate renames the log and creates a new one at its name while a client's file is looked
    for by its identity: the lookup finds it at the old name or the new, never takes the name's
    absence for a way out of the run directory, and never says the file is gone."""
    from test_liveview_socket import statx_identity

    handler = RunInfoFileHandler(rundir)
    log, rotated = rundir / "rotating.log", rundir / "rotating.log.1"
    refused, missed, found = [], 0, 0
    for trial in range(300):
        rotated.unlink(missing_ok=True)
        log.unlink(missing_ok=True)
        log.write_text(f"trial {trial}\n")
        wanted, _ = statx_identity(log)
        inode = log.stat().st_ino
        go = threading.Event()

        def rotate():
            go.wait()
            os.rename(log, rotated)
            log.write_text("a new file\n")

        rotor = threading.Thread(target=rotate)
        rotor.start()
        go.set()
        for _ in range(20):
            try:
                fd = handler.open_file("rotating.log", wanted)
            except ValueError as error:
                refused.append(str(error))
                continue
            if fd is None:
                missed += 1
                continue
            try:
                assert os.fstat(fd).st_ino == inode
                found += 1
            finally:
                os.close(fd)
        rotor.join()
    assert not refused and not missed, (refused[:1], len(refused), missed, found)


@pytest.mark.asyncio
async def test_what_is_not_a_regular_file_is_refused_before_it_is_opened(rundir):
    # Opening a FIFO for reading blocks until a writer comes: it must never be opened.
    os.mkfifo(rundir / "pipe")
    handler = RunInfoFileHandler(rundir)
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(handler.read_bytes("pipe"), 5)
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(handler.read_lines("pipe"), 5)
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(handler.get_tail_start("pipe"), 5)
    with pytest.raises(ValueError, match="not a regular file"):
        handler.tailing_file("pipe")
    with pytest.raises(IsADirectoryError):
        await handler.read_bytes("logs")


@pytest.mark.asyncio
async def test_run_directory_pages_share_the_archive_slices(rundir):
    handler = RunInfoFileHandler(rundir)
    page = await handler.read_lines("TaskLog.Task-1", log_start=11, log_size=12, offset=0, limit=20)
    assert page["file_content"] == ["second line\n"]
    page = await handler.read_lines("TaskLog.Task-1", log_start=None, log_size=None, offset=1, limit=2)
    assert page["file_content"] == ["second line\n", "third line\n"] and page["more"]
    page = await handler.read_bytes(str(rundir / "TaskLog.Task-1"), log_start=11, log_size=12)
    assert page["file_content"] == "second line\n"
    page = await handler.read_bytes("logs/TaskLog.Task-2", log_start=None, log_size=None)
    assert page["file_content"] == "child\n"


def write_slowly(path, pieces, done, pause=0.002):
    """Appends the pieces one by one, as a running job writes its log."""
    import time

    with open(path, "ab", buffering=0) as f:
        for piece in pieces:
            f.write(piece)
            time.sleep(pause)
    done()


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["remove", "replace", "truncate"])
async def test_a_tail_yields_each_new_line_once_in_order_until_the_file_goes(rundir, end):
    import threading

    path = rundir / "TaskLog.Task-1"
    handler = RunInfoFileHandler(rundir)
    start = (await handler.get_tail_start("TaskLog.Task-1", start_bytes=len(LOG)))["start_bytes"]
    lines = [f"line {i} {'é' * (i % 5)}\n".encode() for i in range(120)]
    # Lines cut anywhere, also inside a multi-byte character.
    blob = b"".join(lines)
    # A cut file loses what was not read yet: its last line has its break.
    last = [] if end == "truncate" else [b"no line break"]
    pieces = [blob[i:i + 11] for i in range(0, len(blob), 11)] + last
    written = asyncio.Event()
    loop = asyncio.get_running_loop()
    writer = threading.Thread(target=write_slowly, args=(path, pieces, lambda: loop.call_soon_threadsafe(written.set)))
    writer.start()
    got = []
    async for line in handler.tailing_file("TaskLog.Task-1", start_bytes=start):
        got.append(line)
        if len(got) == len(lines):
            await written.wait()
            if end == "remove":
                path.unlink()
            elif end == "replace":
                (rundir / "new").write_text("another file\n")
                os.replace(rundir / "new", path)
            else:
                os.truncate(path, 3)
    writer.join()
    assert got == [line.decode() for line in lines + last]


@pytest.mark.asyncio
async def test_a_tail_from_an_offset_and_its_close(rundir):
    handler = RunInfoFileHandler(rundir)
    tail = handler.tailing_file("TaskLog.Task-1", start_bytes=11)
    assert aiter(tail) is tail
    assert [await anext(tail), await anext(tail)] == ["second line\n", "third line\n"]
    await tail.aclose()
    with pytest.raises(StopAsyncIteration):
        await anext(tail)
    with pytest.raises(ValueError, match="negative start_bytes"):
        handler.tailing_file("TaskLog.Task-1", start_bytes=-5)


@pytest.mark.asyncio
async def test_a_quiet_tail_sleeps_longer_and_longer_and_wakes_up_on_growth(rundir, monkeypatch):
    real_sleep = asyncio.sleep
    pauses = []
    path = rundir / "TaskLog.Task-1"

    async def sleep(delay):
        pauses.append(delay)
        if len(pauses) == 12:
            with open(path, "a") as f:
                f.write("late line\n")
        await real_sleep(0)

    monkeypatch.setattr(archive_module, "asyncio", types.SimpleNamespace(sleep=sleep))
    tail = RunInfoFileHandler(rundir).tailing_file("TaskLog.Task-1", start_bytes=len(LOG))
    assert await anext(tail) == "late line\n"
    assert len(pauses) == 12
    assert pauses == sorted(pauses) and pauses[0] > 0 and pauses[-1] <= 0.05
    assert pauses[-1] == pauses[-2]  # the pause stops growing at its bound
    pauses.clear()
    path.write_text("")  # cut below what was read: the tail ends
    with pytest.raises(StopAsyncIteration):
        await anext(tail)


@pytest.mark.asyncio
async def test_listdir_lists_files_and_directories_at_every_depth(rundir, outside):
    import socket

    (rundir / "logs" / "deeper").mkdir()
    (rundir / "logs" / "deeper" / "a:b").write_text("12345")
    (rundir / "escape").symlink_to(outside)
    (rundir / "linked").symlink_to(outside.parent, target_is_directory=True)
    os.mkfifo(rundir / "pipe")
    from zerith.reporter import socket_address

    with socket.socket(socket.AF_UNIX) as sock, socket_address(rundir / "reporter.sock") as address:
        sock.bind(address)
        listing = await RunInfoFileHandler(rundir).listdir()
    names = [entry["name"] for entry in listing]
    assert names == ["TaskLog.Task-1", "logs", "logs/TaskLog.Task-2", "logs/deeper", "logs/deeper/a:b"]
    entries = {entry["name"]: entry for entry in listing}
    assert entries["TaskLog.Task-1"]["size"] == len(LOG) and not entries["TaskLog.Task-1"]["is_dir"]
    assert entries["logs"]["is_dir"] and entries["logs"]["size"] == 0
    assert entries["logs/deeper/a:b"]["mtime"] == pytest.approx(os.stat(rundir / "logs/deeper/a:b").st_mtime)
    with pytest.raises(FileNotFoundError):
        await RunInfoFileHandler(rundir / "gone").listdir()


SECTIONS = {
    "ascii": [["a1\n", "a2\n"], ["b1\n", "b2\n", "b3\n"], ["c1\n"]],
    "multi-byte": [["ä1 ünïcödé\n", "ä2 €€€€\n"], ["b1 日本語のログ\n", "b2 🙂🙂\n", "b3\n"], ["c1 ß\n"]],
}


@pytest.fixture(params=["archive", "run directory"])
def line_reader(request, tmp_path):
    """read_lines of an unpacked archive or of a run directory, on one file."""

    def make(content):
        if request.param == "archive":
            archive = Archive(make_zip(tmp_path / "s.zip", {"TaskLog.main": content}))
            request.addfinalizer(lambda: archive.__exit__(None, None, None))

            async def read(**slice_):
                await archive.extract_archive()
                return await archive.read_lines(str(archive.dir / "TaskLog.main"), **slice_)
        else:
            (tmp_path / "TaskLog.main").write_bytes(content)

            async def read(**slice_):
                return await RunInfoFileHandler(tmp_path).read_lines("TaskLog.main", **slice_)
        return read

    return make


@pytest.mark.asyncio
@pytest.mark.parametrize("text", SECTIONS)
async def test_a_section_reads_the_lines_that_start_in_its_slice(line_reader, text):
    sections = SECTIONS[text]
    blobs = ["".join(lines).encode() for lines in sections]
    read = line_reader(b"".join(blobs))
    start = 0
    for lines, blob in zip(sections, blobs):
        page = await read(log_start=start, log_size=len(blob))
        assert page["file_content"] == lines and page["more"] is False
        # Numbered from the slice's start, as the execution scan numbers them.
        page = await read(log_start=start, log_size=len(blob), offset=1, limit=1)
        assert page["file_content"] == lines[1:2]
        assert page["more"] is (len(lines) > 2)
        # A slice that ends inside a line still gives that line whole.
        page = await read(log_start=start, log_size=len(blob) - 2)
        assert page["file_content"] == lines
        start += len(blob)


# Parsed archives are kept while their zip is unchanged, within a bound.


@pytest.fixture
def counted(readers):
    calls = []
    readers(yaml_results={"calls": calls, "delay": 0.01})
    return calls


@pytest.mark.asyncio
async def test_an_unchanged_zip_keeps_its_reader_and_a_rewritten_one_is_read_again(tmp_path, counted):
    path = make_zip(tmp_path / "a.zip", {"results.json": "{}", "TaskLog.main": LOG})
    archive = Archive(path)
    first = await archive.parse_archive()
    (archive.dir / "TaskLog.main").write_text("touched")  # shows whether it is unpacked again
    assert await archive.parse_archive() is first
    assert (archive.dir / "TaskLog.main").read_text() == "touched"
    assert len(counted) == 1

    rewritten(path, {"results.json": "{}", "TaskLog.main": "new run\n"})
    second = await archive.parse_archive()
    assert second is not first and archive.results is second
    assert (archive.dir / "TaskLog.main").read_text() == "new run\n"
    assert len(counted) == 2
    archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_concurrent_awaits_share_one_parse_and_a_cancelled_one_leaves_it_to_the_others(tmp_path, counted):
    archive = Archive(make_zip(tmp_path / "a.zip", {"results.json": "{}"}))
    readers = await asyncio.gather(*(archive.parse_archive() for _ in range(3)))
    assert readers[0] is readers[1] is readers[2] is archive.results
    assert len(counted) == 1

    rewritten(archive.file)
    leaving = asyncio.create_task(archive.parse_archive())
    staying = asyncio.create_task(archive.parse_archive())
    await asyncio.sleep(0)
    leaving.cancel()
    reader = await staying
    with pytest.raises(asyncio.CancelledError):
        await leaving
    assert reader is archive.results and reader is not readers[0]
    assert len(counted) == 2
    archive.__exit__(None, None, None)


@pytest.fixture
def cache(monkeypatch):
    def bound(size, grace):
        monkeypatch.setattr(archive_module, "CACHE_SIZE", size)
        monkeypatch.setattr(archive_module, "CACHE_GRACE", grace)

    return bound


@pytest.mark.asyncio
async def test_the_least_recently_used_archive_drops_its_unpacked_copy_and_reader(tmp_path, counted, cache):
    cache(1, 0)
    older = Archive(make_zip(tmp_path / "older.zip", {"results.json": "{}", "TaskLog.main": LOG}))
    newer = Archive(make_zip(tmp_path / "newer.zip", {"results.json": "{}", "TaskLog.main": LOG}))
    await older.parse_archive()
    log = str(older.dir / "TaskLog.main")
    await newer.parse_archive()
    assert not older.results and list(older.dir.iterdir()) == []
    assert newer.results and (newer.dir / "TaskLog.main").exists()

    # A section view's path into the dropped copy still reads: it is unpacked again.
    page = await older.read_lines(log, offset=1, limit=1)
    assert page["file_content"] == ["second line\n"]
    assert not newer.results and list(newer.dir.iterdir()) == []
    assert await older.parse_archive() and len(counted) == 3
    for archive in (older, newer):
        archive.__exit__(None, None, None)
    assert not archive_module._recent


@pytest.mark.asyncio
async def test_archives_used_within_the_grace_time_are_kept(tmp_path, counted, cache):
    cache(1, 3600)
    archives = [Archive(make_zip(tmp_path / f"{n}.zip", {"results.json": "{}"})) for n in range(3)]
    # A page larger than the bound reads every reader after parsing them all.
    await asyncio.gather(*(archive.parse_archive() for archive in archives))
    assert all(archive.results for archive in archives)
    for archive in archives:
        archive.__exit__(None, None, None)


def job_report_zip(path, number):
    import json

    report = {"report": {"name": f"job-{number}", "id": f"job-{1000000 + number}", "submitter": "alice",
                         "runtime": 1.0, "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31",
                         "summary": {"passed": 1}}}
    return make_zip(path, {"results.json": json.dumps(report), "TaskLog.main": LOG})


async def cost_of_one(path, kind):
    """What one archive of the kind counts against the bound `kind` (memory or disk), kept alone."""
    with Archive(path) as probe:
        await probe.parse_archive()
        return archive_module.cache_usage()[kind]


@pytest.mark.asyncio
@pytest.mark.parametrize("bound", ["CACHE_SIZE", "CACHE_MEMORY", "CACHE_DISK"])
async def test_copies_beyond_the_bound_are_dropped_once_their_grace_ends_without_another_use(
        tmp_path, cache, monkeypatch, bound):
    pytest.importorskip("zerith.log.commands.parser.yaml_results")
    if bound == "CACHE_SIZE":
        cache(2, 0.2)
    else:
        # Bounded only by what two archives hold, counted however many they are.
        cache(1000, 0.2)
        kind = bound.removeprefix("CACHE_").lower()
        cost = await cost_of_one(job_report_zip(tmp_path / "probe.zip", 0), kind)
        assert cost > 0
        monkeypatch.setattr(archive_module, bound, 2 * cost + cost // 2)
    archives = [Archive(job_report_zip(tmp_path / f"{n}.zip", n)) for n in range(9)]
    try:
        # Three pages of three, as the archive index reads them; then nothing more is asked.
        for page in range(3):
            await asyncio.gather(*(archive.parse_archive() for archive in archives[page * 3:page * 3 + 3]))

        def unpacked():
            return [archive for archive in archives if archive.results or any(archive.dir.iterdir())]

        assert len(unpacked()) > 2  # within their grace time
        for _ in range(400):  # bounded: the grace time is a fifth of a second
            if len(unpacked()) <= 2:
                break
            await asyncio.sleep(0.025)
        kept = unpacked()
        # The two most recent, of the last page: each with its copy and reader.
        assert len(kept) == 2 and set(kept) <= set(archives[-3:])
        assert all(archive.results and (archive.dir / "TaskLog.main").exists() for archive in kept)
        assert set(archive_module._recent) == set(kept)
        usage = archive_module.cache_usage()
        assert usage["archives"] == 2
        if bound != "CACHE_SIZE":
            # Counted from what each reader built: archives alike cost about, not exactly, the same
            # (what the process already shares, such as interned names, is not theirs).
            assert usage[kind] == sum(getattr(archive, "_" + kind) for archive in kept)
            assert 1.5 * cost < usage[kind] <= getattr(archive_module, bound)
        # A dropped archive reads again: it is unpacked and parsed afresh.
        assert (await archives[0].parse_archive()).get_overview()["suite_name"] == "job-0"
    finally:
        for archive in archives:
            archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_a_dropped_copy_is_removed_off_the_event_loop(tmp_path, counted, cache):
    """Removing a copy of many files takes long: the loop only moves it aside, the loop's executor
    removes it. Held here until the test lets it go, the removal leaves the loop running."""
    cache(1, 0)
    logs = {f"logs/{n}.log": LOG for n in range(300)}
    older = Archive(make_zip(tmp_path / "older.zip", {"results.json": "{}", **logs}))
    newer = Archive(make_zip(tmp_path / "newer.zip", {"results.json": "{}"}))
    loop = asyncio.get_running_loop()
    gate = threading.Event()

    class HeldExecutor(concurrent.futures.ThreadPoolExecutor):
        """Runs the first call it is given (the next unpack) at once, and holds the others."""
        passed = 1

        def submit(self, fn, /, *args, **kwargs):
            if self.passed:
                self.passed -= 1
                return super().submit(fn, *args, **kwargs)
            return super().submit(lambda: gate.wait() and fn(*args, **kwargs))

    executor = HeldExecutor(max_workers=2)
    try:
        await older.parse_archive()
        viewer_dir = older.dir.parent

        def copies_of_older():  # (os.walk passes over what goes while it looks)
            return sum(name.endswith(".log") for _, _, files in os.walk(viewer_dir) for name in files)

        assert copies_of_older() == 300
        loop.set_default_executor(executor)
        await newer.parse_archive()  # unpacking it drops the older one
        assert not older.results and list(older.dir.iterdir()) == []
        assert copies_of_older() == 300  # set aside, waiting for the held executor
        gate.set()
        for _ in range(1200):  # bounded: 300 files on a loaded machine
            if copies_of_older() == 0:
                break
            await asyncio.sleep(0.05)
        assert copies_of_older() == 0
        assert newer.results and older.dir.is_dir()
    finally:
        gate.set()
        for archive in (older, newer):
            archive.__exit__(None, None, None)
        executor.shutdown(wait=True)


@pytest.mark.asyncio
async def test_a_pinned_archive_keeps_its_copy_and_reader_until_its_last_user_lets_go(tmp_path, counted, cache):
    cache(1, 0)
    older = Archive(make_zip(tmp_path / "older.zip", {"results.json": "{}", "TaskLog.main": LOG}))
    newer = Archive(make_zip(tmp_path / "newer.zip", {"results.json": "{}", "TaskLog.main": LOG}))
    try:
        older.pin()
        older.pin()
        reader = await older.parse_archive()
        await newer.parse_archive()  # beyond the bound, but the older one is in use
        assert older.results is reader and (older.dir / "TaskLog.main").exists()
        assert archive_module.cache_usage()["archives"] == 2
        older.unpin()
        assert older.results is reader and archive_module.cache_usage()["archives"] == 2
        # The last user lets go: the bound holds again, and what went is the archive used longest ago.
        older.unpin()
        assert archive_module.cache_usage()["archives"] == 1
        assert older.results is reader and (older.dir / "TaskLog.main").exists()
        assert not newer.results and list(newer.dir.iterdir()) == []
        with pytest.raises(ValueError, match="not pinned"):
            older.unpin()
    finally:
        for archive in (older, newer):
            archive.__exit__(None, None, None)
