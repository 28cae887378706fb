#!/usr/bin/env bash
# Takes three pictures of the real window under Xvfb and metacity after "Edit
# all files" on a folder of videos, one of them cut short: the window as the
# batch left it (BATCH), its list's menu (MENU), and the tooltip of the
# refused file (TOOLTIP). MP4BOX, the tool built on its own, makes one video
# streaming-ready beforehand, so that the window shows every kind of end.
# Needs ImageMagick (import, convert) besides the test packages.
#
#   list_screenshots.sh <path to quenlow> <path to mp4box> BATCH MENU TOOLTIP
set -uo pipefail
quenlow=$1
mp4box=$2
batch_png=$3
menu_png=$4
tooltip_png=$5
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"

NAMES=("Birthday 2023.mp4" "Canal trip.MP4" "Drone over the fjord.mp4" "Garden timelapse.mp4"
  "Interview with grandma.mp4" "Ski holiday - day 1.mp4" "Ski holiday - day 2.mp4" "Summer concert.mp4")
CUT=4     # cut short, so the tool refuses it
STREAMED=7 # made streaming-ready beforehand, so the tool leaves it alone

export LC_ALL=C.UTF-8
start_session
start_accessibility
export HOME=$scratch/home
folder=$HOME/Videos
mkdir -p "$folder" "$scratch/bin"
for i in "${!NAMES[@]}"; do
  make_video "$folder/${NAMES[i]}" 2 $((300 + 50 * i)) || fail "ffmpeg could not make ${NAMES[i]}"
done
head -c 30000 "$folder/${NAMES[CUT]}" >"$scratch/cut.mp4" && mv "$scratch/cut.mp4" "$folder/${NAMES[CUT]}"
"$mp4box" -inter 0.5 "$folder/${NAMES[STREAMED]}" >/dev/null 2>&1 || fail "$mp4box could not prepare a video"

start_program "$quenlow" "$scratch/bin"
choose_folder Videos
press_edit_all_files
wait_until 120 status_line_is "8 files: 6 rewritten · 1 left alone · 1 refused" ||
  fail "Label2 reads \"$(status_line)\""

read -r left right top bottom <<<"$(frame_extents "$form")"
read -r x y <<<"$(client_origin "$form")"
# picture FILE: the window with its frame; menus and tooltips lie within it.
picture() {
  import -window root "$scratch/root.png" || fail "import could not take the picture"
  convert "$scratch/root.png" \
    -crop "$((585 + left + right))x$((290 + top + bottom))+$((x - left))+$((y - top))" +repage "$1" ||
    fail "convert could not cut the picture"
  echo "wrote $1"
}
# The pointer out of the picture, and no tooltip.
xdotool mousemove 0 0
sleep 1
picture "$batch_png"

# The menu, opened from the keyboard on the row the batch selected.
# Tab from "Edit all files" to the list, then Shift+F10.
xdotool windowactivate --sync "$form" key --clearmodifiers Tab shift+F10
sleep 1
xdotool key Down
sleep 0.5
picture "$menu_png"
xdotool key Escape

# The refused row's tooltip, with the pointer resting on the row.
row_y=$((y + 51 + 13 * CUT + 6))
xdotool mousemove $((x + 200)) "$row_y"
sleep 0.3
xdotool mousemove $((x + 202)) "$row_y"
sleep 2
picture "$tooltip_png"
close_program
