#!/usr/bin/env python3
"""Whole-process comparison of the preview host with f3d.

Both programs render the same sphere mesh (97,510 triangles) to a PNG
of the same size, one run of each in turn, so that both see the same
machine load; the figures are medians. Our preview host reads a design
document packed from the mesh with design-pack; f3d reads the OBJ file and
renders through software OpenGL on an Xvfb display. Our program cache is
warmed first, so no run pays for compiling the shading program.

usage: compare_f3d.py [--runs N] [--size WxH ...] [--build DIR] [--obj MESH [--normals]]
                      [--baseline DIR]
--obj renders that OBJ file instead of the sphere (--normals packs it with
its corner normals, as a design application would cache a real mesh);
--baseline adds the preview host of another build to the alternation, so
that before and after are measured in the same run.
Prints one line per size: medians and quartiles of wall-clock time, median
processor time (user + system, all threads) and the ratios f3d / ours.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def sphere_obj(path, slices=245, stacks=200):
    """A UV sphere of 2 * slices * (stacks - 1) triangles: 97,510 by default."""
    with open(path, "w") as f:
        f.write("o sphere\n")
        f.write("v 0 0 1\n")
        for j in range(1, stacks):
            phi = math.pi * j / stacks
            for i in range(slices):
                theta = 2 * math.pi * i / slices
                f.write("v %.7f %.7f %.7f\n" % (math.sin(phi) * math.cos(theta),
                                                math.sin(phi) * math.sin(theta), math.cos(phi)))
        f.write("v 0 0 -1\n")
        ring = lambda j, i: 2 + (j - 1) * slices + i % slices
        last = 2 + (stacks - 1) * slices
        for i in range(slices):
            f.write("f 1 %d %d\n" % (ring(1, i), ring(1, i + 1)))
        for j in range(1, stacks - 1):
            for i in range(slices):
                a, b = ring(j, i), ring(j, i + 1)
                c, d = ring(j + 1, i + 1), ring(j + 1, i)
                f.write("f %d %d %d\nf %d %d %d\n" % (a, d, c, a, c, b))
        for i in range(slices):
            f.write("f %d %d %d\n" % (last, ring(stacks - 1, i + 1), ring(stacks - 1, i)))


def timed(command, env):
    """Wall-clock seconds and processor seconds (user + system) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (child.returncode, " ".join(command),
                                          err.decode(errors="replace")))
    return elapsed, usage.ru_utime + usage.ru_stime


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--size", action="append")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--obj")
    p.add_argument("--normals", action="store_true")
    p.add_argument("--baseline")
    a = p.parse_args()
    sizes = a.size or ["800x600", "1600x1200"]
    def host_of(build):
        return os.path.join(build, "BrindlewaxPreview.appex", "Contents", "MacOS",
                            "brindlewax_preview_extension")
    host = host_of(a.build)
    baseline = host_of(a.baseline) if a.baseline else None
    pack = os.path.join(a.build, "tools", "design-pack", "design-pack")
    for tool in (host, pack) + ((baseline,) if baseline else ()):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: " + tool)
    f3d = shutil.which("f3d")
    xvfb = shutil.which("Xvfb")
    if not f3d or not xvfb:
        sys.exit("f3d and Xvfb are needed: bench/whole/install-peers")

    work = tempfile.mkdtemp(prefix="bw-compare-")
    display = None
    try:
        document = os.path.join(work, "mesh.design")
        if a.obj:
            mesh = os.path.abspath(a.obj)
        else:
            mesh = os.path.join(work, "sphere.obj")
            sphere_obj(mesh)
        subprocess.run([pack] + (["--mesh-version", "2"] if a.normals else []) + [mesh, document],
                       check=True, stdout=subprocess.DEVNULL)

        env = dict(os.environ)
        env["XDG_CACHE_HOME"] = os.path.join(work, "cache")
        for n in range(90, 200):
            if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
                display = subprocess.Popen([xvfb, ":%d" % n, "-screen", "0", "2048x1536x24", "-nolisten", "tcp"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                env["DISPLAY"] = ":%d" % n
                break
        deadline = time.time() + 10
        while not os.path.exists("/tmp/.X11-unix/X%s" % env["DISPLAY"][1:]):
            if time.time() > deadline or display.poll() is not None:
                sys.exit("Xvfb did not start")
            time.sleep(0.05)

        for size in sizes:
            w, h = size.split("x")
            def ours_cmd(program):
                return [program, document, os.path.join(work, "ours.png"), "--size", size]
            f3d_cmd = [f3d, "--output=" + os.path.join(work, "f3d.png"), "--resolution=%s,%s" % (w, h),
                       "--no-background", mesh]
            subjects = [("ours", ours_cmd(host)), ("f3d", f3d_cmd)]
            if baseline:
                subjects.append(("baseline", ours_cmd(baseline)))
            for _, command in subjects:  # warms the program cache and the page cache
                timed(command, env)
            times = {name: [] for name, _ in subjects}
            cpu = {name: [] for name, _ in subjects}
            for i in range(a.runs):
                # Each subject goes first in turn.
                k = i % len(subjects)
                for name, command in subjects[k:] + subjects[:k]:
                    wall, used = timed(command, env)
                    times[name].append(wall)
                    cpu[name].append(used)
            peer, peer_cpu = statistics.median(times["f3d"]), statistics.median(cpu["f3d"])
            line = "%s: f3d %.1f ms (%.1f-%.1f), CPU %.1f ms" % (
                size, peer * 1e3, *(q * 1e3 for q in quartiles(times["f3d"])), peer_cpu * 1e3)
            for name in [n for n, _ in subjects if n != "f3d"]:
                m, mc = statistics.median(times[name]), statistics.median(cpu[name])
                line += "; %s %.1f ms (%.1f-%.1f), CPU %.1f ms, f3d/%s %.2f (CPU %.2f)" % (
                    name, m * 1e3, *(q * 1e3 for q in quartiles(times[name])), mc * 1e3, name,
                    peer / m, peer_cpu / mc)
            print(line + "; %d runs each, load average %.1f" % (a.runs, os.getloadavg()[0]))
            sys.stdout.flush()
    finally:
        if display:
            display.terminate()
            try:
                display.wait(timeout=10)
            except subprocess.TimeoutExpired:
                display.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
