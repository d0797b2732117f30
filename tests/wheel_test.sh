#!/usr/bin/env bash
# The Python package as pip users get it: a wheel built by
# `python3 -m build --no-isolation --wheel` and `pip install
# --no-build-isolation .` from the source tree, each installed into a fresh
# venv; with no environment variable, the venv's zarvel (never the build
# tree's or the system's) opens every sample and writes a MAG. The venv sees
# Debian's numpy and Pillow (--system-site-packages): nothing is downloaded.
#   wheel_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ZV_WHEEL_BUILD=$build/wheel ZV_JOBS=${ZV_JOBS:-2}
unset PYTHONPATH ZARVEL_IOPROC_PATH

check() { # check VENV
  env -i PATH=/usr/bin:/bin HOME="$tmp" "$1/bin/python" - "$1" "$src/samples" "$tmp" <<'PY'
import os, sys
import zarvel, zarvel.pillow
from PIL import Image
venv, samples, tmp = sys.argv[1:]
assert zarvel.__file__.startswith(venv + "/"), zarvel.__file__
names = sorted(n for n in os.listdir(samples) if not n.endswith(".md"))
assert len(names) >= 4, names
for name in names:
    path = os.path.join(samples, name)
    pic = zarvel.open(path)
    assert (pic.width, pic.height) == (640, 400), name
    assert Image.open(path).size == (640, 400), name
zarvel.save(zarvel.open(os.path.join(samples, names[0])), os.path.join(tmp, "copy.mag"))
assert zarvel.open(os.path.join(tmp, "copy.mag")).width == 640
PY
}

$python -m build --no-isolation --wheel --outdir "$tmp/dist" "$src" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; exit 1; }
$python -m venv --system-site-packages "$tmp/wheel-venv"
"$tmp/wheel-venv/bin/pip" install -q --no-index "$tmp"/dist/zarvel-*.whl
check "$tmp/wheel-venv"

$python -m venv --system-site-packages "$tmp/pip-venv"
(cd "$src" && "$tmp/pip-venv/bin/pip" install -q --no-index --no-build-isolation .) >"$tmp/pip.log" 2>&1 || { cat "$tmp/pip.log" >&2; exit 1; }
check "$tmp/pip-venv"
echo "wheel test passed"
