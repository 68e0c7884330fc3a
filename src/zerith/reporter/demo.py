"""A job to watch: plays a realistic test run into a run-information directory.

    python -m zerith.reporter.demo RUN_DIR [--tasks N] [--pace SECONDS] [--wait-subscribers N]
                                           [--archive-delay SECONDS] [--no-archive]

While it runs, the job writes one growing task log per task (TaskLog.Task-1, ...) in the house
format and serves its reporter socket: every subscriber gets the start and stop events of the
suite, the tasks, their sections and steps, and the whole test-suite tree is there on request.
At the end it writes the job report (results.json) and zips the run directory into
RUN_DIR/../../archive/<run name>.zip, where a kept-alive live view looks for it.
"""

import argparse
import asyncio
import json
import logging
import os
import socket
import sys
import zipfile
from datetime import datetime
from pathlib import Path

from zerith.log import norvane
from zerith.reporter import Result, encode, socket_address

# What each task runs: (section type, name, [step names]).
SECTIONS = [
    ("CommonSetup", "common_setup", ["connect_devices", "configure_interfaces"]),
    ("Testcase", "tc_ping", ["ping_router1", "ping_router2"]),
    ("Testcase", "tc_routes", ["check_bgp", "check_ospf"]),
    ("CommonCleanup", "common_cleanup", ["disconnect_devices"]),
]
DEVICES = ["router1", "router2"]


def socket_path(run_dir):
    """Where the job listens: where the live view's run-information handler looks."""
    from zerith.log.commands.archive import RunInfoFileHandler

    return Path(str(RunInfoFileHandler(run_dir).socketpath))


class Reporter:
    """The job's reporter socket: events to subscribers, the tree on request."""

    def __init__(self, path):
        self.path = Path(path)
        self.tree = None
        self.subscribers = []
        self._joined = asyncio.Condition()
        self._server = None
        self._connections = {}  # writer: the task serving it

    async def start(self):
        if self.path.exists():
            self.path.unlink()
        # Bound through an address that holds however deep the run directory lies. The short
        # address names a descriptor closed right after, so asyncio must not remove the file by
        # it at the end: close() removes it by its real path.
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with socket_address(self.path) as address:
                sock.bind(address)
        except BaseException:
            sock.close()
            raise
        keep_file = {"cleanup_socket": False} if sys.version_info >= (3, 13) else {}
        self._server = await asyncio.start_unix_server(self._serve, sock=sock, **keep_file)

    async def _serve(self, reader, writer):
        self._connections[writer] = asyncio.current_task()
        try:
            async for line in reader:
                op = json.loads(line).get("op")
                if op == "subscribe":
                    async with self._joined:
                        self.subscribers.append(writer)
                        self._joined.notify_all()
                elif op == "tree":
                    writer.write(encode({"tree": self.tree}))
                    await writer.drain()
        except (ConnectionError, ValueError, AttributeError):
            pass
        finally:
            self._connections.pop(writer, None)
            if writer in self.subscribers:
                self.subscribers.remove(writer)
            writer.close()

    async def wait_for_subscribers(self, count):
        async with self._joined:
            await self._joined.wait_for(lambda: len(self.subscribers) >= count)

    async def publish(self, event):
        line = encode({"event": event})
        for writer in list(self.subscribers):
            try:
                writer.write(line)
                await writer.drain()
            except ConnectionError:
                if writer in self.subscribers:
                    self.subscribers.remove(writer)

    async def close(self):
        self._server.close()
        serving = list(self._connections.values())
        for writer in list(self._connections):
            writer.close()
        # Each connection ends once its peer sees the close; none is left half-served.
        await asyncio.gather(*serving, return_exceptions=True)
        await self._server.wait_closed()
        if self.path.exists():
            self.path.unlink()


