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
#  4. As a desktop user meets it ("user", run only when named): 10,000 small
#     clips through one press, the window run as a uid of no account
#     (tests/support/as-ordinary-user) under `ulimit -n 1024`, with HOME and
#     XDG_RUNTIME_DIR folders of that user's. Against
#     `find -print0 | xargs -0 -P N` running the same terminal command, as the
#     same user under the same limit. Each round restores the clips from one
#     pristine copy. Of the program: its descriptors and resident memory at
#     the press, midway (half the clips replaced) and at the end, every 10 s
#     in between, its children left uncollected, its CPU time, its answers to
#     _NET_WM_PING during the batch, and its totals (Label2, read off the
#     screen by tesseract: the accessibility bus takes no uid without an
#     account, and a window started with it on would pay for it). Of both: the
#     clips on the disk, by layout and inode, and anything else left there.
#
#   bench/batch.sh [choose] [program] [user]     (choose and program when none is named)
# BENCH_RUNS sets hyperfine's runs in part 1 (default 5), BENCH_BATCH_ROUNDS
# the rounds of parts 2 and 4 (default 3). Part 4: BENCH_CLIPS clips (default
# 10000); BENCH_UNTIL (a time `date -d` reads) starts no contender that the
# last one's time says would end after it. Figures go to bench/RESULTS.md by hand.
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
default_limit=$(batch_limit) # as Batch::DefaultLimit()

# The inputs, made once and kept under $work.
small_clip=$work/clip-3s.mp4
[[ -s $small_clip ]] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 \
  -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -c:a aac "$small_clip" ||
  fail "ffmpeg could not make $small_clip"
[[ $(movie_layout "$small_clip") == "mdat first" ]] || fail "$small_clip does not have moov at the end"

# copies_of FILE COUNT DIR: DIR holds COUNT copies of FILE, clip0001.mp4 on.
copies_of() {
  [[ -d $3 && $(ls "$3" | wc -l) -eq $2 ]] && return 0
  rm -rf "$3" && mkdir -p "$3" || return 1
  local i
  for ((i = 1; i <= $2; i++)); do cp "$1" "$(printf '%s/clip%04d.mp4' "$3" "$i")" || return 1; done
}
if [[ $parts == *" choose "* ]]; then
  big_file=$work/big-100M.mp4
  make_big "$big_file" "$(numfmt --from=iec 100M)" || fail "ffmpeg could not make $big_file"
  [[ $(movie_layout "$big_file") == "mdat first" ]] || fail "$big_file does not have moov at the end"
  copies_of "$small_clip" 200 "$work/small-200" || fail "cannot copy the clips"
  copies_of "$big_file" 20 "$work/big-20" || fail "cannot copy the large files"
fi
[[ $parts != *" program "* ]] || copies_of "$small_clip" 2000 "$work/small-2000" || fail "cannot copy the clips"

start_session
export HOME=$scratch/home
mkdir -p "$HOME"
# The terminal the program finds on its PATH: the same file the xargs
# contenders start by full path.
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$(command -v xterm)" "$bin/xterm"
# No xterm logging (start_program turns it on for the tests): the resource
# file is read by every xterm as it starts, so it is emptied for all.
export XENVIRONMENT=$scratch/xterm.resources
: >"$XENVIRONMENT"

# terminal_words TOOL: the program's terminal command (ToolCommandFor in
# src/toolrun/BatchLaunch) for the entry {}, which xargs replaces (not @: the
# script holds "$@"), as the array terminal_command: xterm with the same
# options, and the same /bin/sh hop to the tool with the same options, less
# the report channel: a tool handed the report variables claims its launch by
# a marker that only the window makes. The window places each terminal at the
# free slot of a cascade, from the screen's corner on; here each goes to the
# first slot's place, with no process more per file to work out another.
terminal_words() {
  terminal_command=("$bin/xterm" -T {} -fa Monospace -fs 10 -geometry +0+0 -e /bin/sh -c
    'export QUENLOW_HOLD_ON_FAILURE=1 && exec "$@"' sh "$1" -inter 0.5 {})
}
terminal_words "$mp4box"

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
    "printf '%s\0' $dir/*.mp4 | xargs -0 -P {n} -I{} ${terminal_command[*]@Q}" >/dev/null ||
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

# ---- Shared by parts 2 and 4
clip_list=$here/batch_clips.py
folder_name=Zoo

