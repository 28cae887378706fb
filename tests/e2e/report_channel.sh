#!/usr/bin/env bash
# The batch as an ordinary desktop user meets it: the real window under Xvfb
# and metacity, run as a uid of no account (tests/support/as-ordinary-user)
# under `ulimit -n 1024`, with HOME and XDG_RUNTIME_DIR folders of its own.
#
#   report_channel.sh <path to quenlow> MODE
#
# The session's accessibility bus takes no uid without an account, so results
# are read from the disk and the processes.
#
# descriptors:  2,000 clips through one press, each tool in a stand-in
#               terminal that runs it as its child: every clip is rewritten,
#               and afterwards the window holds no more descriptors than
#               before the press and has no child left uncollected.
# environment:  the stand-in terminal records its own environment: no report
#               setting is in it, and the tools still report ("rewritten").
# equals:       the program's folder is "-a=b 'c'", in xterm; its tools run.
# equals-desktop: the same with a terminal that takes -e its own way as
#               x-terminal-emulator: Debian's wrapper for xfce4-terminal.
# no-channel:   no place can hold the report FIFO (the runtime folder, the
#               cache and /tmp are read-only): the press shows why in the error
#               box captioned as every error, and nothing is started.
# killed:       a window killed in a batch leaves its report folder; the next
#               window removes it at its start, without a press.
set -uo pipefail
quenlow=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(descriptors|environment|equals|equals-desktop|no-channel|killed) ]] || fail "unknown mode $mode"
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to run the window as another user"; exit 77; }
failure_screenshot=$PWD/report_channel-$mode-failure.png
rm -f "$failure_screenshot"

as_user=$here/../support/as-ordinary-user
# Ids of this run alone: report folders of other runs in /tmp are not its own.
export QUENLOW_TEST_UID=${QUENLOW_TEST_UID:-$((48000 + $$ % 1000))} QUENLOW_TEST_GID=${QUENLOW_TEST_GID:-$((48000 + $$ % 1000))}
read -r uid gid <<<"$("$as_user" --ids)"
export LC_ALL=C.UTF-8
home=$scratch/home
runtime=$scratch/user-runtime
folder=$home/Zoo
mkdir -p "$folder" "$scratch/bin" "$scratch/cwd" "$scratch/terminal-env"
mkdir -m 700 "$runtime"
user_environment=(env -u XDG_CACHE_HOME -u TMPDIR HOME="$home" XDG_RUNTIME_DIR="$runtime")
program_runner=("$as_user" "${user_environment[@]}" bash -c 'ulimit -n 1024 && exec "$@"' quenlow)

chmod 755 "$scratch"
start_session

# report_folders: the report FIFOs of the user's windows, wherever they are.
report_folders() {
  {
    find "$runtime" "$home" -maxdepth 4 -type p -name reports -user "$uid" -printf '%h\n'
    find /tmp -maxdepth 2 -type p -name reports -user "$uid" -printf '%h\n'
  } 2>/dev/null
}
# children STATE: the program's children in that state (Z: zombies).
children() { ps --ppid "$quenlow_pid" -o stat= | grep -c "^$1"; }
descriptors() { ls "/proc/$quenlow_pid/fd" | wc -l; }

