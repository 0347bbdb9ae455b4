#!/usr/bin/python3
"""The installed thumbnailer as Linux desktops run it.

Installs the build into a temporary prefix below /usr (GNOME's sandbox shows
the thumbnailer only /usr), then asks the two freedesktop clients for
thumbnails of two good documents and a broken one at every size:

- GNOME's thumbnail factory (libgnome-desktop through PyGObject), which runs
  the thumbnailer in a bubblewrap sandbox and saves what it gets;
- tumbler, Xfce's D-Bus thumbnail service, on a private session bus, which
  hands the thumbnailer an empty placeholder file and reads the picture
  through the descriptor it kept.

Each good document must land in the freedesktop cache layout
(thumbnails/<flavour>/<md5 of URI>.png with Thumb::URI and Thumb::MTime) with
exactly the pixels the thumbnailer itself makes at that size; the broken one
must end as a failure record (GNOME) or an Error signal (tumbler). Every wait
is bounded; the daemons are ended by their process ids and the prefix is
removed.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FLAVOURS = {"normal": 128, "large": 256, "x-large": 512, "xx-large": 1024}
MIME = "application/x-brindlewax-design"
TUMBLERD = "/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd"
# Bounds for a busy machine.
START_SECONDS = 60
REQUEST_SECONDS = 120

failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, **kwargs):
    return subprocess.run(args, check=True, timeout=REQUEST_SECONDS, **kwargs)


# --- GNOME's factory, in a process of its own so that the cache and data
# folders it reads at start-up are this test's ------------------------------

def gnome_worker(paths):
    import gi

    gi.require_version("GnomeDesktop", "3.0")
    from gi.repository import Gio, GnomeDesktop

    sizes = {
        "normal": GnomeDesktop.DesktopThumbnailSize.NORMAL,
        "large": GnomeDesktop.DesktopThumbnailSize.LARGE,
        "x-large": GnomeDesktop.DesktopThumbnailSize.XLARGE,
        "xx-large": GnomeDesktop.DesktopThumbnailSize.XXLARGE,
    }
    for flavour in FLAVOURS:
        factory = GnomeDesktop.DesktopThumbnailFactory.new(sizes[flavour])
        for path in paths:
            uri = Gio.File.new_for_path(path).get_uri()
            mtime = int(os.stat(path).st_mtime)
            outcome = {"flavour": flavour, "uri": uri}
            # As a file manager does: a document with a failure record is
            # not tried again.
            outcome["can"] = factory.can_thumbnail(uri, MIME, mtime)
            if outcome["can"]:
                try:
                    picture = factory.generate_thumbnail(uri, MIME)
                    factory.save_thumbnail(picture, uri, mtime)
                    outcome["saved"] = True
                except Exception as error:  # the factory reports failures as GLib errors
                    outcome["error"] = str(error)
                    factory.create_failed_thumbnail(uri, mtime)
            print(json.dumps(outcome), flush=True)


# --- tumbler ----------------------------------------------------------------

BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def tumbler_requests(work, env, uris):
    """Queues every document at every flavour; returns {flavour: (ready, errors)}."""
    from gi.repository import Gio, GLib

    bus_dir = os.path.join(work, "bus")
    os.mkdir(bus_dir)
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(dir=bus_dir))
    bus_daemon = tumblerd = None
    try:
        bus_daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus_daemon.stdout.readline().strip()
        if not check(address.startswith("unix:"), "private session bus started"):
            return {}
        env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
        tumbler_log = open(os.path.join(work, "tumblerd.log"), "w")
        tumblerd = subprocess.Popen([TUMBLERD], env=env, stdout=tumbler_log, stderr=tumbler_log)
        bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        name = "org.freedesktop.thumbnails.Thumbnailer1"

        def owned():
            reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner",
                                  GLib.Variant("(s)", (name,)), None, 0, 5000, None)
            return reply.unpack()[0]

        deadline = time.monotonic() + START_SECONDS
        while not owned() and time.monotonic() < deadline and tumblerd.poll() is None:
            time.sleep(0.1)
        if not check(owned(), "tumblerd took its name on the bus"):
            return {}
        thumbnailer = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.NONE, None, name,
                                             "/org/freedesktop/thumbnails/Thumbnailer1", name, None)
        flavours = thumbnailer.call_sync("GetFlavors", None, 0, 10000, None).unpack()[0]
        check(set(FLAVOURS) <= set(flavours), "tumbler offers " + ", ".join(FLAVOURS))

        # One flavour at a time: tumbler 4.18 drops some of the thumbnails
        # of concurrent requests for one file at several flavours, whatever
        # the thumbnailer (its own image thumbnailer too), while reporting
        # each as ready.
        results = {}
        current = {}
        loop = GLib.MainLoop()

        def on_signal(_proxy, _sender, signal_name, parameters):
            values = parameters.unpack()
            if values[0] != current.get("handle"):
                return
            ready, errors = current["result"]
            if signal_name == "Ready":
                ready.extend(values[1])
            elif signal_name == "Error":
                for uri in values[1]:
                    errors[uri] = "error %d: %s" % (values[2], values[3])
            elif signal_name == "Finished":
                current["finished"] = True
                loop.quit()

        thumbnailer.connect("g-signal", on_signal)
        for flavour in FLAVOURS:
            current.clear()
            current["result"] = ([], {})
            current["handle"] = thumbnailer.call_sync(
                "Queue", GLib.Variant("(asasssu)", (uris, [MIME] * len(uris), flavour,
                                                    "default", 0)),
                0, 10000, None).unpack()[0]
            timer = GLib.timeout_add_seconds(REQUEST_SECONDS, loop.quit)
            loop.run()
            if not check(current.get("finished", False),
                         "tumbler %s: request finished within %d s" % (flavour, REQUEST_SECONDS)):
                break
            GLib.source_remove(timer)
            results[flavour] = current["result"]
        return results
    finally:
        stop(tumblerd)
        stop(bus_daemon)


# --- what the clients left ---------------------------------------------------

def load(path):
    from gi.repository import GdkPixbuf

    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    return picture if picture.get_has_alpha() else picture.add_alpha(False, 0, 0, 0)


def cached_path(cache, flavour, uri):
    return os.path.join(cache, "thumbnails", flavour, hashlib.md5(uri.encode()).hexdigest() + ".png")


def check_thumbnail(client, cache, flavour, document, uri, reference):
    what = "%s %s %s" % (client, flavour, os.path.basename(document))
    path = cached_path(cache, flavour, uri)
    if not check(os.path.isfile(path), what + ": thumbnail at thumbnails/%s/<md5 of URI>.png" % flavour):
        return
    picture, expected = load(path), load(reference)
    check(picture.get_option("tEXt::Thumb::URI") == uri, what + ": Thumb::URI is the document's URI")
    # Whole seconds, or with microseconds as tumbler writes them.
    ns = os.stat(document).st_mtime_ns
    mtimes = {str(ns // 10**9), "%d.%06d" % (ns // 10**9, ns % 10**9 // 1000)}
    check(picture.get_option("tEXt::Thumb::MTime") in mtimes,
          what + ": Thumb::MTime is the document's modification time")
    size = (picture.get_width(), picture.get_height())
    expected_size = (expected.get_width(), expected.get_height())
    check(size == expected_size and max(size) <= FLAVOURS[flavour],
          what + ": %d x %d, the thumbnailer's own %d x %d" % (size + expected_size))
    check(size != expected_size or picture.get_pixels() == expected.get_pixels(),
          what + ": the thumbnailer's own pixels")


def main():
    if sys.argv[1:2] == ["--gnome-worker"]:
        gnome_worker(sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--demo-assets", required=True)
    parser.add_argument("--design-pack", required=True)
    args = parser.parse_args()

    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import Gio

    # GNOME's factory runs thumbnailers unsandboxed when bubblewrap is
    # missing, which would test less than a desktop does.
    sandbox = subprocess.run(
        ["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink",
         "usr/lib64", "/lib64", "--proc", "/proc", "--dev", "/dev", "--unshare-all",
         "--die-with-parent", "/usr/bin/true"], timeout=30)
    if not check(sandbox.returncode == 0, "bubblewrap runs a sandbox here"):
        return 1

    work = tempfile.mkdtemp(prefix="bw-clients-")
    prefix = tempfile.mkdtemp(prefix="bw-clients-", dir="/usr/local")
    try:
        run([args.cmake, "--install", args.build_dir, "--prefix", prefix],
            stdout=subprocess.DEVNULL)
        run(["update-mime-database", os.path.join(prefix, "share", "mime")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        extension = os.path.join(prefix, "lib", "brindlewax-quicklook", "BrindlewaxThumbnail.appex",
                                 "Contents", "MacOS", "brindlewax_thumbnail_extension")

        # The sample document, one whose picture is tall and narrow, and a
        # document cut short.
        documents = os.path.join(work, "documents")
        os.mkdir(documents)
        run([args.demo_assets, work], stdout=subprocess.DEVNULL)
        from gi.repository import GdkPixbuf

        tall = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 90, 300)
        tall.fill(0x2060C0FF)
        tall.savev(os.path.join(work, "tall.png"), "png", [], [])
        good = []
        for name, picture in (("sample", "sample.png"), ("tall", "tall.png")):
            good.append(os.path.join(documents, name + ".brindlewax"))
            run([args.design_pack, "--thumbnail", os.path.join(work, picture),
                 os.path.join(work, "sample.obj"), good[-1]], stdout=subprocess.DEVNULL)
        broken = os.path.join(documents, "cut-short.brindlewax")
        with open(good[0], "rb") as source, open(broken, "wb") as f:
            f.write(source.read()[:2000])
        uris = {path: Gio.File.new_for_path(path).get_uri() for path in good + [broken]}

        references = {}
        for flavour, size in FLAVOURS.items():
            for document in good:
                references[flavour, document] = os.path.join(
                    work, "%s-%s.png" % (os.path.basename(document), flavour))
                run([extension, document, references[flavour, document], str(size)])

        env = dict(os.environ, HOME=os.path.join(work, "home"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)

        # GNOME's thumbnail factory.
        cache = os.path.join(work, "gnome-cache")
        worker = subprocess.run(
            [sys.executable, __file__, "--gnome-worker"] + list(uris),
            env=dict(env, XDG_CACHE_HOME=cache), stdout=subprocess.PIPE, text=True,
            timeout=REQUEST_SECONDS)
        check(worker.returncode == 0, "GNOME's factory served every request")
        outcomes = [json.loads(line) for line in worker.stdout.splitlines()]
        for flavour in FLAVOURS:
            for document in good:
                mine = [o for o in outcomes if o["flavour"] == flavour and o["uri"] == uris[document]]
                check(len(mine) == 1 and mine[0].get("saved"),
                      "GNOME %s %s: made" % (flavour, os.path.basename(document)))
                check_thumbnail("GNOME", cache, flavour, document, uris[document],
                                references[flavour, document])
            check(not os.path.exists(cached_path(cache, flavour, uris[broken])),
                  "GNOME %s: no thumbnail for the broken document" % flavour)
        tried = [o for o in outcomes if o["uri"] == uris[broken] and o["can"]]
        check(len(tried) == 1 and "error" in tried[0],
              "GNOME: the broken document failed once and was not tried again")
        record = cached_path(cache, os.path.join("fail", "gnome-thumbnail-factory"), uris[broken])
        check(os.path.isfile(record)
              and load(record).get_option("tEXt::Thumb::URI") == uris[broken],
              "GNOME: failure record for the broken document")

        # tumbler.
        cache = os.path.join(work, "tumbler-cache")
        results = tumbler_requests(work, dict(env, XDG_CACHE_HOME=cache), list(uris.values()))
        for flavour, (ready, errors) in sorted(results.items()):
            for document in good:
                check(uris[document] in ready and uris[document] not in errors,
                      "tumbler %s %s: ready" % (flavour, os.path.basename(document))
                      + ("" if uris[document] not in errors else " (" + errors[uris[document]] + ")"))
                check_thumbnail("tumbler", cache, flavour, document, uris[document],
                                references[flavour, document])
            check(uris[broken] in errors and uris[broken] not in ready
                  and not os.path.exists(cached_path(cache, flavour, uris[broken])),
                  "tumbler %s: Error signal and no thumbnail for the broken document" % flavour)
        check(len(results) == len(FLAVOURS), "tumbler answered every flavour")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    checks_failed = len(failures)
    print("freedesktop clients: %s" % ("all checks passed" if not checks_failed
                                       else "%d checks failed" % checks_failed))
    return 1 if checks_failed else 0


if __name__ == "__main__":
    sys.exit(main())
