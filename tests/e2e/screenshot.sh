#!/usr/bin/env bash
# Takes docs/screenshot.png: the real window under Xvfb and metacity, after
# choosing a folder of videos with the keyboard as a user would. Needs
# imagemagick (import, convert) besides the test packages.
#
#   screenshot.sh <path to quenlow> <output png>
set -uo pipefail
quenlow=$1
output=$2
source "$(dirname "$0")/xsession.sh"

start_session
export HOME=$scratch/home
mkdir -p "$HOME/Documents" "$HOME/Videos"
for name in "Birthday 2023.mp4" "Canal trip.MP4" "Drone over the fjord.mp4" "Garden timelapse.mp4" \
  "Interview with grandma.mp4" "Ski holiday - day 1.mp4" "Ski holiday - day 2.mp4" "Summer concert.mp4"; do
  : >"$HOME/Videos/$name"
done
: >"$HOME/Videos/notes.txt"

"$quenlow" >"$scratch/quenlow.log" 2>&1 &
started_pids+=($!)
form=$(await_window "Orvantis Quenlow") || exit 1

# "Open", type the folder's name, Enter.
xdotool mousemove --window "$form" $((502 + 37)) $((23 + 11)) click 1
dialog=$(await_window "Vælg mappe") || exit 1
xdotool windowactivate --sync "$dialog" type --delay 50 "Videos"
xdotool key Return
dialog_gone() { [[ -z $(find_window "Vælg mappe") ]]; }
wait_until 30 dialog_gone || fail "the dialog stayed open"
xdotool mousemove 0 0
sleep 1 # let the window repaint before the picture is taken

read -r left right top bottom <<<"$(xprop -id "$form" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')"
geometry=$(xwininfo -id "$form")
x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
import -window root "$scratch/root.png"
convert "$scratch/root.png" -crop "$((585 + left + right))x$((290 + top + bottom))+$((x - left))+$((y - top))" \
  +repage "$output"
echo "wrote $output"