# A terminal that records its environment, then runs what follows -e as its
# child and waits for it, as xterm does.
stand_in_terminal() {
  cat >"$scratch/bin/xterm" <<EOF
#!/bin/bash
env -0 >"$scratch/terminal-env/\$\$"
while [[ \$# -gt 0 && \$1 != -e ]]; do shift; done
shift
"\$@"
EOF
  chmod 755 "$scratch/bin/xterm"
}

# clips COUNT SECONDS: COUNT copies of one clip in the folder.
clips() {
  make_video "$scratch/clip.mp4" "$2" 440 || fail "ffmpeg could not make a clip"
  for ((i = 0; i < $1; i++)); do
    printf -v name 'clip %04d.mp4' "$i"
    cp "$scratch/clip.mp4" "$folder/$name" || fail "cannot copy $name"
  done
}

# rewritten COUNT: COUNT clips have moov first now (ffmpeg wrote them with
# mdat first), and no tool or terminal runs. The tool keeps a file's dates.
changed() {
  python3 - "$folder" <<'PY'
import os, struct, sys
count = 0
for entry in os.scandir(sys.argv[1]):
    with open(entry.path, 'rb') as clip:
        while header := clip.read(8):
            size, kind = struct.unpack('>I4s', header)
            if kind in (b'moov', b'mdat') or size < 8:
                count += kind == b'moov'
                break
            clip.seek(size - 8, 1)
print(count)
PY
}
rewritten() { [[ $(changed) -eq $1 ]] && no_tool_processes; }

chown_scratch() { chown -R "$uid:$gid" "$home" "$runtime" "$scratch/cwd" "$scratch/terminal-env" "${program_folder:-$scratch/app}"; }
mkdir -p "$scratch/app"

case $mode in
descriptors)
  COUNT=2000
  stand_in_terminal
  clips "$COUNT" 0.2
  chown_scratch
  start_program "$quenlow" "$scratch/bin:/usr/bin:/bin"
  choose_folder Zoo
  sleep 2
  before=$(descriptors)
  press_edit_all_files
  wait_until 1800 eval 'sleep 5; rewritten $COUNT' ||
    fail "$(changed) clips rewritten, $(tool_processes | wc -l) tools at work"
  sleep 2
  after=$(descriptors)
  zombies=$(children Z)
  echo "descriptors: $before before the press, $after after $COUNT files; $zombies children uncollected"
  ((after <= before + 3)) || fail "the window holds $after descriptors, $before before: $(ls -l "/proc/$quenlow_pid/fd" | tail -5)"
  ((zombies == 0)) || fail "$zombies children of the window are uncollected"
  [[ $(movie_layout "$folder/clip 1999.mp4") == "moov first" ]] || fail "the last clip is not moov first"
  close_program
  ;;
environment)
  stand_in_terminal
  clips 3 0.2
  chown_scratch
  start_program "$quenlow" "$scratch/bin:/usr/bin:/bin"
  choose_folder Zoo
  press_edit_all_files
  wait_until 120 rewritten 3 || fail "the clips were not rewritten"
  [[ $(ls "$scratch/terminal-env" | wc -l) -eq 3 ]] || fail "$(ls "$scratch/terminal-env" | wc -l) terminals for 3 files"
  leaked=$(cat "$scratch"/terminal-env/* | tr '\0' '\n' | grep -E '^QUENLOW_(LAUNCH|HOLD)_')
  [[ -z $leaked ]] || fail "the terminal's environment holds: $leaked"
  close_program
  ;;
equals | equals-desktop)
  program_folder="$scratch/-a=b 'c'"
  mkdir -p "$program_folder"
  clips 2 0.2
  if [[ $mode == equals ]]; then
    # env on PATH too: a launch through env takes the tool's path for a setting.
    ln -s "$(command -v xterm)" "$scratch/bin/xterm"
    ln -s "$(command -v env)" "$scratch/bin/env"
    path=$scratch/bin
  else
    # Debian's wrapper for xfce4-terminal turns "-e COMMAND ARGS" into its own -x.
    ln -s /usr/bin/xfce4-terminal.wrapper "$scratch/bin/x-terminal-emulator"
    ln -s /usr/bin/xfce4-terminal "$scratch/bin/xfce4-terminal"
    ln -s "$(command -v env)" "$scratch/bin/env"
    path=$scratch/bin
  fi
  chown_scratch
  start_program "$quenlow" "$path"
  [[ $tool_file == *=* ]] || fail "the tool file $tool_file holds no ="
  choose_folder Zoo
  press_edit_all_files
  wait_until 300 rewritten 2 || fail "the clips were not rewritten"
  [[ $(movie_layout "$folder/clip 0001.mp4") == "moov first" ]] || fail "the clip is not moov first"
  close_program
  ;;
no-channel)
  clips 2 0.2
  chown_scratch
  # The window's own mount namespace: /tmp read-only, its program folder and
  # working folder excepted, so that only the report channel has no place.
  program_runner=(unshare --mount --propagation private bash -c '
    mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount --rbind /tmp /tmp && mount -o remount,bind,ro /tmp &&
      shift 2 && exec "$@"' mounts "$scratch/app" "$scratch/cwd" "${program_runner[@]}")
  ln -s "$(command -v xterm)" "$scratch/bin/xterm"
  start_program "$quenlow" "$scratch/bin"
  choose_folder Zoo
  press_edit_all_files
  box=$(await_window "$ERROR_BOX_TITLE") || exit 1
  # Its caption is the window title found; its text is not readable from here
  # (tst_Batch reads the reason). A screenshot shows it.
  save_screenshot "$PWD/report_channel-no-channel.png"
  xdotool windowactivate --sync "$box" key Return
  wait_until 30 window_gone "$ERROR_BOX_TITLE" || fail "the error box stays"
  sleep 2
  [[ -z $(tool_processes) ]] || fail "tools were started: $(tool_processes)"
  [[ $(changed) -eq 0 ]] || fail "$(changed) clips were rewritten"
  close_program
  ;;
killed)
  # Terminals that never run their tool (they wait, without a child): the
  # files stay under way.
  printf '#!/bin/bash\nexec 3<> <(:)\nread -r -t 600 -u 3\n' >"$scratch/bin/xterm"
  chmod 755 "$scratch/bin/xterm"
  clips 2 0.2
  chown_scratch
  start_program "$quenlow" "$scratch/bin:/usr/bin:/bin"
  choose_folder Zoo
  press_edit_all_files
  wait_until 30 eval '[[ -n $(report_folders) ]]' || fail "no report folder was made"
  left=$(report_folders)
  echo "the window's report folder: $left"
  kill -KILL "$quenlow_pid"
  wait "$quenlow_pid" 2>/dev/null
  forget_pid "$quenlow_pid"
  kill $(tool_processes)
  [[ -d $left ]] || fail "the killed window's report folder is gone already"
  start_program "$quenlow" "$scratch/bin:/usr/bin:/bin"
  wait_until 10 eval '[[ ! -e $left ]]' || fail "the next window left $left"
  close_program
  [[ -z $(report_folders) ]] || fail "report folders are left: $(report_folders)"
  ;;
esac
echo "report channel ($mode): all checks passed"
