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


# --- The sample script on an archive of each reader ---------------------------------------------

def archive_of_each_reader(work):
    """{kind: zip path}: one archive for each reader the viewer picks, made the way each producer
    writes its document (pytest and robot run here), with sections that have a log and sections
    that have none."""
    import json

    import yaml

    from test_mopline_results import device, document as clean_document, step, task as clean_task
    from test_robot_results import run_robot
    from test_xml_results import WORKED, document as details_document, job
    from test_xunit_results import PYTEST_FILE
    from viewer_support import header, make_archive

    archives = {}
    sections = [("setup", "passed", header(1, "hello from setup")), ("quiet", "passed", None)]
    archives["job report (json)"] = make_archive(work / "json.zip", "alpha", sections)
    with zipfile.ZipFile(archives["job report (json)"]) as zf:
        members = {name: zf.read(name) for name in zf.namelist()}
    with zipfile.ZipFile(work / "yaml.zip", "w") as zf:
        zf.writestr("results.yaml", yaml.safe_dump(json.loads(members.pop("results.json"))))
        for name, data in members.items():
            zf.writestr(name, data)
    archives["job report (yaml)"] = work / "yaml.zip"

    with zipfile.ZipFile(work / "details.zip", "w") as zf:
        zf.writestr("ResultsDetails.xml", details_document(job(WORKED)))
        zf.writestr("TaskLog.Task-1", "details log line\n")
    archives["results details"] = work / "details.zip"

    (work / "pytest").mkdir()
    (work / "pytest" / "test_tiny.py").write_text(PYTEST_FILE)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:asyncio",
                    "--junitxml=out.xml", "test_tiny.py"], cwd=work / "pytest", capture_output=True,
                   check=False, timeout=300)
    with zipfile.ZipFile(work / "xunit.zip", "w") as zf:
        zf.write(work / "pytest" / "out.xml", "xunit.xml")
    archives["xunit"] = work / "xunit.zip"

    (work / "robot").mkdir()
    with zipfile.ZipFile(work / "robot.zip", "w") as zf:
        zf.writestr("output.xml", run_robot(work / "robot"))
    archives["robot"] = work / "robot.zip"

    clean = clean_document({"erase": clean_task({"rtr1": device({"s1": step("reload")})})})
    with zipfile.ZipFile(work / "clean.zip", "w") as zf:
        zf.writestr("CleanResultsDetails.yaml", yaml.safe_dump(clean, sort_keys=False))
        zf.writestr("TaskLog.clean", "clean log line\n" * 100)
    archives["clean run"] = work / "clean.zip"

    with zipfile.ZipFile(work / "raw.zip", "w") as zf:
        zf.writestr("notes.txt", "no structured results here\n")
    archives["raw"] = work / "raw.zip"
    return archives


@pytest.fixture(scope="module")
def each_reader(tmp_path_factory):
    return archive_of_each_reader(tmp_path_factory.mktemp("readers"))


async def viewers_sections(path):
    """What the viewer reads of the archive: its reader's class and each section's heading line,
    with whether it has a log file."""
    from zerith.log.commands.archive import Archive

    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        return type(reader).__name__, [
            (f"== section {section_id}: {section['section_name']} ({section['result']})", bool(section.logfile))
            for section_id, section in reader.sections_dict.items()]
    finally:
        archive.__exit__(None, None, None)


# What each archive's output must show besides its section headings.
SHOWN = {
    "job report (json)": ["hello from setup"],
    "job report (yaml)": ["hello from setup"],
    "results details": ["details log line"],
    "xunit": [],
    "robot": ["INFO hello world", "INFO inside", "FAIL boom"],
    "clean run": ["clean log line"],
    "raw": ['"result_format": "raw"', "(no sections)"],
}
READERS = {"job report (json)": "YamlResultParser", "job report (yaml)": "YamlResultParser",
           "results details": "VardaXMLResultParser", "xunit": "XunitParser", "robot": "RobotParser",
           "clean run": "MoplineParser", "raw": "RawParser"}


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", list(SHOWN))
async def test_show_archive_shows_an_archive_of_every_reader(each_reader, kind):
    path = each_reader[kind]
    reader_name, headings = await viewers_sections(path)
    assert reader_name == READERS[kind]
    result = subprocess.run([sys.executable, str(SAMPLES / "show_archive.py"), str(path)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    # Every section the viewer lists, in its order; one without a log file says so.
    shown = [line for line in out if line.startswith("== section ")]
    assert shown == [heading for heading, _ in headings]
    robot = kind == "robot"
    for heading, has_log in headings:
        after = out[out.index(heading) + 1]
        if not has_log and not robot:
            assert after == "(no log file)", heading
        else:
            assert after not in ("(no log file)", "(no messages)"), heading
    if kind == "xunit":
        assert headings and not any(has_log for _, has_log in headings)
    else:
        assert kind == "raw" or any(has_log for _, has_log in headings) or robot
    for text in SHOWN[kind]:
        assert any(text in line for line in out), text


def test_show_archive_says_why_an_archive_is_errored(tmp_path):
    path = tmp_path / "broken.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", '{"report": {"name": "job"}}')
    result = subprocess.run([sys.executable, str(SAMPLES / "show_archive.py"), str(path)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip() == f"{path}: errored: results.json: the job report lacks the key 'id'"
