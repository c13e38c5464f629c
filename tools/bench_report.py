#!/usr/bin/env python3
"""Runs benchmark executables and prints each of our figures beside its peer.

Usage: bench_report.py RUNNER BENCHMARK.exe...

Benchmarks are named "<operation>/<case>/<implementation>"; entries that share
everything before the last "/" are compared, and the one named "ours" is the
reference of the ratio column (peer time / our time: above 1 means we are
faster).
"""

import json
import subprocess
import sys
import tempfile
from collections import OrderedDict


def run(runner, executable):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # Wine sees Linux paths through its Z: drive.
        subprocess.run(
            [runner, executable, "--benchmark_out=Z:" + out.name.replace("/", "\\"),
             "--benchmark_out_format=json"],
            check=True, stdout=subprocess.DEVNULL)
        return json.load(open(out.name))["benchmarks"]


def human(value, unit):
    return f"{value:10.1f} {unit}"


def report(entries):
    groups = OrderedDict()
    for entry in entries:
        if entry.get("run_type") == "aggregate":
            continue
        name = entry["name"].removesuffix("/real_time")
        group, _, implementation = name.rpartition("/")
        groups.setdefault(group or name, []).append((implementation, entry))
    for group, members in groups.items():
        ours = next((e for impl, e in members if impl == "ours"), None)
        print(group)
        for implementation, entry in members:
            line = f"  {implementation:<28}{human(entry['real_time'], entry['time_unit'])}"
            if "bytes_per_second" in entry:
                line += f"  {entry['bytes_per_second'] / 2**20:10.1f} MiB/s"
            if ours is not None and entry is not ours and entry["time_unit"] == ours["time_unit"]:
                line += f"  ours is {entry['real_time'] / ours['real_time']:.2f}x as fast"
            print(line)


def main():
    runner, executables = sys.argv[1], sys.argv[2:]
    for executable in executables:
        print(f"== {executable.rsplit('/', 1)[-1]}")
        report(run(runner, executable))


if __name__ == "__main__":
    main()
