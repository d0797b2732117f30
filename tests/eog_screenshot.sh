#!/bin/sh
# Eye of GNOME on a virtual X display opens the MAG sample through the
# build tree's gdk-pixbuf loader; screenshots of the display are taken
# until the test card shows (a bounded number of tries), and the last one
# is kept as OUT_DIR/eog-testcard.xwd.
#   eog_screenshot.sh BUILD_DIR SAMPLES_DIR OUT_DIR
# BUILD_DIR "installed" uses what is installed on the system instead.
set -eu
build=$1 samples=$2 out=$3
mkdir -p "$out"
if [ "$build" != installed ]; then
  export GDK_PIXBUF_MODULE_FILE="$build/gdk-pixbuf/loaders.cache"
  export XDG_DATA_DIRS="$build/share:/usr/share"
  export ZARVEL_IOPROC_PATH="$build/lib/zarvel"
  export PYTHONPATH="$build/python"
fi
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
here=$(cd "$(dirname "$0")" && pwd)
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  eog --new-instance "$1/testcard-mag.mag" 2>"$2/eog.log" &
  viewer=$!
  tries=0
  until xwd -root -silent > "$2/eog-testcard.xwd" && /usr/bin/python3 "$3/eog_check.py" "$2/eog-testcard.xwd" "$1/testcard-mag.mag"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then kill "$viewer"; echo "eog_screenshot: no test card on the screen" >&2; cat "$2/eog.log" >&2; exit 1; fi
    sleep 1
  done
  kill "$viewer"
' sh "$samples" "$out" "$here"
