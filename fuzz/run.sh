#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz/ and fuzzes one of them
# for SECONDS seconds (default target: all, every format at once):
#   fuzz/run.sh SECONDS [all|maki|mag|pic|pic2|jpeg|png|profile|writers|containers]
# The seeds come from fuzz/corpus (files named <format>-* for one format's
# target; corpus-profile/, corpus-writers/ and corpus-containers/ for the
# other three) and stay
# untouched; what the fuzzer adds grows in build-fuzz/grown/<target>/, so a
# later run goes on from there. Exits non-zero on a finding; the input is
# left in build-fuzz/findings/. Save it into fuzz/corpus/ (with the fix) so
# that the replay tests keep it. The libraries' own error texts are
# discarded (-close_fd_mask=2); sanitizer and fuzzer reports still show.
# FUZZ_JOBS=n runs n fuzzing processes in parallel (default 1). Pictures are
# limited to 4 MiB (ZARVEL_MAX_PICTURE_BYTES), so that a tiny input asking
# for a huge picture costs milliseconds, not seconds; set it to change that.
set -eu
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET]}
target=${2:-all}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

case "$target" in
  all|maki|mag|pic|pic2|jpeg|png|profile|writers|containers) ;;
  *) echo "fuzz/run.sh: unknown target '$target'" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DZV_FUZZ=ON -DZV_WERROR=ON -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build "$build" --target "zvfuzz_$target" -j4

grown=$build/grown/$target
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$grown" "$build/findings"
case "$target" in
  all) cp -R "$root/fuzz/corpus/." "$seeds/" ;;
  profile|writers|containers) cp -R "$root/fuzz/corpus-$target/." "$seeds/" ;;
  *) for f in "$root/fuzz/corpus/$target"-*; do [ -f "$f" ] && cp "$f" "$seeds/"; done ;;
esac

dict=
[ -f "$root/fuzz/dict/$target.dict" ] && dict=-dict=$root/fuzz/dict/$target.dict
jobs=${FUZZ_JOBS:-1}
parallel=
[ "$jobs" -gt 1 ] && parallel="-fork=$jobs -ignore_crashes=0"

ZARVEL_IOPROC_PATH=$build/lib/zarvel \
ZARVEL_MAX_PICTURE_BYTES=${ZARVEL_MAX_PICTURE_BYTES:-4194304} \
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/bin/zvfuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 \
  -print_final_stats=1 $dict $parallel -artifact_prefix="$build/findings/$target-" "$grown" "$seeds"
