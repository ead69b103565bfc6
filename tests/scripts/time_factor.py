#!/usr/bin/env python3
"""scripts/time-factor on saved /proc/stat samples: only the CPUs of the
run's mask count, each by its idle time between the two samples.

  time_factor.py TIME_FACTOR
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

TIME_FACTOR = ""
MACHINE = 16


def stat(ticks: dict[int, list[int]]) -> str:
    """A /proc/stat with the machine's line and one line per CPU."""
    total = [sum(column) for column in zip(*ticks.values())]
    lines = ["cpu  " + " ".join(map(str, total))]
    lines += [f"cpu{c} " + " ".join(map(str, t)) for c, t in sorted(ticks.items())]
    lines += ["intr 12345 0 0", "ctxt 6789", "procs_running 3", "procs_blocked 0"]
    return "\n".join(lines) + "\n"


def samples(busy: dict[int, float], iowait: set[int] = frozenset(), offline: set[int] = frozenset()):
    """Two samples a second (100 ticks) apart: each CPU busy for its share of
    it (user and system time), the rest idle, or waiting for I/O."""
    before, after = {}, {}
    for c in range(MACHINE):
        if c in offline:
            continue
        share = busy.get(c, 0.0)
        # user nice system idle iowait irq softirq steal guest guest_nice
        before[c] = [5000, 10, 700, 90000, 300, 0, 40, 0, 0, 0]
        t = list(before[c])
        t[0] += round(80 * share)
        t[2] += round(20 * share)
        t[4 if c in iowait else 3] += round(100 * (1 - share))
        after[c] = t
    return stat(before), stat(after)


two_busy = {14: 1.0, 15: 1.0}
half_busy = {c: 1.0 for c in range(8)}
# (case, the mask, the samples, the factor, the load, the CPUs counted)
CASES = [
    ("idle CPUs", "0-6", samples({}), 1, 0.0, 7),
    ("pinned to the two busy CPUs of sixteen", "14-15", samples(two_busy), 10, 2.0, 2),
    ("the same machine, pinned to all sixteen", "0-15", samples(two_busy), 1, 2.0, 16),
    ("half of the machine busy, pinned to all of it", "0-15", samples(half_busy), 2, 8.0, 16),
    ("pinned to the idle half beside the busy one", "8-15", samples(half_busy), 1, 0.0, 8),
    ("pinned to the busy half", "0-7", samples(half_busy), 10, 8.0, 8),
    ("three of four busy", "0,1,2,9", samples({0: 1.0, 1: 1.0, 2: 1.0}), 4, 3.0, 4),
    ("two CPUs half busy each", "4-5", samples({4: 0.5, 5: 0.5}), 2, 1.0, 2),
    ("waiting for I/O is idle", "0-3", samples({}, iowait={0, 1, 2, 3}), 1, 0.0, 4),
    ("an offline CPU of the mask is not counted", "0-3", samples({0: 1.0, 1: 1.0, 2: 1.0}, offline={3}), 10, 3.0, 3),
]


def run(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, TIME_FACTOR, *arguments], capture_output=True, text=True, timeout=60)


class TimeFactor(unittest.TestCase):
    def test_the_load_of_the_mask_s_cpus_sets_the_factor(self):
        with tempfile.TemporaryDirectory() as folder:
            for case, mask, (before, after), expected, busy, counted in CASES:
                with self.subTest(case=case):
                    first, second = pathlib.Path(folder, "before"), pathlib.Path(folder, "after")
                    first.write_text(before)
                    second.write_text(after)
                    result = run(mask, str(first), str(second))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.split(), [str(expected), f"{busy:.2f}", str(counted)])

    def test_a_sample_of_this_machine_counts_the_cpus_of_the_mask(self):
        cpu = min(os.sched_getaffinity(0))
        result = subprocess.run([sys.executable, TIME_FACTOR], capture_output=True, text=True, timeout=60,
                                preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(result.returncode, 0, result.stderr)
        factor, busy, counted = result.stdout.split()
        self.assertEqual(counted, "1")
        self.assertTrue(1 <= int(factor) <= 10 and 0.0 <= float(busy) <= 1.0, result.stdout)


if __name__ == "__main__":
    TIME_FACTOR = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
