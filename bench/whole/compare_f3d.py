#!/usr/bin/env python3
"""Whole-process comparison of the preview host with f3d.

Both programs render the same sphere mesh (97,510 triangles) to a PNG
of the same size, one run of each in turn, so that both see the same
machine load; the figures are medians. Our preview host reads a design
document packed from the mesh with design-pack; f3d reads the OBJ file and
renders through software OpenGL on an Xvfb display. Our program cache is
warmed first, so no run pays for compiling the shading program.

usage: compare_f3d.py [--runs N] [--size WxH ...] [--build DIR]
Prints one line per size: medians, quartiles and the ratio f3d / ours.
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
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command),
                                          done.stderr.decode(errors="replace")))
    return elapsed


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--size", action="append")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    a = p.parse_args()
    sizes = a.size or ["800x600", "1600x1200"]
    host = os.path.join(a.build, "BrindlewaxPreview.appex", "Contents", "MacOS",
                        "brindlewax_preview_extension")
    pack = os.path.join(a.build, "tools", "design-pack", "design-pack")
    for tool in (host, pack):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: " + tool)
    f3d = shutil.which("f3d")
    xvfb = shutil.which("Xvfb")
    if not f3d or not xvfb:
        sys.exit("f3d and Xvfb are needed: bench/whole/install-peers")

    work = tempfile.mkdtemp(prefix="bw-compare-")
    display = None
    try:
        mesh = os.path.join(work, "sphere.obj")
        document = os.path.join(work, "sphere.design")
        sphere_obj(mesh)
        subprocess.run([pack, mesh, document], check=True, stdout=subprocess.DEVNULL)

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
            ours_cmd = [host, document, os.path.join(work, "ours.png"), "--size", "%sx%s" % (w, h)]
            f3d_cmd = [f3d, "--output=" + os.path.join(work, "f3d.png"), "--resolution=%s,%s" % (w, h),
                       "--no-background", mesh]
            timed(ours_cmd, env)  # warms the program cache
            timed(f3d_cmd, env)
            ours, peer = [], []
            for i in range(a.runs):
                pair = [(ours_cmd, ours), (f3d_cmd, peer)]
                if i % 2:
                    pair.reverse()
                for command, out in pair:
                    out.append(timed(command, env))
            mo, mp = statistics.median(ours), statistics.median(peer)
            print("%s: ours %.1f ms (quartiles %.1f-%.1f), f3d %.1f ms (%.1f-%.1f), "
                  "f3d/ours %.2f, %d runs each" %
                  (size, mo * 1e3, *(q * 1e3 for q in quartiles(ours)), mp * 1e3,
                   *(q * 1e3 for q in quartiles(peer)), mp / mo, a.runs))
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
