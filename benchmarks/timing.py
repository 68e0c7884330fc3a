"""What the benchmarks share: the best round with the collector's share of it, and the quick run.

A benchmark run with --quick makes its inputs tiny, runs every path it measures once and checks
its results, and prints no figure: `benchmarks/run --quick` (and CI) runs them all that way, so
that none breaks unnoticed.
"""

import gc
import time


class CollectorClock:
    """Time the cyclic garbage collector spends in its collections, for a report's breakdown."""

    def __init__(self):
        self.spent = 0.0
        self._started = None

    def __call__(self, phase, info):
        if phase == "start":
            self._started = time.perf_counter()
        elif self._started is not None:
            self.spent += time.perf_counter() - self._started
            self._started = None


def best_of(rounds, run):
    """The fastest round's time and the collector's share of that round."""
    best = None
    for _ in range(rounds):
        clock = CollectorClock()
        gc.callbacks.append(clock)
        try:
            start = time.perf_counter()
            run()
            took = time.perf_counter() - start
        finally:
            gc.callbacks.remove(clock)
        if best is None or took < best[0]:
            best = (took, clock.spent)
    return best


def add_quick(parser):
    """The --quick switch of a benchmark's argument parser."""
    parser.add_argument("--quick", action="store_true",
                        help="tiny inputs, every path once, results checked, no figures (for CI)")


def quick_done(name):
    print(f"{name}: quick run, results checked (nothing timed)")
