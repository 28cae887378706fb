#!/usr/bin/env bash
# A folder whose name is not valid UTF-8 ("Café" in Latin-1) is chosen in the
# real dialog with the arrow keys, and its video is listed: "Edit all files"
# then rewrites it, which only the folder's exact bytes can reach.
#
#   folder_not_utf8.sh <path to quenlow>
set -uo pipefail
quenlow=$1
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
failure_screenshot=$PWD/folder_not_utf8-failure.png
rm -f "$failure_screenshot"

export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
# In the dialog, home holds "Alpha" and then the folder: Down, Down reaches it.
folder=$HOME/$'Caf\xe9 films'
mkdir -p "$HOME/Alpha" "$folder" "$scratch/bin"
video=$folder/$'Cr\xe8me.mp4'
make_video "$video" 1 440 || fail "ffmpeg could not make the video"
stream_digest "$video" >"$scratch/digest" || fail "ffmpeg cannot read the video"
inode=$(stat -c %i "$video")

start_program "$quenlow" "$scratch/bin"
click_client "$form" "${OPEN_AT[@]}"
dialog=$(await_window "$DIALOG_TITLE") || exit 1
xdotool windowactivate --sync "$dialog" key Down Down Return
wait_until 30 window_gone "$DIALOG_TITLE" || fail "the dialog did not take the folder"

press_edit_all_files
replaced() { [[ $(stat -c %i "$video") != "$inode" ]]; }
done_with_it() { replaced && no_tool_processes; }
wait_until 120 done_with_it || fail "the video in the folder was not rewritten: $(ls -la "$folder")"
[[ -z $(find_window "$ERROR_BOX_TITLE") ]] || fail "an error box came"
[[ $(movie_layout "$video") == "moov first" ]] || fail "not moov first: $(top_level_boxes "$video")"
stream_digest "$video" | cmp -s - "$scratch/digest" || fail "the packets changed"
[[ $(ls -A "$folder" | wc -l) -eq 1 ]] || fail "the folder holds: $(ls -A "$folder")"
close_program
echo "folder not UTF-8: all checks passed"