# now_ms: wall clock in milliseconds.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# A FIFO nobody writes: reading it with a timeout waits without starting a
# process, as `sleep` would ten times a second.
mkfifo "$scratch/idle"
exec {idle_fd}<>"$scratch/idle"
pause() { read -r -t "$1" -u "$idle_fd" _ || true; }

# fresh_folder SOURCE: the folder restored from its pristine copy, and its
# clips' inodes listed (batch_clips.py), before a contender runs on it.
fresh_folder() {
  rm -rf "$folder" && cp -r "$1" "$folder" || fail "cannot copy the clips"
  [[ -z ${folder_owner:-} ]] || chown -R "$folder_owner" "$folder" || fail "cannot give the clips to $folder_owner"
  sync
  python3 "$clip_list" snapshot "$folder" "$scratch/clips.before" || fail "cannot list the clips"
}

every_file_rewritten() {
  python3 "$clip_list" account "$folder" "$scratch/clips.before" >"$scratch/account"
  read -r _ files _ new _ moov _ mdat _ others <"$scratch/account"
  ((files == new && new == moov && others == 0))
}

# The end of the program's batch is watched by batch_clips.py, which reports
# on a FIFO that this shell reads: watching takes next to nothing from the
# program, and no process is started per look.
mkfifo "$scratch/watch"
exec {watch_fd}<>"$scratch/watch"
start_watching() {
  watch_report=
  python3 "$clip_list" watch "$folder" "$scratch/clips.before" "$scratch/watch" &
  watcher=$!
  started_pids+=($watcher)
}
# next_watch_report SECONDS: sets watch_report to the watcher's next line
# ("half" or "all"), or to nothing after SECONDS.
next_watch_report() { watch_report=; read -r -t "$1" -u "$watch_fd" watch_report || true; }
# await_tools_gone SECONDS: once every clip is replaced, until no tool or
# terminal of the program's is left.
await_tools_gone() {
  local deadline=$((SECONDS + $1))
  until no_tool_processes; do
    ((SECONDS < deadline)) || return 1
    pause 0.25
  done
}
stop_watching() { wait "$watcher"; forget_pid "$watcher"; }

# cpu_s PID: the process's CPU time so far, user and system, in seconds.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# await_window_idle: until the window has used no CPU for a second (its
# listing done), at most a minute.
await_window_idle() {
  local before after i
  for ((i = 0; i < 60; i++)); do
    before=$(<"/proc/$quenlow_pid/stat")
    pause 1
    after=$(<"/proc/$quenlow_pid/stat")
    [[ $(cut -d' ' -f14,15 <<<"$before") == $(cut -d' ' -f14,15 <<<"$after") ]] && return 0
  done
}

ratio() { bc -l <<<"$1 / $2"; }
median() { sort -n | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# ping_stats FILES...: count, median, 99th percentile and max of the round
# trips, and how many took over 100 ms.
ping_stats() {
  cat "$@" | sort -n | awk '{ a[NR] = $1; if ($1 > 100) late++ }
    END { printf "%6d pings  median %8.2f  p99 %8.2f  max %8.2f  over 100 ms %d\n", NR, a[int((NR + 1) / 2)],
            a[int(NR * 0.99 + 0.999)], a[NR], late }'
}

# ---- 2. The program against xargs, and 3. its window's answers
program_part() {
  folder=$HOME/$folder_name
  folder_owner=
  log "the program against xargs -P $default_limit: 2,000 clips of $(stat -c %s "$small_clip") bytes, $rounds rounds"
  printf '%-6s %12s %12s %12s %12s %10s %10s %10s\n' round program_ms terminal_ms beside_ms bare_ms "vs term" "vs beside" "vs bare"
  for ((round = 1; round <= rounds; round++)); do
    # The order turns from round to round, so that none is always first.
    contenders=(program terminal beside bare)
    for ((k = 0; k < (round - 1) % 4; k++)); do contenders=("${contenders[@]:1}" "${contenders[0]}"); done
    for contender in "${contenders[@]}"; do
      case $contender in
      program) time_program "$round" && program_ms[round]=$elapsed_ms && echo "round $round: the program used $program_cpu_s s of CPU" ;;
      terminal) time_xargs "${terminal_command[@]}" && terminal_ms[round]=$elapsed_ms ;;
      beside) time_xargs_beside_window "${terminal_command[@]}" && beside_ms[round]=$elapsed_ms ;;
      bare) time_xargs "$mp4box" -inter 0.5 {} && bare_ms[round]=$elapsed_ms ;;
      esac
    done
    printf '%-6s %12s %12s %12s %12s %10.2f %10.2f %10.2f\n' "$round" "${program_ms[round]}" "${terminal_ms[round]}" \
      "${beside_ms[round]}" "${bare_ms[round]}" "$(ratio "${program_ms[round]}" "${terminal_ms[round]}")" \
      "$(ratio "${program_ms[round]}" "${beside_ms[round]}")" "$(ratio "${program_ms[round]}" "${bare_ms[round]}")"
  done
  local p t w b
  p=$(printf '%s\n' "${program_ms[@]}" | median)
  t=$(printf '%s\n' "${terminal_ms[@]}" | median)
  w=$(printf '%s\n' "${beside_ms[@]}" | median)
  b=$(printf '%s\n' "${bare_ms[@]}" | median)
  printf '%-6s %12s %12s %12s %12s %10.2f %10.2f %10.2f\n' median "$p" "$t" "$w" "$b" "$(ratio "$p" "$t")" "$(ratio "$p" "$w")" \
    "$(ratio "$p" "$b")"

  log "the window's answer to _NET_WM_PING, ms: one more press of the program, pinged every 20 ms"
  time_program pinged ping
  echo "the pinged round took $elapsed_ms ms; the program used $program_cpu_s s of CPU"
  printf 'idle:     '
  ping_stats "$scratch"/ping-idle-*
  printf 'batch:    '
  ping_stats "$scratch"/ping-batch-*
}

