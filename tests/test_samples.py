"""The bundled sample archive: still read through the installed package, made by its maker, and
consistent with itself."""

import datetime
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

SAMPLES = pathlib.Path(__file__).resolve().parent.parent / "samples"


def test_show_archive_prints_overview_sections_slices_and_device_commands():
    result = subprocess.run(
        [sys.executable, str(SAMPLES / "show_archive.py"), str(SAMPLES / "nightly-job.zip")],
        capture_output=True, text=True, timeout=60, check=True,
    )
    out = result.stdout
    assert '"suite_name": "nightly"' in out and '"exec_host": "lab3"' in out
    assert "== section 3: test_routes (failed)" in out
    assert "%SAMPLE-3-ERROR: %[part=9.1/2][pid=4242][pname=MainProcess]: route 10.0.0.0/8 missing" in out
    assert "'title': 'show ip route'" in out and "'device': 'R2'" in out


def test_the_bundled_archive_is_what_its_maker_writes(tmp_path):
    made = tmp_path / "made.zip"
    subprocess.run([sys.executable, str(SAMPLES / "make_sample_archive.py"), str(made)],
                   capture_output=True, text=True, timeout=60, check=True)
    assert made.read_bytes() == (SAMPLES / "nightly-job.zip").read_bytes(), \
        "samples/nightly-job.zip is stale: run samples/make_sample_archive.py"


STAMP = re.compile(rb"^\d+: [^:]+: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d): ", re.M)


def stamps(data):
    """The time stamps of the house-format lines in `data`, in order."""
    return [datetime.datetime.fromisoformat(match.decode()) for match in STAMP.findall(data)]


@pytest.mark.asyncio
async def test_the_sections_times_are_those_of_their_log_lines():
    from zerith.log.commands.archive import Archive

    log = zipfile.ZipFile(SAMPLES / "nightly-job.zip").read("TaskLog.Task-1")
    archive = Archive(SAMPLES / "nightly-job.zip")
    try:
        await archive.parse_archive()
        reader = archive.results
        sections = list(reader.sections_dict.values())
        overview = reader.get_overview()
    finally:
        archive.__exit__(None, None, None)

    def span(section):
        return (datetime.datetime.fromisoformat(section["start_time"]),
                datetime.datetime.fromisoformat(section["stop_time"]), section["run_time"])

    whole = stamps(log)
    task, children = sections[0], sections[1:]
    assert task["section_type"] == "testscript" and len(children) == 3
    # The task and the job run from the log's first line to its last.
    assert span(task) == span(overview) == (whole[0], whole[-1], (whole[-1] - whole[0]).total_seconds())
    for section in children:
        lines = stamps(log[section["log_start"]:section["log_start"] + section["log_size"]])
        assert lines, section["section_name"]
        assert span(section) == (lines[0], lines[-1], (lines[-1] - lines[0]).total_seconds()), \
            section["section_name"]
    # One after the other, as the log tells it.
    starts = [span(section)[0] for section in children]
    assert starts == sorted(starts) and len(set(starts)) == 3
