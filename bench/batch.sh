#!/usr/bin/env bash
# Benchmark 4: "Edit all files" with real terminals, under a private Xvfb with
# metacity, each tool shown by xterm as the program shows it.
#
#  1. Choosing N: 200 small clips and 20 files of about 100 MB, each rewritten
#     through the program's own terminal command by `xargs -P N`, N = 1, 2, 4,
#     8 and unbounded (xargs -P 0). hyperfine; fresh copies before every run,
#     not timed.
#  2. The program: 2,000 small clips, the folder chosen in its dialog and
#     "Edit all files" pressed once in the real window, timed from the press
#     until every file is written anew and no tool or terminal is left (then
#     checked: every file has a new inode). The end is watched with bash's own
#     tests, so that watching takes next to nothing from the program.
#     Against `xargs -P N` running the bare tool, and running the program's
#     terminal command, alone and beside the program's window (open, its
#     folder listed, idle), N the program's default (two per online
#     processor, at least four).
#  3. While the program launches: how long its window takes to answer a
#     _NET_WM_PING (bench/ping_window), every 20 ms; and, as a yardstick,
#     while it is idle. In a press of its own after the timed rounds.
#
#   bench/batch.sh [choose] [program]     (both when none is named)
# BENCH_RUNS sets hyperfine's runs in part 1 (default 5), BENCH_BATCH_ROUNDS
# the rounds of part 2 (default 3). Figures go to bench/RESULTS.md by hand.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../tests/e2e/xsession.sh"
source "$here/../tests/e2e/videos.sh"
source "$here/../tests/e2e/program.sh"

parts=" ${*:-choose program} "
rounds=${BENCH_BATCH_ROUNDS:-3}
mp4box=$build/tool/cli/mp4box
quenlow=$build/src/quenlow
ping_window=$build/bench/ping_window
for needed in "$mp4box" "$quenlow" "$ping_window"; do
  [[ -x $needed ]] || fail "$needed is not built (bench/run.sh builds it)"
done
default_limit=$((2 * $(getconf _NPROCESSORS_ONLN)))
((default_limit >= 4)) || default_limit=4 # as Batch::DefaultLimit()

# The inputs, made once and kept under $work.
small_clip=$work/clip-3s.mp4
[[ -s $small_clip ]] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 \
  -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -c:a aac "$small_clip" ||
  fail "ffmpeg could not make $small_clip"
[[ $(movie_layout "$small_clip") == "mdat first" ]] || fail "$small_clip does not have moov at the end"
big_file=$work/big-100M.mp4
make_big "$big_file" "$(numfmt --from=iec 100M)" || fail "ffmpeg could not make $big_file"
[[ $(movie_layout "$big_file") == "mdat first" ]] || fail "$big_file does not have moov at the end"

# copies_of FILE COUNT DIR: DIR holds COUNT copies of FILE, clip0001.mp4 on.
copies_of() {
  [[ -d $3 && $(ls "$3" | wc -l) -eq $2 ]] && return 0
  rm -rf "$3" && mkdir -p "$3" || return 1
  local i
  for ((i = 1; i <= $2; i++)); do cp "$1" "$(printf '%s/clip%04d.mp4' "$3" "$i")" || return 1; done
}
copies_of "$small_clip" 200 "$work/small-200" || fail "cannot copy the clips"
copies_of "$big_file" 20 "$work/big-20" || fail "cannot copy the large files"
copies_of "$small_clip" 2000 "$work/small-2000" || fail "cannot copy the clips"

start_session
export HOME=$scratch/home
mkdir -p "$HOME"
# The terminal and env the program finds on its PATH: the same files the
# xargs contenders start by full path.
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$(command -v xterm)" "$bin/xterm"
ln -s "$(command -v env)" "$bin/env"
# No xterm logging (start_program turns it on for the tests): the resource
# file is read by every xterm as it starts, so it is emptied for all.
export XENVIRONMENT=$scratch/xterm.resources
: >"$XENVIRONMENT"
# The tools report into a FIFO as they do for the program; someone must read it.
report_fifo=$scratch/reports
mkfifo "$report_fifo"
cat <>"$report_fifo" >/dev/null &
started_pids+=($!)

# terminal_command ARG: the program's terminal command (src/toolrun/BatchLaunch)
# for the entry ARG, as words; ARG is the placeholder xargs replaces.
terminal_command() {
  echo "$bin/xterm -T $1 -fa Monospace -fs 10 -e $bin/env QUENLOW_LAUNCH_REPORT=$report_fifo" \
    "QUENLOW_LAUNCH_TOKEN=1 QUENLOW_HOLD_ON_FAILURE=1 $mp4box -inter 0.5 $1"
}

