#!/usr/bin/env bash
# The tool's memory against its bound: the peak resident set of
# `mp4box -inter 0.5 IN -out OUT` (median of $runs) beside
# 16 MiB + 2 x (IN's 'moov' + OUT's 'moov', a top-level 'meta' counted as
# 'moov'), on crafted extreme inputs
# (bench/crafted) and on the real inputs of bench/lib.sh, one fragmented by
# ffmpeg among them. Prints one row per input, with the wall time (median of
# $runs); a refused input shows the peak and time of its refusal and the
# tool's message. Crafted files that grow are measured at 1x, 2x and 4x their
# size ($BENCH_SCALES, e.g. "1 2 4 8", for others), with the ratio of each
# time to the one before: about 2 where time grows linearly. A run is stopped after $BENCH_TIMEOUT seconds (default 300).
# bench/memory.sh KIND... measures only those crafted kinds that grow;
# $BENCH_MP4BOX runs another build of the tool (to compare with an older one).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mp4box=${BENCH_MP4BOX:-$build/tool/cli/mp4box}
crafted=$build/bench/crafted
stamp=$work/memory-time.txt
log_file=$work/memory-log.txt
mib=$((1024 * 1024))
limit=${BENCH_TIMEOUT:-300}
read -ra scales <<<"${BENCH_SCALES:-1 2 4}"

# make_fragmented NAME MOVFLAGS: ten minutes of the lecture, stream-copied
# into fragments by ffmpeg.
make_fragmented() {
  local out=$work/lecture-10min-$1.mp4 lecture
  [[ -s $out ]] && { echo "$out"; return 0; }
  lecture=$(make_lecture)
  ffmpeg -v error -y -t 600 -i "$lecture" -map 0 -c copy -movflags "$2" "$out"
  echo "$out"
}

# make_crafted KIND [SCALE]
make_crafted() {
  local file=$work/crafted-$1${2:+-x$2}.mp4
  [[ -s $file ]] || "$crafted" "$1" "$file" "${2:-1}"
  echo "$file"
}

# median FILE: the median of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# in_mib BYTES [DECIMALS]
in_mib() { awk -v b="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, b / 1048576 }'; }

# measure NAME INPUT: one row of the table; sets `seconds` to the median time.
measure() {
  local name=$1 in=$2 out=$work/memory-out.${2##*.} i status=0 peaks=$work/memory-peaks.txt
  local times=$work/memory-times.txt in_moov out_moov bound peak samples
  : >"$peaks"
  : >"$times"
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    status=0
    /usr/bin/time -o "$stamp" -f '%e %M' timeout "$limit" "$mp4box" -inter 0.5 "$in" -out "$out" >"$log_file" 2>&1 ||
      status=$?
    read -r time_s peak_kib < <(tail -1 "$stamp")
    echo "$time_s" >>"$times"
    echo "$peak_kib" >>"$peaks"
    ((status == 0)) || break
  done
  seconds=$(median "$times")
  in_moov=$("$crafted" moov-size "$in")
  printf '%-36s %8s %8s' "$name" "$(in_mib "$(stat -c %s "$in")")" "$(in_mib "$in_moov" 2)"
  if ((status != 0)); then
    # No output 'moov': the bound is taken without it, the least it could be.
    bound=$((16 * mib + 2 * in_moov))
    peak=$(( $(head -1 "$peaks") * 1024 ))
    local why
    why=$( ((status == 124)) && echo "stopped after $limit s" || echo "exit $status: $(tail -1 "$log_file")")
    printf ' %8s %8s %8s  %-7s %8s  %s\n' - "$(in_mib "$bound")" "$(in_mib "$peak")" \
      "$( ((peak <= bound)) && echo met || echo MISSED)" "$seconds" "$why"
    return 0
  fi
  out_moov=$("$crafted" moov-size "$out")
  rm -f "$out"
  samples=$(sed -n 's/.*done: [0-9]* tracks, \([0-9]*\) samples.*/\1/p' "$log_file")
  bound=$((16 * mib + 2 * (in_moov + out_moov)))
  peak=$(( $(median "$peaks") * 1024 ))
  printf ' %8s %8s %8s  %-7s %8s  exit 0, %s samples\n' "$(in_mib "$out_moov" 2)" "$(in_mib "$bound")" \
    "$(in_mib "$peak")" "$( ((peak <= bound)) && echo met || echo MISSED)" "$seconds" "$samples"
}

# measure_scaled KIND: the crafted KIND at each of $scales, then each time
# as a ratio to the one before.
measure_scaled() {
  local scale before="" previous="" ratios=()
  for scale in "${scales[@]}"; do
    measure "crafted $1 x$scale" "$(make_crafted "$1" "$scale")"
    [[ -n $before ]] &&
      ratios+=("x$scale from x$previous: $(awk -v a="$seconds" -v b="$before" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
    before=$seconds
    previous=$scale
  done
  local joined
  joined=$(printf '%s, ' "${ratios[@]}")
  printf '%-36s time %s\n' "  $1" "${joined%, }"
}

log "peak memory of mp4box -inter 0.5 against 16 MiB + 2 x (in moov + out moov), median of $runs"
echo "(sizes in MiB)"
printf '%-36s %8s %8s %8s %8s %8s  %-7s %8s  %s\n' input size "in moov" "out moov" bound peak verdict seconds tool
if (($#)); then
  for kind in "$@"; do measure_scaled "$kind"; done
  rm -f "$stamp" "$log_file" "$work/memory-peaks.txt" "$work/memory-times.txt"
  exit 0
fi
for kind in stz2-empty many-samples-one-size many-truns many-fragments many-small-boxes-in-moov many-top-level-boxes; do
  measure "crafted $kind" "$(make_crafted "$kind")"
done
for kind in fragment-group-entries iloc-extents loose-item-scan many-tracks fragment-group-merge; do
  measure_scaled "$kind"
done
measure "10 min lecture, fragment per GOP" "$(make_fragmented per-gop +frag_keyframe+empty_moov)"
measure "10 min lecture, fragment per frame" \
  "$(make_fragmented per-frame +frag_keyframe+empty_moov+frag_every_frame)"
measure "one-hour 320x240 lecture" "$(make_lecture)"
measure "20 minutes of 48 kHz stereo PCM" "$(make_pcm)"
measure "1 GiB H.264 + AAC, moov at the end" "$(make_gib_h264)"
rm -f "$stamp" "$log_file" "$work/memory-peaks.txt" "$work/memory-times.txt"
