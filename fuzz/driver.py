"""Runs the fuzz targets of targets.py: each in its own process for a bounded time, so that a
crash or a hang in one is reported and the others still run. Findings are kept as files under
build/fuzz/<target>/ (crash-*, timeout-*, oom-*); `--reproduce TARGET FILE` runs one again."""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The packages whose Python functions report coverage to the fuzzer.
INSTRUMENTED = {"yaml", "zipfile", "json", "zerith", "targets"}
ROOT = HERE.parent


def one(name, libfuzzer_args):
    """The child's side: atheris drives one target."""
    import atheris

    sys.path.insert(0, str(HERE))
    import targets

    target = targets.TARGETS[name]
    # Coverage feedback from the interpreter-level code on the way (loaders,
    # zipfile, the stand-ins, the targets' own input handling); the C++
    # modules are driven by mutation alone. Instrumenting every loaded
    # function would cost most of a short run.
    import types

    seen = set()
    for module_name, module in list(sys.modules.items()):
        if module and module_name.split(".")[0] in INSTRUMENTED:
            for value in vars(module).values():
                functions = vars(value).values() if isinstance(value, type) else [value]
                for function in functions:
                    if isinstance(function, types.FunctionType) and id(function) not in seen:
                        seen.add(id(function))
                        atheris.instrument_func(function)
    atheris.Setup([sys.argv[0], *libfuzzer_args], target)
    atheris.Fuzz()


def write_seeds(target, directory):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    for n, seed in enumerate(target.seeds()):
        (directory / f"seed-{n}").write_bytes(seed)


def fuzz(name, seconds, timeout):
    sys.path.insert(0, str(HERE))
    import targets

    work = ROOT / "build" / "fuzz" / name
    corpus, seeds = work / "corpus", work / "seeds"
    corpus.mkdir(parents=True, exist_ok=True)
    write_seeds(targets.TARGETS[name], seeds)
    log = work / "log.txt"
    args = [sys.executable, __file__, "--one", name, f"-max_total_time={seconds}", f"-timeout={timeout}",
            "-rss_limit_mb=4096", "-print_final_stats=1", f"-artifact_prefix={work}/", str(corpus), str(seeds)]
    start = time.monotonic()
    with open(log, "w") as out:
        # A hang that libFuzzer's own timer misses still ends here.
        try:
            status = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, cwd=ROOT,
                                    timeout=seconds + timeout + 120).returncode
        except subprocess.TimeoutExpired:
            status = "hung"
    elapsed = time.monotonic() - start
    text = log.read_text(errors="replace")
    runs = next((line.split()[-1] for line in text.splitlines() if "stat::number_of_executed_units" in line), "?")
    if status == 0:
        print(f"{name}: {runs} inputs in {elapsed:.0f} s, no finding", flush=True)
        return True
    print(f"{name}: FINDING (exit {status}) after {elapsed:.0f} s; log {log}", flush=True)
    print("\n".join(text.splitlines()[-40:]), flush=True)
    for finding in sorted(work.glob("*-*")):
        if finding.is_file() and finding.name.split("-")[0] in ("crash", "timeout", "oom", "leak"):
            print(f"  reproduce: fuzz/run --reproduce {name} {finding}", flush=True)
    return False


def reproduce(name, path):
    sys.path.insert(0, str(HERE))
    import targets

    targets.TARGETS[name](Path(path).read_bytes())
    print(f"{name}: {path} runs through without a finding")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--one":
        return one(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(prog="fuzz/run", description=__doc__)
    parser.add_argument("--seconds", type=int, default=60, help="time for each target (default 60)")
    parser.add_argument("--timeout", type=int, default=20,
                        help="seconds one input may take before it counts as a hang (default 20)")
    parser.add_argument("--list", action="store_true", help="list the targets and stop")
    parser.add_argument("--reproduce", nargs=2, metavar=("TARGET", "FILE"), help="run one input again")
    parser.add_argument("names", nargs="*", metavar="TARGET", help="targets to run (default: all)")
    options = parser.parse_args()
    sys.path.insert(0, str(HERE))
    import targets

    if options.list:
        print("\n".join(targets.TARGETS))
        return 0
    if options.reproduce:
        reproduce(*options.reproduce)
        return 0
    names = options.names or list(targets.TARGETS)
    unknown = [n for n in names if n not in targets.TARGETS]
    if unknown:
        parser.error(f"no such target: {', '.join(unknown)} (there are: {', '.join(targets.TARGETS)})")
    results = [fuzz(name, options.seconds, options.timeout) for name in names]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
