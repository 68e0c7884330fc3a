"""Writes samples/nightly-job.zip: a small finished job as the framework archives it.

A job report (results.json) with one task of three sections, and the task log those sections point into,
written through the house task-log formatter of zerith.log.norvane. Run with the package installed:

    .venv/bin/python samples/make_sample_archive.py [TARGET.zip]

The sections' and the task's start and stop times are those of their first and last log lines.
"""

import datetime
import io
import json
import logging
import pathlib
import sys
import types
import zipfile

from zerith.log import norvane

HOST = "lab3"
START = datetime.datetime(2024, 5, 6, 7, 8, 0)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # A fixed host and clock, so that the archive is the same every time it is made: each line is
    # written one second after the one before it, and every record's times are its lines' times.
    norvane.socket = types.SimpleNamespace(gethostname=lambda: HOST)
    norvane.get_time = lambda seconds: START + datetime.timedelta(seconds=seconds)

    log = io.BytesIO()
    formatter = norvane.TaskLogFormatter()
    logger = logging.getLogger("zerith.sample")
    lines_written = 0

    def write(message, level=logging.INFO):
        """Writes one log record and returns its time."""
        nonlocal lines_written
        record = logger.makeRecord(logger.name, level, __file__, 1, message, None, None)
        record.created = float(lines_written)
        record.tags["pid"] = 4242  # the same archive whoever makes it
        log.write((formatter.format(record) + "\n").encode())
        lines_written += 1
        return norvane.get_time(record.created)

    def times(start, stop):
        return {"starttime": str(start), "stoptime": str(stop), "runtime": (stop - start).total_seconds()}

    sections = []
    for number, (name, result, lines) in enumerate(
        [("common_setup", "passed", ["connecting to the testbed", "devices ready"]),
         ("test_routes", "failed", ["+++ R2: executing command 'show ip route' +++",
                                     "show ip route\nC 192.168.1.0/24 is directly connected\nR2#",
                                     "route 10.0.0.0/8 missing\nexpected on R2"]),
         ("common_cleanup", "passed", ["disconnecting"])], start=1):
        begin = log.tell()
        start = write(f"Starting section {name}")
        for line in lines:
            write(line, logging.ERROR if result == "failed" and "missing" in line else logging.INFO)
        stop = write(f"The result of section {name} is => {result.upper()}")
        sections.append({
            "id": name, "name": name, "type": "TestSection", **times(start, stop),
            "result": {"value": result}, "logs": {"file": "TaskLog.Task-1", "begin": begin,
                                                  "size": log.tell() - begin},
        })
    # The task and the job span the task log, from its first line to its last.
    run = times(START, norvane.get_time(float(lines_written - 1)))
    report = {"report": {
        "name": "nightly", "id": "nightly-0001", "submitter": "tester", "host": HOST, **run,
        "result": {"value": "failed"}, "summary": {"passed": 0, "failed": 1, "total": 1},
        "tasks": [{"id": "Task-1", "name": "test_routing", "type": "Task", "testscript": "/suites/test_routing.py",
                   "logfile": "TaskLog.Task-1", **run,
                   "result": {"value": "failed"}, "summary": {"passed": 2, "failed": 1, "total": 3},
                   "sections": sections}],
    }}
    target = pathlib.Path(argv[0]) if argv else pathlib.Path(__file__).with_name("nightly-job.zip")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in (("results.json", json.dumps(report, indent=2).encode()),
                           ("TaskLog.Task-1", log.getvalue())):
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 30))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    print(target)


if __name__ == "__main__":
    main()
