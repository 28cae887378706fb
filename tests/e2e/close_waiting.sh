#!/usr/bin/env bash
# Closing the window, or a working file's terminal, while files wait: the real
# window under Xvfb and metacity, each tool in an xterm. The test holds the
# first files' flocks, as another mp4box would, so that their tools start and
# then wait on them: exactly N tools work (N = the online processors, at
# least 2) and the other files wait, for as long as the test likes.
#
#   close_waiting.sh <path to quenlow> window|terminal
#
# window:   alt+F4 asks "K files are still waiting. Stop them and close?" in a
#           box captioned "mp4 quenlow", Yes and No, No the default. Esc keeps
#           the window and the batch goes on; so does Enter (No), and the
#           batch goes on while the box is up. Yes closes the window and the program
#           ends with 0; the working tools finish their files, the waiting
#           files are never started, and the tool file is deleted.
# terminal: a working file's terminal is closed: its row says "stopped", its
#           file is left as it was, and the batch goes on to the end.
set -uo pipefail
quenlow=$1
mode=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(window|terminal) ]] || fail "unknown mode $mode"
failure_screenshot=$PWD/close_waiting-$mode-failure.png
rm -f "$failure_screenshot"

LIMIT=$(batch_limit)
CLIPS=$((LIMIT + 38))
KINDS=4 # distinct clips; the folder holds copies of them

export LC_ALL=C.UTF-8
start_session
start_accessibility
export HOME=$scratch/home
folder=$HOME/Zoo
originals=$scratch/originals
mkdir -p "$folder" "$scratch/bin"
make_originals "$originals" "$KINDS" 1 || fail "ffmpeg could not make or read the clips"
names=()
for ((i = 0; i < CLIPS; i++)); do
  printf -v name 'clip %03d.mp4' "$i"
  names+=("$name")
  cp "$originals/$((i % KINDS)).mp4" "$folder/$name" || fail "cannot copy $name"
  inodes[i]=$(stat -c %i "$folder/$name")
done
ln -s "$(command -v xterm)" "$scratch/bin/xterm"

# slowly COMMAND...: for wait_until, a reading through accessibility at most once a second.
slowly() { "$@" || { sleep 1 && false; }; }
replaced() { [[ $(stat -c %i "$folder/${names[$1]}") != "${inodes[$1]}" ]]; }
# hold I / let_go I: takes or gives back the flock of file I.
locks=()
hold() {
  local fd
  exec {fd}<"$folder/${names[$1]}"
  flock -n "$fd" || fail "cannot lock ${names[$1]}"
  locks[$1]=$fd
}
let_go() {
  local fd=${locks[$1]}
  flock -u "$fd"
  exec {fd}<&-
}
# The tools waiting for a flock.
tools_on_locks() {
  comm -12 <(tools | sort) <(awk '$2 == "->" && $3 == "FLOCK" {print $6}' /proc/locks | sort)
}
# working_held COUNT: COUNT tools run, all waiting for files the test holds.
working_held() { [[ $(tools | wc -l) -eq $1 && $(tools_on_locks | wc -l) -eq $1 ]]; }

# check_rewritten I: file I holds its packets as before, moov first.
check_rewritten() {
  local file=$folder/${names[$1]}
  replaced "$1" || fail "${names[$1]} was not rewritten"
  [[ $(movie_layout "$file") == "moov first" ]] || fail "not moov first: $file"
  stream_digest "$file" | cmp -s - "$originals/$(($1 % KINDS)).digest" || fail "the packets of $file changed"
}
# check_untouched I: file I is the very file it was.
check_untouched() {
  ! replaced "$1" && cmp -s "$folder/${names[$1]}" "$originals/$(($1 % KINDS)).mp4" ||
    fail "${names[$1]} was touched"
}

start_program "$quenlow" "$scratch/bin"
choose_folder Zoo

