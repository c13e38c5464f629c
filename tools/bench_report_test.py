#!/usr/bin/env python3
"""Tests of bench_report.py over a small saved Google Benchmark report whose
names come in both shapes: implementation last, and implementation followed
by the segments Google Benchmark appends."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_report  # noqa: E402

SAMPLE = os.path.join(HERE, "testdata", "bench_sample.json")
GOALS = os.path.join(HERE, "testdata", "goals.txt")


def sample_rows():
    goals = bench_report.load_goals(GOALS)
    sections = bench_report.load_sections([SAMPLE], runner=None)
    return {row.case: row for row in bench_report.build_rows(sections, goals)}


class SplitNameTest(unittest.TestCase):
    def test_implementation_wherever_google_benchmark_puts_its_segments(self):
        cases = [
            ("Callback/run/ours", ("Callback/run", "ours")),
            ("Callback/run/std::function/real_time", ("Callback/run", "std::function")),
            ("PostToRun/1poster_default/ours/iterations:3/real_time",
             ("PostToRun/1poster_default", "ours")),
            ("Lock/contended_8/SRWLOCK/real_time/threads:8", ("Lock/contended_8", "SRWLOCK")),
            ("Speedup/2000x1000us_w8/static_split/iterations:1/repeats:3/real_time",
             ("Speedup/2000x1000us_w8", "static_split")),
            ("Lonely", ("Lonely", "Lonely")),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(bench_report.split_name(name), expected)


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = sample_rows()

    def peers(self, case):
        return {name: (figure, ratio) for name, figure, ratio in self.rows[case].peers}

    def test_one_row_per_case_in_first_seen_order(self):
        self.assertEqual(list(self.rows), [
            "Callback/run", "Lock/contended_8", "Utf8ToWide/ascii_1KiB",
            "RandomPairs/16-512B_1thread", "RandomPairs/16-512B_8threads",
            "PostToRun/1poster_default", "PostLatency/idle_io", "DelayedLateness/1ms_default",
            "DelayedLateness/1ms_io", "Speedup/2000x1000us_w8", "ShimPath/64B_pairs",
            "Fragmentation/200MB_free90pct", "ReadQueuedMessages/800000", "Failing/case"])

    def test_figure_unit_and_ratio_follow_the_figure_direction(self):
        # (case, unit, ours, peer, peer figure, ratio): a ratio above 1
        # always means ours is better.
        cases = [
            ("Callback/run", "ns/op", "2.00", "std::function", "3.00", "1.50x"),
            ("Lock/contended_8", "ns/op", "50.0", "SRWLOCK", "25.0", "0.50x"),
            ("Utf8ToWide/ascii_1KiB", "MiB/s", "2048", "MultiByteToWideChar", "512", "4.00x"),
            ("RandomPairs/16-512B_1thread", "M op/s", "20.0", "mimalloc", "30.0", "0.67x"),
            ("PostToRun/1poster_default", "M op/s", "3.00", "minimal_queue", "5.00", "0.60x"),
            ("PostLatency/idle_io", "us latency (median / p99)", "70.0 / 140", "raw_event",
             "60.0 / 100", "0.86x"),
            ("DelayedLateness/1ms_io", "ms late (median / p99)", "0.50 / 1.50", "raw_timed_wait",
             "1.00 / 2.00", "2.00x"),
            ("Speedup/2000x1000us_w8", "x speed-up", "6.00", "static_split", "7.50", "0.80x"),
            ("Fragmentation/200MB_free90pct", "MiB committed", "40.0", "HeapAlloc", "120",
             "3.00x"),
            # A whole queue read per round: no latency of one message.
            ("ReadQueuedMessages/800000", "us to read all queued messages (median / p99)",
             "360000 / 450000", "read_100000", "50000 / 60000", "0.14x"),
        ]
        for case, unit, ours, peer, peer_figure, ratio in cases:
            with self.subTest(case=case):
                row = self.rows[case]
                self.assertEqual(row.unit, unit)
                self.assertEqual(row.ours, ours)
                self.assertEqual(self.peers(case)[peer], (peer_figure, ratio))

    def test_every_peer_of_a_case_gets_a_ratio(self):
        self.assertEqual(self.peers("PostLatency/idle_io"),
                         {"raw_event": ("60.0 / 100", "0.86x"),
                          "raw_packet": ("65.0 / 110", "0.93x")})

    def test_shared_peer_joins_every_case_that_extends_its_name(self):
        self.assertNotIn("DelayedLateness/1ms", self.rows)
        self.assertEqual(self.peers("DelayedLateness/1ms_default"),
                         {"raw_timed_wait": ("1.00 / 2.00", "1.00x")})
        self.assertEqual(self.peers("DelayedLateness/1ms_io"),
                         {"raw_timed_wait": ("1.00 / 2.00", "2.00x")})

    def test_case_without_ours_is_measured_against_its_first_implementation(self):
        row = self.rows["ShimPath/64B_pairs"]
        self.assertEqual(row.ours, "corvel_direct 10.0")
        self.assertEqual(self.peers("ShimPath/64B_pairs"),
                         {"shim_malloc_free": ("12.5", "1.25x")})

    def test_verdicts(self):
        cases = [
            ("RandomPairs/16-512B_1thread", [(">= 1.5x msvcrt_malloc", "meets")], "meets"),
            ("RandomPairs/16-512B_8threads", [(">= 10x msvcrt_malloc", "short")], "short"),
            ("PostLatency/idle_io", [("<= 1.3x raw_event", "meets")], "meets"),
            ("PostToRun/1poster_default", [(">= 0.5x minimal_queue", "meets")], "meets"),
            ("Speedup/2000x1000us_w8", [(">= 0.9x static_split", "short")], "short"),
            ("Failing/case", [(">= 1x peer", "short")], "short"),
            ("Callback/run", [], "no goal"),
        ]
        for case, goals, verdict in cases:
            with self.subTest(case=case):
                self.assertEqual(self.rows[case].goals, goals)
                self.assertEqual(self.rows[case].verdict, verdict)

    def test_failed_benchmark_shows_its_error_and_no_ratio(self):
        self.assertEqual(self.rows["Failing/case"].ours, "error: could not start")
        self.assertEqual(self.peers("Failing/case"), {"peer": ("5.00", "n/a")})

    def test_at_most_goal_is_short_when_ours_is_slower_than_allowed(self):
        goal = bench_report.Goal("X/*", "raw_event", "at_most", 1.3)
        self.assertTrue(goal.met(130.0, 100.0))
        self.assertFalse(goal.met(131.0, 100.0))


class OutputTest(unittest.TestCase):
    SUMMARY = ("14 cases, 3 meet their goal, 3 short: RandomPairs/16-512B_8threads, "
               "Speedup/2000x1000us_w8, Failing/case (8 have no goal)")

    def test_text_and_markdown_carry_the_rows_and_the_summary(self):
        with tempfile.TemporaryDirectory() as scratch:
            markdown = os.path.join(scratch, "report.md")
            text = os.path.join(scratch, "report.txt")
            with open(text, "w", encoding="utf-8") as out:
                stdout, sys.stdout = sys.stdout, out
                try:
                    bench_report.main(["--goals", GOALS, "--markdown", markdown, SAMPLE])
                finally:
                    sys.stdout = stdout
            with open(text, encoding="utf-8") as report:
                lines = report.read().splitlines()
            with open(markdown, encoding="utf-8") as report:
                md_lines = report.read().splitlines()
        self.assertEqual(lines[-1], self.SUMMARY)
        self.assertIn("goal matches no case: Vanished/* >= 1x ours", lines)
        speedup = next(line for line in lines if line.startswith("Speedup/"))
        self.assertEqual(speedup.split()[-1], "short")
        self.assertIn("static_split 7.50 (0.80x)", speedup)

        self.assertEqual(md_lines[-1], f"**{self.SUMMARY}**")
        self.assertIn("| Case | Unit | Ours | Peers (figure, ratio) | Goal | Verdict |", md_lines)
        self.assertIn("| RandomPairs/16-512B_1thread | M op/s | 20.0 | msvcrt_malloc 10.0 (2.00x); "
                      "mimalloc 30.0 (0.67x) | >= 1.5x msvcrt_malloc | meets |", md_lines)
        # A "|" inside a cell would end it early.
        self.assertIn("us latency (median / p99)", "\n".join(md_lines))

    def test_summary_without_short_cases(self):
        rows = [bench_report.Row("s", "A/b", "ns/op", "ours", "1", [], [(">= 1x p", "meets")])]
        self.assertEqual(bench_report.summary(rows), "1 cases, 1 meet their goal, 0 short")


class GoalTableTest(unittest.TestCase):
    def test_the_project_goal_table_parses(self):
        goals = bench_report.load_goals(bench_report.DEFAULT_GOALS)
        self.assertTrue(goals)
        for goal in goals:
            self.assertGreater(goal.factor, 0)

    def test_malformed_lines_are_refused_with_their_line_number(self):
        for line in ["A/* peer at_least", "A/* peer sometimes 1", "A/* peer at_most fast"]:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "goals.txt")
                with open(path, "w", encoding="utf-8") as table:
                    table.write("# comment\n\n" + line + "\n")
                with self.assertRaisesRegex(ValueError, ":3:"):
                    bench_report.load_goals(path)


if __name__ == "__main__":
    unittest.main()
