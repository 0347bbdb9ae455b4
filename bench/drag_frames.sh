#!/usr/bin/env bash
# Frame time of the preview window while the pointer drags a model of
# 100,000 triangles at 1600 x 1200 pixels, on a virtual X display, against a
# floor measured in the same run: the same view turned by drag events
# without a window (the picture mode), per event.
#   bench/drag_frames.sh [BUILD_DIR]    (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
extension=$build/BrindlewaxPreview.appex/Contents/MacOS/brindlewax_preview_extension
work=$(mktemp -d)
xvfb=
host=
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A sphere of 250 x 200 quads: 100,000 triangles.
awk 'BEGIN {
  pi = atan2(0, -1); n = 250; m = 200
  for (j = 0; j <= m; ++j) for (i = 0; i < n; ++i) {
    t = pi * j / m; p = 2 * pi * i / n
    printf "v %.6f %.6f %.6f\n", sin(t) * cos(p), cos(t), sin(t) * sin(p)
  }
  for (j = 0; j < m; ++j) for (i = 0; i < n; ++i) {
    a = j * n + i + 1; b = j * n + (i + 1) % n + 1; c = a + n; d = b + n
    print "f", a, c, b; print "f", b, c, d
  }
}' >"$work/sphere.obj"
"$build/tools/design-pack/design-pack" "$work/sphere.obj" "$work/sphere.brindlewax"

# Floor: render time per drag event without a window.
points() { # N points across the view, window coordinates from the lower left
  local s=800,600
  for ((k = 1; k < $1; ++k)); do s+=":$((800 + k * 5)),$((600 + k * 2))"; done
  echo "$s"
}
now() { date +%s%N; }
# Runs of 1 and 41 drag events, alternately; the median of their differences.
for ((r = 0; r < 5; ++r)); do
  t0=$(now); "$extension" "$work/sphere.brindlewax" "$work/a.png" --size 1600x1200 --drag "$(points 2)"
  t1=$(now); "$extension" "$work/sphere.brindlewax" "$work/b.png" --size 1600x1200 --drag "$(points 42)"
  t2=$(now)
  echo $(((t2 - t1) - (t1 - t0)))
done | sort -n >"$work/floor"
floor=$(awk 'NR == 3 { printf "%.1f", $1 / 40 / 1e6 }' "$work/floor")

exec 3< <(Xvfb -displayfd 1 -screen 0 1700x1300x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb <&3
read -r display <&3
export DISPLAY=:$display GTK_A11Y=none
"$extension" --window "$work/sphere.brindlewax" --size 1600x1200 --stats 2>"$work/stats" &
host=$!
for ((i = 0; i < 600; ++i)); do
  window=$(xdotool search --onlyvisible --name '^sphere.brindlewax$' 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no window" >&2; exit 1; }
sleep 2  # the first frames at the full size
# A drag of three seconds, the pointer moving every 10 ms.
moves=(mousemove --window "$window" 800 600 mousedown 1)
for ((k = 1; k <= 300; ++k)); do moves+=(sleep 0.01 mousemove --window "$window" $((800 + k)) $((600 - k / 2))); done
xdotool "${moves[@]}" mouseup 1
xdotool windowfocus "$window" key Escape
wait "$host"
host=
echo "window: $(sed -n 's/^[^:]*: //p' "$work/stats")"
echo "floor (render per drag event, no window, median of 5): $floor ms"
