#!/usr/bin/env bash
# The first preview after installation against a warm one, run alternately
# in one run (medians of wall time and minor page faults):
#   warm            user cache filled by an earlier preview
#   no_compiler     empty user cache, no compiler on PATH
#   sandbox_warm    warm, inside bubblewrap (the floor for the next one)
#   read_only_home  empty home mounted read-only inside bubblewrap, as a
#                   sandboxed thumbnailer or previewer runs
#   not_shipped     empty user cache and the bundle's compiled programs
#                   hidden: the compiler runs, as before they were shipped
# Usage: bench/first_preview.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-15}
ext=$build/BrindlewaxPreview.appex/Contents/MacOS/brindlewax_preview_extension
resources=$build/BrindlewaxPreview.appex/Contents/Resources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/tools/demo/demo-assets" "$work" >/dev/null
"$build/tools/design-pack/design-pack" --thumbnail "$work/sample.png" "$work/sample.obj" \
  "$work/doc.brindlewax" >/dev/null
doc=$work/doc.brindlewax
mkdir -p "$work/warm/.cache" "$work/ro"
HOME=$work/warm "$ext" "$doc" "$work/out.png"

sandbox=(bwrap --bind / / --dev /dev --proc /proc)
one() {
  local name=$1 start end
  shift
  start=$(date +%s%N)
  /usr/bin/time -f %R -o "$work/faults" "$@" >/dev/null 2>&1 || {
    echo "$name failed" >&2
    exit 1
  }
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(cat "$work/faults")" >>"$work/$name.txt"
}
fresh_home() {
  rm -rf "$work/cold"
  mkdir -p "$work/cold/.cache"
}

for ((i = 0; i < rounds; i++)); do
  one warm env HOME="$work/warm" "$ext" "$doc" "$work/out.png"
  fresh_home
  one no_compiler env HOME="$work/cold" PATH=/nonexistent "$ext" "$doc" "$work/out.png"
  one sandbox_warm "${sandbox[@]}" env HOME="$work/warm" "$ext" "$doc" "$work/out.png"
  one read_only_home "${sandbox[@]}" --ro-bind "$work/ro" "$work/ro" \
    env HOME="$work/ro" "$ext" "$doc" "$work/out.png"
  fresh_home
  one not_shipped "${sandbox[@]}" --tmpfs "$resources" \
    env HOME="$work/cold" "$ext" "$doc" "$work/out.png"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-15s %10s %8s %8s\n' variant median_ms faults ratio
for name in warm no_compiler sandbox_warm read_only_home not_shipped; do
  t=$(cut -d' ' -f1 "$work/$name.txt" | median)
  f=$(cut -d' ' -f2 "$work/$name.txt" | median)
  case $name in
    read_only_home) floor=$(cut -d' ' -f1 "$work/sandbox_warm.txt" | median) ;;
    *) floor=$(cut -d' ' -f1 "$work/warm.txt" | median) ;;
  esac
  awk -v n="$name" -v t="$t" -v f="$f" -v b="$floor" \
    'BEGIN { printf "%-15s %10.1f %8d %8.2f\n", n, t / 1000, f, t / b }'
done
