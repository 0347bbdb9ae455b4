#!/usr/bin/env bash
# The Debian packages: built with cpack from this build and checked by
# lintian; then the product's package is installed and purged with apt in a
# throw-away Debian 12 root that has only the package's dependencies, and the
# root must be as it was before. (The KDE plugin's package is tried through
# KIO itself, from an install under a prefix.)
#   debian_package_test.sh BUILD_DIR
# The root is made with mmdebstrap (from the host's package cache where it
# can), with the dependencies the package names, and kept as a tarball in
# the build tree for as long as they stay the same.
set -uo pipefail
build=$(realpath "$1")

command -v mmdebstrap >/dev/null && command -v lintian >/dev/null || {
  echo "SKIP: needs mmdebstrap and lintian (scripts/install-deps)"
  exit 77
}
[ "$(id -u)" -eq 0 ] || { echo "SKIP: a throw-away root needs root"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d /tmp/bw-deb.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# --- A document with a model and a picture.
"$build/tools/demo/demo-assets" "$scratch" >/dev/null &&
  "$build/tools/design-pack/design-pack" --thumbnail "$scratch/sample.png" "$scratch/sample.obj" \
    "$scratch/good.brindlewax" >/dev/null || { echo "FAIL: making the sample document"; exit 1; }

# --- The package.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(echo "$scratch"/out/brindlewax-quicklook_*.deb)
[ -f "$deb" ] || { echo "FAIL: no package in $scratch/out"; exit 1; }

# dpkg-deb lists every file under /usr.
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$')
[ -z "$outside" ] || fail "files outside /usr: $outside"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-4-1 libobjc4 libisal2 libpng16-16; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps): $depends"
done

# --- lintian: no errors, in any of the packages.
lintian --tag-display-limit 0 "$scratch"/out/*.deb >"$scratch/lintian.log" 2>&1
cat "$scratch/lintian.log"
grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors"

# --- A fresh Debian 12 root with what the package depends on and
# recommends (as `apt install ./package.deb` would bring in), first choices
# of alternatives, without versions.
needs=$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z]*: //' | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/ //g' | grep . | sort -u | paste -sd,)
base="$build/tests/packaging/debian-12-root-$(sha256sum <<<"$needs" | cut -c1-16).tar"
if [ ! -f "$base" ]; then
  rm -f "$build"/tests/packaging/debian-12-root-*.tar
  mkdir -p "$(dirname "$base")"
  # The host's downloaded packages, linked rather than copied or shared: the
  # host's apt keeps its own lock, and the root's cleanup unlinks only links.
  cache=/var/cache/apt/archives
  mmdebstrap --mode=root --variant=apt --format=tar \
    --skip=cleanup/apt/lists --include="$needs" \
    --setup-hook="mkdir -p \"\$1$cache\" && { cp -al $cache/*.deb \"\$1$cache/\" 2>/dev/null || true; }" \
    bookworm "$base.part" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" \
    >"$scratch/mmdebstrap.log" 2>&1 ||
    { tail -30 "$scratch/mmdebstrap.log"; rm -f "$base.part"; echo "FAIL: mmdebstrap"; exit 1; }
  mv "$base.part" "$base"
fi
root="$scratch/root"
mkdir "$root" && tar -C "$root" -xf "$base" || { echo "FAIL: unpacking $base"; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
cp "$scratch/good.brindlewax" "$root/tmp/good.brindlewax"
printf 'not a design document' >"$root/tmp/broken.brindlewax"
cp "$(dirname "$0")/in_root.sh" "$root/tmp/"

# The rest runs inside the root, in a mount namespace of its own, so nothing
# stays mounted whatever happens. The root has every dependency: apt needs
# no package cache and no network.
unshare --mount --fork sh -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  exec chroot "$root" /bin/bash /tmp/in_root.sh "/tmp/$(basename "$2")"
' sh "$root" "$deb" || failures=$((failures + 1))

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "debian package: all checks passed"
