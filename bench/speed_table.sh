#!/usr/bin/env bash
# The speed table of section 9 for two builds of the tool, run by run in
# alternation (the order swapped each run): the 1 GiB H.264 + AAC file and
# 20 minutes of PCM at three -inter values each, written to tmpfs, and both
# left alone. Median wall time and median user+sys CPU time of each; every
# output compared byte for byte between the builds, and a file left alone
# compared with its copy from before.
# Usage: bench/speed_table.sh BEFORE_MP4BOX AFTER_MP4BOX
set -euo pipefail
source "$(dirname "$0")/lib.sh"
before=$1 after=$2
out=${BENCH_OUT:-/dev/shm/quenlow-speed-table}
mkdir -p "$out/alone"

# timed BUILD CASE CMD...: appends "wall cpu" of CMD in ms to $out/BUILD.CASE.
# The CPU time is perf's task-clock, user and system, to the microsecond
# (/usr/bin/time counts in 10 ms, the size of a whole left-alone run).
timed() {
  local build=$1 case=$2
  shift 2
  perf stat -x, -o "$out/time" -e duration_time,task-clock -- "$@" >/dev/null
  awk -F, '/duration_time/ { wall = $1 / 1e6 } /task-clock/ { cpu = $1 }
           END { printf "%.1f %.1f\n", wall, cpu }' "$out/time" >>"$out/$build.$case"
}

report() {
  local case=$1 label=$2 n=$3 build
  printf '%-30s' "$label"
  for build in before after; do
    printf '  %s %7.1f ms wall %7.1f ms cpu' "$build" \
      "$(cut -d' ' -f1 <"$out/$build.$case" | median)" \
      "$(cut -d' ' -f2 <"$out/$build.$case" | median)"
  done
  printf '  (%d runs)\n' "$n"
}

# rewrite CASE IN INTER N: N runs of each build, output to tmpfs.
rewrite() {
  local case=$1 in=$2 inter=$3 n=$4 i build pair
  rm -f "$out/before.$case" "$out/after.$case"
  for ((i = 0; i < n; i++)); do
    pair="before after"
    ((i % 2)) && pair="after before"
    for build in $pair; do
      rm -f "$out/$build.mp4"
      timed "$build" "$case" "${!build}" -inter "$inter" "$in" -out "$out/$build.mp4"
    done
  done
  cmp "$out/before.mp4" "$out/after.mp4"
  report "$case" "$(basename "$in") -inter $inter" "$n"
}

# left_alone CASE FILE N: N runs of each build on FILE, already in layout.
left_alone() {
  local case=$1 file=$2 n=$3 i build pair
  cp "$file" "$out/alone/copy"
  rm -f "$out/before.$case" "$out/after.$case"
  for ((i = 0; i < n; i++)); do
    pair="before after"
    ((i % 2)) && pair="after before"
    for build in $pair; do
      timed "$build" "$case" "${!build}" -inter 0.5 "$file"
    done
  done
  cmp "$file" "$out/alone/copy"
  rm -f "$out/alone/copy"
  report "$case" "$(basename "$file") left alone" "$n"
}

big=$work/big-1G.mp4
make_big "$big" $((1024 * 1024 * 1024))
pcm=$(make_pcm)
cat "$big" "$pcm" >/dev/null
log "$(uptime)"
for inter in 0.5 500 0; do rewrite "big-$inter" "$big" "$inter" "${BIG_RUNS:-7}"; done
"$after" -inter 0.5 "$big" -out "$out/alone/big.mp4" >/dev/null
rm -f "$out/before.mp4" "$out/after.mp4"
log "$(uptime)"
for inter in 0.5 25 500; do rewrite "pcm-$inter" "$pcm" "$inter" "${PCM_RUNS:-9}"; done
"$after" -inter 0.5 "$pcm" -out "$out/alone/pcm.mov" >/dev/null
rm -f "$out/before.mp4" "$out/after.mp4"
log "$(uptime)"
left_alone pcm-alone "$out/alone/pcm.mov" "${ALONE_RUNS:-11}"
left_alone big-alone "$out/alone/big.mp4" "${ALONE_RUNS:-11}"
log "$(uptime)"
