#!/usr/bin/env bash
# "Edit all files" in the real window with xterm, where timing used to lose
# files or hide reasons:
#
#   batch_races.sh <path to quenlow> close|double|refusal
#
# close:   the window is closed right after the press. Files that still wait
#          make it ask first; Yes stops them. It goes at once, the program
#          ends with 0, every file whose tool started is rewritten, each in a
#          terminal that ran the tool (none fell back to a shell), the others
#          are untouched, and the tool file is gone, unless the program gave
#          up waiting for the tools after 5 s.
# double:  a double click on "Edit all files": a second batch, never an error
#          box; every file is rewritten and every terminal ran the tool and
#          ended.
# refusal: one file that is not a video among good ones. Only its terminal
#          stays open, showing the reason; a second press while it waits is
#          not refused; Enter closes each such terminal.
set -uo pipefail
quenlow=$1
mode=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(close|double|refusal) ]] || fail "unknown mode $mode"
failure_screenshot=$PWD/batch_races-$mode-failure.png
rm -f "$failure_screenshot"

FOLDER_NAME=Zoo
NAMES=("Birthday.mp4" "Canal trip.mp4" "Drone.mp4" "Garden.mp4" "Interview.mp4" "Ski day.mp4")
BROKEN="Broken.mp4"

export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
folder=$HOME/$FOLDER_NAME
mkdir -p "$folder" "$scratch/digests" "$scratch/bin"
for i in "${!NAMES[@]}"; do
  file=$folder/${NAMES[i]}
  make_video "$file" 1 $((300 + 100 * i)) || fail "ffmpeg could not make $file"
  stream_digest "$file" >"$scratch/digests/$i" || fail "ffmpeg cannot read $file"
  inodes[i]=$(stat -c %i "$file")
done
if [[ $mode == refusal ]]; then
  echo "Not a video." >"$folder/$BROKEN"
fi
ln -s "$(command -v xterm)" "$scratch/bin/xterm"