case $mode in
window)
  # ask WAITING: closes the window and reads the question about WAITING files.
  ask() {
    xdotool windowactivate --sync "$form" key --clearmodifiers alt+F4
    box=$(await_window "$ERROR_BOX_TITLE") || exit 1
    read_window box >"$scratch/box" || fail "the box cannot be read"
    printf '%s\n' "mp4 quenlow" "$1 files are still waiting. Stop them and close?" "Yes" "No (default)" |
      diff - "$scratch/box" >"$scratch/box.diff" || fail "the box differs: $(cat "$scratch/box.diff")"
  }
  # answer KEY: answers the box with KEY; the window must stay.
  answer_and_stay() {
    xdotool windowactivate --sync "$box" key --clearmodifiers "$1"
    wait_until 30 window_gone "$ERROR_BOX_TITLE" || fail "$1 did not close the box"
    [[ -n $(find_window "$FORM_TITLE") ]] && ! program_ended || fail "$1 closed the window"
  }
  # The first N + 2 files: N work at first, then each of the others in turn.
  held=$((LIMIT + 2))
  for ((i = 0; i < held; i++)); do hold "$i"; done
  press_edit_all_files
  wait_until 60 working_held "$LIMIT" || fail "$(tools | wc -l) tools work, $(tools_on_locks | wc -l) wait on a lock"
  status_line_is "Working: 0 of $CLIPS done" || fail "Label2 reads \"$(status_line)\""

  ask $((CLIPS - LIMIT))
  answer_and_stay Escape
  let_go 0
  wait_until 60 eval 'replaced 0 && working_held "$LIMIT"' || fail "the batch did not go on after Esc"
  status_line_is "Working: 1 of $CLIPS done" || fail "Label2 reads \"$(status_line)\""

  ask $((CLIPS - LIMIT - 1))
  let_go 1
  wait_until 60 replaced 1 || fail "${names[1]} was not rewritten while the box was up"
  # The freed place goes to the next file at once, with the box still up.
  wait_until 60 working_held "$LIMIT" || fail "$(tools | wc -l) tools work while the box is up"
  [[ -n $(find_window "$ERROR_BOX_TITLE") ]] || fail "the box went away by itself"
  answer_and_stay Return
  wait_until 60 working_held "$LIMIT" || fail "the batch did not go on after No"
  status_line_is "Working: 2 of $CLIPS done" || fail "Label2 reads \"$(status_line)\""

  ask $((CLIPS - LIMIT - 2))
  xdotool windowactivate --sync "$box" key --clearmodifiers alt+y
  wait_until 30 window_gone "$FORM_TITLE" || fail "Yes did not close the window"
  wait_until 30 program_ended || fail "the program still runs after Yes"
  wait "$quenlow_pid"
  status=$?
  forget_pid "$quenlow_pid"
  [[ $status -eq 0 ]] || fail "exit code $status; log: $(cat "$scratch/quenlow.log")"
  [[ -e $tool_file ]] && fail "the tool file is still there, though every tool had started"
  for ((i = 2; i < held; i++)); do let_go "$i"; done
  wait_until 120 no_tool_processes || fail "$(tools | wc -l) tools still run"
  for ((i = 0; i < held; i++)); do check_rewritten "$i"; done
  for ((i = held; i < CLIPS; i++)); do check_untouched "$i"; done
  [[ $(ls "$scratch"/cwd/Xterm.log.* | wc -l) -eq $held ]] || fail "$(ls "$scratch"/cwd/Xterm.log.* | wc -l) terminals for $held files"
  ;;
terminal)
  for ((i = 0; i < LIMIT; i++)); do hold "$i"; done
  press_edit_all_files
  wait_until 60 working_held "$LIMIT" || fail "$(tools | wc -l) tools work, $(tools_on_locks | wc -l) wait on a lock"
  terminal=$(find_window "$folder/${names[0]}")
  [[ -n $terminal ]] || fail "no terminal for ${names[0]}"
  xdotool windowactivate --sync "$terminal" key --clearmodifiers alt+F4
  # The freed place takes every file not held, one after the other.
  wait_until 300 slowly status_line_is "Working: $((CLIPS - LIMIT + 1)) of $CLIPS done · 1 stopped" ||
    fail "Label2 reads \"$(status_line)\""
  working_held $((LIMIT - 1)) || fail "$(tools | wc -l) tools work, $(tools_on_locks | wc -l) wait on a lock"
  for ((i = 1; i < LIMIT; i++)); do let_go "$i"; done
  wait_until 300 slowly status_line_is "$CLIPS files: $((CLIPS - 1)) rewritten · 1 stopped" ||
    fail "Label2 reads \"$(status_line)\""
  row_states >"$scratch/rows" || fail "the rows cannot be read"
  {
    printf '%s\tstopped\n' "$folder/${names[0]}"
    for name in "${names[@]:1}"; do printf '%s\trewritten\n' "$folder/$name"; done
  } | diff - "$scratch/rows" >"$scratch/rows.diff" || fail "rows differ: $(head -20 "$scratch/rows.diff")"
  close_program
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"
  check_untouched 0
  for ((i = 1; i < CLIPS; i++)); do check_rewritten "$i"; done
  [[ $(ls -A "$folder" | wc -l) -eq $CLIPS ]] || fail "the folder holds more: $(ls -A "$folder")"
  ;;
esac
echo "close waiting ($mode): all checks passed"
