"""Prints what the log viewer reads from a result archive: its overview, its sections and their log slices.

    .venv/bin/python samples/show_archive.py samples/nightly-job.zip
"""

import asyncio
import json
import sys

from zerith.log.commands.archive import Archive


async def show(path):
    archive = Archive(path)
    try:
        await archive.parse_archive()
        reader = archive.results
        print(json.dumps(reader.get_overview(), indent=2, default=str))
        for section_id, section in reader.sections_dict.items():
            print(f"\n== section {section_id}: {section['section_name']} ({section['result']})")
            page = await section.read_logs()
            print(page["file_content"], end="")
            for execution in await section.all_executions():
                print("  device command:", execution)
    finally:
        archive.__exit__(None, None, None)


if __name__ == "__main__":
    asyncio.run(show(sys.argv[1] if len(sys.argv) > 1 else "samples/nightly-job.zip"))