files_made=${#NAMES[@]}
replaced() { [[ $(stat -c %i "$folder/${NAMES[$1]}") != "${inodes[$1]}" ]]; }
all_replaced() {
  local i
  for i in "${!NAMES[@]}"; do replaced "$i" || return 1; done
}
remember_inodes() {
  local i
  for i in "${!NAMES[@]}"; do inodes[i]=$(stat -c %i "$folder/${NAMES[i]}"); done
}
batch_ended() { all_replaced && no_tool_processes; }
terminal_logs() { ls "$scratch"/cwd/Xterm.log.* 2>/dev/null; }

# Every good file holds its packets with moov first, and the folder nothing new.
check_files() {
  local i file
  for i in "${!NAMES[@]}"; do
    file=$folder/${NAMES[i]}
    [[ $(movie_layout "$file") == "moov first" ]] || fail "not moov first: $file ($(top_level_boxes "$file"))"
    stream_digest "$file" | cmp -s - "$scratch/digests/$i" || fail "the packets of $file changed"
  done
  local expected=$files_made
  [[ $mode == refusal ]] && expected=$((expected + 1))
  [[ $(ls -A "$folder" | wc -l) -eq $expected ]] || fail "the folder holds: $(ls -A "$folder")"
}

# Every terminal ran the tool on a good file to its end: its log shows the
# summary. A terminal that could not run it would show a shell instead.
check_terminals_ran_the_tool() {
  local log
  for log in $(terminal_logs); do
    grep -q 'mp4box: done: .*moov first: yes' "$log" || fail "a terminal showed: $(cat "$log")"
  done
}

# Clicks "Open"; whatever was clicked before has then been handled. Closes
# an error box on the way, when one came, and says so with status 1.
clicks_handled_after_box() {
  local box=0 dialog
  click_client "$form" "${OPEN_AT[@]}"
  wait_until 60 dialog_or_box || fail "neither the dialog nor an error box came"
  if [[ -n $(find_window "$ERROR_BOX_TITLE") ]]; then
    box=1
    dismiss_error_box
    click_client "$form" "${OPEN_AT[@]}"
  fi
  dialog=$(await_window "$DIALOG_TITLE") || exit 1
  escape_dialog "$dialog"
  return $box
}

start_program "$quenlow" "$scratch/bin"
choose_folder "$FOLDER_NAME"

case $mode in
close)
  read -r x y <<<"$(client_origin "$form")"
  xdotool windowactivate --sync "$form" mousemove $((x + EDIT_ALL_AT[0])) $((y + EDIT_ALL_AT[1])) click 1 \
    key --clearmodifiers alt+F4
  question_or_gone() { [[ -n $(find_window "$ERROR_BOX_TITLE") ]] || window_gone "$FORM_TITLE"; }
  wait_until 60 question_or_gone || fail "the window stays after it was closed, and asks nothing"
  if box=$(find_window "$ERROR_BOX_TITLE") && [[ -n $box ]]; then
    # The batch goes on under the question: a terminal that opens just then
    # may take the key. Answered again, as a user would, until it goes.
    answer_yes() {
      xdotool windowactivate --sync "$box" key y 2>/dev/null
      wait_until 1 window_gone "$ERROR_BOX_TITLE"
    }
    wait_until 30 answer_yes || fail "Yes did not close the question"
    echo "note: files still waited; the close asked and was answered Yes"
  fi
  closed_at=$SECONDS
  wait_until 60 window_gone "$FORM_TITLE" || fail "the window stays after it was closed"
  wait_until 60 program_ended || fail "the program still runs after its window was closed"
  waited=$((SECONDS - closed_at))
  wait "$quenlow_pid"
  status=$?
  forget_pid "$quenlow_pid"
  [[ $status -eq 0 ]] || fail "exit code $status; log: $(cat "$scratch/quenlow.log")"
  wait_until 120 no_tool_processes || fail "$(tool_processes | wc -l) tools still run"
  # The files whose tools never started are as they were, and are left out
  # of the checks below.
  for i in "${!NAMES[@]}"; do
    replaced "$i" && continue
    stream_digest "$folder/${NAMES[i]}" | cmp -s - "$scratch/digests/$i" || fail "${NAMES[i]} changed, yet its tool never ran"
    [[ $(movie_layout "$folder/${NAMES[i]}") == "mdat first" ]] || fail "${NAMES[i]} was rewritten in place"
    unset 'NAMES[i]'
  done
  [[ ${#NAMES[@]} -gt 0 ]] || fail "no tool started before the close"
  if [[ -e $tool_file ]]; then
    ((waited >= 5)) || fail "the tool file was left, yet the program ended after $waited s"
    echo "note: the program gave up waiting after $waited s and left the tool file"
  fi
  ;;
double)
  read -r x y <<<"$(client_origin "$form")"
  xdotool windowactivate --sync "$form" mousemove $((x + EDIT_ALL_AT[0])) $((y + EDIT_ALL_AT[1])) \
    click --repeat 2 --delay 80 1
  # The second click finds the tool file holding the tool: never a box.
  clicks_handled_after_box || fail "the double click gave an error box"
  wait_until 120 batch_ended || fail "the tools did not rewrite every file: $(tool_processes | wc -l) still run"
  close_program
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"
  ;;
refusal)
  broken_window() { find_windows "$folder/$BROKEN"; }
  only_broken_waits() { [[ $(tool_processes | wc -l) -eq $1 && $(broken_window | wc -l) -eq $1 ]]; }
  for press in 1 2; do
    press_edit_all_files
    # The second press comes while the first refusal still waits: not refused.
    await_clicks_handled
    # The first press rewrites the good files; the second finds them in the
    # layout already and leaves them alone.
    wait_until 120 eval '{ ((press == 2)) || all_replaced; } && only_broken_waits "$press"' ||
      fail "press $press: $(tool_processes | wc -l) terminals still open, $(broken_window | wc -l) for $BROKEN"
    ((press == 1)) && remember_inodes
  done
  replaced_again=$(for i in "${!NAMES[@]}"; do replaced "$i" && echo "${NAMES[i]}"; done)
  [[ -z $replaced_again ]] || fail "the second press rewrote files already in the layout: $replaced_again"
  left_alone=$(grep -l 'already in this layout, left alone' $(terminal_logs) | wc -l)
  [[ $left_alone -eq ${#NAMES[@]} ]] || fail "$left_alone terminals say they left their file alone, not ${#NAMES[@]}"
  for log in $(terminal_logs); do
    grep -q "$BROKEN" "$log" || continue
    # The reason is broken at spaces to the terminal's width.
    tr -d '\r' <"$log" | tr '\n' ' ' | grep -q "mp4box: $folder/$BROKEN: .*; nothing was changed" &&
      grep -q 'Press Enter to close this window.' "$log" ||
      fail "the held terminal shows: $(cat "$log")"
  done
  for window in $(broken_window); do
    xdotool windowactivate --sync "$window" key Return
  done
  wait_until 60 no_tool_processes || fail "Enter did not close the held terminals: $(tool_processes | wc -l) open"
  [[ $(cat "$folder/$BROKEN") == "Not a video." ]] || fail "$BROKEN changed"
  close_program
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"
  ;;
esac

check_files
if [[ $mode == refusal ]]; then
  [[ $(terminal_logs | wc -l) -eq $((2 * (${#NAMES[@]} + 1))) ]] || fail "$(terminal_logs | wc -l) terminals for two presses"
else
  [[ $(terminal_logs | wc -l) -ge ${#NAMES[@]} ]] || fail "$(terminal_logs | wc -l) terminals for ${#NAMES[@]} files"
  check_terminals_ran_the_tool
fi
echo "batch races ($mode): all checks passed"
