#!/usr/bin/env bash
# The Debian packages in dist/, used as a desktop uses them: installed with
# apt, then, with no environment variable pointing anywhere, gdk-pixbuf's
# thumbnailer, the desktop thumbnailer entry, Eye of GNOME, a Qt program and
# Python open the samples; removed again, nothing of them is left.
# Needs root and a machine whose packages it may change (CI).
#   package_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: skipped: installing packages needs root" >&2
  exit 0
fi
mapfile -t debs < <(ls "$src"/dist/*.deb | grep -v -- -dbgsym_)
[ ${#debs[@]} -gt 0 ] || { echo "package_test: no packages in $src/dist (run ./zv package)" >&2; exit 1; }
names=()
for d in "${debs[@]}"; do names+=("$(dpkg-deb -f "$d" Package)"); done
for n in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q "ok installed"; then
    echo "package_test: $n is installed already; not touching it" >&2
    exit 1
  fi
done
tmp=$(mktemp -d)
removed=0
cleanup() {
  [ "$removed" = 1 ] || apt-get remove -y -qq "${names[@]}" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# Directories that exist before: a package may share them, never leave new ones.
find /usr /etc -xdev -type d | sort > "$tmp/dirs-before"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
for n in "${names[@]}"; do dpkg -L "$n"; done | sort -u > "$tmp/files"

# A clean environment: what a user's session has, nothing of ours.
plain() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$tmp/home" LANG=C.UTF-8 "$@"; }
mkdir -p "$tmp/home"
grep -q libpixbufloader-zarvel /usr/lib/*/gdk-pixbuf-2.0/*/loaders.cache || fail "the loaders cache does not name the loader"
for s in testcard-mag.mag testcard.mki testcard-pic2.p2; do
  plain gdk-pixbuf-thumbnailer -s 128 "$src/samples/$s" "$tmp/$s.png" || fail "gdk-pixbuf-thumbnailer: $s"
  head -c 8 "$tmp/$s.png" | cmp -s - <(printf '\211PNG\r\n\032\n') || fail "gdk-pixbuf-thumbnailer: $s: no PNG"
done

# The desktop thumbnailer entry's command line, as a thumbnail service runs it.
entry=/usr/share/thumbnailers/zarvel.thumbnailer
exec_line=$(sed -n 's/^Exec=//p' "$entry")
out=$tmp/entry.png
: > "$out"
cmd=${exec_line//%s/128}
cmd=${cmd//%i/$src/samples/testcard-mag.mag}
cmd=${cmd//%o/$out}
plain $cmd || fail "thumbnailer entry: $exec_line"
[ "$(plain /usr/bin/python3 -c 'import sys, zarvel; p = zarvel.open(sys.argv[1]); print(p.width, p.height)' "$out")" = "128 80" ] ||
  fail "thumbnailer entry: no 128x80 thumbnail"

c++ -std=c++17 -fPIC "$src/examples/qtinfo.cpp" $(pkg-config --cflags --libs Qt6Gui) -o "$tmp/qtinfo"
plain xvfb-run -a "$tmp/qtinfo" "$src/samples/testcard-mag.mag" "$src/samples/testcard-pic2.p2" > "$tmp/qt.txt" 2>"$tmp/qt.err" ||
  { cat "$tmp/qt.err" >&2; fail "a Qt program cannot read the samples"; }
grep -q ': mag 640x400' "$tmp/qt.txt" || fail "Qt: $(cat "$tmp/qt.txt")"

plain /usr/bin/python3 - "$src/samples" <<'PY' || fail "python3: import zarvel"
import os, sys
import zarvel, zarvel.pillow
from PIL import Image
for name in sorted(os.listdir(sys.argv[1])):
    if name.endswith(".md"):
        continue
    path = os.path.join(sys.argv[1], name)
    assert (zarvel.open(path).width, Image.open(path).size) == (640, (640, 400)), name
PY
plain sh "$src/tests/eog_screenshot.sh" installed "$src/samples" "$tmp/eog" || fail "Eye of GNOME did not show the MAG sample"

# The viewer is the pictures' application: the desktop's MIME query names
# it, and opening a picture the way a file manager does starts it.
if printf '%s\n' "${names[@]}" | grep -qx zarvel-viewer; then
  for type in image/x-maki image/x-mag image/x-pic image/x-pic2; do
    [ "$(plain xdg-mime query default "$type")" = zvview.desktop ] || fail "xdg-mime: $type: not zvview.desktop"
  done
  plain env XDG_CURRENT_DESKTOP=X-Generic ZVVIEW_STATE_FILE="$tmp/zvview.json" xvfb-run -a sh -c '
    gio open "$1" || exit 1
    for _ in $(seq 150); do grep -qs testcard-mag "$2" && exit 0; sleep 0.2; done
    exit 1' sh "$src/samples/testcard-mag.mag" "$tmp/zvview.json" || fail "gio open did not start zvview"
fi

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${names[@]}" >/dev/null
removed=1
left=$(while read -r f; do [ -e "$f" ] && [ ! -d "$f" ] && echo "$f"; done < "$tmp/files" || true)
[ -z "$left" ] || fail "left after removal: $left"
find /usr /etc -xdev -type d | sort > "$tmp/dirs-after"
new_dirs=$(comm -13 "$tmp/dirs-before" "$tmp/dirs-after")
[ -z "$new_dirs" ] || fail "folders left after removal: $new_dirs"
! grep -q zarvel /usr/lib/*/gdk-pixbuf-2.0/*/loaders.cache || fail "the loaders cache still names the loader"
[ ! -e /usr/share/mime/image/x-mag.xml ] || fail "the MIME database still knows image/x-mag"
for n in "${names[@]}"; do
  ! dpkg-query -W -f='${Status}\n' "$n" 2>/dev/null | grep -qv "not-installed" || fail "$n: $(dpkg-query -W -f='${Status}' "$n")"
done
echo "package test passed"
