#!/usr/bin/env bash
# Soak: COUNT conversions to PNG in WORKERS worker processes (zvconv convert
# -j) over a mix of every format: the bundled samples, the seed corpus,
# pictures the tools write (MAG, PIC2, JPEG, PNG) and damaged copies of them
# (cut short, bytes overwritten, empty, not a picture at all).
#   tests/soak.sh ZVCONV [COUNT] [WORKERS]      (COUNT also from SOAK_COUNT)
# Checks, none of them timed:
#   - the summary adds up: converted + failed = COUNT, and each file's result
#     is the one it has when converted alone; one error line per failure;
#     one output per success and no temporary file left;
#   - no worker dies;
#   - descriptors: the parent holds its standard streams and two pipes per
#     worker, every worker no more than when first seen (a few in flight
#     allowed);
#   - resident memory: no process grows by more than SOAK_RSS_SLACK_KB
#     (default 32768) from a quarter of the way through its samples to its
#     last one; pictures are limited to 4 MiB and the heap reserve is off,
#     so that no single job can account for that much.
# It prints the figures: RSS of the parent and the workers at their first
# and last sample and at their peak, descriptor counts, and the counts.
# Under AddressSanitizer freed memory waits in its quarantine (256 MB), so
# the workers grow by design; run such a build with
# ASAN_OPTIONS=quarantine_size_mb=0 to see their memory.
set -euo pipefail
zvconv=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
count=${2:-${SOAK_COUNT:-400}}
workers=${3:-8}
slack=${SOAK_RSS_SLACK_KB:-32768}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zvsoak.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mix" "$work/in" "$work/out" "$work/probe" "$work/settings"
export MMBASE=$work/settings
# Sampled from outside, a worker's memory is only comparable when no single
# picture can take more than a few megabytes and freed blocks are not kept
# in the heap reserve; then growth means a leak, not the picture at hand.
export ZARVEL_MAX_PICTURE_BYTES=${ZARVEL_MAX_PICTURE_BYTES:-4194304}
export ZARVEL_HEAP_RESERVE=${ZARVEL_HEAP_RESERVE:-0}
fail() { echo "soak: $*" >&2; exit 1; }