class Run:
    """One run of the suite: the tree, the events, the task logs, the job report."""

    def __init__(self, run_dir, reporter, tasks=2, pace=0.05, lines_per_step=3):
        self.run_dir = Path(run_dir)
        self.reporter = reporter
        self.task_count = tasks
        self.pace = pace
        self.lines_per_step = lines_per_step
        self.seq = 0
        self.logger = logging.getLogger("zerith.demo")
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.handler = None

    # --- nodes and events -------------------------------------------------------------------

    def node(self, type_, name, parent=None, **fields):
        self.seq += 1
        node = {"seq_num": self.seq, "parent_seq_num": parent["seq_num"] if parent else None,
                "fullid": ".".join(filter(None, [parent and parent.get("fullid"), name])),
                "name": name, "type": type_, "result": None, "starttime": datetime.now(),
                "stoptime": None, "runtime": None}
        node.update(fields)
        return node

    async def send(self, what, node):
        kind = {"TestSuite": "testsuite", "Task": "task", "Step": "step"}.get(node["type"], "section")
        event = {"event": f"{what}_{kind}"}
        for key in ("seq_num", "parent_seq_num", "type", "name", "id", "fullid", "starttime",
                    "stoptime", "runtime", "result", "xref", "logfile", "logs"):
            if key in node:
                event[key] = node[key]
        await self.reporter.publish(event)

    def stop(self, node, value, reason=None, data=None):
        node["stoptime"] = datetime.now()
        node["runtime"] = round((node["stoptime"] - node["starttime"]).total_seconds(), 6)
        node["result"] = Result(value, reason, data)

    # --- the task log -----------------------------------------------------------------------

    def log_position(self, task):
        return os.path.getsize(task["logfile"])

    async def log_lines(self, lines):
        for line in lines:
            self.logger.info(line)
            if self.pace:
                await asyncio.sleep(self.pace)
            else:
                await asyncio.sleep(0)

    def open_slice(self, node, task):
        node["logs"] = {"file": task["logfile"], "begin": self.log_position(task), "size": -1}

    def close_slice(self, node, task):
        node["logs"]["size"] = self.log_position(task) - node["logs"]["begin"]

    # --- the run ----------------------------------------------------------------------------

    async def play(self):
        name = self.run_dir.name
        suite = self.node("TestSuite", name, tasks=[])
        suite["fullid"] = None
        self.reporter.tree = suite
        await self.send("start", suite)
        failed = 0
        for number in range(1, self.task_count + 1):
            failed += await self.play_task(suite, number)
        self.stop(suite, "failed" if failed else "passed",
                  f"{failed} testcase(s) failed" if failed else None)
        await self.send("stop", suite)
        if self.handler is not None:
            self.handler.close()
            self.logger.removeHandler(self.handler)
        return suite

    async def play_task(self, suite, number):
        logfile = str(self.run_dir / f"TaskLog.Task-{number}")
        Path(logfile).touch()
        if self.handler is None:
            self.handler = norvane.TaskLogHandler(logfile)
            self.logger.addHandler(self.handler)
        else:
            self.handler.changeFile(logfile)
        script = f"/suites/demo/test_demo_{number}.py"
        task = self.node("Task", f"test_demo_{number}.py", suite, id=f"Task-{number}",
                         logfile=logfile, testscript=script, sections=[])
        task["fullid"] = None
        suite["tasks"].append(task)
        await self.send("start", task)
        await self.log_lines([f"Starting task Task-{number}: {script}"])
        failed = 0
        for line, (type_, name, steps) in enumerate(SECTIONS, start=1):
            section = self.node(type_, name, task, xref={"file": script, "line": 10 * line},
                                sections=[])
            self.open_slice(section, task)
            task["sections"].append(section)
            await self.send("start", section)
            await self.log_lines([f"+++ {name} +++"])
            section_failed = False
            for index, step_name in enumerate(steps, start=1):
                step = self.node("Step", step_name, section, id=str(index))
                self.open_slice(step, task)
                section["sections"].append(step)
                await self.send("start", step)
                await self.log_lines(self.step_lines(step_name))
                # The second task's route check finds a route missing.
                bad = number == 2 and step_name == "check_ospf"
                self.close_slice(step, task)
                self.stop(step, "failed" if bad else "passed", "route 10.0.0.0/8 missing" if bad else None)
                await self.send("stop", step)
                section_failed = section_failed or bad
            await self.log_lines([f"--- {name}: {'FAILED' if section_failed else 'PASSED'} ---"])
            self.close_slice(section, task)
            self.stop(section, "failed" if section_failed else "passed")
            await self.send("stop", section)
            failed += section_failed
        await self.log_lines([f"Task Task-{number} done"])
        self.stop(task, "failed" if failed else "passed")
        await self.send("stop", task)
        return failed

    def step_lines(self, step_name):
        device = DEVICES[len(step_name) % len(DEVICES)]
        lines = [f"+++ {device}: executing command 'show {step_name.split('_')[-1]}' +++"]
        lines += [f"{step_name}: output line {n}" for n in range(1, self.lines_per_step)]
        return lines[: max(self.lines_per_step, 1)]


