#!/usr/bin/env bash
# The product as `cmake --install` leaves it under a prefix, checked the way
# a user meets it.
#   installed_test.sh BUILD_DIR VERSION CHECK [PREFIX_NAME]
# CHECK: manuals | options | desktop | uninstall
set -uo pipefail
build=$1 version=$2 check=$3 name=${4:-prefix}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d /tmp/bw-installed.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/$name"
mkdir -p "$prefix"
if ! out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out"
  echo "FAIL: cmake --install"
  exit 1
fi
bundles="$prefix/lib/brindlewax-quicklook"
commands=("$prefix"/bin/*
  "$bundles/BrindlewaxPreview.appex/Contents/MacOS/brindlewax_preview_extension"
  "$bundles/BrindlewaxThumbnail.appex/Contents/MacOS/brindlewax_thumbnail_extension")
[ ${#commands[@]} -ge 5 ] || fail "installed commands: ${commands[*]}"

# A document whose preview and thumbnail are refused: it reaches the
# extension and comes back as its report, without a display.
broken() { printf 'not a design document' > "$1"; }

case $check in
manuals)
  # Every installed command has a page that renders without a warning.
  for c in "${commands[@]}"; do
    page="$prefix/share/man/man1/$(basename "$c").1.gz"
    if [ ! -e "$page" ]; then fail "no manual page for $(basename "$c")"; continue; fi
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
    grep -q "^NAME" <<<"$text" || fail "$page renders no NAME section"
    grep -q -- "$(basename "$c")" <<<"$text" || fail "$page does not name $(basename "$c")"
    grep -q -- "--version" <<<"$text" || fail "$page does not describe --version"
  done
  # man finds them through the prefix's man folder, as under /usr/local.
  MANPATH="$prefix/share/man" man -w design-pack >/dev/null 2>&1 || fail "man -w design-pack"
  ;;
options)
  # --help: usage on standard output, status 0; --version: the product's.
  for c in "${commands[@]}"; do
    n=$(basename "$c")
    out=$("$c" --help 2>"$scratch/err"); rc=$?
    [ $rc -eq 0 ] || fail "$n --help exits $rc: $(cat "$scratch/err")"
    grep -qi "usage" <<<"$out" || fail "$n --help prints no usage on standard output"
    out=$("$c" --version 2>"$scratch/err"); rc=$?
    [ $rc -eq 0 ] || fail "$n --version exits $rc: $(cat "$scratch/err")"
    grep -qF -- "$version" <<<"$out" || fail "$n --version prints '$out', not version $version"
  done
  # -- ends the launcher's options: a file named like an option is a file.
  (
    cd "$scratch" || exit 1
    broken -- "--frames=x.brindlewax"
    out=$("$prefix/bin/brindlewax-preview" -- --frames=x.brindlewax 2>&1); rc=$?
    [ $rc -eq 1 ] || { echo "FAIL: launcher -- --frames=x.brindlewax exits $rc: $out"; exit 1; }
    grep -q "^brindlewax_preview_extension: --frames=x.brindlewax: NSCocoaErrorDomain error 259" <<<"$out" ||
      { echo "FAIL: launcher -- --frames=x.brindlewax: $out"; exit 1; }
    out=$("$prefix/bin/brindlewax-preview" --frames=x.brindlewax 2>&1); rc=$?
    [ $rc -eq 64 ] || { echo "FAIL: an unknown option exits $rc: $out"; exit 1; }
  ) || failures=$((failures + 1))
  ;;
desktop)
  # The entry is valid for any prefix, and "Open With" runs the installed
  # launcher, which runs the installed extension on the chosen file.
  entry="$prefix/share/applications/com.brindlewax.quicklook.preview.desktop"
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
  grep -q '^Icon=com.brindlewax.quicklook.preview$' "$entry" || fail "no Icon= in the entry"
  [ -e "$prefix/share/icons/hicolor/scalable/apps/com.brindlewax.quicklook.preview.svg" ] ||
    fail "the entry's icon is not installed"
  doc="$scratch/-opened by gio.brindlewax"
  broken "$doc"
  log="$scratch/gio.log"
  gio launch "$entry" "$doc" >"$log" 2>&1 || fail "gio launch: $(cat "$log")"
  for _ in $(seq 100); do
    grep -q "error 259" "$log" && break
    sleep 0.1
  done
  grep -qF "brindlewax_preview_extension: $doc: NSCocoaErrorDomain error 259" "$log" ||
    fail "gio launch did not run the installed preview on the file: $(cat "$log")"
  # The thumbnailer entry's command line, split as GLib splits it.
  thumbnailer="$prefix/share/thumbnailers/brindlewax.thumbnailer"
  python3 - "$thumbnailer" "$bundles" <<'PY' || fail "thumbnailer entry"
import configparser, shlex, sys
entry = configparser.RawConfigParser(delimiters=("=",))
entry.optionxform = str
entry.read(sys.argv[1])
exec_line = entry["Thumbnailer Entry"]["Exec"].replace("\\\\", "\\")
want = sys.argv[2] + "/BrindlewaxThumbnail.appex/Contents/MacOS/brindlewax_thumbnail_extension"
argv = shlex.split(exec_line)
if argv != [want, "--", "%i", "%o", "%s"]:
    sys.exit(f"Exec splits into {argv}")
PY
  metainfo="$prefix/share/metainfo/com.brindlewax.quicklook.preview.metainfo.xml"
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
  grep -q "<mediatype>application/x-brindlewax-design</mediatype>" "$metainfo" ||
    fail "the metainfo provides no media type"
  ;;
uninstall)
  # Everything installed is in the manifest, and the uninstall target takes
  # it all away again, with the caches a user builds as the README says.
  manifest="$build/install_manifest.txt"
  while IFS= read -r -d '' f; do
    grep -qxF -- "$f" "$manifest" || fail "installed but not in the manifest: $f"
  done < <(find "$prefix" \( -type f -o -type l \) -print0)
  update-mime-database "$prefix/share/mime" 2>/dev/null || fail "update-mime-database"
  update-desktop-database "$prefix/share/applications" || fail "update-desktop-database"
  gtk-update-icon-cache -q -t -f "$prefix/share/icons/hicolor" || fail "gtk-update-icon-cache"
  out=$(cmake --build "$build" --target uninstall 2>&1) || fail "uninstall: $out"
  left=$(find "$prefix" -mindepth 1)
  [ -z "$left" ] || fail "left after uninstall: $left"
  ;;
*)
  echo "unknown check $check"
  exit 2
  ;;
esac

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "$check: all checks passed"
