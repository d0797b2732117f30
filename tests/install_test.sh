#!/usr/bin/env bash
# Installs the build into a temporary prefix, then uses it the way a user
# would: the installed zvconv converts the samples without any environment
# variable, and the API example builds against the installed headers with
# pkg-config and converts a sample too.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/zvconv bin/zvset lib/libzvmmio.so lib/libzvrt.so lib/pkgconfig/zarvel.pc \
         lib/cmake/zarvel/zarvelConfig.cmake lib/cmake/zarvel/zarvelTargets.cmake \
         include/zarvel/mmio.h include/zarvel/bmmio.h include/zarvel/profile.h \
         share/man/man1/zvconv.1 share/man/man1/zvset.1 \
         share/mime/packages/zarvel.xml share/thumbnailers/zarvel.thumbnailer; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
for m in zvmaki zvmag zvpic zvpic2 zvjpeg zvpng; do
  [ -e "$prefix/lib/zarvel/$m.so" ] || { echo "missing format module: $m" >&2; exit 1; }
done
readelf -d "$prefix/lib/libzvmmio.so" | grep -q 'SONAME.*libzvmmio.so.1' || { echo "libzvmmio has no versioned soname" >&2; exit 1; }

unset ZARVEL_IOPROC_PATH
export MMBASE=$tmp
"$prefix/bin/zvconv" formats | grep -q MAKI
"$prefix/bin/zvconv" "$src/samples/testcard.mki" "$tmp/card.png"
[ -s "$tmp/card.png" ]

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
c++ -std=c++17 -Wall -Werror "$src/examples/zvcopy.cpp" $(pkg-config --cflags --libs zarvel) -o "$tmp/zvcopy"
"$tmp/zvcopy" "$src/samples/testcard.mki" "PNG " "$tmp/copy.png"
cmp "$tmp/card.png" "$tmp/copy.png"
"$tmp/zvcopy" "$tmp/copy.png" "MAG " "$tmp/copy.mag"
[ -s "$tmp/copy.mag" ]
# The same example through the CMake package.
cmake -S "$src/examples" -B "$tmp/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/examples" >/dev/null
"$tmp/examples/zvcopy" "$src/samples/testcard.mki" PNG "$tmp/cmake-copy.png"
cmp "$tmp/card.png" "$tmp/cmake-copy.png"
# The picture library's example, through its pkg-config file and the package.
c++ -std=c++20 -Wall -Werror "$src/examples/magtopng.cpp" $(pkg-config --cflags --libs zarvel-picture) \
  -o "$tmp/magtopng"
"$tmp/magtopng" "$src/samples/testcard-mag.mag" "$tmp/mag.png" >/dev/null
"$tmp/examples/magtopng" "$src/samples/testcard-mag.mag" "$tmp/cmake-mag.png" >/dev/null
cmp "$tmp/mag.png" "$tmp/cmake-mag.png"
# The integrations that were built, each from the prefix alone.
sample=$src/samples/testcard-pic2.p2
cache=$(ls "$prefix"/lib/*/gdk-pixbuf-2.0/*/loaders.cache 2>/dev/null | head -1 || true)
if [ -n "$cache" ]; then
  GDK_PIXBUF_MODULE_FILE=$cache XDG_DATA_DIRS=$prefix/share:/usr/share \
    gdk-pixbuf-thumbnailer -s 128 "$sample" "$tmp/thumb.png"
  [ -s "$tmp/thumb.png" ]
fi
qtplugins=$(ls -d "$prefix"/lib/*/qt6/plugins "$prefix"/lib/qt6/plugins 2>/dev/null | head -1 || true)
if [ -n "$qtplugins" ] && pkg-config --exists Qt6Gui; then
  c++ -std=c++17 -fPIC "$src/examples/qtinfo.cpp" $(pkg-config --cflags --libs Qt6Gui) -o "$tmp/qtinfo"
  QT_PLUGIN_PATH=$qtplugins QT_QPA_PLATFORM=offscreen "$tmp/qtinfo" "$sample" | grep -q ': p2 640x400 rgb$'
fi
site=$(ls -d "$prefix"/lib/python3*/*-packages 2>/dev/null | head -1 || true)
if [ -n "$site" ]; then
  PYTHONPATH=$site /usr/bin/python3 -c "import sys, zarvel; p = zarvel.open(sys.argv[1]); assert (p.width, p.height) == (640, 400)" "$sample"
fi
echo "install test passed"
