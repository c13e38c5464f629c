#!/usr/bin/env python3
"""Runs every demo and prints one verdict line for each.

What a demo must do (its contract):
  - Be one of
      * an executable file demo/<name> (a script with its "#!" line, or a
        host program), run on the build machine;
      * a directory demo/<name>/ holding an executable file "run", run the
        same way (the Windows programs it drives stay its own business);
      * a Windows program that the build makes as <build>/demo/<name>_demo.exe
        or <build>/demo/<dir>/<name>_demo.exe, run through <build>/wine-run;
        skipped when demo/<dir>/run exists (that script runs it).
  - Show one deliverable working end to end under Wine with real processes,
    within SOLVANE_DEMO_TIMEOUT seconds (120 by default) or it is killed.
  - Print exactly one verdict line on standard output,
      verdict: <one sentence saying what it showed>
    and exit with 0 when it worked, anything else when it did not. Other
    output is shown only when the demo fails.
  - Run from a fresh scratch directory (its working directory), with
    SOLVANE_SOURCE_DIR, SOLVANE_BUILD_DIR and SOLVANE_WINE_RUN (the
    build's wine-run) set. The caller keeps a wine server running.

Usage: run_demos.py SOURCE_DIR BUILD_DIR
Exits with 1 when any demo failed, 0 otherwise (also when there is none).
"""

import os
import signal
import subprocess
import sys
import tempfile

VERDICT = "verdict:"
_TAIL_LINES = 15


def is_executable_file(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def listdir(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def find_demos(source_dir, build_dir):
    """Returns (name, command) pairs, sorted by name."""
    demos = {}
    source_demos = os.path.join(source_dir, "demo")
    scripted = set()
    for entry in listdir(source_demos):
        path = os.path.join(source_demos, entry)
        if is_executable_file(path):
            demos[entry] = [path]
        elif is_executable_file(os.path.join(path, "run")):
            demos[entry] = [os.path.join(path, "run")]
            scripted.add(entry)
    built_demos = os.path.join(build_dir, "demo")
    wine_run = os.path.join(build_dir, "wine-run")
    folders = [built_demos] + [os.path.join(built_demos, d) for d in listdir(built_demos)
                               if d not in scripted]
    for folder in folders:
        for file in listdir(folder):
            if file.endswith("_demo.exe") and os.path.isfile(os.path.join(folder, file)):
                demos.setdefault(file.removesuffix("_demo.exe"),
                                 [wine_run, os.path.join(folder, file)])
    return sorted(demos.items())


def run_demo(command, env, timeout):
    """Returns (exit code or None on timeout, output lines)."""
    with tempfile.TemporaryDirectory(prefix="demo.") as scratch:
        process = subprocess.Popen(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            output, _ = process.communicate(timeout=timeout)
            code = process.returncode
        except subprocess.TimeoutExpired:
            # The demo leads its own process group: end everything it started.
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            code = None
    text = output.decode("utf-8", errors="replace").replace("\r\n", "\n")
    return code, text.splitlines()


def verdict_of(lines):
    found = [line[len(VERDICT):].strip() for line in lines if line.startswith(VERDICT)]
    return found[-1] if found else None


def report(name, code, lines, timeout):
    verdict = verdict_of(lines)
    passed = code == 0 and verdict is not None
    if passed:
        print(f"  ok    {name}: {verdict}", flush=True)
        return True
    if code is None:
        why = f"killed after {timeout:g} s"
    elif code != 0:
        why = f"exit code {code}"
    else:
        why = "printed no verdict line"
    print(f"  FAIL  {name}: {verdict or 'no verdict'} ({why})")
    for line in lines[-_TAIL_LINES:]:
        print(f"        | {line}")
    sys.stdout.flush()
    return False


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__.split("Usage: ")[1].split("\n")[0])
    source_dir, build_dir = (os.path.abspath(p) for p in argv[1:])
    timeout = float(os.environ.get("SOLVANE_DEMO_TIMEOUT", "120"))
    env = dict(os.environ, SOLVANE_SOURCE_DIR=source_dir, SOLVANE_BUILD_DIR=build_dir,
               SOLVANE_WINE_RUN=os.path.join(build_dir, "wine-run"))
    demos = find_demos(source_dir, build_dir)
    print("Demos")
    if not demos:
        print("  (none yet)")
    failed = 0
    for name, command in demos:
        code, lines = run_demo(command, env, timeout)
        failed += not report(name, code, lines, timeout)
    if demos:
        print(f"{len(demos)} demos, {len(demos) - failed} work, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
