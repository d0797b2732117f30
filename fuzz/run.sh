#!/bin/sh
# Builds the fuzz target with clang in build-fuzz/ and fuzzes a copy of
# fuzz/corpus for SECONDS seconds. Exits non-zero on a finding; the input is
# left in build-fuzz/findings/. Save it into fuzz/corpus/ (with the fix) so
# that the fuzz_replay test keeps it. The libraries' own error texts are
# discarded (-close_fd_mask=2); sanitizer and fuzzer reports still show.
set -eu
seconds=${1:?usage: fuzz/run.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DZV_FUZZ=ON -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build "$build" --target zvfuzz_all -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/findings"
cp -R "$root/fuzz/corpus/." "$work/corpus/"

ZARVEL_IOPROC_PATH=$build/lib/zarvel \
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/bin/zvfuzz_all" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 \
  -artifact_prefix="$build/findings/" "$work/corpus"
