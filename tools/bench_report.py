#!/usr/bin/env python3
"""Runs the benchmark executables and prints one table row per case: our
figure, each peer's, the ratio against each peer and the goal's verdict.

Usage:
  bench_report.py [--goals FILE] [--markdown FILE] [--runner RUNNER] INPUT...

An INPUT ending in ".json" is a saved Google Benchmark JSON report; any other
INPUT is a benchmark executable, run through RUNNER (the build's wine-run).

Benchmarks are named "<family>/<case>/<implementation>", and Google
Benchmark may append its own segments ("iterations:3", "threads:8",
"real_time"), so those are dropped before the implementation is read from the
last segment. The implementation "ours" is the reference of its case; a case
without one uses its first implementation. A peer registered under a shorter
case that ours extends with "_..." (one timed wait shared by the cases of
every pump) joins each of the extended cases.

Each case shows the one figure that matters for it, in one unit: a counter
the benchmark sets (speed-up, latency, lateness, the time to read a whole
queue, wake-ups, committed memory), else MiB/s, else operations per second,
else time per operation. A ratio above 1 means ours is better, whatever the
direction of the figure.
"""

import argparse
import fnmatch
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

OURS = "ours"
DEFAULT_GOALS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench",
                             "goals.txt")

# Segments that Google Benchmark appends to a registered name.
_RUNNER_SEGMENT = re.compile(
    r"^(?:(?:iterations|threads|repeats|min_time|min_warmup_time):[^/]+"
    r"|real_time|manual_time|process_time)$")


@dataclass(frozen=True)
class Metric:
    """How one kind of figure is read and shown."""
    key: str            # JSON field of the primary value
    unit: str           # what the number means, shown once per case
    higher_is_better: bool
    secondary: str = ""  # JSON field shown after the primary (same unit)
    scale: float = 1.0


# Counters first: a benchmark sets one because time per iteration is not what
# it measures. Order matters: the first field an entry has wins.
_COUNTER_METRICS = [
    Metric("speedup", "x speed-up", True),
    Metric("median_us", "us latency (median / p99)", False, "p99_us"),
    Metric("read_all_median_us", "us to read all queued messages (median / p99)", False,
           "read_all_p99_us"),
    Metric("median_late_ms", "ms late (median / p99)", False, "p99_late_ms"),
    # Reports saved before lateness had percentiles.
    Metric("mean_late_ms", "ms late (mean / max)", False, "max_late_ms"),
    Metric("first_start_us", "us to first start / last end", False, "last_end_us"),
    Metric("wakeups_per_10k", "wake-ups per 10k posts", False),
    Metric("committed_MiB", "MiB committed", False),
    Metric("bytes_per_second", "MiB/s", True, scale=1 / 2**20),
]

_TIME_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


@dataclass
class Figure:
    value: float
    secondary: float | None = None


@dataclass
class Goal:
    case_pattern: str
    peer: str
    direction: str  # "at_least" or "at_most": ours against goal x peer
    factor: float

    def describe(self):
        sign = ">=" if self.direction == "at_least" else "<="
        return f"{sign} {self.factor:g}x {self.peer}"

    def met(self, ours, peer):
        if self.direction == "at_least":
            return ours >= self.factor * peer
        return ours <= self.factor * peer


@dataclass
class Case:
    name: str
    section: str
    entries: dict = field(default_factory=dict)  # implementation -> entry


@dataclass
class Row:
    section: str
    case: str
    unit: str
    reference: str
    ours: str
    peers: list       # (implementation, figure text, ratio text)
    goals: list       # (goal text, verdict)

    @property
    def verdict(self):
        verdicts = [v for _, v in self.goals]
        if not verdicts:
            return "no goal"
        return "meets" if all(v == "meets" for v in verdicts) else "short"


def split_name(name):
    """Returns (case, implementation) of a benchmark name."""
    segments = [s for s in name.split("/") if not _RUNNER_SEGMENT.match(s)]
    if len(segments) < 2:
        return name, name
    return "/".join(segments[:-1]), segments[-1]


