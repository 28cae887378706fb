#!/usr/bin/env bash
# Folders and files dropped onto the real window, as from a file manager: a
# folder, a folder whose name is not UTF-8, two MP4 files and a text file, in
# one drop by a drag source of the tests' own (drag_source.cpp) that speaks
# XDND to the program's client window. The list must then hold the folders'
# files and the two files, in drop order, as "Edit all files" hands them on;
# the folder field the last folder; and "Open" starts at that folder.
#
#   drop.sh <path to quenlow> <path to drag_source> <path to read_clipboard>
set -uo pipefail
quenlow=$1
drag_source=$2
read_clipboard=$3
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/program.sh"
failure_screenshot=$PWD/drop-failure.png
rm -f "$failure_screenshot"

export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
unset XDG_CONFIG_HOME
film=$HOME/Film
cafe=$HOME/$'Caf\xe9 films'
loose=$scratch/loose
launched=$scratch/launched
mkdir -p "$film" "$cafe" "$loose" "$launched" "$scratch/bin"
for file in "$film/a.mp4" "$film/B.MP4" "$cafe/"$'cr\xe8me.mp4' "$loose/one clip.MP4" "$loose/two.mp4" \
  "$loose/notes.txt"; do
  : >"$file"
done

# The desktop's terminal, standing in: it records the file it is to show a
# tool for (its last argument) under its own process id, then runs the tool
# as a terminal would. The program starts one for each distinct entry of the
# list, in list order, one after another, so the ids grow in that order.
cat >"$scratch/bin/x-terminal-emulator" <<STANDIN
#!/bin/sh
for entry; do :; done
printf '%s' "\$entry" >"$launched/\$\$"
while [ "\$1" != -e ]; do shift; done
shift
exec "\$@"
STANDIN
chmod +x "$scratch/bin/x-terminal-emulator"

# file_uri PATH: the path as a file URI line, every byte but a few escaped.
file_uri() (
  export LC_ALL=C
  local path=$1 escaped= c hex i
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case $c in
      [A-Za-z0-9/._~-]) escaped+=$c ;;
      *) printf -v hex '%%%02X' "'$c" && escaped+=$hex ;;
    esac
  done
  printf 'file://%s\r\n' "$escaped"
)

# read_field X Y: the text of the field at X,Y of the window, copied with Ctrl+C.
read_field() {
  click_client "$form" "$1" "$2"
  xdotool key --clearmodifiers ctrl+a ctrl+c
  "$read_clipboard"
}
EDIT1_AT=(252 34)

start_program "$quenlow" "$scratch/bin"
{
  file_uri "$film"
  file_uri "$cafe"
  file_uri "$loose/one clip.MP4"
  file_uri "$loose/notes.txt"
  file_uri "$loose/two.mp4"
} >"$scratch/uri-list"
grep -q '%E9%20films' "$scratch/uri-list" || fail "the uri-list does not escape the name's bytes: $(cat "$scratch/uri-list")"
# Onto the file list, in the window's client area.
"$drag_source" "$form" 300 150 <"$scratch/uri-list" || fail "the window did not take the drop"
[[ -z $(find_window "$ERROR_BOX_TITLE") ]] || fail "an error box came"

shown=$(read_field "${EDIT1_AT[@]}") || fail "cannot read the folder field"
[[ $shown == "$HOME/Caf"$'\xef\xbf\xbd'" films" ]] || fail "the folder field shows: $shown"

press_edit_all_files
expected=("$film/a.mp4" "$film/B.MP4" "$cafe/"$'cr\xe8me.mp4' "$loose/one clip.MP4" "$loose/two.mp4")
all_launched() { [[ $(ls "$launched" | wc -l) -ge ${#expected[@]} ]]; }
wait_until 60 all_launched || fail "the terminals started for: $(cat "$launched"/* | tr '\0' '|')"
sleep 1 # a further one would have come by now
mapfile -t pids < <(ls "$launched" | sort -n)
[[ ${#pids[@]} -eq ${#expected[@]} ]] || fail "${#pids[@]} terminals started, not ${#expected[@]}"
for i in "${!expected[@]}"; do
  printf '%s' "${expected[i]}" | cmp -s - "$launched/${pids[i]}" ||
    fail "entry $((i + 1)) is $(cat "$launched/${pids[i]}"), not ${expected[i]}"
done

# The dropped folder is where the dialog starts: the row below it is Film,
# where from home it would have been the dropped folder itself.
click_client "$form" "${OPEN_AT[@]}"
dialog=$(await_window "$DIALOG_TITLE") || exit 1
xdotool windowactivate --sync "$dialog" key Down Return
wait_until 30 window_gone "$DIALOG_TITLE" || fail "the dialog did not take the folder"
shown=$(read_field "${EDIT1_AT[@]}") || fail "cannot read the folder field"
[[ $shown == "$film" ]] || fail "after Down from the dropped folder the folder field shows: $shown"

close_program
echo "drop: all checks passed"
