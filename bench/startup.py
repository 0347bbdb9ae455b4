#!/usr/bin/env python3
"""Start-up of the extension hosts against design-inspect --help.

The floor is `design-inspect --help`: the same library, the same compiler,
nothing but start-up and a usage text. Each subject runs with no arguments
(the host prints its usage and exits 64), so what is measured is loading,
relocating and starting the program. All programs run in turn, round after
round, so they see the same machine load; the figures are medians of wall
time and minor page faults, and the ratios are subject / floor. With
--callgrind each program also runs once under valgrind's callgrind, whose
instruction counts do not depend on the load.

usage: startup.py [--build DIR] [--runs N] [--callgrind]
                  [--also LABEL=THUMBNAIL_EXE,PREVIEW_EXE ...]
--also adds another build's hosts (copies of earlier bundles, say) to the
same alternation.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run_once(command):
    """Wall seconds and minor page faults of one run of `command`."""
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 64):
        sys.exit("%s exited %d" % (" ".join(command), code))
    return elapsed, usage.ru_minflt


def instructions(command):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] +
                              command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        found = re.search(r"Collected : (\d+)", done.stderr)
        return int(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--also", action="append", default=[])
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    programs = [
        ("design-inspect --help", [os.path.join(build, "tools/design-inspect/design-inspect"),
                                   "--help"]),
        ("thumbnail extension", [os.path.join(
            build, "BrindlewaxThumbnail.appex/Contents/MacOS/brindlewax_thumbnail_extension")]),
        ("preview extension", [os.path.join(
            build, "BrindlewaxPreview.appex/Contents/MacOS/brindlewax_preview_extension")]),
    ]
    for extra in args.also:
        label, _, paths = extra.partition("=")
        thumbnail, _, preview = paths.partition(",")
        programs.append((label + " thumbnail extension", [os.path.abspath(thumbnail)]))
        programs.append((label + " preview extension", [os.path.abspath(preview)]))

    for _, command in programs:  # warm the page cache
        run_once(command)
    samples = {label: [] for label, _ in programs}
    for _ in range(args.runs):
        for label, command in programs:
            samples[label].append(run_once(command))

    floor_label = programs[0][0]
    floor_ms = statistics.median(s[0] for s in samples[floor_label]) * 1000
    floor_faults = statistics.median(s[1] for s in samples[floor_label])
    print("%d rounds, load average %.1f at the end" % (args.runs, os.getloadavg()[0]))
    print("%-36s %10s %8s %10s %8s" % ("program", "median ms", "ratio", "faults", "ratio"))
    for label, _ in programs:
        ms = statistics.median(s[0] for s in samples[label]) * 1000
        faults = statistics.median(s[1] for s in samples[label])
        print("%-36s %10.2f %8.2f %10.0f %8.2f" % (label, ms, ms / floor_ms, faults,
                                                  faults / floor_faults))
    if args.callgrind:
        if not shutil.which("valgrind"):
            sys.exit("--callgrind needs valgrind")
        counts = {label: instructions(command) for label, command in programs}
        print("%-36s %14s %8s" % ("program", "instructions", "ratio"))
        for label, _ in programs:
            print("%-36s %14d %8.2f" % (label, counts[label], counts[label] / counts[floor_label]))


if __name__ == "__main__":
    main()