def load_goals(path):
    """Reads the goal table: "case-pattern peer at_least|at_most factor" lines."""
    goals = []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 4 or fields[2] not in ("at_least", "at_most"):
                raise ValueError(f"{path}:{number}: expected 'case peer at_least|at_most factor'")
            try:
                factor = float(fields[3].removesuffix("x"))
            except ValueError:
                raise ValueError(f"{path}:{number}: bad factor {fields[3]!r}") from None
            goals.append(Goal(fields[0], fields[1], fields[2], factor))
    return goals


def pick_entries(benchmarks):
    """Keeps one entry per benchmark: the median aggregate when repetitions
    made one, else the single run."""
    medians = {b.get("run_name", b["name"]): b for b in benchmarks
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    picked = {}
    for entry in benchmarks:
        run_name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            continue
        picked.setdefault(run_name, medians.get(run_name, entry))
    return list(picked.values())


def group_cases(sections):
    """Groups (section, benchmarks) pairs into cases in first-seen order."""
    cases = {}
    for section, benchmarks in sections:
        for entry in pick_entries(benchmarks):
            case, implementation = split_name(entry.get("run_name", entry["name"]))
            cases.setdefault(case, Case(case, section)).entries.setdefault(implementation, entry)
    # A case without ours whose name ours' cases extend lends them its peers.
    for name in [n for n, c in cases.items() if OURS not in c.entries]:
        extended = [c for n, c in cases.items()
                    if n.startswith(name + "_") and OURS in c.entries]
        for target in extended:
            for implementation, entry in cases[name].entries.items():
                target.entries.setdefault(implementation, entry)
        if extended:
            del cases[name]
    return list(cases.values())


def metric_of(entry):
    for metric in _COUNTER_METRICS:
        if metric.key in entry:
            return metric
    if "items_per_second" in entry:
        return Metric("items_per_second", "op/s", True)
    return Metric("real_time", "time/op", False)


def figure_of(entry, metric):
    if entry.get("error_occurred"):
        return None
    if metric.key == "real_time":
        return Figure(entry["real_time"] * _TIME_TO_NS[entry.get("time_unit", "ns")])
    if metric.key not in entry:
        return None
    secondary = entry.get(metric.secondary) if metric.secondary else None
    return Figure(entry[metric.key] * metric.scale,
                  None if secondary is None else secondary * metric.scale)


def display_scale(metric, value):
    """Returns (divisor, unit) that shows `value` of this metric readably."""
    if metric.key == "real_time":
        for unit, factor in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if value >= factor:
                return factor, f"{unit}/op"
        return 1.0, "ns/op"
    if metric.key == "items_per_second":
        for prefix, factor in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
            if value >= factor:
                return factor, f"{prefix} op/s"
        return 1.0, "op/s"
    return 1.0, metric.unit


def number(value):
    magnitude = abs(value)
    if magnitude >= 100 or value == 0:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}" if magnitude >= 0.01 else f"{value:.2g}"


def show(figure, divisor, entry):
    if figure is None:
        return "error: " + entry.get("error_message", "no figure")
    text = number(figure.value / divisor)
    if figure.secondary is not None:
        text += " / " + number(figure.secondary / divisor)
    return text


def ratio(ours, peer, higher_is_better):
    better, worse = (ours, peer) if higher_is_better else (peer, ours)
    if worse == 0:
        return math.inf if better > 0 else math.nan
    return better / worse


def show_ratio(value):
    if math.isnan(value):
        return "n/a"
    return "inf" if math.isinf(value) else f"{value:.2f}x"


def evaluate(case, goals):
    """Makes the row of one case, judging every goal whose pattern matches."""
    implementations = list(case.entries)
    reference = OURS if OURS in case.entries else implementations[0]
    ours_entry = case.entries[reference]
    metric = metric_of(ours_entry)
    ours = figure_of(ours_entry, metric)
    divisor, unit = display_scale(metric, ours.value if ours else 0)
    peers = []
    figures = {}
    for implementation in implementations:
        if implementation == reference:
            continue
        entry = case.entries[implementation]
        figure = figure_of(entry, metric)
        figures[implementation] = figure
        ratio_text = ("n/a" if figure is None or ours is None
                      else show_ratio(ratio(ours.value, figure.value, metric.higher_is_better)))
        peers.append((implementation, show(figure, divisor, entry), ratio_text))
    judged = []
    for goal in goals:
        if not fnmatch.fnmatchcase(case.name, goal.case_pattern):
            continue
        peer = figures.get(goal.peer)
        ok = ours is not None and peer is not None and goal.met(ours.value, peer.value)
        judged.append((goal.describe(), "meets" if ok else "short"))
    reference_text = show(ours, divisor, ours_entry)
    if reference != OURS:
        reference_text = f"{reference} {reference_text}"
    return Row(case.section, case.name, unit, reference, reference_text, peers, judged)


