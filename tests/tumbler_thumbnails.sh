#!/usr/bin/env bash
# The desktop thumbnailer entry under a real thumbnail service: tumblerd,
# started by a private session bus, asked over D-Bus for thumbnails of the
# samples, runs the entry's zvconv command (its gdk-pixbuf plug-in is
# turned off, so ours is the only one for these types) and reads the result
# through the file it created; each thumbnail must land in the cache.
#   tumbler_thumbnails.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/thumbnailers" "$tmp/config/tumbler" "$tmp/cache" "$tmp/home"
cp "$bin/../generated/zarvel.thumbnailer" "$tmp/share/thumbnailers/"
printf '[PixbufThumbnailer]\nDisabled=true\n' > "$tmp/config/tumbler/tumbler.rc"
samples=(testcard-mag.mag:image/x-mag testcard.mki:image/x-maki testcard-pic2.p2:image/x-pic2)
uris=() types=()
for s in "${samples[@]}"; do
  cp "$src/samples/${s%%:*}" "$tmp/"
  uris+=("'file://$tmp/${s%%:*}'")
  types+=("'${s##*:}'")
done
cat > "$tmp/ask.sh" <<'SH'
set -eu
gdbus call --session --dest org.freedesktop.thumbnails.Thumbnailer1 \
  --object-path /org/freedesktop/thumbnails/Thumbnailer1 \
  --method org.freedesktop.thumbnails.Thumbnailer1.Queue "[$1]" "[$2]" "'normal'" "'default'" "uint32 0" >/dev/null
tries=0
until [ "$(ls "$3/thumbnails/normal" 2>/dev/null | wc -l)" -ge "$4" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 120 ] || exit 1
  sleep 0.25
done
SH
join() { local IFS=,; echo "$*"; }
if ! env -i PATH="$bin:/usr/bin:/bin" HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config" \
    XDG_DATA_DIRS="$tmp/share:/usr/share" \
    dbus-run-session -- sh "$tmp/ask.sh" "$(join "${uris[@]}")" "$(join "${types[@]}")" "$tmp/cache" "${#samples[@]}" \
    >"$tmp/log" 2>&1; then
  cat "$tmp/log" >&2
  ls -R "$tmp/cache" >&2 || true
  echo "tumbler_thumbnails: tumblerd made no thumbnails through the entry" >&2
  exit 1
fi
for s in "${samples[@]}"; do
  uri="file://$tmp/${s%%:*}"
  thumb=$tmp/cache/thumbnails/normal/$(printf '%s' "$uri" | md5sum | cut -d' ' -f1).png
  [ "$(head -c 8 "$thumb" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || { echo "not a PNG: $thumb" >&2; exit 1; }
done
echo "tumbler test passed"
