"""The bundled sample archive still reads through the installed package."""

import pathlib
import subprocess
import sys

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