def build_rows(sections, goals):
    return [evaluate(case, goals) for case in group_cases(sections)]


def unused_goals(rows, goals):
    return [g for g in goals
            if not any(fnmatch.fnmatchcase(r.case, g.case_pattern) for r in rows)]


def summary(rows):
    meets = [r for r in rows if r.verdict == "meets"]
    short = [r for r in rows if r.verdict == "short"]
    line = f"{len(rows)} cases, {len(meets)} meet their goal, {len(short)} short"
    line += ": " + ", ".join(r.case for r in short) if short else ""
    without = len(rows) - len(meets) - len(short)
    if without:
        line += f" ({without} have no goal)"
    return line


_HEADER = ("Case", "Unit", "Ours", "Peers (figure, ratio)", "Goal", "Verdict")


def cells(row):
    peers = "; ".join(f"{name} {figure} ({r})" for name, figure, r in row.peers) or "-"
    goal = "; ".join(text for text, _ in row.goals) or "-"
    return (row.case, row.unit, row.ours, peers, goal, row.verdict)


def format_text(rows, goals):
    table = [cells(r) for r in rows]
    widths = [max(len(line[i]) for line in [_HEADER] + table) for i in range(len(_HEADER))]

    def line(columns):
        return "  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip()

    out = []
    section = None
    for row, columns in zip(rows, table):
        if row.section != section:
            section = row.section
            out += [f"== {section}", line(_HEADER)]
        out.append(line(columns))
    out.extend(f"goal matches no case: {g.case_pattern} {g.describe()}"
               for g in unused_goals(rows, goals))
    out.append(summary(rows))
    return "\n".join(out) + "\n"


def format_markdown(rows, goals):
    out = []
    section = None
    for row in rows:
        if row.section != section:
            section = row.section
            out += ["", f"### {section}", "", "| " + " | ".join(_HEADER) + " |",
                    "|" + "---|" * len(_HEADER)]
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in cells(row)) + " |")
    out.append("")
    out.extend(f"Goal matching no case: `{g.case_pattern}` {g.describe()}"
               for g in unused_goals(rows, goals))
    out.append(f"**{summary(rows)}**")
    return "\n".join(out).lstrip("\n") + "\n"


def run_benchmark(runner, executable):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "out.json")
        # Wine sees Linux paths through its Z: drive. The console output
        # repeats the JSON, so it is shown only when the run fails.
        done = subprocess.run([runner, executable, "--benchmark_out=Z:" + out.replace("/", "\\"),
                               "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, errors="replace")
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            print(f"{os.path.basename(executable)} failed with status {done.returncode}; "
                  "its cases are left out", file=sys.stderr)
            return []
        with open(out, encoding="utf-8") as report:
            return json.load(report)["benchmarks"]


def load_sections(inputs, runner):
    sections = []
    for path in inputs:
        name = os.path.basename(path)
        if path.endswith(".json"):
            with open(path, encoding="utf-8") as report:
                sections.append((name.removesuffix(".json"), json.load(report)["benchmarks"]))
        else:
            if runner is None:
                raise SystemExit("bench_report.py: --runner is needed to run " + path)
            print(f"running {name}...", file=sys.stderr, flush=True)
            sections.append((name.removesuffix(".exe"), run_benchmark(runner, path)))
    return sections


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--goals", default=DEFAULT_GOALS, help="the goal table")
    parser.add_argument("--markdown", metavar="FILE", help="also write the report as Markdown")
    parser.add_argument("--runner", help="runs a Windows executable (the build's wine-run)")
    parser.add_argument("inputs", nargs="+", help="benchmark executables or saved .json reports")
    args = parser.parse_args(argv)
    goals = load_goals(args.goals)
    rows = build_rows(load_sections(args.inputs, args.runner), goals)
    sys.stdout.write(format_text(rows, goals))
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(format_markdown(rows, goals))


if __name__ == "__main__":
    main()
