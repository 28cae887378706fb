# Shared helpers for the benchmark scripts. Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$bench_root/build-bench}
work=${BENCH_DIR:-/var/tmp/quenlow-bench}
runs=${BENCH_RUNS:-5}
mkdir -p "$work"

log() { printf '\n== %s\n' "$*"; }

# A 10-second H.264 + AAC clip, moov at the end, about 10 MB.
make_clip() {
  local clip=$work/clip.mp4
  [[ -s $clip ]] || ffmpeg -v error -y \
    -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 \
    -f lavfi -i sine=frequency=440:duration=10 \
    -c:v libx264 -preset ultrafast -b:v 8M -c:a aac -b:a 128k "$clip"
  echo "$clip"
}

# make_big OUT BYTES: loops the clip with stream copy until about BYTES long.
make_big() {
  local out=$1 want=$2 clip loops
  [[ -s $out ]] && return 0
  clip=$(make_clip)
  loops=$(( want / $(stat -c %s "$clip") ))
  ffmpeg -v error -y -stream_loop "$loops" -i "$clip" -map 0 -c copy "$out"
}

sample_count() {
  ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" |
    awk '{ s += $1 } END { print s }'
}

# peak_rss_kib CMD...: the command's peak resident set in KiB, median over $runs.
peak_rss_kib() {
  local i
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# hyperfine_table CSV: each command's median, and its ratio to the first
# command's (and to the second's, when the second is the first made durable).
hyperfine_table() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
           { name[NR] = $col["command"]; med[NR] = $col["median"] }
           END { synced = name[3] ~ /&& sync/
                 for (r = 2; r <= NR; r++) {
                   printf "%8.3f s  x%5.2f", med[r], med[r] / med[2]
                   if (synced) printf "  x%5.2f", med[r] / med[3]
                   printf "  %s\n", name[r] } }' "$1"
}

# hyperfine_median CSV N: the median of the N-th command, in seconds.
hyperfine_median() {
  awk -F, -v n="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "median") c = i; next }
                     NR == n + 1 { print $c }' "$1"
}

# start_display: a private Xvfb with metacity; sets DISPLAY, stops both on exit.
start_display() {
  local n
  for n in $(seq 70 99); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
    bench_xvfb=$!
    export DISPLAY=:$n
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    metacity --replace >/dev/null 2>&1 &
    bench_wm=$!
    sleep 1
    trap 'kill $bench_wm $bench_xvfb 2>/dev/null || true' EXIT
    return 0
  done
  echo "no free display number" >&2
  return 1
}

# median: the median of the numbers on stdin, one a line.
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# median_of CMD...: runs CMD $runs times; prints the median of what it prints.
median_of() {
  local i
  for ((i = 0; i < runs; i++)); do "$@"; done | median
}

# The inputs of the durable-rewrite comparison. Each is made once and kept.

# 20 s of 720p H.264 at 40 Mbit/s + AAC, looped 22 times by stream copy:
# about 1 GiB, 33,800 samples, moov at the end.
make_gib_h264() {
  local out=$work/h264-1G.mp4 clip=$work/clip-720p-20s.mp4
  [[ -s $out ]] && { echo "$out"; return 0; }
  [[ -s $clip ]] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 \
    -c:v libx264 -preset ultrafast -b:v 40M -c:a aac "$clip"
  ffmpeg -v error -y -stream_loop 21 -i "$clip" -map 0 -c copy "$out"
  echo "$out"
}

# One hour of 320x240 H.264 + AAC, many small samples: about 173 MiB, 276,750 samples.
make_lecture() {
  local out=$work/lecture-1h.mp4
  [[ -s $out ]] || ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3600 \
    -c:v libx264 -preset ultrafast -b:v 300k -g 60 -c:a aac -b:a 96k "$out"
  echo "$out"
}

# The 1 GiB file in the tool's own 500 ms chunks, with moov moved behind mdat
# (every chunk offset shifted by bench/moov_to_end).
make_chunked() {
  local out=$work/h264-1G-500ms.mp4 big tmp=$work/h264-1G-500ms.tmp.mp4
  [[ -s $out ]] && { echo "$out"; return 0; }
  big=$(make_gib_h264)
  "$build/tool/cli/mp4box" -inter 500 "$big" -out "$tmp" >/dev/null
  "$build/bench/moov_to_end" "$tmp" "$out"
  rm -f "$tmp"
  echo "$out"
}

# 20 minutes of 48 kHz stereo 16-bit PCM in a QuickTime file: 57.6 M samples.
make_pcm() {
  local out=$work/pcm-20min.mov
  [[ -s $out ]] || ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -ac 2 -t 1200 -c:a pcm_s16le "$out"
  echo "$out"
}
