#!/usr/bin/env bash
# GNOME's thumbnail factory, sandbox and all, against the installed
# thumbnailer entry: the thumbnail extension's own picture for a good
# document, a failure for a broken one. The sandbox shows thumbnailers only
# /usr, so the scratch prefix lies below /usr/local; its name needs quoting
# in the entry's Exec line.
#   gnome_thumbnail_test.sh BUILD_DIR GNOME_THUMBNAIL
set -uo pipefail
build=$1 gnome_thumbnail=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d /tmp/bw-gnome.XXXXXX)
parent=$(mktemp -d /usr/local/bw-XXXXXX)
trap 'rm -rf "$scratch" "$parent"' EXIT
chmod 755 "$parent"
prefix="$parent/it's here"
mkdir "$prefix"
mkdir -p "$scratch/out" "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; echo "FAIL: cmake --install"; exit 1; }

"$build/tools/demo/demo-assets" "$scratch" >/dev/null &&
  "$build/tools/design-pack/design-pack" --thumbnail "$scratch/sample.png" "$scratch/sample.obj" \
    "$scratch/good.brindlewax" >/dev/null || { echo "FAIL: making the sample document"; exit 1; }
printf 'not a design document' >"$scratch/broken.brindlewax"

out=$(env -i PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
  XDG_CACHE_HOME="$scratch/cache" XDG_DATA_DIRS="$prefix/share:/usr/share" \
  "$gnome_thumbnail" "$scratch/out" application/x-brindlewax-design \
  "$scratch/good.brindlewax" "$scratch/broken.brindlewax" 2>"$scratch/err")
echo "$out"
grep -qx "$scratch/good.brindlewax thumbnail 128 96" <<<"$out" ||
  fail "no 128 x 96 thumbnail of the good document: $(cat "$scratch/err")"
grep -q "^$scratch/broken.brindlewax failed" <<<"$out" || fail "the broken document did not fail"

extension="$prefix/lib/brindlewax-quicklook/BrindlewaxThumbnail.appex/Contents/MacOS/brindlewax_thumbnail_extension"
"$extension" "$scratch/good.brindlewax" "$scratch/expected.png" 128 || fail "the extension itself"
differing=$(compare -metric AE "$scratch/expected.png" "$scratch/out/0.png" null: 2>&1)
[ "$differing" = 0 ] || fail "the factory's picture differs from the extension's in $differing pixels"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "GNOME thumbnails: all checks passed"
