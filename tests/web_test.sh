#!/usr/bin/env bash
# The browser test: builds the page (./zv web, build-web/), then drives it in
# headless Chromium against zvconv. Skipped (77) without the toolchain.
set -euo pipefail
top=$1 zvconv=$2 screenshot=$3 python=$4
for tool in emcmake chromium; do
  if ! command -v "$tool" >/dev/null; then
    echo "web test skipped: $tool is not installed (apt-get install emscripten node-acorn chromium)"
    exit 77
  fi
done
"$top/zv" web >/dev/null
exec "$python" "$top/tests/web_test.py" --dist "$top/build-web/dist" --zvconv "$zvconv" --screenshot "$screenshot" \
  "$top"/samples/*.mki "$top"/samples/*.mag "$top"/samples/*.pic "$top"/samples/*.p2 "$top"/fuzz/corpus/*
