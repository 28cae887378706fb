#!/usr/bin/env bash
# The real program under Xvfb with metacity rewrites a folder of real MP4 files
# (moov at the end, awkward names): the folder is chosen in the real dialog,
# "Edit all files" pressed with the mouse. Afterwards every file holds the same
# packets as before with moov first, nothing else is left in the folder, and the
# tool file next to the program lasts until the window closes.
#
#   edit_all_files.sh <path to quenlow> terminal|desktop|direct|crowd
#
# terminal: xterm is on PATH and shows each tool; its log shows what it showed.
# desktop:  the PATH the test runs with, so Debian's x-terminal-emulator (lxterm,
#           which runs xterm) shows each tool.
# direct:   no terminal on PATH, so the tools run unseen.
# crowd:    no terminal; the folder is chosen four times (20 entries, 5 files),
#           one tool is held waiting on its file, and a second press while it
#           waits shows no box, leaves the tool file as it is and rewrites no
#           file again.
set -uo pipefail
quenlow=$1
mode=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(terminal|desktop|direct|crowd) ]] || fail "unknown mode $mode"
failure_screenshot=$PWD/edit_all_files-$mode-failure.png
rm -f "$failure_screenshot"

# No folder around home starts with a Z, so typing cannot land elsewhere.
FOLDER_NAME=Zoo
NAMES=("Birthday party 2023.mp4" 'Say "cheese".mp4' 'Price $HOME `date`.mp4' "Ærø på tur.mp4"
  $'Caf\xe9 au lait.MP4')
HELD=1 # crowd: the file whose tool is kept waiting

export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
folder=$HOME/$FOLDER_NAME
mkdir -p "$folder" "$scratch/digests" "$scratch/bin"
for i in "${!NAMES[@]}"; do
  file=$folder/${NAMES[i]}
  make_video "$file" 1 $((300 + 100 * i)) || fail "ffmpeg could not make $file"
  [[ $(movie_layout "$file") == "mdat first" ]] || fail "ffmpeg did not put moov at the end of $file"
  stream_digest "$file" >"$scratch/digests/$i" || fail "ffmpeg cannot read $file"
  inodes[i]=$(stat -c %i "$file")
done
echo "Not a video." >"$folder/notes.txt"

replaced() { [[ $(stat -c %i "$folder/${NAMES[$1]}") != "${inodes[$1]}" ]]; }
all_replaced() {
  local i
  for i in "${!NAMES[@]}"; do replaced "$i" || return 1; done
}
batch_ended() { all_replaced && no_tool_processes; }

case $mode in
terminal) ln -s "$(command -v xterm)" "$scratch/bin/xterm" ;&
direct | crowd) program_path=$scratch/bin ;;
desktop)
  program_path=$PATH
  # Only the xterm family logs what it shows.
  desktop_terminal=$(readlink -f "$(command -v x-terminal-emulator)")
  [[ $desktop_terminal == */@(lxterm|uxterm|xterm) ]] || {
    echo "skipped: x-terminal-emulator is ${desktop_terminal:-missing}, not xterm"
    exit 77
  }
  ;;
esac
start_program "$quenlow" "$program_path"

if [[ $mode == crowd ]]; then
  for round in 1 2 3 4; do choose_folder "$FOLDER_NAME"; done
  exec {held}<"$folder/${NAMES[HELD]}"
  flock -n "$held" || fail "cannot lock ${NAMES[HELD]}"
  press_edit_all_files
  await_clicks_handled
  others_done() {
    local i
    for i in "${!NAMES[@]}"; do ((i == HELD)) || replaced "$i" || return 1; done
    [[ $(tool_processes | wc -l) -eq 1 ]]
  }
  wait_until 120 others_done || fail "not one tool per file, or it did not wait: $(tool_processes | wc -l) tools"

  for i in "${!NAMES[@]}"; do inodes_now[i]=$(stat -c %i "$folder/${NAMES[i]}"); done
  tool_inode=$(stat -c %i "$tool_file")
  press_edit_all_files
  # The tool file holds the tool already, and a tool runs from it: no box.
  await_clicks_handled
  [[ $(stat -c %i "$tool_file") == "$tool_inode" ]] || fail "the second press wrote the tool file again"
  exec {held}<&-
  wait_until 120 batch_ended || fail "the tools did not rewrite every file: $(ls -l "$folder")"
  for i in "${!NAMES[@]}"; do
    ((i == HELD)) || [[ $(stat -c %i "$folder/${NAMES[i]}") == "${inodes_now[i]}" ]] ||
      fail "the second press rewrote ${NAMES[i]}, already in the layout"
  done
else
  choose_folder "$FOLDER_NAME"
  [[ -e $tool_file ]] && fail "the tool file is there before any press"
  press_edit_all_files
fi
wait_until 120 batch_ended || fail "the tools did not rewrite every file: $(ls -l "$folder")"

[[ -f $tool_file && -x $tool_file ]] || fail "the tool file is not there while the window is open"
close_program
[[ -e $tool_file ]] && fail "the tool file is still there after the window closed"

for i in "${!NAMES[@]}"; do
  file=$folder/${NAMES[i]}
  [[ $(movie_layout "$file") == "moov first" ]] || fail "not moov first: $file ($(top_level_boxes "$file"))"
  stream_digest "$file" | cmp -s - "$scratch/digests/$i" || fail "the packets of $file changed"
done
[[ $(cat "$folder/notes.txt") == "Not a video." ]] || fail "notes.txt changed"
left=$(ls -A "$folder" | wc -l)
[[ $left -eq $((${#NAMES[@]} + 1)) ]] || fail "the folder holds $left entries: $(ls -A "$folder")"

terminal_logs=("$scratch"/cwd/Xterm.log.*)
[[ -e ${terminal_logs[0]} ]] || terminal_logs=()
if [[ $mode == @(terminal|desktop) ]]; then
  [[ ${#terminal_logs[@]} -eq ${#NAMES[@]} ]] || fail "${#terminal_logs[@]} terminals for ${#NAMES[@]} files"
  for name in "${NAMES[@]}"; do
    # A terminal ends its lines with CR LF.
    [[ $(LC_ALL=C grep -lxF "mp4box: $folder/$name"$'\r' "${terminal_logs[@]}" | wc -l) -eq 1 ]] ||
      fail "no terminal of its own showed $name"
  done
  [[ $(cat "${terminal_logs[@]}" | grep -c 'moov first: yes (was no)') -eq ${#NAMES[@]} ]] ||
    fail "the terminals showed: $(cat "${terminal_logs[@]}")"
else
  [[ ${#terminal_logs[@]} -eq 0 ]] || fail "a terminal ran without one on PATH"
fi
echo "edit all files ($mode): all checks passed"
