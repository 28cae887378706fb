#!/usr/bin/env bash
# How a newcomer gets files into the real window, read through accessibility
# as a screen reader reads it.
#
#   window_entry.sh <path to quenlow> count|arguments
#
# count: Label2 says how many rows the list holds after every append, with the
#   digits grouped as the locale groups them (2,007 under C.UTF-8, 2.005
#   under de_DE), "1 file listed" for one; and Enter, pressed at once in the dialog,
#   takes the folder it opens at.
# arguments: folders and MP4 files named on the command line, relative and
#   absolute, one name not UTF-8, among Qt's own options, are listed at start
#   as a drop lists them; "Edit all files" rewrites each by its exact bytes,
#   and the batch's counts give way to the count again on the next append.
set -uo pipefail
quenlow=$1
mode=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
failure_screenshot=$PWD/window_entry_$mode-failure.png
rm -f "$failure_screenshot"

CREDIT="Quenlow · made by Orvantis"

start_session
start_accessibility
export HOME=$scratch/home
unset XDG_CONFIG_HOME
mkdir -p "$HOME" "$scratch/bin"

# expect_status TEXT: waits until Label2 reads TEXT.
expect_status() {
  wait_until 30 status_line_is "$1" || fail "Label2 reads \"$(status_line)\", not \"$1\""
}

# open_start_folder_by_enter: "Open", then Enter at once: the dialog must take
# the folder it opened at.
open_start_folder_by_enter() {
  local dialog
  click_client "$form" "${OPEN_AT[@]}"
  dialog=$(await_window "$DIALOG_TITLE") || exit 1
  xdotool windowactivate --sync "$dialog" key Return
  wait_until 10 window_gone "$DIALOG_TITLE" || fail "Enter at once did not take the folder the dialog opened at"
}

# rows_count: how many rows the list holds, read through accessibility.
rows_count() {
  row_states >"$scratch/rows" || fail "the rows cannot be read"
  wc -l <"$scratch/rows"
}

case $mode in
count)
  # No folder around home starts with a Z, so typing cannot land elsewhere.
  mkdir -p "$HOME/Zoo" "$HOME/Zulu"
  : >"$HOME/Zoo/only.mp4"
  for ((i = 1; i <= 2005; i++)); do
    printf -v name '%s/Zulu/clip %04d.mp4' "$HOME" "$i"
    : >"$name"
  done

  export LC_ALL=C.UTF-8
  start_program "$quenlow" "$scratch/bin"
  expect_status "$CREDIT"
  choose_folder Zoo
  expect_status "1 file listed"
  open_start_folder_by_enter
  expect_status "2 files listed"
  choose_folder Zulu
  expect_status "2,007 files listed"
  [[ $(rows_count) -eq 2007 ]] || fail "the list holds $(wc -l <"$scratch/rows") rows, not 2007"
  [[ $(head -n2 "$scratch/rows" | cut -f1 | sort -u) == "$HOME/Zoo/only.mp4" ]] ||
    fail "the first rows are not Zoo's file twice: $(head -n2 "$scratch/rows")"
  close_program

  # The program alone gets these locales: Qt reads them from the environment
  # with data of its own, so they need not be installed on the machine. The
  # folder comes from the command line: the C library, lacking the locale,
  # leaves the dialog's title in a form xdotool cannot find.
  LC_ALL=de_DE.UTF-8 start_program "$quenlow" "$scratch/bin" "$HOME/Zulu"
  expect_status "2.005 files listed"
  close_program
  ;;
arguments)
  export LC_ALL=C.UTF-8
  cwd=$scratch/cwd
  loose=$scratch/loose
  creme=$loose/$'cr\xe8me.mp4'
  mkdir -p "$cwd/Films" "$cwd/fusion" "$loose"
  make_video "$cwd/Films/b.mp4" 1 300 && make_video "$cwd/Films/A.mp4" 1 400 && make_video "$cwd/one.mp4" 1 500 &&
    make_video "$creme" 1 600 || fail "ffmpeg could not make the clips"
  # Were Qt's "-style fusion" taken for paths, this folder would be listed.
  : >"$cwd/fusion/decoy.mp4"
  : >"$cwd/notes.txt"

  start_program "$quenlow" "$scratch/bin" -style fusion Films ./one.mp4 "$creme" notes.txt missing.mp4
  expected=("$cwd/Films/A.mp4" "$cwd/Films/b.mp4" "$cwd/one.mp4" "$loose/cr"$'\xef\xbf\xbd'"me.mp4")
  expect_status "4 files listed"
  row_states >"$scratch/rows" || fail "the rows cannot be read"
  printf '%s\t\n' "${expected[@]}" | diff - "$scratch/rows" >"$scratch/rows.diff" ||
    fail "the rows differ from the arguments' files: $(cat "$scratch/rows.diff")"
  [[ $(folder_field) == "$cwd/Films" ]] || fail "the folder field shows \"$(folder_field)\""

  # No terminal on PATH: the tools run unseen. Each must find its file by the
  # bytes given, the name that is not UTF-8 too.
  press_edit_all_files
  expect_status "4 files: 4 rewritten"
  for file in "$cwd/Films/A.mp4" "$cwd/Films/b.mp4" "$cwd/one.mp4" "$creme"; do
    [[ $(movie_layout "$file") == "moov first" ]] || fail "not rewritten: $file"
  done

  # The folder named last is the one the dialog opens at, as after a drop.
  open_start_folder_by_enter
  expect_status "6 files listed"
  close_program
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
echo "window entry ($mode): all checks passed"
