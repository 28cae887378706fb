#!/usr/bin/env bash
# The list's menu and the problem found after a batch, in the real window
# under Xvfb and metacity, read through accessibility as a screen reader reads
# it. The tools run without a terminal (in stop, a stand-in of the test's).
#
#   list_menu.sh <path to quenlow> stop|copy|show|problem [<path to read_clipboard>]
#
# stop:    while files wait (the test holds some files' flocks, as another
#          mp4box would, so that exactly N tools work), one of them for the
#          retry of a launch whose terminal ended early, the Menu key opens the
#          menu with "Stop the waiting files"; Enter on it leaves the working
#          files to finish and the waiting ones "not started", untouched, and
#          nothing starts after. Label2 ends as for a finished batch, and a
#          later press runs them.
# copy:    Shift+F10 and "Copy" put the selected row on the clipboard: path,
#          mark and reason, tab-separated, with a tab, a line break and a
#          backslash written \t, \n and \\ and a byte not of UTF-8 as \xNN.
# show:    "Show in folder" asks org.freedesktop.FileManager1 (a stub of the
#          test's on the session bus) to show the file, by its URI encoded
#          from its bytes; a stub that does not answer makes the program open
#          the folder with the desktop's default (a stub xdg-open) instead.
# problem: 200 files, one refused: while they are worked on no row is
#          selected; at the end the refused row is, and is in view. After a
#          press during which the user selected a row, that row stays.
set -uo pipefail
quenlow=$1
mode=$2
read_clipboard=${3:-}
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(stop|copy|show|problem) ]] || fail "unknown mode $mode"
failure_screenshot=$PWD/list_menu-$mode-failure.png
rm -f "$failure_screenshot"

export LC_ALL=C.UTF-8
start_session
start_accessibility
export HOME=$scratch/home
folder=$HOME/Zoo
originals=$scratch/originals
mkdir -p "$folder" "$scratch/bin"

# row_at I: the centre of row I of the list (8,51 569x202; rows 13 pixels apart).
row_at() { echo 200 $((51 + 13 * $1 + 6)); }
replaced() { [[ $(stat -c %i "$folder/${names[$1]}") != "${inodes[$1]}" ]]; }
check_untouched() {
  ! replaced "$1" && cmp -s "$folder/${names[$1]}" "$originals/$(($1 % KINDS)).mp4" ||
    fail "${names[$1]} was touched"
}
# copy_clips COUNT: clip 000.mp4 … in the folder, copies of KINDS originals.
copy_clips() {
  names=()
  make_originals "$originals" "$KINDS" 1 || fail "ffmpeg could not make or read the clips"
  for ((i = 0; i < $1; i++)); do
    printf -v name 'clip %03d.mp4' "$i"
    names+=("$name")
    cp "$originals/$((i % KINDS)).mp4" "$folder/$name" || fail "cannot copy $name"
    inodes[i]=$(stat -c %i "$folder/$name")
  done
}
# menu_reads LINES...: the menu just read (open_menu_and_read) holds LINES.
menu_reads() {
  printf '%s\n' "$@" | diff - "$scratch/menu.read" >"$scratch/menu.diff" ||
    fail "the menu reads otherwise: $(cat "$scratch/menu.diff")"
}
# Down to the item named, from the first one that can be chosen, and Enter.
choose() {
  local step
  for ((step = 0; step < $1; step++)); do xdotool key Down; done
  xdotool key Return
}
KINDS=2

case $mode in
stop)
  slowly() { "$@" || { sleep 1 && false; }; }
  tools_on_locks() {
    comm -12 <(tools | sort) <(awk '$2 == "->" && $3 == "FLOCK" {print $6}' /proc/locks | sort)
  }
  working_held() { [[ $(tools | wc -l) -eq $1 && $(tools_on_locks | wc -l) -eq $1 ]]; }
  # Files 1 … LIMIT are held and work; file 0's first launch fails, so that it
  # waits for its retry at the end of the queue, behind the waiting files.
  LIMIT=$(batch_limit)
  WAITING=6 # file 0 among them
  CLIPS=$((LIMIT + WAITING))
  is_held() { ((1 <= $1 && $1 <= LIMIT)); }
  copy_clips "$CLIPS"
  locks=()
  for ((i = 1; i <= LIMIT; i++)); do
    exec {fd}<"$folder/${names[i]}"
    flock -n "$fd" || fail "cannot lock ${names[i]}"
    locks[i]=$fd
  done
  # A terminal that ends before its tool starts, once, for file 0; else it
  # runs what it is given after -e in its place.
  cat >"$scratch/bin/xterm" <<EOF
