#!/usr/bin/env bash
# The durable rewrite: the tool at -inter 0.5 against the durable limit (cp
# followed by an fsync of its output) and against ffmpeg's faststart and
# qt-faststart, each with and without that fsync, on the four inputs of
# bench/lib.sh and the 1 GiB file of bench/tool.sh. All contenders of an
# input run in turns, once per round, in a rotating order, so that a busy
# moment of the machine does not fall on one of them only. Prints, per input,
# the median wall time and peak memory of each, and ratios to cp + fsync.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mp4box=$build/tool/cli/mp4box
rounds=${BENCH_ROUNDS:-$runs}
stamp=$work/time.txt

# seconds_and_kib CMD: runs CMD with bash; prints its wall seconds and the
# peak resident memory of its largest process.
seconds_and_kib() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$stamp" -f %M bash -c "$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -1 "$stamp")"
}

# compare NAME INPUT: the rounds on one input.
compare() {
  local name=$1 in=$2 ext=${2##*.} out in_layout results=$work/durable-rounds.txt
  out=$work/out.$ext
  in_layout=$work/in-layout.$ext
  "$mp4box" -inter 0.5 "$in" -out "$in_layout" >/dev/null
  local -a names=(cp cp+fsync mp4box ffmpeg+fsync ffmpeg qt-faststart+fsync qt-faststart left-alone)
  local -a commands=(
    "cp --reflink=never $in $out"
    "cp --reflink=never $in $out && sync $out"
    "$mp4box -inter 0.5 $in -out $out"
    "ffmpeg -v error -y -i $in -map 0 -c copy -movflags +faststart $out && sync $out"
    "ffmpeg -v error -y -i $in -map 0 -c copy -movflags +faststart $out"
    "qt-faststart $in $out >/dev/null && sync $out"
    "qt-faststart $in $out >/dev/null"
    "$mp4box -inter 0.5 $in_layout"
  )
  log "$name: $(stat -c %s "$in") bytes, $(sample_count "$in") samples"
  cat "$in" "$in_layout" >/dev/null  # both read from the page cache in every round
  : >"$results"
  local round i k count=${#names[@]}
  for ((round = 0; round < rounds; round++)); do
    for ((k = 0; k < count; k++)); do
      i=$(( (k + round) % count ))
      rm -f "$out"
      echo "${names[i]} $(seconds_and_kib "${commands[i]}")" >>"$results"
    done
  done
  rm -f "$out" "$in_layout"
  # Medians; every ratio is to cp + fsync, the durable limit, but the last
  # one's, which is to the plain cp (what leaving a file alone may cost).
  awk -v order="${names[*]}" '
    { ms[$1] = ms[$1] " " $2; kib[$1] = kib[$1] " " $3 }
    function median(list,   a, n, i, j, v) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { v = a[i] + 0; for (j = i - 1; j > 0 && a[j] + 0 > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return a[int((n + 1) / 2)]
    }
    END {
      n = split(order, names, " ")
      limit = median(ms["cp+fsync"]); plain = median(ms["cp"])
      printf "  %-20s %9s %8s %10s\n", "contender", "median", "ratio", "peak"
      for (i = 1; i <= n; i++) {
        t = median(ms[names[i]])
        printf "  %-20s %7.3f s %7.2fx %7.1f MiB\n", names[i], t / 1000,
               t / (names[i] == "left-alone" ? plain : limit), median(kib[names[i]]) / 1024
      }
    }' "$results"
}

compare "1 GiB H.264 + AAC, moov at the end" "$(make_gib_h264)"
compare "one-hour 320x240 lecture" "$(make_lecture)"
compare "1 GiB in 500 ms chunks, moov at the end" "$(make_chunked)"
compare "20 minutes of 48 kHz stereo PCM" "$(make_pcm)"
big=$work/big-1G.mp4
make_big "$big" $((1024 * 1024 * 1024))
compare "1 GiB 10-second clip looped (bench/tool.sh)" "$big"
