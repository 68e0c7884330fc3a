"""Cost of the house log path against the standard library's, per record.

Logs N single-line and N five-line records through zerith.log.norvane's
managed handlers (task log to a real file, screen to the null device) and the
same calls through logging.Formatter with FileHandler (plus a StreamHandler on
the null device, so both sides write each record twice), in one run, and
prints, per variant, the median and best time per record over interleaved
rounds (each round times every variant once, after a warm-up and a
gc.collect()), and the ratios against the standard library taken within each
round. Goals: a single-line house record at most 1.0x the standard library's
cost (file+screen); a five-line house record at most 25 us. A second house
figure, with the screen's colouring off, shows what the colourizing formatter
costs.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_norvane.py [N] [--rounds R] [--quick]
"""

import argparse
import gc
import logging
import os
import statistics
import tempfile
import time

from timing import add_quick, quick_done
from zerith.log import norvane

STDLIB_FILE_FORMAT = (
    "%(relativeCreated)d: %(process)d: %(asctime)s: %%%(name)s-%(levelno)s-%(levelname)s: "
    "%(processName)s: %(message)s"
)
STDLIB_SCREEN_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"
DATEFMT = "%Y-%m-%dT%H:%M:%S"

SINGLE = "step %d of the run finished"
FIVE = "step %d of the run finished\nline two\nline three\nline four\nline five"


def house_logger(directory):
    handlers = norvane.managed_handlers
    handlers.tasklog.changeFile(os.path.join(directory, "house.log"))
    handlers.screen.stream = open(os.devnull, "w")
    logger = logging.getLogger("zerith.bench.house")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handlers.tasklog)
    logger.addHandler(handlers.screen)
    return logger


def stdlib_logger(directory, with_screen=True):
    name = "bench.stdlib" + ("" if with_screen else ".file_only")
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    file_handler = logging.FileHandler(os.path.join(directory, name + ".log"))
    file_handler.setFormatter(logging.Formatter(STDLIB_FILE_FORMAT, DATEFMT))
    logger.addHandler(file_handler)
    if with_screen:
        screen = logging.StreamHandler(open(os.devnull, "w"))
        screen.setFormatter(logging.Formatter(STDLIB_SCREEN_FORMAT, DATEFMT))
        logger.addHandler(screen)
    return logger


def seconds_per_record(logger, factory, message, count):
    # Each side makes the records it would make in production.
    logging.setLogRecordFactory(factory)
    info = logger.info
    start = time.perf_counter()
    for i in range(count):
        info(message, i)
    return (time.perf_counter() - start) / count


def rounds_of(variants, message, count, rounds):
    """Seconds per record of each variant in each round; the variants take
    turns within a round, so a busy moment of the machine does not fall on
    one side only."""
    times = {label: [] for label in variants}
    for label, (prepare, logger, factory) in variants.items():
        prepare()
        seconds_per_record(logger, factory, message, max(1, count // 10))  # warm-up
    for _ in range(rounds):
        for label, (prepare, logger, factory) in variants.items():
            prepare()
            gc.collect()
            times[label].append(seconds_per_record(logger, factory, message, count))
    return times


def report(label, times, count, rounds, goal):
    base = times["stdlib file+screen"]
    print(f"{label} records, N={count}, {rounds} interleaved rounds (median / best):")
    for variant, seconds in times.items():
        print(f"  {variant:20s} {statistics.median(seconds) * 1e6:8.2f} us"
              f" / {min(seconds) * 1e6:8.2f} us per record")
    for variant in ("house file+screen", "house plain screen"):
        ratios = [h / b for h, b in zip(times[variant], base)]
        print(f"  ratio {variant}/stdlib file+screen: median {statistics.median(ratios):.2f}x,"
              f" best {min(ratios):.2f}x, worst {max(ratios):.2f}x")
    print(f"  goal: {goal}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=9)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.count, args.rounds = 50, 1

    with tempfile.TemporaryDirectory() as directory:
        house = house_logger(directory)
        screen = norvane.managed_handlers.screen
        house_factory = norvane.NorvaneLogRecord
        nothing = lambda: None  # noqa: E731

        def colour(on):
            def prepare():
                screen.coloured = on
            return prepare

        variants = {
            "stdlib file+screen": (nothing, stdlib_logger(directory), logging.LogRecord),
            "stdlib file only": (nothing, stdlib_logger(directory, False), logging.LogRecord),
            "house file+screen": (colour(True), house, house_factory),
            # The screen's colouring off, to show what painting costs.
            "house plain screen": (colour(False), house, house_factory),
        }
        goals = {
            "single-line": "house file+screen <= 1.0x stdlib file+screen",
            "five-line": "house file+screen <= 25 us per record",
        }
        for label, message in (("single-line", SINGLE), ("five-line", FIVE)):
            times = rounds_of(variants, message, args.count, args.rounds)
            if not args.quick:
                report(label, times, args.count, args.rounds, goals[label])
        screen.coloured = True
        logging.setLogRecordFactory(house_factory)
        norvane.managed_handlers.tasklog.changeFile(None)
        if args.quick:
            # Both sides wrote every record: the house log holds each message once per round.
            written = open(os.path.join(directory, "house.log"), encoding="utf-8").read()
            assert written.count("step 49 of the run finished") == 4 * args.rounds, written[-500:]
            quick_done("house log path")


if __name__ == "__main__":
    main()