#!/bin/sh
while [ \$# -gt 0 ] && [ "\$1" != -e ]; do
  [ "\$1" = -T ] && title=\$2
  shift
done
shift
if [ "\$title" = "$folder/${names[0]}" ] && [ ! -e "$scratch/failed-once" ]; then
  : >"$scratch/failed-once"
  exit 1
fi
exec "\$@"
EOF
  chmod +x "$scratch/bin/xterm"
  start_program "$quenlow" "$scratch/bin"
  choose_folder Zoo
  press_edit_all_files
  wait_until 60 eval 'working_held "$LIMIT" && [[ -e $scratch/failed-once ]]' ||
    fail "$(tools | wc -l) tools work, $(tools_on_locks | wc -l) wait on a lock"
  # The failed launch is seen, and its retry waits.
  first_row_waits() { [[ $(row_states | head -n1) == "$folder/${names[0]}"$'\twaiting' ]]; }
  wait_until 30 slowly first_row_waits || fail "${names[0]} does not wait for its retry: $(row_states | head -n1)"

  # The keyboard way in: Tab from "Edit all files" to the list, then the Menu key.
  xdotool windowactivate --sync "$form" key --clearmodifiers Tab
  open_menu_and_read Menu >"$scratch/menu.read" || fail "the menu cannot be read"
  menu_reads "Stop the waiting files (focused)" "Copy (disabled)" "Show in folder (disabled)"
  choose 0
  wait_until 30 slowly status_line_is "Working: $WAITING of $CLIPS done · $WAITING not started" ||
    fail "Label2 reads \"$(status_line)\""
  row_states >"$scratch/rows" || fail "the rows cannot be read"
  {
    for ((i = 0; i < CLIPS; i++)); do
      printf '%s\t%s\n' "$folder/${names[i]}" "$(is_held "$i" && echo working || echo "not started")"
    done
  } | diff - "$scratch/rows" >"$scratch/rows.diff" || fail "rows differ: $(cat "$scratch/rows.diff")"
  # Nothing waits now: the item is there, but cannot be chosen.
  xdotool key Down # a row, so that Copy can be chosen and takes the focus
  open_menu_and_read Menu >"$scratch/menu.read" || fail "the menu cannot be read"
  menu_reads "Stop the waiting files (disabled)" "Copy (focused)" "Show in folder"
  xdotool key Escape

  for ((i = 1; i <= LIMIT; i++)); do flock -u "${locks[i]}"; done
  wait_until 120 slowly status_line_is "$CLIPS files: $LIMIT rewritten · $WAITING not started" ||
    fail "Label2 reads \"$(status_line)\""
  sleep 2 # a start after the drop would show by now
  no_tool_processes || fail "tools run after the waiting files were stopped: $(tools)"
  for ((i = 0; i < CLIPS; i++)); do
    if is_held "$i"; then replaced "$i" || fail "${names[i]} was not rewritten"; else check_untouched "$i"; fi
  done

  press_edit_all_files
  wait_until 120 slowly status_line_is "$CLIPS files: $WAITING rewritten · $LIMIT left alone" ||
    fail "a later press: Label2 reads \"$(status_line)\""
  for ((i = 0; i < CLIPS; i++)); do replaced "$i" || fail "${names[i]} was not rewritten by a later press"; done
  close_program
  ;;
copy)
  # A refused file whose name holds a tab and a backslash; a clip whose name
  # holds a line break and a byte that is not UTF-8.
  [[ -x $read_clipboard ]] || fail "read_clipboard is needed"
  # escaped TEXT: TEXT with a backslash, a tab and a line break written out.
  escaped() {
    local text=${1//\\/\\\\}
    text=${text//$'\t'/\\t}
    printf '%s' "${text//$'\n'/\\n}"
  }
  refused=$'bad\tname \\ here.mp4'
  odd=$'caf\xe9\nnew.mp4'
  printf 'not a movie\n' >"$folder/$refused"
  make_video "$folder/$odd" 1 300 || fail "ffmpeg could not make the clip"
  start_program "$quenlow" "$scratch/bin"
  choose_folder Zoo
  press_edit_all_files
  wait_until 60 status_line_is "2 files: 1 rewritten · 1 refused" || fail "Label2 reads \"$(status_line)\""
  # The tool's own last word on the refused file, asked by hand.
  reason=$("$tool_file" -inter 0.5 "$folder/$refused" 2>&1 | tail -n1)
  [[ $reason == mp4box:* ]] || fail "the tool by hand says \"$reason\""

  # Rows in name order: the refused file first.
  click_client "$form" $(row_at 0)
  open_menu_and_read shift+F10 >"$scratch/menu.read" || fail "the menu cannot be read"
  menu_reads "Stop the waiting files (disabled)" "Copy (focused)" "Show in folder"
  choose 0
  want="$(escaped "$folder/$refused")"$'\t'refused$'\t'"$(escaped "$reason")"
  wait_until 10 eval '"$read_clipboard" >"$scratch/clipboard"' || fail "nothing on the clipboard"
  [[ $(cat "$scratch/clipboard") == "$want" ]] ||
    fail "the clipboard holds \"$(cat -A "$scratch/clipboard")\", not \"$(cat -A <<<"$want")\""

  click_client "$form" $(row_at 1)
  open_menu_and_read shift+F10 >"$scratch/menu.read" || fail "the menu cannot be read"
  choose 0
  prefix="$(escaped "$folder")/caf\\xE9\\nnew.mp4"$'\t'rewritten$'\t'
  wait_until 10 eval '"$read_clipboard" >"$scratch/clipboard" && [[ $(cat "$scratch/clipboard") == "$prefix"* ]]' ||
    fail "the clipboard holds \"$(cat -A "$scratch/clipboard")\", not \"$prefix…\""
  [[ $(wc -l <"$scratch/clipboard") -eq 0 ]] || fail "a line break on the clipboard: $(cat -A "$scratch/clipboard")"
  [[ $(tr -cd '\t' <"$scratch/clipboard" | wc -c) -eq 2 ]] || fail "not three fields: $(cat -A "$scratch/clipboard")"
  close_program
  ;;
show)
  # A folder and a name that need encoding: blanks, a byte that is not
  # UTF-8, and the URI's own "%" and "#".
  folder=$HOME/Films
  mkdir -p "$folder"
  name=$'caf\xe9 50% #1.mp4'
  : >"$folder/$name"
  uri_of() { /usr/bin/python3 -c 'import os, sys, urllib.parse
print("file://" + urllib.parse.quote(os.fsencode(sys.argv[1]), safe="/"))' "$1"; }
  file_uri=$(uri_of "$folder/$name")
  folder_uri=$(uri_of "$folder")
  [[ $file_uri == "file://$HOME/Films/caf%E9%2050%25%20%231.mp4" ]] ||
    fail "the test's own URI is wrong: $file_uri"
  cat >"$scratch/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$scratch/xdg-open.calls"
EOF
  chmod +x "$scratch/bin/xdg-open"
  # file_manager answer|silent: the stub service; its calls go to file-manager.calls.
  file_manager() {
    rm -f "$scratch/file-manager.ready"
    /usr/bin/python3 "$here/file_manager_stub.py" "$1" "$scratch/file-manager.calls" "$scratch/file-manager.ready" \
      2>"$scratch/file-manager.log" &
    file_manager_pid=$!
    started_pids+=($file_manager_pid)
    wait_until 30 test -e "$scratch/file-manager.ready" || fail "the stub file manager did not start"
  }
  stop_file_manager() {
    kill "$file_manager_pid" && wait "$file_manager_pid"
    forget_pid "$file_manager_pid"
  }
  show_in_folder() {
    click_client "$form" $(row_at 0)
    open_menu_and_read Menu >"$scratch/menu.read" || fail "the menu cannot be read"
    menu_reads "Stop the waiting files (disabled)" "Copy (focused)" "Show in folder"
    choose 1
  }
  start_program "$quenlow" "$scratch/bin"
  choose_folder Films

  file_manager answer
  show_in_folder
  wait_until 10 test -s "$scratch/file-manager.calls" || fail "no ShowItems call"
  printf 'ShowItems %s startup ""\n' "$file_uri" | diff - "$scratch/file-manager.calls" >"$scratch/calls.diff" ||
    fail "the call differs: $(cat "$scratch/calls.diff")"
  sleep 3 # longer than the program waits for an answer
  [[ ! -e $scratch/xdg-open.calls ]] || fail "the folder was opened too: $(cat "$scratch/xdg-open.calls")"
  stop_file_manager

  rm -f "$scratch/file-manager.calls"
  file_manager silent
  show_in_folder
  wait_until 10 test -s "$scratch/file-manager.calls" || fail "no ShowItems call to the silent file manager"
  wait_until 10 test -s "$scratch/xdg-open.calls" || fail "the folder was not opened after no answer came"
  [[ $(cat "$scratch/xdg-open.calls") == "$folder_uri" ]] ||
    fail "xdg-open got \"$(cat "$scratch/xdg-open.calls")\", not \"$folder_uri\""
  stop_file_manager
  close_program
  ;;
problem)
  FILES=200
  REFUSED=137
  copy_clips "$FILES"
  printf 'not a movie\n' >"$folder/${names[REFUSED]}"
  start_program "$quenlow" "$scratch/bin"
  choose_folder Zoo
  wait_until 30 status_line_is "$FILES files listed" || fail "Label2 reads \"$(status_line)\""
  # The last file's flock, held, keeps the batch at work until every other
  # file, the refused one too, is done: short clips end faster than the
  # list can be read.
  exec {hold}<"$folder/${names[FILES - 1]}"
  flock -n "$hold" || fail "cannot lock ${names[FILES - 1]}"
  press_edit_all_files
  wait_until 30 eval '[[ $(status_line) != "$FILES files listed" ]]' || fail "the press was not taken"
  # While files are worked on, nothing is selected behind the user's back: a
  # selection read before Label2 still says "Working" was made during the work.
  seen_working=0
  while true; do
    ((SECONDS < 600)) || fail "the batch did not end: Label2 reads \"$(status_line)\""
    selected_rows >"$scratch/selected" || fail "the selection cannot be read"
    status=$(status_line) || fail "Label2 cannot be read"
    [[ $status == Working:* ]] || break
    seen_working=1
    [[ ! -s $scratch/selected ]] || fail "a row was selected while files were worked on: $(cat "$scratch/selected")"
    [[ $status == "Working: $((FILES - 1)) of $FILES done"* ]] && flock -u "$hold"
  done
  exec {hold}<&-
  [[ $status == "$FILES files: $((FILES - 1)) rewritten · 1 refused" ]] || fail "Label2 reads \"$status\""
  ((seen_working)) || fail "the batch was never seen at work"
  wait_until 10 eval '[[ -n $(selected_rows) ]]' || fail "no row is selected after the batch"
  printf '%s\tshown\n' "$folder/${names[REFUSED]}" | diff - <(selected_rows) >"$scratch/selected.diff" ||
    fail "the selection differs: $(cat "$scratch/selected.diff")"

  # The user picks a row while the next batch runs: it stays the selection.
  # The last file's flock, held, keeps the batch from ending before that.
  exec {lock}<"$folder/${names[FILES - 1]}"
  flock -n "$lock" || fail "cannot lock ${names[FILES - 1]}"
  press_edit_all_files
  # The list shows the refused row in its middle: the click picks the top one.
  click_client "$form" $(row_at 0)
  picked_by_user() {
    picked=$(selected_rows) && [[ -n $picked && $picked != "$folder/${names[REFUSED]}"* ]]
  }
  wait_until 60 picked_by_user || fail "the click did not select another row: $(selected_rows)"
  [[ $(status_line) == Working:* ]] || fail "the batch ended before the user chose a row: $(status_line)"
  flock -u "$lock"
  wait_until 600 status_line_is "$FILES files: $((FILES - 1)) left alone · 1 refused" ||
    fail "Label2 reads \"$(status_line)\""
  sleep 1
  diff - <(selected_rows) <<<"$picked" >"$scratch/selected.diff" ||
    fail "the user's selection was not kept: $(cat "$scratch/selected.diff")"
  close_program
  ;;
esac
echo "list menu ($mode): all checks passed"
