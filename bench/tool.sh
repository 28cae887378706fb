#!/usr/bin/env bash
# Benchmarks 1 and 2: the tool on a large file with moov at the end, against
# a plain copy and what a user would pick instead; then time and memory at
# three sizes.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mp4box=$build/tool/cli/mp4box

one_gib() {
  local in=$work/big-1G.mp4 out=$work/out.mp4 csv=$work/tool.csv
  make_big "$in" $((1024 * 1024 * 1024))
  log "1 GiB, moov at the end: $(stat -c %s "$in") bytes, $(sample_count "$in") samples"
  hyperfine --runs "$runs" --warmup 1 --export-csv "$csv" \
    --prepare "rm -f $out" \
    "cp --reflink=never $in $out" \
    "cp --reflink=never $in $out && sync $out" \
    "$mp4box -inter 0.5 $in -out $out" \
    "$mp4box -inter 500 $in -out $out" \
    "$mp4box -inter 0 $in -out $out" \
    "ffmpeg -v error -y -i $in -map 0 -c copy -movflags +faststart $out" \
    "ffmpeg -v error -y -i $in -map 0 -c copy -movflags +faststart $out && sync $out" \
    "qt-faststart $in $out" \
    "qt-faststart $in $out && sync $out" >/dev/null
  # mp4box flushes its result to disk before it takes the input's place; the
  # second column compares with a copy that is flushed too.
  echo "  median   vs cp   vs cp+sync"
  hyperfine_table "$csv"
  for inter in 0.5 500 0; do
    echo "peak RSS, -inter $inter: $(peak_rss_kib "$mp4box" -inter "$inter" "$in" -out "$out") KiB"
  done
  echo "peak RSS, cp: $(peak_rss_kib cp --reflink=never "$in" "$out") KiB"
  rm -f "$out"
}

scaling() {
  local size in out=$work/out.mp4
  log "scaling, -inter 0.5"
  printf '%-6s %12s %8s %8s %8s %10s\n' size bytes samples tool_s cp_s peak_kib
  for size in 100M 1G 4G; do
    in=$work/big-$size.mp4
    make_big "$in" "$(numfmt --from=iec "$size")"
    hyperfine --runs 3 --warmup 1 --export-csv "$work/scale.csv" --prepare "rm -f $out" \
      "cp --reflink=never $in $out" "$mp4box -inter 0.5 $in -out $out" >/dev/null
    printf '%-6s %12s %8s %8.2f %8.2f %10s\n' "$size" "$(stat -c %s "$in")" "$(sample_count "$in")" \
      "$(hyperfine_median "$work/scale.csv" 2)" \
      "$(hyperfine_median "$work/scale.csv" 1)" \
      "$(runs=1 peak_rss_kib "$mp4box" -inter 0.5 "$in" -out "$out")"
  done
  rm -f "$out"
}

case ${1:-all} in
  tool) one_gib ;;
  scaling) scaling ;;
  all) one_gib; scaling ;;
esac
