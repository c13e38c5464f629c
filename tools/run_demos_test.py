#!/usr/bin/env python3
"""Tests of run_demos.py over a scratch tree of small demo scripts and a
stand-in wine-run."""

import os
import subprocess
import sys
import tempfile
import unittest

RUN_DEMOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_demos.py")


def write(path, text, executable=True):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, 0o755 if executable else 0o644)


class RunDemosTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.source = os.path.join(scratch.name, "src")
        self.build = os.path.join(scratch.name, "build")
        os.makedirs(os.path.join(self.source, "demo"))
        os.makedirs(self.build)
        # Stands in for Wine: "runs" a Windows program by naming it.
        write(os.path.join(self.build, "wine-run"),
              '#!/bin/sh\necho "verdict: ran $(basename "$1")"\n')

    def demo(self, relative, text, executable=True):
        write(os.path.join(self.source, "demo", relative), "#!/bin/sh\n" + text, executable)

    def run_demos(self, timeout="20"):
        env = dict(os.environ, SOLVANE_DEMO_TIMEOUT=timeout)
        done = subprocess.run([sys.executable, RUN_DEMOS, self.source, self.build], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        return done.returncode, done.stdout.splitlines()

    def test_no_demo_is_no_failure(self):
        self.assertEqual(self.run_demos(), (0, ["Demos", "  (none yet)"]))

    def test_each_kind_of_demo_runs_once_with_its_verdict(self):
        self.demo("alpha", 'echo "noise the user need not see"\necho "verdict: alpha worked"\n')
        self.demo("beta/run", 'echo "verdict: beta drove its own program"\n')
        self.demo("notes.md", "not a demo\n", executable=False)
        # Driven by demo/beta/run, so not run again on its own.
        write(os.path.join(self.build, "demo", "beta", "beta_demo.exe"), "")
        write(os.path.join(self.build, "demo", "gamma", "gamma_demo.exe"), "")
        write(os.path.join(self.build, "demo", "delta_demo.exe"), "")
        write(os.path.join(self.build, "demo", "gamma", "helper.exe"), "")
        code, lines = self.run_demos()
        self.assertEqual(code, 0)
        self.assertEqual(lines, [
            "Demos",
            "  ok    alpha: alpha worked",
            "  ok    beta: beta drove its own program",
            "  ok    delta: ran delta_demo.exe",
            "  ok    gamma: ran gamma_demo.exe",
            "4 demos, 4 work, 0 failed",
        ])

    def test_failures_show_why_and_the_output_tail(self):
        # (demo body, expected first line of its report)
        cases = {
            "exits": ('echo "connecting"\necho "verdict: could not connect"\nexit 3\n',
                      "  FAIL  exits: could not connect (exit code 3)"),
            "mute": ('echo "all fine, I think"\n',
                     "  FAIL  mute: no verdict (printed no verdict line)"),
            "hangs": ('echo "waiting"\nexec sleep 30\n',
                      "  FAIL  hangs: no verdict (killed after 2 s)"),
        }
        for name, (body, _) in cases.items():
            self.demo(name, body)
        code, lines = self.run_demos(timeout="2")
        self.assertEqual(code, 1)
        for name, (_, expected) in cases.items():
            with self.subTest(demo=name):
                self.assertIn(expected, lines)
        self.assertIn("        | connecting", lines)
        self.assertIn("        | all fine, I think", lines)
        self.assertIn("        | waiting", lines)
        self.assertEqual(lines[-1], "3 demos, 0 work, 3 failed")

    def test_demo_runs_in_a_scratch_folder_with_the_build_named(self):
        self.demo("where", 'test "$(pwd)" != "$SOLVANE_SOURCE_DIR" || exit 9\n'
                  'test -x "$SOLVANE_WINE_RUN" || exit 8\n'
                  'echo "verdict: build at $(basename "$SOLVANE_BUILD_DIR")"\n')
        self.assertEqual(self.run_demos(),
                         (0, ["Demos", "  ok    where: build at build", "1 demos, 1 work, 0 failed"]))


if __name__ == "__main__":
    unittest.main()
