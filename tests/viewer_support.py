"""Real result archives and a real `zerith logs view` process for the viewer's tests."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import zipfile

HOST = "lab1"
REPO = pathlib.Path(__file__).resolve().parent.parent


def header(number, message, level="6-INFO", when="2024-05-06T07:08:00"):
    """One task-log line in the house format, as a run on HOST writes it."""
    return f"{number}: {HOST}: {when}: %TEST-{level}: %[pid=1]: {message}\n"


def make_archive(path, job, sections, *, result="passed", start="2024-05-06 07:08:00", mtime=None):
    """A job-report archive with one task; `sections` is a list of (name, result, log text).

    Each section's log text is placed one after the other in the task log, and its record
    points at its slice. Returns the path.
    """
    log = bytearray()
    records = []
    for name, section_result, text in sections:
        begin = len(log)
        log += text.encode()
        records.append({
            "id": name, "name": name, "type": "TestSection", "starttime": start, "stoptime": start,
            "runtime": 1.0, "result": {"value": section_result},
            "logs": {"file": "TaskLog.Task-1", "begin": begin, "size": len(log) - begin},
        })
    report = {"report": {
        "name": job, "id": f"{job}-id", "submitter": "tester", "host": HOST, "runtime": 3.0,
        "starttime": start, "stoptime": start, "result": {"value": result},
        "summary": {"passed": 1, "total": 1},
        "tasks": [{"id": "Task-1", "name": f"{job}_script", "type": "Task", "testscript": "/s/t.py",
                   "logfile": "TaskLog.Task-1", "starttime": start, "stoptime": start, "runtime": 3.0,
                   "result": {"value": result}, "summary": {"passed": 1, "total": 1},
                   "sections": records}],
    }}
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("TaskLog.Task-1", bytes(log))
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def execution_log(device="R1", command="show clock", output=("12:00:00.000 UTC",)):
    """A section log holding one device command execution, closed by the next record."""
    text = header(1, "Starting section")
    text += header(2, f"+++ {device}: executing command '{command}' +++", when="2024-05-06T07:08:01")
    text += "".join(f"{line}\n" for line in output)
    text += header(3, "The result of section is => PASSED", when="2024-05-06T07:08:02")
    return text


def viewer_env(home, **extra):
    """The environment of a viewer process whose own archive folder lies under `home`."""
    env = dict(os.environ, HOME=str(home), PYTHONUNBUFFERED="1")
    if env.get("PYTHONPATH"):  # a development run: keep it valid from any working directory
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    env.pop("BROWSER", None)
    env.update(extra)
    return env


class Child:
    """A child process that a `with` block ends (killed if still running)."""

    proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=30)


class ViewProcess(Child):
    """`zerith logs view ...` running in its own process, until stopped."""

    URL = re.compile(r"View at: \n    (\S+)")

    def __init__(self, args, env, cwd=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zerith.cli.main", "logs", "view", *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
        self.output = ""
        self.url = None

    def wait_for_url(self, timeout=60):
        deadline = time.monotonic() + timeout
        while self.url is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"the viewer ended before announcing its URL:\n{self.output}")
            self.output += line
            match = self.URL.search(self.output)
            if match:
                self.url = match.group(1)
            if time.monotonic() > deadline:
                raise AssertionError(f"no URL announced:\n{self.output}")
        return self.url

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rest, _ = self.proc.communicate(timeout=timeout)
        self.output += rest
        return self.proc.returncode


class DemoJob(Child):
    """The demo job playing a run into HOME/.zerith/runinfo/<name>, waiting for one subscriber (the
    live view) before it starts; its archive lands in HOME/.zerith/archive."""

    def __init__(self, home, name="run1", pace=0.2, tasks=1, archive_delay=1.0):
        self.run_dir = pathlib.Path(home) / ".zerith" / "runinfo" / name
        self.run_dir.mkdir(parents=True)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zerith.reporter.demo", str(self.run_dir), "--wait-subscribers", "1",
             "--pace", str(pace), "--tasks", str(tasks), "--archive-delay", str(archive_delay)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=viewer_env(home))
        line = self.proc.stdout.readline()
        assert line.startswith("reporter listening"), line


def wait_until(check, timeout=120, pause=0.2):
    """Polls `check` until it gives a true value (returned); fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting")
        time.sleep(pause)
