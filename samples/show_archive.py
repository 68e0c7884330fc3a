"""Prints what the log viewer reads from a result archive: its overview, its sections and their log slices
(a Robot Framework run's sections: their messages).

    .venv/bin/python samples/show_archive.py samples/nightly-job.zip

An archive the viewer lists as errored is reported with its reason on stderr, exit status 1.
"""

import asyncio
import json
import sys

from zerith.log.commands.archive import Archive


async def show_section(reader, section_id, section):
    print(f"\n== section {section_id}: {section['section_name']} ({section['result']})")
    if reader.results.get("meta", {}).get("result_format") == "robot":
        # A Robot section's content is its messages, read from output.xml.
        page = await section.get_robot_log_content(0, -1)
        for when, level, text in page["file_content"]:
            print(f"{when or '-'} {level or '-'} {text}")
        if not page["file_content"]:
            print("(no messages)")
        return
    if not section.logfile:
        print("(no log file)")
        return
    page = await section.read_logs()
    print(page["file_content"], end="")
    for execution in await section.all_executions():
        print("  device command:", execution)


async def show(path):
    archive = Archive(path)
    try:
        try:
            await archive.parse_archive()
        except Exception as error:  # the viewer lists such an archive as errored
            print(f"{path}: errored: {error}", file=sys.stderr)
            return 1
        reader = archive.results
        print(json.dumps(reader.get_overview(), indent=2, default=str))
        if not reader.sections_dict:
            print("\n(no sections)")
        for section_id, section in reader.sections_dict.items():
            await show_section(reader, section_id, section)
        return 0
    finally:
        archive.__exit__(None, None, None)


if __name__ == "__main__":
    sys.exit(asyncio.run(show(sys.argv[1] if len(sys.argv) > 1 else "samples/nightly-job.zip")))