def job_report(suite, run_dir):
    """The job report as the job runner writes it: names relative to the run directory."""
    def relative(path):
        return os.path.relpath(path, run_dir)

    def entry(node):
        out = {key: node[key] for key in ("id", "name", "type", "starttime", "stoptime", "runtime")
               if key in node}
        out["result"] = node["result"]
        if "xref" in node:
            out["xref"] = node["xref"]
        if "logs" in node:
            out["logs"] = dict(node["logs"], file=relative(node["logs"]["file"]))
        if node.get("sections"):
            out["sections"] = [entry(child) for child in node["sections"]]
        return out

    tasks = []
    counts = {"passed": 0, "failed": 0}
    for task in suite["tasks"]:
        item = entry(task)
        item.update(logfile=relative(task["logfile"]), testscript=task["testscript"])
        cases = [s for s in task["sections"] if s["type"] == "Testcase"]
        summary = {"passed": sum(c["result"].value == "passed" for c in cases),
                   "failed": sum(c["result"].value == "failed" for c in cases)}
        summary["total"] = len(cases)
        item["summary"] = summary
        counts["passed"] += summary["passed"]
        counts["failed"] += summary["failed"]
        tasks.append(item)
    total = counts["passed"] + counts["failed"]
    summary = dict(counts, total=total,
                   success_rate=round(100.0 * counts["passed"] / total, 2) if total else 0.0)
    return {"report": {
        "name": suite["name"], "id": suite["name"], "submitter": os.environ.get("USER", "demo"),
        "starttime": suite["starttime"], "stoptime": suite["stoptime"], "runtime": suite["runtime"],
        "result": suite["result"], "summary": summary, "totaltasks": len(tasks), "tasks": tasks,
    }}


def write_report(suite, run_dir):
    def plain(value):
        if isinstance(value, Result):
            return {"value": value.value, "reason": value.reason, "data": value.data}
        return str(value)

    text = json.dumps(job_report(suite, run_dir), default=plain, indent=1)
    (Path(run_dir) / "results.json").write_text(text, encoding="utf-8")


def make_archive(run_dir, skip=()):
    """Zips the run directory where a kept-alive live view looks for it; the zip appears
    under its final name only once it is whole."""
    run_dir = Path(run_dir)
    archive_dir = run_dir.parent.parent / "archive"
    archive_dir.mkdir(parents=True, exist_ok=True)
    target = archive_dir / f"{run_dir.name}.zip"
    partial = archive_dir / f".{run_dir.name}.zip.part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(run_dir.rglob("*")):
            if path.is_file() and path not in skip:
                zf.write(path, path.relative_to(run_dir).as_posix())
    os.replace(partial, target)
    return target


async def play(args):
    run_dir = Path(args.run_dir).resolve()
    run_dir.mkdir(parents=True, exist_ok=True)
    reporter = Reporter(socket_path(run_dir))
    await reporter.start()
    print(f"reporter listening on {reporter.path}", flush=True)
    await reporter.wait_for_subscribers(args.wait_subscribers)
    run = Run(run_dir, reporter, tasks=args.tasks, pace=args.pace,
              lines_per_step=args.lines_per_step)
    suite = await run.play()
    await reporter.close()
    write_report(suite, run_dir)
    print("run finished", flush=True)
    if not args.no_archive:
        await asyncio.sleep(args.archive_delay)
        print(f"archive {make_archive(run_dir, skip={reporter.path})}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m zerith.reporter.demo", description=__doc__.split("\n")[0])
    parser.add_argument("run_dir", help="the run-information directory to play the run into")
    parser.add_argument("--tasks", type=int, default=2, help="number of tasks (default 2)")
    parser.add_argument("--pace", type=float, default=0.2,
                        help="seconds between two log lines (default 0.2; 0 runs flat out)")
    parser.add_argument("--lines-per-step", type=int, default=3, help="log lines of each step")
    parser.add_argument("--wait-subscribers", type=int, default=0,
                        help="start the run once this many reporter subscribers are there")
    parser.add_argument("--archive-delay", type=float, default=0.0,
                        help="seconds between the end of the run and its archive")
    parser.add_argument("--no-archive", action="store_true", help="leave the run unarchived")
    asyncio.run(play(parser.parse_args(argv)))


if __name__ == "__main__":
    sys.exit(main())
