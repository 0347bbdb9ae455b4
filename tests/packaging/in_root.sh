#!/bin/bash
# Inside the throw-away root: install, use, purge; compare with before.
#   in_root.sh PACKAGE.deb
set -uo pipefail
deb=$1
export DEBIAN_FRONTEND=noninteractive
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
apt() {
  echo "$(date +%T) apt-get $1"
  apt-get -qq -o Dpkg::Use-Pty=0 -o Dpkg::Options::=--force-unsafe-io "$@" >>/tmp/apt.log 2>&1 || { tail -20 /tmp/apt.log; return 1; }
}

# What a snapshot compares: every path with its type, mode, owner, link
# target and content; the package manager's own books and logs change with
# any install and are left out.
snapshot() {
  echo "$(date +%T) snapshot $1"
  local prune=(\( -path /proc -o -path /dev -o -path /tmp -o -path /var/log -o -path /var/cache/apt
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache/debconf -o -path /root \) -prune -o)
  {
    find / -xdev "${prune[@]}" -printf '%p %y %m %u:%g %l\n'
    find / -xdev "${prune[@]}" -type f -print0 | xargs -0 md5sum
  } | sort >"$1"
}

# The root holds the package's dependencies already: this install adds the
# package alone, and the purge must take away all it added.
snapshot /tmp/before

apt install -y "$deb" || { echo "FAIL: apt install $deb"; exit 1; }

# The caches know the type, the entry and the icons.
[ -f /usr/share/mime/application/x-brindlewax-design.xml ] || fail "MIME database lacks the type"
grep -q '^application/x-brindlewax-design=com.brindlewax.quicklook.preview.desktop' \
  /usr/share/applications/mimeinfo.cache || fail "desktop database lacks the entry"
grep -aq 'com.brindlewax.quicklook.preview' /usr/share/icons/hicolor/icon-theme.cache ||
  fail "icon cache lacks the icon"
# The thumbnailer entry's command, as a file manager runs it.
thumbnailer() {
  local line
  line=$(sed -n 's/^Exec=//p' /usr/share/thumbnailers/brindlewax.thumbnailer)
  line=${line//%i/$1}
  line=${line//%o/$2}
  eval "set -- ${line//%s/128}"
  "$@"
}
thumbnailer /tmp/good.brindlewax /tmp/thumbnail.png || fail "thumbnailer on a good document"
[ -s /tmp/thumbnail.png ] || fail "no thumbnail written"
thumbnailer /tmp/broken.brindlewax /tmp/none.png 2>/dev/null && fail "thumbnailer accepts a broken document"
[ -e /tmp/none.png ] && fail "thumbnail written for a broken document"
# The 3D view with the shipped shading program (the root has no compiler).
preview=/usr/lib/brindlewax-quicklook/BrindlewaxPreview.appex/Contents/MacOS/brindlewax_preview_extension
out=$("$preview" /tmp/good.brindlewax /tmp/preview.png --size 200x150 2>&1) || fail "preview: $out"
[ -z "$out" ] || fail "the preview fell back: $out"
out=$(design-inspect /tmp/good.brindlewax) || fail "design-inspect: $out"
grep -q 'preview: *3D model' <<<"$out" || fail "design-inspect: $out"
brindlewax-preview --version | grep -q 'Brindlewax' || fail "brindlewax-preview --version"

apt purge -y brindlewax-quicklook || fail "apt purge"
snapshot /tmp/after
if ! diff -u /tmp/before /tmp/after >/tmp/diff; then
  fail "the root differs after purge:"
  head -40 /tmp/diff
fi
[ $failures -eq 0 ] || exit 1
echo "in the root: installed, used and purged without a trace"
