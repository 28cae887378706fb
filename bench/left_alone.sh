#!/usr/bin/env bash
# The left-alone check on the one-hour lecture: a file already in the layout,
# which the tool reads, plans and leaves as it is, against a plain copy
# (`cp --reflink=never`, warm cache), median of $runs in alternation. Then the
# same check in a folder of 10,000 other files, for the cost of the sweep for
# leftovers that comes first. On a machine shared with other work the wall
# times spread; the CPU time (perf's task-clock) spreads less.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mp4box=${MP4BOX:-$build/tool/cli/mp4box}
runs=${BENCH_RUNS:-11}

# elapsed_ms CMD...: the wall time of CMD in milliseconds, its output dropped.
elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / 1000000" | bc
}

# cpu_ms CMD...: the CPU time of CMD in milliseconds (user and system).
cpu_ms() {
  perf stat -x, -e task-clock -- "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }'
}

lecture=$(make_lecture)
alone=$work/left-alone
crowded=$work/left-alone-crowded
mkdir -p "$alone" "$crowded"
[[ -s $alone/lecture.mp4 ]] || "$mp4box" -inter 0.5 "$lecture" -out "$alone/lecture.mp4" >/dev/null
if [[ ! -e $crowded/09999.txt ]]; then
  for i in $(seq -w 0 9999); do : >"$crowded/$i.txt"; done
fi
cp "$alone/lecture.mp4" "$crowded/lecture.mp4"
copy=$work/copy.mp4
cat "$alone/lecture.mp4" "$crowded/lecture.mp4" >/dev/null

log "left alone: $(stat -c %s "$alone/lecture.mp4") bytes, $runs runs each, $mp4box"
for measure in elapsed_ms cpu_ms; do
  : >"$work/cp.ms"; : >"$work/alone.ms"; : >"$work/crowded.ms"
  for ((i = 0; i < runs; i++)); do
    rm -f "$copy"
    $measure cp --reflink=never "$alone/lecture.mp4" "$copy" >>"$work/cp.ms"
    $measure "$mp4box" -inter 0.5 "$alone/lecture.mp4" >>"$work/alone.ms"
    $measure "$mp4box" -inter 0.5 "$crowded/lecture.mp4" >>"$work/crowded.ms"
  done
  rm -f "$copy"
  cp_ms=$(median <"$work/cp.ms")
  alone_ms=$(median <"$work/alone.ms")
  crowded_ms=$(median <"$work/crowded.ms")
  echo "  $measure, median of $runs:"
  printf '    cp --reflink=never        %8.2f ms\n' "$cp_ms"
  printf '    left alone                %8.2f ms  %.3fx cp\n' "$alone_ms" "$(echo "$alone_ms / $cp_ms" | bc -l)"
  printf '    left alone, 10,000 files  %8.2f ms  %.3fx cp\n' "$crowded_ms" "$(echo "$crowded_ms / $cp_ms" | bc -l)"
done