# all_moov_first DIR [STEP]: every STEP-th file of DIR (default each) is moov first.
all_moov_first() {
  local files=("$1"/*.mp4) step=${2:-1} i
  for ((i = 0; i < ${#files[@]}; i += step)); do
    [[ $(movie_layout "${files[i]}") == "moov first" ]] || { echo "not rewritten: ${files[i]}" >&2; return 1; }
  done
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); default N = $default_limit"

# ---- 1. Choosing N
# choose_n NAME SOURCE_DIR: hyperfine over N, then a check of the last run's files.
choose_n() {
  local name=$1 source=$2 dir=$scratch/$1 csv=$work/batch-$1.csv
  log "choosing N: $name ($(ls "$source" | wc -l) files of $(stat -c %s "$source/clip0001.mp4") bytes)"
  hyperfine --runs "$runs" --shell=bash --export-csv "$csv" -i \
    --prepare "rm -rf $dir && cp -r $source $dir && sync" -L n 1,2,4,8,0 \
    "printf '%s\0' $dir/*.mp4 | xargs -0 -P {n} -I@ $(terminal_command @)" >/dev/null ||
    fail "hyperfine failed on $name"
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
           { n = $col["parameter_n"]; med = $col["median"]; if (NR == 2) first = med
             printf "N = %-10s %8.3f s  x%5.2f  (min %.3f, max %.3f)\n", (n == 0 ? "unbounded" : n), med,
               med / first, $col["min"], $col["max"] }' "$csv"
  # -i above lets a run go on past a failed xterm; a file it left is caught here.
  all_moov_first "$dir" || fail "the last run of $name left a file as it was"
  rm -rf "$dir"
}
if [[ $parts == *" choose "* ]]; then
  choose_n small-200 "$work/small-200"
  choose_n big-20 "$work/big-20"
fi
[[ $parts == *" program "* ]] || exit 0

# ---- 2. The program against xargs, and 3. its window's answers
folder_name=Zoo
folder=$HOME/$folder_name

fresh_folder() {
  rm -rf "$folder" && cp -r "$work/small-2000" "$folder" && sync || fail "cannot copy the clips"
  stat -c %i "$folder"/*.mp4 >"$scratch/inodes.before"
  clips=("$folder"/*.mp4)
  first_unwritten=0
}

every_file_rewritten() {
  stat -c %i "$folder"/*.mp4 | paste -d' ' "$scratch/inodes.before" - | awk '$1 == $2 { exit 1 }'
}

# all_written_since_press: every clip is newer than the press. Polled while a
# contender runs, so it must cost it next to nothing: bash's own tests, no
# process started, and each clip looked at until it is found written once.
all_written_since_press() {
  while ((first_unwritten < ${#clips[@]})); do
    [[ ${clips[first_unwritten]} -nt $scratch/pressed ]] || return 1
    ((first_unwritten++))
  done
}
batch_over() { all_written_since_press && no_tool_processes; }

# A FIFO nobody writes: reading it with a timeout waits without starting a
# process, as `sleep` would ten times a second.
mkfifo "$scratch/idle"
exec {idle_fd}<>"$scratch/idle"
# wait_for_batch_over SECONDS
wait_for_batch_over() {
  local deadline=$((SECONDS + $1))
  until batch_over; do
    ((SECONDS < deadline)) || return 1
    read -r -t 0.25 -u "$idle_fd" _ || true
  done
}

# now_ms: wall clock in milliseconds.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# Both timers set elapsed_ms; they run in this shell, so that what they start
# is ended with it.

# time_xargs WORDS...: how long xargs -P <default N> takes to run WORDS (with
# @ for the file) on every clip of a fresh folder.
time_xargs() {
  local start end
  fresh_folder
  start=$(now_ms)
  printf '%s\0' "$folder"/*.mp4 | xargs -0 -P "$default_limit" -I@ "$@" >/dev/null ||
    fail "xargs failed: $*"
  end=$(now_ms)
  every_file_rewritten || fail "a file was left as it was: $*"
  all_moov_first "$folder" 10 || fail "a file is not moov first: $*"
  elapsed_ms=$((end - start))
}

# time_program ROUND [ping]: from the press to the end of the batch. With
# "ping", the window's round trips go to $scratch/ping-idle-ROUND and
# -batch-ROUND; the timed rounds go without, since the pings cost the program
# and the window manager work that the xargs contenders do not have.
time_program() {
  local start end pinger
  fresh_folder
  start_program "$quenlow" "$bin"
  : >"$XENVIRONMENT" # start_program wrote its logging resource there
  choose_folder "$folder_name"
  sleep 2
  if [[ ${2:-} == ping ]]; then
    "$ping_window" "$form" "$scratch/ping-idle-$1" &
    pinger=$!
    sleep 3
    kill "$pinger" && wait "$pinger"
    "$ping_window" "$form" "$scratch/ping-batch-$1" &
    pinger=$!
  fi
  touch "$scratch/pressed"
  start=$(now_ms)
  press_edit_all_files
  wait_for_batch_over 3600 || fail "the batch did not end within an hour"
  end=$(now_ms)
  [[ -z ${pinger:-} ]] || { kill "$pinger" && wait "$pinger"; }
  program_cpu_s=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$quenlow_pid/stat")
  close_program
  every_file_rewritten || fail "a file was left as it was by the program"
  all_moov_first "$folder" 10 || fail "a file is not moov first after the program"
  elapsed_ms=$((end - start))
}

# time_xargs_beside_window WORDS...: time_xargs with the program's window
# open beside it, the folder listed, nothing pressed: what the window's mere
# presence costs the terminals and the window manager.
time_xargs_beside_window() {
  start_program "$quenlow" "$bin"
  : >"$XENVIRONMENT"
  fresh_folder
  choose_folder "$folder_name"
  sleep 2
  time_xargs "$@"
  close_program
}

log "the program against xargs -P $default_limit: 2,000 clips of $(stat -c %s "$small_clip") bytes, $rounds rounds"
printf '%-6s %12s %12s %12s %12s %10s %10s %10s\n' round program_ms terminal_ms beside_ms bare_ms "vs term" "vs beside" "vs bare"
ratio() { bc -l <<<"$1 / $2"; }
for ((round = 1; round <= rounds; round++)); do
  # The order turns from round to round, so that none is always first.
  contenders=(program terminal beside bare)
  for ((k = 0; k < (round - 1) % 4; k++)); do contenders=("${contenders[@]:1}" "${contenders[0]}"); done
  for contender in "${contenders[@]}"; do
    case $contender in
    program) time_program "$round" && program_ms[round]=$elapsed_ms && echo "round $round: the program used $program_cpu_s s of CPU" ;;
    terminal) time_xargs $(terminal_command @) && terminal_ms[round]=$elapsed_ms ;;
    beside) time_xargs_beside_window $(terminal_command @) && beside_ms[round]=$elapsed_ms ;;
    bare) time_xargs "$mp4box" -inter 0.5 @ && bare_ms[round]=$elapsed_ms ;;
    esac
  done
  printf '%-6s %12s %12s %12s %12s %10.2f %10.2f %10.2f\n' "$round" "${program_ms[round]}" "${terminal_ms[round]}" \
    "${beside_ms[round]}" "${bare_ms[round]}" "$(ratio "${program_ms[round]}" "${terminal_ms[round]}")" \
    "$(ratio "${program_ms[round]}" "${beside_ms[round]}")" "$(ratio "${program_ms[round]}" "${bare_ms[round]}")"
done
p=$(printf '%s\n' "${program_ms[@]}" | median)
t=$(printf '%s\n' "${terminal_ms[@]}" | median)
w=$(printf '%s\n' "${beside_ms[@]}" | median)
b=$(printf '%s\n' "${bare_ms[@]}" | median)
printf '%-6s %12s %12s %12s %12s %10.2f %10.2f %10.2f\n' median "$p" "$t" "$w" "$b" "$(ratio "$p" "$t")" "$(ratio "$p" "$w")" \
  "$(ratio "$p" "$b")"

log "the window's answer to _NET_WM_PING, ms: one more press of the program, pinged every 20 ms"
time_program pinged ping
echo "the pinged round took $elapsed_ms ms; the program used $program_cpu_s s of CPU"
# ping_stats FILES...: count, median, 99th percentile and max of the round trips.
ping_stats() {
  cat "$@" | sort -n | awk '{ a[NR] = $1 }
    END { printf "%6d pings  median %8.2f  p99 %8.2f  max %8.2f\n", NR, a[int((NR + 1) / 2)],
            a[int(NR * 0.99 + 0.999)], a[NR] }'
}
printf 'idle:     '
ping_stats "$scratch"/ping-idle-*
printf 'batch:    '
ping_stats "$scratch"/ping-batch-*
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
