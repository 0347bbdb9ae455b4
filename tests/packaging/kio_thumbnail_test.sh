#!/usr/bin/env bash
# Dolphin's thumbnails: the KIO plugin installed under a scratch prefix,
# asked through KIO::PreviewJob and kio-extras' thumbnail worker, gives the
# thumbnail extension's own picture for a good document and fails for a
# broken one.
#   kio_thumbnail_test.sh BUILD_DIR KIO_PREVIEW QT_PLUGIN_ROOT
set -uo pipefail
build=$1 kio_preview=$2 plugin_root=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d /tmp/bw-kio.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
mkdir -p "$prefix" "$scratch/out" "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; echo "FAIL: cmake --install"; exit 1; }
[ -f "$prefix/$plugin_root/kf5/thumbcreator/brindlewaxthumbnail.so" ] ||
  { echo "FAIL: the plugin is not installed under $plugin_root"; exit 1; }
update-mime-database "$prefix/share/mime" 2>/dev/null

"$build/tools/demo/demo-assets" "$scratch" >/dev/null &&
  "$build/tools/design-pack/design-pack" --thumbnail "$scratch/sample.png" "$scratch/sample.obj" \
    "$scratch/good.brindlewax" >/dev/null || { echo "FAIL: making the sample document"; exit 1; }
printf 'not a design document' >"$scratch/broken.brindlewax"

# A session of its own: the prefix's MIME type and plugins, an empty
# thumbnail cache, no display.
out=$(env -i PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
  XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" \
  QT_PLUGIN_PATH="$prefix/$plugin_root" QT_QPA_PLATFORM=offscreen \
  "$kio_preview" 128 "$scratch/out" "$scratch/good.brindlewax" "$scratch/broken.brindlewax" 2>"$scratch/err")
echo "$out"
grep -qx "plugin brindlewaxthumbnail application/x-brindlewax-design" <<<"$out" ||
  fail "KIO does not offer the plugin for the design type: $(cat "$scratch/err")"
grep -qx "$scratch/good.brindlewax preview 128 96" <<<"$out" ||
  fail "no 128 x 96 preview of the good document: $(cat "$scratch/err")"
grep -qx "$scratch/broken.brindlewax failed" <<<"$out" || fail "the broken document did not fail"

# The picture is the thumbnail extension's, pixel for pixel.
extension="$prefix/lib/brindlewax-quicklook/BrindlewaxThumbnail.appex/Contents/MacOS/brindlewax_thumbnail_extension"
"$extension" "$scratch/good.brindlewax" "$scratch/expected.png" 128 || fail "the extension itself"
differing=$(compare -metric AE "$scratch/expected.png" "$scratch/out/0.png" null: 2>&1)
[ "$differing" = 0 ] || fail "Dolphin's picture differs from the extension's in $differing pixels"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "KIO thumbnails: all checks passed"