# Both timers set elapsed_ms; they run in this shell, so that what they start
# is ended with it.

# time_xargs WORDS...: how long xargs -P <default N> takes to run WORDS (with
# {} for the file) on every clip of a fresh folder.
time_xargs() {
  local start end
  fresh_folder "$work/small-2000"
  start=$(now_ms)
  printf '%s\0' "$folder"/*.mp4 | xargs -0 -P "$default_limit" -I{} "$@" >/dev/null ||
    fail "xargs failed: $*"
  end=$(now_ms)
  every_file_rewritten || fail "a file was left as it was: $*: $(head -1 "$scratch/account")"
  elapsed_ms=$((end - start))
}

# time_program ROUND [ping]: from the press to the end of the batch. With
# "ping", the window's round trips go to $scratch/ping-idle-ROUND and
# -batch-ROUND; the timed rounds go without, since the pings cost the program
# and the window manager work that the xargs contenders do not have.
time_program() {
  local start end pinger=
  fresh_folder "$work/small-2000"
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
  start_watching
  start=$(now_ms)
  press_edit_all_files
  until [[ $watch_report == all ]]; do next_watch_report 3600; done
  await_tools_gone 600 || fail "tools still run after every clip was replaced"
  end=$(now_ms)
  stop_watching
  [[ -z $pinger ]] || { kill "$pinger" && wait "$pinger"; }
  program_cpu_s=$(cpu_s "$quenlow_pid")
  close_program
  every_file_rewritten || fail "a file was left as it was by the program: $(head -1 "$scratch/account")"
  elapsed_ms=$((end - start))
}

# time_xargs_beside_window WORDS...: time_xargs with the program's window
# open beside it, the folder listed, nothing pressed: what the window's mere
# presence costs the terminals and the window manager.
time_xargs_beside_window() {
  start_program "$quenlow" "$bin"
  : >"$XENVIRONMENT"
  fresh_folder "$work/small-2000"
  choose_folder "$folder_name"
  sleep 2
  time_xargs "$@"
  close_program
}

# ---- 4. As a desktop user: the program against xargs, both as a uid of no
# account under `ulimit -n 1024`
user_part() {
  local clips=${BENCH_CLIPS:-10000} uid gid until_s=
  [[ $(id -u) -eq 0 ]] || fail "part 4 needs root, to run the contenders as another user"
  command -v tesseract >/dev/null || fail "part 4 reads the window's totals with tesseract (bench/run.sh installs it)"
  [[ -z ${BENCH_UNTIL:-} ]] || until_s=$(date -d "$BENCH_UNTIL" +%s) || fail "BENCH_UNTIL: not a time"
  pristine=$work/small-$clips
  copies_of "$small_clip" "$clips" "$pristine" || fail "cannot copy the clips"
  as_user=$here/../tests/support/as-ordinary-user
  # Ids of this run alone, so that no test's window sweeps its report folders.
  export QUENLOW_TEST_UID=${QUENLOW_TEST_UID:-$((49000 + $$ % 1000))}
  export QUENLOW_TEST_GID=${QUENLOW_TEST_GID:-$QUENLOW_TEST_UID}
  read -r uid gid <<<"$("$as_user" --ids)"
  folder_owner=$uid:$gid
  export LC_ALL=C.UTF-8
  user_home=$scratch/user-home
  user_runtime=$scratch/user-runtime
  folder=$user_home/$folder_name
  mkdir -p "$user_home" "$scratch/cwd"
  mkdir -m 700 "$user_runtime" "$user_runtime/bench"
  # The baseline's tool, in the user's runtime folder as the window's is.
  cp "$mp4box" "$user_runtime/bench/mp4box"
  chown -R "$uid:$gid" "$user_home" "$user_runtime" "$scratch/cwd"
  chmod 755 "$scratch"
  user_env=(env -u XDG_CACHE_HOME -u TMPDIR HOME="$user_home" XDG_RUNTIME_DIR="$user_runtime")
  program_runner=("$as_user" "${user_env[@]}" bash -c 'ulimit -n 1024 && exec "$@"' quenlow)
  terminal_words "$user_runtime/bench/mp4box"
  local size
  size=$(stat -c %s "$small_clip")
  log "as an ordinary user (uid $uid) under ulimit -n 1024: the program against find | xargs -P $default_limit," \
    "$clips clips of $size bytes, up to $rounds rounds${until_s:+, none to end after $(date -d "@$until_s" +%T)}"
  local longest_s=0 round contender began took
  for ((round = 1; round <= rounds; round++)); do
    contenders=(program baseline)
    ((round % 2)) || contenders=(baseline program)
    for contender in "${contenders[@]}"; do
      if [[ -n $until_s ]] && (($(date +%s) + longest_s > until_s)); then
        echo "no more: a $contender round of up to $longest_s s would end after $(date -d "@$until_s" +%T)"
        break 2
      fi
      began=$SECONDS
      case $contender in
      program) time_program_as_user "$round" && user_program_ms[round]=$elapsed_ms ;;
      baseline) time_baseline_as_user "$round" && user_baseline_ms[round]=$elapsed_ms ;;
      esac
      took=$((SECONDS - began))
      ((took > longest_s)) && longest_s=$took
      echo "round $round: $contender $elapsed_ms ms ($took s with its set-up); load $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  done
  log "part 4 summary: $clips clips"
  printf '%-6s %12s %12s %8s\n' round program_ms baseline_ms ratio
  local complete=()
  for ((round = 1; round <= rounds; round++)); do
    [[ -n ${user_program_ms[round]:-} && -n ${user_baseline_ms[round]:-} ]] || continue
    complete+=("$round")
    printf '%-6s %12s %12s %8.3f\n' "$round" "${user_program_ms[round]}" "${user_baseline_ms[round]}" \
      "$(ratio "${user_program_ms[round]}" "${user_baseline_ms[round]}")"
  done
  if ((${#complete[@]} > 0)); then
    local p b r
    p=$(for r in "${complete[@]}"; do echo "${user_program_ms[r]}"; done | median)
    b=$(for r in "${complete[@]}"; do echo "${user_baseline_ms[r]}"; done | median)
    printf '%-6s %12s %12s %8.3f   (%d complete rounds)\n' median "$p" "$b" "$(ratio "$p" "$b")" "${#complete[@]}"
  fi
}

# window_sample WHEN: the window's descriptors and resident memory, and with
# "children" its children by state, as a line of the samples file. The
# descriptors and memory are read by this shell, starting no process.
window_sample() {
  local fds=("/proc/$quenlow_pid/fd/"*) key value rest rss= hwm=
  while read -r key value rest; do
    case $key in VmRSS:) rss=$value ;; VmHWM:) hwm=$value ;; esac
  done <"/proc/$quenlow_pid/status"
  local line="$1 at $(($(now_ms) - start)) ms: ${#fds[@]} descriptors, RSS $rss KiB (peak $hwm KiB)"
  if [[ ${2:-} == children ]]; then
    local states
    states=$(ps --ppid "$quenlow_pid" -o stat= | cut -c1)
    line+=", children by state: $([[ -n $states ]] && sort <<<"$states" | uniq -c | tr -s ' \n' ' ' || echo 'none ')"
    line+="zombies $(grep -c '^Z' <<<"$states"); terminals and tools $(tool_processes | wc -l)"
  fi
  echo "$line" >>"$samples"
}

# window_totals: Label2, the window's totals, read off the screen (tesseract).
window_totals() {
  local shot=$scratch/label2-$round.png
  # Label2 at 8,271 of the client area, widened up to the buttons at 502.
  import -window "$form" -crop 494x20+4+268 +repage -resize 400% -colorspace Gray "$shot" &&
    cp "$shot" "$work/label2-round$round.png" &&
    tesseract "$shot" - --psm 7 2>/dev/null | tr -s ' \n' ' '
}

# time_program_as_user ROUND: from the press to the end of the batch, the
# window pinged throughout (ping_window, every 20 ms), sampled at the press,
# midway and at the end, and every 10 s in between.
time_program_as_user() {
  local start end pinger
  samples=$work/samples-round$1
  : >"$samples"
  fresh_folder "$pristine"
  start_program "$quenlow" "$bin"
  : >"$XENVIRONMENT" # start_program wrote its logging resource there
  # The tool file goes to the user's runtime folder, the program's being root's.
  tool_file=$user_runtime/quenlow/mp4box
  printf '%s\n' "$tool_file" >"$scratch/tool.pattern"
  echo "the window: $(stat -c 'uid %u' "/proc/$quenlow_pid"), $(grep 'open files' "/proc/$quenlow_pid/limits" | tr -s ' ')"
  choose_folder "$folder_name"
  await_window_idle
  start_watching
  "$ping_window" "$form" "$work/ping-round$1" &
  pinger=$!
  started_pids+=($pinger)
  start=$(now_ms)
  window_sample start children
  press_edit_all_files
  local give_up=$((SECONDS + 3600))
  until [[ $watch_report == all ]]; do
    if ((SECONDS > give_up)); then
      every_file_rewritten
      fail "the batch did not end within an hour; on the disk: $(head -1 "$scratch/account")"
    fi
    next_watch_report 10
    case $watch_report in
    half)
      window_sample midway children
      local pid words
      for pid in $(tool_processes); do
        words=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) && [[ $words == *xterm* ]] && break
      done
      echo "a launch's command line: ${words:-(none seen)}" >>"$samples"
      ;;
    '') window_sample every-10s ;;
    esac
  done
  await_tools_gone 600 || fail "tools still run after every clip was replaced"
  end=$(now_ms)
  window_sample end children
  stop_watching
  kill "$pinger" && wait "$pinger"
  forget_pid "$pinger"
  program_cpu_s=$(cpu_s "$quenlow_pid")
  sleep 2
  window_sample end+2s children
  totals=$(window_totals)
  close_program
  elapsed_ms=$((end - start))
  every_file_rewritten
  echo "round $1, the program: $elapsed_ms ms, its CPU $program_cpu_s s; its totals read \"$totals\"; on the disk: $(head -1 "$scratch/account")"
  [[ $totals == "$clips files: $clips rewritten"* ]] || echo "THE TOTALS ARE NOT \"$clips files: $clips rewritten\""
  grep -v every-10s "$samples"
  awk '{ fds = $5; rss = $8; if (fds > mf) mf = fds; if (rss > mr) mr = rss }
       END { printf "most in the samples: %d descriptors, RSS %d KiB, over %d samples\n", mf, mr, NR }' "$samples"
  printf 'pings during the batch: '
  ping_stats "$work/ping-round$1"
  [[ $(head -1 "$scratch/account") == "files $clips replaced $clips moov_first $clips mdat_first 0 others 0" ]] ||
    echo "NOT ALL ACCOUNTED FOR: $(cat "$scratch/account")"
}

# time_baseline_as_user ROUND: `find -print0 | xargs -0 -P N` running the
# terminal command on every clip, as the same user under the same limit.
time_baseline_as_user() {
  local start end
  fresh_folder "$pristine"
  start=$(now_ms)
  (cd "$scratch/cwd" && "$as_user" "${user_env[@]}" PATH="$bin:/usr/bin:/bin" bash -c \
    'ulimit -n 1024 && find "$1" -name "*.mp4" -print0 | xargs -0 -P "$2" -I{} "${@:3}"' baseline \
    "$folder" "$default_limit" "${terminal_command[@]}" >/dev/null) || fail "the baseline failed"
  end=$(now_ms)
  elapsed_ms=$((end - start))
  every_file_rewritten
  echo "round $1, the baseline: $elapsed_ms ms; on the disk: $(head -1 "$scratch/account")"
  [[ $(head -1 "$scratch/account") == "files $clips replaced $clips moov_first $clips mdat_first 0 others 0" ]] ||
    echo "NOT ALL ACCOUNTED FOR: $(cat "$scratch/account")"
}

[[ $parts != *" program "* ]] || program_part
[[ $parts != *" user "* ]] || user_part
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
