#!/usr/bin/env bash
# The tool's memory against its bound: the peak resident set of
# `mp4box -inter 0.5 IN -out OUT` (median of $runs) beside
# 16 MiB + 2 x (IN's 'moov' + OUT's 'moov'), on crafted extreme inputs
# (bench/crafted) and on the real inputs of bench/lib.sh, one fragmented by
# ffmpeg among them. Prints one row per input; a refused input shows the
# peak of its refusal and the tool's message.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mp4box=$build/tool/cli/mp4box
crafted=$build/bench/crafted
stamp=$work/memory-time.txt
log_file=$work/memory-log.txt
mib=$((1024 * 1024))

# make_fragmented NAME MOVFLAGS: ten minutes of the lecture, stream-copied
# into fragments by ffmpeg.
make_fragmented() {
  local out=$work/lecture-10min-$1.mp4 lecture
  [[ -s $out ]] && { echo "$out"; return 0; }
  lecture=$(make_lecture)
  ffmpeg -v error -y -t 600 -i "$lecture" -map 0 -c copy -movflags "$2" "$out"
  echo "$out"
}

make_crafted() {
  local file=$work/crafted-$1.mp4
  [[ -s $file ]] || "$crafted" "$1" "$file"
  echo "$file"
}

# in_mib BYTES [DECIMALS]
in_mib() { awk -v b="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, b / 1048576 }'; }

# measure NAME INPUT: one row of the table.
measure() {
  local name=$1 in=$2 out=$work/memory-out.${2##*.} i status=0 peaks=() in_moov out_moov bound peak samples
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    status=0
    /usr/bin/time -o "$stamp" -f %M "$mp4box" -inter 0.5 "$in" -out "$out" >"$log_file" 2>&1 || status=$?
    peaks+=("$(tail -1 "$stamp")")
    ((status == 0)) || break
  done
  in_moov=$("$crafted" moov-size "$in")
  printf '%-36s %8s %8s' "$name" "$(in_mib "$(stat -c %s "$in")")" "$(in_mib "$in_moov" 2)"
  if ((status != 0)); then
    # No output 'moov': the bound is taken without it, the least it could be.
    bound=$((16 * mib + 2 * in_moov))
    peak=$(( ${peaks[0]} * 1024 ))
    printf ' %8s %8s %8s  %-7s exit %d: %s\n' - "$(in_mib "$bound")" "$(in_mib "$peak")" \
      "$( ((peak <= bound)) && echo met || echo MISSED)" "$status" "$(tail -1 "$log_file")"
    return 0
  fi
  out_moov=$("$crafted" moov-size "$out")
  rm -f "$out"
  samples=$(sed -n 's/.*done: [0-9]* tracks, \([0-9]*\) samples.*/\1/p' "$log_file")
  bound=$((16 * mib + 2 * (in_moov + out_moov)))
  peak=$(( $(printf '%s\n' "${peaks[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }') * 1024 ))
  printf ' %8s %8s %8s  %-7s exit 0, %s samples\n' "$(in_mib "$out_moov" 2)" "$(in_mib "$bound")" \
    "$(in_mib "$peak")" "$( ((peak <= bound)) && echo met || echo MISSED)" "$samples"
}

log "peak memory of mp4box -inter 0.5 against 16 MiB + 2 x (in moov + out moov), median of $runs"
echo "(sizes in MiB)"
printf '%-36s %8s %8s %8s %8s %8s  %-7s %s\n' input size "in moov" "out moov" bound peak verdict tool
for kind in stz2-empty many-samples-one-size many-truns many-fragments many-small-boxes-in-moov many-top-level-boxes; do
  measure "crafted $kind" "$(make_crafted "$kind")"
done
measure "10 min lecture, fragment per GOP" "$(make_fragmented per-gop +frag_keyframe+empty_moov)"
measure "10 min lecture, fragment per frame" \
  "$(make_fragmented per-frame +frag_keyframe+empty_moov+frag_every_frame)"
measure "one-hour 320x240 lecture" "$(make_lecture)"
measure "20 minutes of 48 kHz stereo PCM" "$(make_pcm)"
measure "1 GiB H.264 + AAC, moov at the end" "$(make_gib_h264)"
rm -f "$stamp" "$log_file"