# ---- the mix ----
for f in "$src"/samples/* "$src"/fuzz/corpus/*; do
  case "$f" in *.md) continue ;; esac
  cp "$f" "$work/mix/$(basename "$f")"
done
for s in "$src"/samples/testcard.mki "$src"/samples/testcard-mag.mag "$src"/samples/testcard-pic.pic; do
  base=$(basename "${s%.*}")
  for fmt in mag p2 jpg png; do
    # MAG holds palette pictures only: a 24-bit source gives no MAG file.
    "$zvconv" "$s" "$work/mix/made-$base.$fmt" >/dev/null 2>&1 || [ "$fmt" = mag ] ||
      fail "cannot write $base.$fmt"
  done
done
# Damaged copies: cut at half and at 40 bytes, 16 bytes overwritten a third of the way in.
for f in "$work"/mix/made-* "$work"/mix/testcard*; do
  size=$(stat -c %s "$f")
  name=$(basename "$f")
  head -c $((size / 2)) "$f" >"$work/mix/cut-half-$name"
  head -c 40 "$f" >"$work/mix/cut-40-$name"
  cp "$f" "$work/mix/garbled-$name"
  printf '\377\000\252\125\377\000\252\125\377\000\252\125\377\000\252\125' |
    dd of="$work/mix/garbled-$name" bs=1 seek=$((size / 3)) conv=notrunc status=none
done
: >"$work/mix/empty"
echo "this is not a picture" >"$work/mix/text.txt"

# Each file's result when converted alone: 0 converts, 1 fails.
mix=("$work"/mix/*)
declare -A alone
for f in "${mix[@]}"; do
  rc=0
  "$zvconv" convert "$f" --to png --out-dir "$work/probe" >/dev/null 2>&1 || rc=$?
  [ "$rc" -le 1 ] || fail "$(basename "$f") alone: exit code $rc"
  alone[$(basename "$f")]=$rc
done

# COUNT jobs cycling through the mix, each under a name of its own.
want_ok=0 want_failed=0
for ((i = 0; i < count; i++)); do
  f=${mix[i % ${#mix[@]}]}
  name=$(basename "$f")
  ln "$f" "$work/in/$(printf %06d "$i")-$name"
  if [ "${alone[$name]}" -eq 0 ]; then want_ok=$((want_ok + 1)); else want_failed=$((want_failed + 1)); fi
done

# ---- the run, sampled from outside ----
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }
fds() { { ls "/proc/$1/fd" 2>/dev/null || true; } | wc -l; }
declare -A first_rss last_rss peak_rss first_fds max_fds series
sample() { # sample PID
  local r n
  r=$(rss "$1")
  n=$(fds "$1")
  [ -n "$r" ] || return 0
  [ -n "${first_rss[$1]:-}" ] || { first_rss[$1]=$r; first_fds[$1]=$n; max_fds[$1]=$n; peak_rss[$1]=$r; }
  last_rss[$1]=$r
  series[$1]+="$r "
  [ "$r" -le "${peak_rss[$1]}" ] || peak_rss[$1]=$r
  [ "$n" -le "${max_fds[$1]}" ] || max_fds[$1]=$n
}

rc=0
"$zvconv" convert "$work"/in/* --to png --out-dir "$work/out" -j "$workers" \
  >"$work/summary.txt" 2>"$work/errors.txt" &
parent=$!
samples=0 most_workers=0
declare -A seen_worker
while kill -0 "$parent" 2>/dev/null; do
  sample "$parent"
  kids=$(cat "/proc/$parent/task/$parent/children" 2>/dev/null || true)
  n=0
  for k in $kids; do
    sample "$k"
    seen_worker[$k]=1
    n=$((n + 1))
  done
  [ "$n" -le "$most_workers" ] || most_workers=$n
  samples=$((samples + 1))
  sleep 0.05
done
wait "$parent" || rc=$?

# ---- checks ----
converted=$(ls "$work/out" | grep -c '\.png$' || true)
stray=$(ls "$work/out" | grep -vc '\.png$' || true)
# zvconv's own lines, each naming its file. libjpeg and libpng print their
# messages there too, from the workers, so a line of theirs may run into one.
# A failed file may have library lines before its own; a converted one only
# warnings. So count the files named in lines other than warnings.
# A failure names its source, or its output when the writer failed.
error_lines=$({ grep -v ': warning: ' "$work/errors.txt" | grep -oE "zvconv: $work/(in|out)/[0-9]+-" || true; } |
  sed -E 's#/(in|out)/#/#' | sort -u | wc -l)
echo "soak: $count conversions, $workers workers, ${#mix[@]} files in the mix"
echo "soak: summary: $(cat "$work/summary.txt")"
echo "soak: expected $want_ok converted, $want_failed failed; found $converted outputs, $error_lines error lines, exit code $rc"
[ "$rc" -eq $((want_failed > 0 ? 1 : 0)) ] || fail "exit code $rc"
grep -q "converted $want_ok of $count files" "$work/summary.txt" || fail "summary: $(cat "$work/summary.txt")"
[ "$converted" -eq "$want_ok" ] || fail "$converted outputs for $want_ok conversions"
[ "$stray" -eq 0 ] || fail "files other than outputs left: $(ls "$work/out" | grep -v '\.png$' | head -5)"
[ "$error_lines" -eq "$want_failed" ] || fail "$error_lines error lines for $want_failed failures"
! grep -q "worker process" "$work/errors.txt" || fail "a worker died: $(grep -m1 "worker process" "$work/errors.txt")"
[ "$most_workers" -le "$workers" ] || fail "$most_workers worker processes at once"

problems=0
# Growth is measured from the sample a quarter of the way through a
# process's life (the parent has read its job list, a worker has warmed up)
# to its last one.
report() { # report LABEL PID MOST_DESCRIPTORS
  local p=$2 values
  read -r -a values <<<"${series[$p]}"
  local n=${#values[@]}
  local settled=${values[n / 4]} half=${values[n / 2]}
  printf 'soak: %-14s rss KB first %6s, 1/4 %6s, 1/2 %6s, last %6s, peak %6s (%d samples); descriptors first %s, most %s\n' \
    "$1" "${first_rss[$p]}" "$settled" "$half" "${last_rss[$p]}" "${peak_rss[$p]}" "$n" "${first_fds[$p]}" "${max_fds[$p]}"
  if [ $((last_rss[$p] - settled)) -gt "$slack" ]; then
    echo "soak: $1 grew by $((last_rss[$p] - settled)) KB" >&2
    problems=$((problems + 1))
  fi
  if [ "${max_fds[$p]}" -gt "$3" ]; then
    echo "soak: $1 held ${max_fds[$p]} descriptors, ${first_fds[$p]} when first seen" >&2
    problems=$((problems + 1))
  fi
}
echo "soak: $samples samples, at most $most_workers workers at once"
# The parent: standard streams, two pipes per worker, a few more in flight.
# A worker: what it held when first seen (a job in flight or not) and a job's files.
if [ -n "${first_rss[$parent]:-}" ]; then report parent "$parent" $((3 + 2 * workers + 6)); fi
for k in $(printf '%s\n' "${!seen_worker[@]}" | sort -n); do
  if [ -n "${first_rss[$k]:-}" ]; then report "worker $k" "$k" $((first_fds[$k] + 4)); fi
done
[ "$problems" -eq 0 ] || fail "$problems resource problems"
echo "soak: passed"
